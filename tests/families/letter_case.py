"""Files whose names differ only in letter case, through the binary.

A table is reached by the name as given: where two data files match it
without regard to case, the one whose name before the extension has the
letters as given; its memo file is the one named in the data file's letter
case first. Where the name cannot tell two files apart, the run refuses with
a report naming both and every file as it was.

Each case makes two tables with python3-dbf (dBase III with a .DBT), puts
their files in one folder under the names it gives, damages the record count
of every data file, runs the tool with a name, and says which files must
come out repaired (judged by lossless.check against the table that file
held) and which must stay byte for byte as they were.

Usage: letter_case.py TBLMEND_BINARY
"""
import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lossless  # noqa: E402
import tool_run  # noqa: E402


def make_table(folder, tag):
    import dbf
    path = os.path.join(folder, "t.dbf")
    t = dbf.Table(path, "NAME C(10); NOTES M", dbf_type="db3")
    t.open(dbf.READ_WRITE)
    for i in range(4):
        t.append(("%s %d" % (tag, i), "%s memo %d " % (tag, i) * (i * 30 + 1)))
    t.close()
    return path, os.path.join(folder, "t.dbt")


# (what, {file name in the folder: (table tag, "dbf" or "dbt")}, name given,
#  files repaired (data, memo), or None for a refusal naming the two files)
CASES = [
    ("cust.dbf with its cust.dbt beside another table's CUST.DBT",
     {"cust.dbf": ("a", "dbf"), "cust.dbt": ("a", "dbt"), "CUST.DBT": ("b", "dbt")}, "cust", ("cust.dbf", "cust.dbt")),
    ("the same, named in upper case: the memo file of the data file's case",
     {"cust.dbf": ("a", "dbf"), "cust.dbt": ("a", "dbt"), "CUST.DBT": ("b", "dbt")}, "CUST", ("cust.dbf", "cust.dbt")),
    ("CUST.DBF and cust.dbf, named cust",
     {"CUST.DBF": ("a", "dbf"), "CUST.DBT": ("a", "dbt"), "cust.dbf": ("b", "dbf"), "cust.dbt": ("b", "dbt")},
     "cust", ("cust.dbf", "cust.dbt")),
    ("CUST.DBF and cust.dbf, named CUST",
     {"CUST.DBF": ("a", "dbf"), "CUST.DBT": ("a", "dbt"), "cust.dbf": ("b", "dbf"), "cust.dbt": ("b", "dbt")},
     "CUST", ("CUST.DBF", "CUST.DBT")),
    ("CUST.DBF and cust.dbf, named Cust: refused",
     {"CUST.DBF": ("a", "dbf"), "CUST.DBT": ("a", "dbt"), "cust.dbf": ("b", "dbf"), "cust.dbt": ("b", "dbt")},
     "Cust", None),
    ("t.dbf with T.DBT and T.dbt, neither in its case: refused",
     {"t.dbf": ("a", "dbf"), "T.DBT": ("a", "dbt"), "T.dbt": ("b", "dbt")}, "t", None),
]


def run_case(binary, files, name, repaired, top):
    sources = {}
    for tag in sorted({t for t, _ in files.values()}):
        folder = os.path.join(top, "made-" + tag)
        os.makedirs(folder)
        sources[tag] = make_table(folder, tag)
    work = os.path.join(top, "run")
    os.makedirs(work)
    for file_name, (tag, kind) in files.items():
        source = sources[tag][0 if kind == "dbf" else 1]
        with open(source, "rb") as f:
            data = bytearray(f.read())
        if kind == "dbf":
            struct.pack_into("<I", data, 4, 99)  # a count to repair
        with open(os.path.join(work, file_name), "wb") as f:
            f.write(data)
    out, before, after = tool_run.run_and_read(binary, work, name, timeout=60)
    said = (out.stdout + out.stderr).decode("latin-1")
    problems = []
    if repaired is None:
        if out.returncode == 0:
            problems.append("repaired, not refused: %s" % said[-300:])
        if after != before:
            problems.append("refused, but the folder changed")
        if "differ only in letter case" not in said:
            problems.append("the refusal does not name both files: %s" % said[-400:])
        return problems
    if out.returncode != 0:
        return ["tblmend exited %d: %s" % (out.returncode, said[-400:])]
    if set(after) != set(before):
        problems.append("files in the folder: %s" % sorted(after))
    for file_name in before:
        if file_name in repaired:
            continue
        if after.get(file_name) != before[file_name]:
            problems.append("%s changed, though it is not the table's" % file_name)
    data, memo = repaired
    tag = files[data][0]
    problems += lossless.check(sources[tag][0], sources[tag][1], os.path.join(work, data), os.path.join(work, memo))
    return problems


def main():
    binary = os.path.abspath(sys.argv[1])
    tally = lossless.Tally()
    for what, files, name, repaired in CASES:
        with tempfile.TemporaryDirectory(prefix="tblmend-case-") as top:
            problems = run_case(binary, files, name, repaired, top)
        tally.tell(what, problems)
    return tally.end()


if __name__ == "__main__":
    sys.exit(main())
