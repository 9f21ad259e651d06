"""The version byte and the memo file's next free block through the binary.

Version bytes: a byte that is one of the families' own for the table's
descriptor layout is kept whatever columns the table has; a byte no family
writes, a memo bit the memo file contradicts, or a byte of the 32-byte
families on a table of 48-byte dBase 7 descriptors is changed to the byte of
the family the table shows. Each case gives the table (its count damaged so
that a repair runs), the byte it is written with, and the byte the repaired
table must have; lossless.check judges the rest.

Next free block: damaged to lie inside the entries or far past the file's
end, it is set past the entries (and no further than the file's end) in the
byte order of the memo file's family (.DBT little-endian, .FPT
big-endian); python3-dbf then appends a record with a memo text, and both
python3-dbf and dbfread read every old text and the new one.

Usage: version_and_memo_order.py TBLMEND_BINARY
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lossless  # noqa: E402
import tool_run  # noqa: E402
import xbase_writer as xw  # noqa: E402
from xbase_writer import Col  # noqa: E402


def c(s, width):
    return s.encode().ljust(width)[:width]


def plain(version, family=xw.FOXPRO):
    return xw.Table(family, [Col("NAME", "C", 8), Col("QTY", "N", 4)],
                    [[c("row %d" % i, 8), str(i).encode().rjust(4)] for i in range(5)], version=version)


def vfp_shaped(version, backlink):
    # Y, T and I columns (a VFP writer's), with the backlink or without one.
    return xw.Table(xw.VFP if backlink is not None else xw.FOXPRO, [Col("NAME", "C", 8), Col("PRICE", "Y", 8, 4), Col("AT", "T", 8), Col("N", "I", 4)],
                    [[c("v%d" % i, 8), struct.pack("<q", 100 * i), struct.pack("<ii", 2460000 + i, i), struct.pack("<i", i)]
                     for i in range(4)], version=version, backlink=backlink or b"")


def dbase7(version, memo):
    cols = [Col("CUSTOMER_NAME", "C", 12), Col("QTY", "I", 4)]
    rows = [[c("c%d" % i, 12), struct.pack(">I", (i + 0x80000000) & 0xFFFFFFFF)] for i in range(4)]
    if memo:
        cols.append(Col("NOTES", "M", 10))
        for i, r in enumerate(rows):
            r.append(None if i == 2 else b"seven %d" % i * 9)
    return xw.Table(xw.DBASE7, cols, rows, version=version, memo_ext="dbt")


VERSIONS = [
    # (what, table, byte written, byte wanted)
    ("0x03 with Y, T and I columns and no backlink is kept", vfp_shaped(0x03, None), 0x03, 0x03),
    ("0x03 on a VFP-shaped header with its backlink is kept", vfp_shaped(0x03, b""), 0x03, 0x03),
    ("0x30 kept", vfp_shaped(0x30, b""), 0x30, 0x30),
    ("0x43 (a dBase IV byte) kept", plain(0x43), 0x43, 0x43),
    ("0x83 with no memo column and no memo file becomes 0x03", plain(0x83), 0x83, 0x03),
    ("0xF5 with no memo column and no memo file becomes 0x03", plain(0xF5), 0xF5, 0x03),
    ("unknown 0x00 becomes 0x03", plain(0x00), 0x00, 0x03),
    ("unknown 0x0B becomes 0x03", plain(0x0B), 0x0B, 0x03),
] + [("dBase 7 with memo, byte 0x%02X, becomes 0x8C" % v, dbase7(v, True), v, 0x8C)
     for v in (0x00, 0xFF, 0x03, 0x83, 0x8B, 0xF5, 0x02)] + [
    ("dBase 7 without memo, byte 0x%02X, becomes 0x04" % v, dbase7(v, False), v, 0x04) for v in (0x00, 0x03, 0x30)]


def version_case(binary, table, written, wanted, top):
    orig, work = os.path.join(top, "orig"), os.path.join(top, "run")
    os.makedirs(orig)
    os.makedirs(work)
    # The table as it must come out, and the same with the byte written.
    table.version = wanted
    data, memo = xw.write_table(table, orig)
    with open(data, "rb") as f:
        d = bytearray(f.read())
    d[0] = written
    struct.pack_into("<I", d, 4, 0)  # a count to repair
    with open(os.path.join(work, os.path.basename(data)), "wb") as f:
        f.write(d)
    if memo:
        shutil.copy(memo, work)
    out = tool_run.run(binary, work, timeout=60)
    if out.returncode != 0:
        return ["tblmend exited %d: %s" % (out.returncode, out.stdout.decode("latin-1")[-400:])]
    rep_memo = os.path.join(work, os.path.basename(memo)) if memo else None
    return lossless.check(data, memo, os.path.join(work, os.path.basename(data)), rep_memo)


APPEND_AND_READ = r'''
import sys, dbf, dbfread
path, count = sys.argv[1], int(sys.argv[2])
t = dbf.Table(path)
t.open(dbf.READ_WRITE)
t.append(("appended", "the text appended after the repair"))
t.close()
t = dbf.Table(path)
t.open(dbf.READ_ONLY)
a = [(r[0].strip(), r[1]) for r in t]
t.close()
b = [(r["NAME"].strip(), r["NOTES"]) for r in dbfread.DBF(path)]
print(repr(a))
print(repr(b))
'''


def memo_order_case(binary, dbf_type, ext, damaged, top):
    import dbf
    folder = os.path.join(top, dbf_type + damaged.hex())
    os.makedirs(folder)
    path = os.path.join(folder, "t.dbf")
    t = dbf.Table(path, "NAME C(10); NOTES M", dbf_type=dbf_type)
    t.open(dbf.READ_WRITE)
    texts = ["memo %d " % i * (40 * i + 3) for i in range(5)]
    for i, text in enumerate(texts):
        t.append(("row %d" % i, text))
    t.close()
    memo = os.path.join(folder, "t." + ext)
    with open(memo, "r+b") as f:
        f.write(damaged)
    out = tool_run.run(binary, folder, timeout=60)
    if out.returncode != 0:
        return ["tblmend exited %d: %s" % (out.returncode, out.stdout.decode("latin-1")[-400:])]
    with open(memo, "rb") as f:
        m = f.read()
    problems = []
    block = 512 if ext == "dbt" else struct.unpack_from(">H", m, 6)[0]
    want = (len(m) + block - 1) // block
    got = struct.unpack_from(">I" if ext == "fpt" else "<I", m, 0)[0]
    if got < want or got > want + 1:
        problems.append("next free block %s, want %d (%s order)" % (m[:4].hex(), want, "big" if ext == "fpt" else "little"))
    out = subprocess.run(["/usr/bin/python3", "-c", APPEND_AND_READ, path, str(len(texts))], capture_output=True,
                         text=True, timeout=60)
    want_rows = [("row %d" % i, text) for i, text in enumerate(texts)] + [("appended", "the text appended after the repair")]
    lines = out.stdout.splitlines()
    if len(lines) != 2:
        return problems + ["the readers failed: %s" % out.stderr[-400:]]
    for reader, line in zip(("python3-dbf", "dbfread"), lines):
        if line != repr(want_rows):
            problems.append("%s reads after the append: %s" % (reader, line[:300]))
    return problems


def main():
    binary = os.path.abspath(sys.argv[1])
    tally = lossless.Tally()
    with tempfile.TemporaryDirectory(prefix="tblmend-version-") as top:
        for n, (what, table, written, wanted) in enumerate(VERSIONS):
            problems = version_case(binary, table, written, wanted, os.path.join(top, str(n)))
            tally.tell("version byte: " + what, problems)
        # Block 1, inside the entries, in the family's order and in the
        # other (where a .DBT's little-endian reading is far past the file).
        for dbf_type, ext, damaged in (("db3", "dbt", b"\1\0\0\0"), ("db3", "dbt", b"\0\0\0\1"),
                                       ("db3", "dbt", b"\0\0\0\x09"), ("fp", "fpt", b"\0\0\0\1")):
            problems = memo_order_case(binary, dbf_type, ext, damaged, top)
            tally.tell("next free block %s of a .%s, then an append" % (damaged.hex(" "), ext.upper()), problems)
    return tally.end()


if __name__ == "__main__":
    sys.exit(main())
