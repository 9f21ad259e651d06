"""Every xBase family, every damage: repaired by the tool, judged lossless.

For each table of the table below (made by python3-dbf where it writes that
family, else by xbase_writer from the format notes) and each damage that
applies to it, the damaged files are put in a fresh folder, `tblmend t` runs
there with standard input not a terminal, and lossless.check compares the
repaired pair with the undamaged one.

Usage: family_matrix.py TBLMEND_BINARY [CASE_NAME_PART]
"""
import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lossless  # noqa: E402
import tool_run  # noqa: E402
import xbase_writer as xw  # noqa: E402
from xbase_writer import Col  # noqa: E402


def text(n, seed):
    """n bytes of readable text that differ per seed."""
    base = ("%s line of memo text %d. " % (seed, n)).encode()
    return (base * (n // len(base) + 1))[:n]


# ------------------------------------------------------------------ tables
# Each maker writes the undamaged table into a folder and gives
# (data path, memo path or None).

def by_python_dbf(dbf_type, fields, rows, codepage=None, name="t"):
    def make(folder):
        import dbf
        path = os.path.join(folder, name + ".dbf")
        t = dbf.Table(path, fields, dbf_type=dbf_type, codepage=codepage)
        t.open(dbf.READ_WRITE)
        for row in rows:
            t.append(row)
        dbf.delete(t[len(rows) - 1])
        t.close()
        memo = None
        for ext in (".dbt", ".fpt"):
            if os.path.exists(os.path.join(folder, name + ext)):
                memo = os.path.join(folder, name + ext)
        return path, memo
    return make


def by_writer(table):
    def make(folder):
        return xw.write_table(table, folder)
    return make


def c(s, width):
    return s.encode("latin-1").ljust(width)[:width]


def n(value, width):
    return str(value).encode().rjust(width)[:width]


dbase2 = xw.Table(xw.DBASE2, [Col("NAME", "C", 12), Col("QTY:1", "N", 6, 2), Col("OK", "L", 1)],
                  [[c("bolt %d" % i, 12), n("%.2f" % (i * 1.5), 6), b"TF"[i % 2:i % 2 + 1]] for i in range(9)],
                  deleted=[3], padding=512)

# All 32 columns a dBase II header holds, the first named by one letter: its
# bytes 8-9 then read as a header length of 65.
dbase2_wide = xw.Table(xw.DBASE2, [Col("A", "C", 3)] + [Col("F%d" % k, "CNL"[k % 3], [5, 4, 1][k % 3])
                                                         for k in range(1, 32)],
                       [[c("a%d" % i, 3)] + [[c("c%d" % i, 5), n(i * k, 4), b"TF"[i % 2:i % 2 + 1]][k % 3]
                                             for k in range(1, 32)] for i in range(5)],
                       deleted=[1])

dbase4 = xw.Table(xw.DBASE4, [Col("NAME", "C", 20), Col("PRICE", "N", 9, 2), Col("RATE", "F", 12, 4),
                              Col("SINCE", "D", 8), Col("OK", "L", 1), Col("NOTES", "M", 10)],
                  [[c("item %d" % i, 20), n("%.2f" % (i * 3.25), 9), n("%.4f" % (i / 7), 12), b"20240517",
                    b"T", None if i % 4 == 0 else text(40 + 300 * i, "iv%d" % i)] for i in range(8)],
                  deleted=[2], codepage=0x57, memo_ext="dbt")

props = bytearray(512)
struct.pack_into("<8H", props, 0, 1, 16, 0, 0, 0, 0, 16, 15)
props[16:31] = b"PRICE\0\0\0\0\0\0\x01\x02\x03\x04"
props[-1] = 0x1A


def be_int(v):
    return struct.pack(">I", (v + 0x80000000) & 0xFFFFFFFF)


dbase4_small_blocks = xw.Table(xw.DBASE4, [Col("K", "C", 3), Col("NOTES", "M", 10)],
                               [[b"k%-2d" % i, None if i == 2 else text(20 + 70 * i, "b%d" % i)] for i in range(6)],
                               memo_ext="dbt", memo_block=64, dbt_marks=False, dbt_name=b"")

dbase7 = xw.Table(xw.DBASE7, [Col("CUSTOMER_NAME_LONG", "C", 24), Col("ID", "+", 4, autoinc_next=7),
                              Col("QTY", "I", 4), Col("WHEN", "D", 8), Col("NOTES", "M", 10), Col("PICT", "B", 10)],
                  [[c("customer %d" % i, 24), be_int(i + 1), be_int(-i * 100), b"20240101",
                    None if i == 3 else text(900 * i + 5, "seven%d" % i),
                    None if i % 2 else b"\x01\x00\x00\x01" + struct.pack("<I", 20) + bytes(range(20))]
                   for i in range(6)],
                  deleted=[4], properties=bytes(props), memo_ext="dbt", dbt_name=b"T")

dbase7_plain = xw.Table(xw.DBASE7, [Col("NAME", "C", 10), Col("N", "N", 5)],
                        [[c("x%d" % i, 10), n(i, 5)] for i in range(4)])

foxpro2 = xw.Table(xw.FOXPRO, [Col("KEY", "C", 4), Col("M", "M", 10), Col("G", "G", 10), Col("P", "P", 10),
                               Col("WIDE", "C", 300)],
                   [[c("k%d" % i, 4), text([0, 1, 63, 64, 95714, 700][i], "fox%d" % i) if i else None,
                     (2, bytes(range(256)) * 3) if i == 2 else None, (0, b"\x89PNG" + bytes(90)) if i == 3 else None,
                     c("w" * 299 + "!", 300)] for i in range(6)],
                   deleted=[5], memo_block=64, codepage=0x03)


def nullflags(*bits):
    v = 0
    for i, b in enumerate(bits):
        v |= b << i
    return bytes([v])


vfp31 = xw.Table(xw.VFP, [Col("ID", "I", 4, flags=0x0C, autoinc_next=6, autoinc_step=1), Col("NAME", "C", 12),
                          Col("NOTE", "M", 4, flags=0x02), Col("PRICE", "Y", 8, 4), Col("AT", "T", 8),
                          Col("RATE", "B", 8, 3), Col("_NullFlags", "0", 1, flags=0x05)],
                 [[struct.pack("<i", i + 1), c("n%d" % i, 12), None if i == 1 else text(100 + 50 * i, "v%d" % i),
                   struct.pack("<q", 12345 * i), struct.pack("<ii", 2460000 + i, 1000 * i), struct.pack("<d", i / 3),
                   nullflags(i == 1)] for i in range(5)],
                 version=0x31, table_flags=0x02, codepage=0x03, backlink=b"..\\data\\sales.dbc", deleted=[4])

vfp32 = xw.Table(xw.VFP, [Col("NAME", "V", 10, flags=0x02), Col("RAW", "Q", 6), Col("BLOB", "W", 4),
                          Col("NOTE", "M", 4), Col("_NullFlags", "0", 1, flags=0x05)],
                 [[c("full width", 10) if i % 2 else c("ab", 9) + b"\x02", bytes([i, 0, 1, 2, 3, 4]),
                   bytes(range(i * 10)) if i else None, text(10 + i, "q"), nullflags(i % 2 == 0, i == 4, 1)]
                  for i in range(5)],
                 version=0x32, table_flags=0x02)

dbc = xw.Table(xw.VFP, [Col("OBJECTID", "I", 4), Col("PARENTID", "I", 4), Col("OBJECTTYPE", "C", 10),
                        Col("OBJECTNAME", "C", 128), Col("PROPERTY", "M", 4, flags=0x04), Col("CODE", "M", 4, flags=0x04),
                        Col("RIINFO", "C", 6), Col("USER", "M", 4)],
               [[struct.pack("<i", i + 1), struct.pack("<i", 1 if i else 0), c(["Database", "Table", "Field"][i % 3], 10),
                 c(["Database", "sales", "id"][i % 3], 128), text(30 * i + 12, "p%d" % i),
                 None if i % 2 else text(7, "code"), c("", 6), None] for i in range(4)],
               version=0x30, table_flags=0x07, data_ext="dbc", memo_ext="dct")

MEMO = "M N(4,0)"
TABLES = [
    ("dBase II (writer)", by_writer(dbase2)),
    ("dBase II, 32 columns, one-letter first name (writer)", by_writer(dbase2_wide)),
    ("dBase III no memo (python3-dbf)", by_python_dbf("db3", "NAME C(10); N N(6,2); D D; L L",
                                                       [("row %d" % i, i * 1.5, None, i % 2 == 0) for i in range(6)])),
    ("dBase III with DBT (python3-dbf)", by_python_dbf("db3", "NAME C(10); N N(6,2); M M",
                                                        [("row %d" % i, i, None if i == 2 else "memo %d " % i * (i * 40))
                                                         for i in range(6)])),
    ("dBase IV with DBT (writer)", by_writer(dbase4)),
    ("dBase IV with DBT of 64-byte blocks, bare header (writer)", by_writer(dbase4_small_blocks)),
    ("dBase 7 with DBT (writer)", by_writer(dbase7)),
    ("dBase 7 no memo (writer)", by_writer(dbase7_plain)),
    ("FoxPro 2 with FPT (python3-dbf)", by_python_dbf("fp", "NAME C(10); N N(6,2); M M; G G",
                                                       [("row %d" % i, i, "fox %d " % i * (i * 20), b"ole" * i)
                                                        for i in range(5)])),
    ("FoxPro 2 with FPT, 64-byte blocks, 95,714-byte text (writer)", by_writer(foxpro2)),
    ("VFP 0x30 with FPT, cp1251 (python3-dbf)",
     by_python_dbf("vfp", "NAME C(10); N N(6,2); M M; I I; Y Y; T T; B B; G G; X C(5) NULL",
                   [("\u0436\u0443\u043a %d" % i, i, "\u043f\u0430\u043c\u044f\u0442\u044c %d" % i, i, i * 1.25, None,
                     i / 4, b"g" * i, None if i % 2 else "x") for i in range(5)], codepage="cp1251")),
    ("VFP 0x31 autoincrement, backlink (writer)", by_writer(vfp31)),
    ("VFP 0x32 varchar and varbinary (writer)", by_writer(vfp32)),
    ("VFP database container DBC with DCT (writer)", by_writer(dbc)),
]


# ----------------------------------------------------------------- damages

def frame(data):
    lay = lossless.Layout(data)
    return lay, lay.header_length + lay.count * lay.record_length


def set_count(value):
    def damage(data):
        lay, _ = frame(data)
        d = bytearray(data)
        if lay.family == "dbase2":
            struct.pack_into("<H", d, 1, min(value, 0xFFFF))
        else:
            struct.pack_into("<I", d, 4, value)
        return bytes(d)
    return damage


def date_ff(data):
    lay, _ = frame(data)
    d = bytearray(data)
    at = 3 if lay.family == "dbase2" else 1
    d[at:at + 3] = b"\xff\xff\xff"
    return bytes(d)


def partial_record(data):
    lay, end = frame(data)
    return data[:end] + data[end - lay.record_length:end - lay.record_length // 2]


def eof_removed(data):
    return data[:frame(data)[1]]


def eof_added(data):
    return data + b"\x1a"


def memo_bit_lost(data):
    if not data[0] & 0x80:
        return None
    return bytes([data[0] & 0x7F]) + data[1:]


DAMAGES = [
    ("as written", lambda d: d),
    ("count 0", set_count(0)),
    ("count 4e9", set_count(0xEE6B2800)),
    ("date FF FF FF", date_ff),
    ("a partial record", partial_record),
    ("EOF marker removed", eof_removed),
    ("EOF marker added", eof_added),
    ("memo bit of the version byte lost", memo_bit_lost),
]


def run_case(binary, make, damage, work):
    copy = tool_run.damaged_copy(make, damage, work)
    if copy is None:
        return None
    out = tool_run.run(binary, copy.run_dir)
    if out.returncode != 0:
        return ["tblmend exited %d: %s" % (out.returncode, out.stdout.decode("latin-1")[-600:])]
    left = copy.left_beside()
    problems = ["files left beside the table: %s" % left] if left else []
    return problems + lossless.check(copy.data_path, copy.memo_path, copy.rep_data(), copy.rep_memo())


def main():
    binary = os.path.abspath(sys.argv[1])
    only = sys.argv[2] if len(sys.argv) > 2 else ""
    tally = lossless.Tally()
    with tempfile.TemporaryDirectory(prefix="tblmend-families-") as top:
        for t, (table_name, make) in enumerate(TABLES):
            for d, (damage_name, damage) in enumerate(DAMAGES):
                label = "%s / %s" % (table_name, damage_name)
                if only not in label:
                    continue
                problems = run_case(binary, make, damage, os.path.join(top, "%d-%d" % (t, d)))
                if problems is None:
                    continue
                tally.tell(label, problems)
    return tally.end()


if __name__ == "__main__":
    sys.exit(main())
