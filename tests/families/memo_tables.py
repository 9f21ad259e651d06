"""Memo tables written by python3-dbf, damaged, repaired by the binary.

A Visual FoxPro table (.FPT) and a dBase III table (.DBT), each with a memo
column holding texts of many sizes, are written by python3-dbf. Each damage
(none, the header's record count lowered, the last record cut off) is put in
a fresh folder and `tblmend t` runs there. Every case is repairable: the
run must repair the table losslessly (lossless.check against the undamaged
table, or for a cut record against the undamaged table without it), and it
must read back through python3-dbfread and python3-dbf exactly as written,
every record and every memo text. A run that refuses fails the case, and is
told apart from one that also changed the folder.

Usage: memo_tables.py TBLMEND_BINARY
"""
import os
import re
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lossless  # noqa: E402
import tool_run  # noqa: E402
from tool_run import read, write  # noqa: E402

TEXTS = ["", "a", "two words  ", "x" * 511, "y" * 512, "line\r\nline two\r\n", "z" * 1500, "tail  ",
         "\u00e9t\u00e9 \u00e0 la mer", "last one"]
DELETED = 3  # a record marked deleted, carried so


def write_table(kind, folder):
    import dbf
    path = os.path.join(folder, "t.dbf")
    t = dbf.Table(path, "NAME C(10); NOTES M; N N(5,0)", dbf_type=kind, codepage="cp1252")
    t.open(dbf.READ_WRITE)
    for i, text in enumerate(TEXTS):
        t.append(("row %d" % i, text, i))
    dbf.delete(t[DELETED])
    t.close()
    memo = os.path.join(folder, "t.fpt" if kind == "vfp" else "t.dbt")
    return path, memo


def frame(data):
    lay = lossless.Layout(data)
    return lay, lay.header_length + lay.count * lay.record_length


# Each damage gives the damaged data file, the data file the repair must
# equal losslessly, and how many records it keeps.
def undamaged(data):
    return data, data, len(TEXTS)


def count_lowered(data):
    d = bytearray(data)
    struct.pack_into("<I", d, 4, 2)
    return bytes(d), data, len(TEXTS)


def last_record_cut(data):
    lay, end = frame(data)
    cut = data[:end - lay.record_length // 2]
    kept = bytearray(data[:end - lay.record_length] + b"\x1a")
    struct.pack_into("<I", kept, 4, len(TEXTS) - 1)
    return cut, bytes(kept), len(TEXTS) - 1


DAMAGES = [("undamaged", undamaged), ("record count lowered", count_lowered), ("last record cut off", last_record_cut)]


def readers_give_written(data_path, records):
    """Problems found reading the table back through both readers."""
    problems = []
    import dbfread
    got = dbfread.DBF(data_path, load=True, encoding="cp1252")
    rows = [(r["NAME"], r["NOTES"], r["N"]) for r in got.records]
    deleted = [(r["NAME"], r["NOTES"], r["N"]) for r in got.deleted]
    want = [("row %d" % i, TEXTS[i], i) for i in range(records) if i != DELETED]
    if rows != want:
        problems.append("dbfread reads the records otherwise:\n  want %r\n  got  %r" % (want, rows))
    if deleted != [("row %d" % DELETED, TEXTS[DELETED], DELETED)]:
        problems.append("dbfread reads the deleted record otherwise: %r" % deleted)
    import dbf
    t = dbf.Table(data_path, codepage="cp1252")
    t.open(dbf.READ_ONLY)
    try:
        rows = [(r.name.rstrip(), r.notes, int(r.n), dbf.is_deleted(r)) for r in t]
    finally:
        t.close()
    want = [("row %d" % i, TEXTS[i], i, i == DELETED) for i in range(records)]
    if rows != want:
        problems.append("python3-dbf reads the records otherwise:\n  want %r\n  got  %r" % (want, rows))
    return problems


def run_case(binary, kind, damage, top):
    orig_dir, run_dir, expect_dir = (os.path.join(top, d) for d in ("orig", "run", "expect"))
    for d in (orig_dir, run_dir, expect_dir):
        os.makedirs(d)
    data_path, memo_path = write_table(kind, orig_dir)
    damaged, expected, records = damage(read(data_path))
    memo_name = os.path.basename(memo_path)
    write(os.path.join(run_dir, "t.dbf"), damaged)
    write(os.path.join(run_dir, memo_name), read(memo_path))
    write(os.path.join(expect_dir, "t.dbf"), expected)
    out, before, after = tool_run.run_and_read(binary, run_dir)
    text = out.stdout.decode("latin-1")
    if out.returncode != 0:
        if after != before:
            return ["refused (status %d) but the folder changed: %s" % (out.returncode, sorted(after))]
        return ["refused (status %d): %s" % (out.returncode, text[-400:])]
    problems = []
    if sorted(after) != ["t.dbf", memo_name]:
        problems.append("files beside the table: %s" % sorted(after))
    if "Repaired table: t.dbf (memo file %s)" % memo_name not in text and "No repair was needed" not in text:
        problems.append("the report names no repaired table:\n%s" % text)
    if damage is last_record_cut and not re.search(r"Partial record [0-9]+ of %d bytes dropped\." % (len(damaged) - len(expected) + 1), text):
        problems.append("the report does not name the cut record:\n%s" % text)
    rep_data, rep_memo = os.path.join(run_dir, "t.dbf"), os.path.join(run_dir, memo_name)
    problems += lossless.check(os.path.join(expect_dir, "t.dbf"), memo_path, rep_data, rep_memo, encoding="cp1252")
    if not problems:
        problems += readers_give_written(rep_data, records)
    return problems


def main():
    binary = os.path.abspath(sys.argv[1])
    tally = lossless.Tally()
    with tempfile.TemporaryDirectory(prefix="tblmend-memo-tables-") as top:
        for kind, family in (("vfp", "Visual FoxPro with FPT"), ("db3", "dBase III with DBT")):
            for d, (damage_name, damage) in enumerate(DAMAGES):
                label = "%s / %s" % (family, damage_name)
                tally.tell(label, run_case(binary, kind, damage, os.path.join(top, "%s-%d" % (kind, d))))
    return tally.end()


if __name__ == "__main__":
    sys.exit(main())
