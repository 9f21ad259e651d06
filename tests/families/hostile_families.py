"""Hostile tables of every family through the tblmend command: each ends in
its fault report with every file as it was, or in a lossless repair.

Usage: hostile_families.py TBLMEND_BINARY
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


def memo_table(family, memo_ext="fpt", memo_block=None, version=None, data_ext="dbf", table_flags=0):
    width = 4 if family == xw.VFP else 10
    rows = [[b"%-6d" % i, None if i == 1 else b"text %d " % i * (i + 1)] for i in range(4)]
    return xw.Table(family, [Col("KEY", "C", 6), Col("TEXT", "M", width)], rows, memo_ext=memo_ext,
                    memo_block=memo_block, version=version, data_ext=data_ext, table_flags=table_flags)


DBT3 = memo_table(xw.DBASE3, "dbt")
DBT4 = memo_table(xw.DBASE4, "dbt")
DB7 = xw.Table(xw.DBASE7, [Col("KEY", "C", 6), Col("TEXT", "M", 10)],
               [[b"%-6d" % i, b"seven %d" % i] for i in range(3)], memo_ext="dbt")
VFP = memo_table(xw.VFP, version=0x30)
DBC = memo_table(xw.VFP, "dct", version=0x30, data_ext="dbc", table_flags=0x07)
DB2 = xw.Table(xw.DBASE2, [Col("NAME", "C", 8), Col("N", "N", 4)], [[b"%-8d" % i, b"%4d" % i] for i in range(3)])


def layout(data):
    return lossless.Layout(bytes(data))


def ref_at(data, row, col_offset, value):
    lay = layout(data)
    at = lay.header_length + row * lay.record_length + col_offset
    data[at:at + len(value)] = value


def set_ref(row, value):
    # The TEXT column follows the 6-byte KEY.
    def damage(d, m):
        ref_at(d, row, 7, value)
    return damage


def patch_memo(at, value):
    def damage(d, m):
        m[at:at + len(value)] = value
    return damage


def truncate_memo(n):
    def damage(d, m):
        del m[n:]
    return damage


def truncate_data(n):
    def damage(d, m):
        del d[n:]
    return damage


def remove_memo(d, m):
    return "no memo"


def patch_data(at, value):
    def damage(d, m):
        d[at:at + len(value)] = value
    return damage


def no_end_pair(d, m):
    # Every 0x1A 0x1A of the last text gone: it runs to the end of the file.
    end = m.rindex(b"\x1a\x1a")
    m[end:end + 2] = b".."


def header_length(value):
    return patch_data(8, struct.pack("<H", value))


def db2_widths_off(d, m):
    d[8 + 12] = 9  # 1 + 9 + 4 is not the record length at 6-7


# (what, table, damage, fault code or 0 for a lossless repair, a piece of the report)
CASES = [
    ("dBase III: reference past the end of the .DBT", DBT3, set_ref(0, b"      4000"), -910, "block 4000 is past the end of T.DBT (4 blocks)"),
    ("dBase III: reference not a number", DBT3, set_ref(0, b"   12x    "), -910, 'reference "   12x    " is not a block number'),
    ("dBase III: reference into the memo header", DBT3, set_ref(2, b"         0"), 0, ""),
    ("dBase III: .DBT missing", DBT3, remove_memo, -60, "T.DBT"),
    ("dBase III: .DBT shorter than its header", DBT3, truncate_memo(100), -910, "block 1 is past the end of T.DBT (1 blocks)"),
    ("dBase III: last text without its 0x1A 0x1A", DBT3, no_end_pair, -910,
     "the text at block 3 has no end marker before the end of T.DBT"),
    ("dBase IV: reference to a block with no entry", DBT4, patch_memo(512, b"\0\0\0\0"), -910, "no entry"),
    ("dBase IV: entry length below its header", DBT4, patch_memo(512 + 4, struct.pack("<I", 3)), -910, "shorter than its own header"),
    ("dBase IV: entry length past the end", DBT4, patch_memo(512 + 4, struct.pack("<I", 0x7FFFFFFF)), -910, "runs past the end of T.DBT"),
    ("dBase IV: block size field 0 means 512", DBT4, patch_memo(20, b"\0\0"), 0, ""),
    ("dBase 7: reference past the end", DB7, set_ref(1, b"     99999"), -910, "block 99999 is past the end of T.DBT"),
    # The terminator after the descriptors puts the records where they are.
    ("dBase 7: a descriptor cut by the header length", DB7, header_length(68 + 48 + 20), 0, ""),
    # A descriptor that is not well formed: no framing can be trusted.
    ("dBase 7: a control character in a column name", DB7, patch_data(68 + 48, b"\x15"), -200, "tblmend: t: not a data file"),
    ("VFP: binary reference 0xFFFFFFFF", VFP, set_ref(0, b"\xff\xff\xff\xff"), -910,
     "block 4294967295 is past the end of T.FPT"),
    ("VFP: binary reference into the memo header", VFP, set_ref(0, struct.pack("<I", 2)), -910,
     "block 2 lies in the header of T.FPT (blocks 0 to 7)"),
    ("VFP: .FPT missing", VFP, remove_memo, -60, "T.FPT"),
    ("VFP: memo block size 0", VFP, patch_memo(6, b"\0\0"), -910, "T.FPT"),
    # The records framed from the stated header length would begin in the
    # backlink's zeros: the backlink after the terminator frames them.
    ("VFP: header length without the backlink", VFP, header_length(32 + 64 + 1), 0, ""),
    ("database container: .DCT missing", DBC, remove_memo, -60, "T.DCT"),
    ("database container: reference past the end of the .DCT", DBC, set_ref(2, struct.pack("<I", 5000)), -910,
     "block 5000 is past the end of T.DCT"),
    ("dBase II: widths that miss the record length", DB2, db2_widths_off, -200, "tblmend: t: not a data file"),
    ("dBase II: no terminator after 32 descriptors", DB2, patch_data(8 + 16 * 2, b"Z"), -200, "tblmend: t: not a data file"),
    ("dBase II: the header's last byte missing", DB2, truncate_data(520), -70, "tblmend: t: cannot read"),
]


def run(binary, what, table, damage, code, piece, top):
    orig_dir, run_dir = os.path.join(top, "orig"), os.path.join(top, "run")
    os.makedirs(orig_dir)
    os.makedirs(run_dir)
    data_path, memo_path = xw.write_table(table, orig_dir)
    with open(data_path, "rb") as f:
        d = bytearray(f.read())
    m = bytearray()
    if memo_path:
        with open(memo_path, "rb") as f:
            m = bytearray(f.read())
    undamaged = bytes(d)
    drop_memo = damage(d, m) == "no memo"
    with open(os.path.join(run_dir, os.path.basename(data_path)), "wb") as f:
        f.write(d)
    if memo_path and not drop_memo:
        with open(os.path.join(run_dir, os.path.basename(memo_path)), "wb") as f:
            f.write(m)
    out, before, after = tool_run.run_and_read(binary, run_dir, timeout=60)
    said = out.stdout.decode("latin-1")
    if code != 0:
        # Output not a terminal: the fault is one line on standard error.
        said = out.stderr.decode("latin-1")
        problems = []
        if out.returncode != code & 0xFF:
            problems.append("exit %d, want %d: %s" % (out.returncode, code & 0xFF, said[-300:]))
        if piece.upper() not in said.upper():
            problems.append("the report does not name %r: %s" % (piece, said[-300:]))
        if {k: v for k, v in after.items() if not k.startswith("$")} != before:
            problems.append("the table's files changed")
        return problems
    if out.returncode != 0:
        return ["tblmend exited %d: %s" % (out.returncode, said[-400:])]
    # A repair: lossless against the damaged table's own records and memo
    # file, under the header length the table had before the damage (a
    # repair puts back one that frames nothing).
    d[8:10] = undamaged[8:10]
    orig_memo = os.path.join(top, "damaged." + table.memo_ext) if memo_path else None
    if orig_memo:
        with open(orig_memo, "wb") as f:
            f.write(m)
    orig_data = os.path.join(top, "damaged." + table.data_ext)
    with open(orig_data, "wb") as f:
        f.write(d)
    rep_memo = os.path.join(run_dir, os.path.basename(memo_path)) if memo_path else None
    return lossless.check(orig_data, orig_memo, os.path.join(run_dir, os.path.basename(data_path)), rep_memo,
                          readers=False)


def main():
    binary = os.path.abspath(sys.argv[1])
    tally = lossless.Tally()
    for what, table, damage, code, piece in CASES:
        with tempfile.TemporaryDirectory(prefix="tblmend-hostile-") as top:
            tally.tell(what, run(binary, what, table, damage, code, piece, top))
    return tally.end()


if __name__ == "__main__":
    sys.exit(main())
