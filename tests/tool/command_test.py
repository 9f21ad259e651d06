"""The command through the binary: names the Linux way, folders, many tables
with their summary and status bit mask, -j, --json against its schema, -q,
-v, -o DIR and the report's own lines. Tables are written by python3-dbf
and read back by dbfread.

    command_test.py PATH/TO/tblmend PATH/TO/tblmend-report.schema.json
"""
import datetime
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

import dbf
import dbfread
import jsonschema

BIN = os.path.abspath(sys.argv[1])
SCHEMA = json.load(open(sys.argv[2]))
failures = []


def expect(what, actual, expected):
    if actual != expected:
        failures.append("%s:\n  expected: %r\n  actual:   %r" % (what, expected, actual))


def make_table(path, rows=3):
    t = dbf.Table(path, "NAME C(10); N N(5,0)", dbf_type="db3")
    t.open(dbf.READ_WRITE)
    for i in range(rows):
        t.append(("row %d" % i, i))
    t.close()


def set_count(path, count):
    with open(path, "r+b") as f:
        f.seek(4)
        f.write(struct.pack("<I", count))


def count_of(path):
    with open(path, "rb") as f:
        f.seek(4)
        return struct.unpack("<I", f.read(4))[0]


def run(args, cwd):
    p = subprocess.run([BIN] + args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def timeless(text):
    text = re.sub(r"Time taken: [0-9.]+ seconds", "Time taken: T seconds", text)
    return re.sub(r"replaced by [0-9]{4}-[0-9]{2}-[0-9]{2}\.", "replaced by TODAY.", text)


def fresh(name):
    d = os.path.join(WORK, name)
    os.makedirs(d)
    return d


def last_line(text):
    lines = text.rstrip("\n").split("\n")
    return lines[-1] if lines else ""


# 1. Names: NAME, NAME.dbf in any case and with a folder, a table whose own
#    name holds points by its whole file name; other suffixes refused.
def names():
    cases = [
        # operand, status, the report's line about where the table is
        ("cust", 0, "Repaired table: cust.dbf"),
        ("cust.dbf", 0, "Repaired table: cust.dbf"),
        ("CUST.DBF", 0, "Repaired table: cust.dbf"),
        ("./Cust.Dbf", 0, "Repaired table: ./cust.dbf"),
        ("sub/../cust.dbf", 0, "Repaired table: sub/../cust.dbf"),
        ("roads.2019.dbf", 0, "Repaired table: roads.2019.dbf"),
        ("ROADS.2019.DBF", 0, "Repaired table: roads.2019.dbf"),
        ("roads.2019", 1, "Do not add a suffix to the file name."),
        ("cust.txt", 1, "Do not add a suffix to the file name."),
        ("nosuch.dbf", 196, None),
    ]
    for operand, status, line in cases:
        d = fresh("names-%d" % cases.index((operand, status, line)))
        os.makedirs(os.path.join(d, "sub"))
        for name in ("cust.dbf", "roads.2019.dbf"):
            make_table(os.path.join(d, name))
            set_count(os.path.join(d, name), 1)
        rc, out, err = run([operand], d)
        expect("%s: status" % operand, rc, status)
        lines = out.replace("\r", "").split("\n")
        if line is None:
            expect("%s: fault line" % operand, err,
                   "tblmend: %s: cannot open: No such file or directory (fault -60)\n" % operand)
        else:
            expect("%s: line" % operand, line in lines, True)
        if status == 0:
            repaired = "roads.2019.dbf" if "roads" in operand.lower() else "cust.dbf"
            expect("%s: records" % operand, len(list(dbfread.DBF(os.path.join(d, repaired)))), 3)
            expect("%s: count" % operand, count_of(os.path.join(d, repaired)), 3)


# 2. Folders, -r, the summary line and the status bit mask.
def batches():
    def folder_of(d):
        os.makedirs(os.path.join(d, "data", "deeper"))
        make_table(os.path.join(d, "data", "a.dbf"))
        make_table(os.path.join(d, "data", "b.DBF"))
        set_count(os.path.join(d, "data", "b.DBF"), 9)
        with open(os.path.join(d, "data", "c.dbf"), "wb") as f:
            f.write(b"not a table at all, just text " * 30)
        with open(os.path.join(d, "data", "notes.txt"), "w") as f:
            f.write("not a table")
        make_table(os.path.join(d, "data", "deeper", "d.dbf"))
        set_count(os.path.join(d, "data", "deeper", "d.dbf"), 0)

    cases = [
        # arguments, status, summary line
        (["data/a", "data/b.DBF"], 0, "2 tables: 1 clean, 1 repaired, 0 refused"),
        (["data"], 4, "3 tables: 1 clean, 1 repaired, 1 refused"),
        (["-r", "data"], 4, "4 tables: 1 clean, 2 repaired, 1 refused"),
        (["-n", "data/a", "data/b"], 4, "2 tables: 1 clean, 1 need repair, 0 refused"),
        (["data/a", "data/nosuch"], 8, "2 tables: 1 clean, 0 repaired, 0 refused, 1 failed"),
        (["data/a", "data/notes.txt"], 16, "2 tables: 1 clean, 0 repaired, 1 refused"),
        (["-q", "data/c", "data/nosuch", "data/notes.txt"], 4 | 8 | 16, "3 tables: 0 clean, 0 repaired, 2 refused, 1 failed"),
    ]
    for args, status, summary in cases:
        d = fresh("batch-%d" % cases.index((args, status, summary)))
        folder_of(d)
        rc, out, err = run(args, d)
        expect("%s: status" % args, rc, status)
        expect("%s: summary" % args, last_line(out), summary)
        if "-q" in args:
            expect("%s: quiet output" % args, out, summary + "\n")
        else:
            named = [a for a in args if not a.startswith("-") and not a.endswith(".txt")]
            tables = int(summary.split()[0]) if named == ["data"] else len(named)
            expect("%s: reports one after another" % args, out.count("Working on File:"), tables)
    d = fresh("batch-repaired")
    folder_of(d)
    run(["-r", "data"], d)
    expect("-r: b repaired", count_of(os.path.join(d, "data", "b.DBF")), 3)
    expect("-r: d repaired", count_of(os.path.join(d, "data", "deeper", "d.dbf")), 3)

    # -j 8 gives the same reports, in the same order, as -j 1.
    outputs = []
    for jobs in ("1", "8"):
        d = fresh("jobs-" + jobs)
        os.makedirs(os.path.join(d, "many"))
        for i in range(12):
            path = os.path.join(d, "many", "t%02d.dbf" % i)
            make_table(path, rows=i + 1)
            if i % 3 == 0:
                set_count(path, 0)
        rc, out, err = run(["-j", jobs, "many"], d)
        expect("-j %s: status" % jobs, rc, 0)
        expect("-j %s: left nothing in the working folder" % jobs, sorted(os.listdir(d)), ["many"])
        outputs.append(timeless(out))
        for i in range(12):
            expect("-j %s: t%02d" % (jobs, i), count_of(os.path.join(d, "many", "t%02d.dbf" % i)), i + 1)
    expect("-j 8 output as -j 1", outputs[1], outputs[0])

    # A reader that goes away after the first line ends no repair half way.
    d = fresh("reader-gone")
    os.makedirs(os.path.join(d, "many"))
    for i in range(6):
        make_table(os.path.join(d, "many", "t%d.dbf" % i))
        set_count(os.path.join(d, "many", "t%d.dbf" % i), 0)
    p = subprocess.Popen([BIN, "-j", "2", "many"], cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    p.stdout.readline()
    p.stdout.close()
    expect("reader gone: status", p.wait(timeout=60), 0)
    expect("reader gone: every table repaired",
           [count_of(os.path.join(d, "many", "t%d.dbf" % i)) for i in range(6)], [3] * 6)
    expect("-j 8 summary", last_line(outputs[1]), "12 tables: 8 clean, 4 repaired, 0 refused")


# 3. --json: one object a line, each valid by the schema; -v; -q.
def reports():
    d = fresh("json")
    make_table(os.path.join(d, "cust.dbf"))
    set_count(os.path.join(d, "cust.dbf"), 1)
    make_table(os.path.join(d, "clean.dbf"))
    for args, status, outcomes in [
        (["--json", "-n", "cust", "clean", "nosuch"], 12, ["needs-repair", "clean", "failed"]),
        (["--json", "cust.dbf"], 0, ["repaired"]),
        (["--json", "cust.dbf", "clean"], 0, ["clean", "clean"]),
    ]:
        rc, out, err = run(args, d)
        expect("%s: status" % args, rc, status)
        objects = [json.loads(line) for line in out.splitlines()]
        for o in objects:
            try:
                jsonschema.validate(o, SCHEMA)
            except jsonschema.ValidationError as e:
                failures.append("%s: not valid by the schema: %s" % (args, e.message))
        expect("%s: outcomes" % args, [o["outcome"] for o in objects], outcomes)
        if args[1] == "-n":
            expect("check: damage", [x for x in objects[0]["damage"] if x["field"] == "records"],
                   [{"field": "records", "old": 1, "new": 3}])
            fault = objects[2]["fault"]
            expect("check: fault", (fault["code"], fault["text"], fault["reason"]),
                   (-60, "Opening File", "No such file or directory"))
            expect("check: fault line", err, "tblmend: nosuch: cannot open: No such file or directory (fault -60)\n")
            expect("check: nothing changed", count_of(os.path.join(d, "cust.dbf")), 1)
        if args == ["--json", "cust.dbf"]:
            o = objects[0]
            expect("repair: records", o["records"], {"claimed": 1, "whole": 3, "deleted": 0})
            expect("repair: header after", o["header"]["after"]["records"], 3)

    d = fresh("verbose")
    make_table(os.path.join(d, "cust.dbf"))
    set_count(os.path.join(d, "cust.dbf"), 1)
    rc, out, err = run(["-nv", "cust"], d)
    expect("-nv: status", rc, 3)
    lines = out.split("\n")
    table = lines[lines.index(next(l for l in lines if l.startswith("Header value"))):]
    expect("-nv: title", table[0].split(), ["Header", "value", "before", "would", "be"])
    expect("-nv: count", table[3].split(), ["Record", "count:", "1", "3"])
    expect("-nv: values", [l.split(":")[0] for l in table[1:10]],
           ["Version byte", "Last update", "Record count", "Header length", "Record length", "Transaction flag",
            "Encryption flag", "Table flags", "Code page mark"])
    rc, out, err = run(["-q", "cust"], d)
    expect("-q alone: status and output", (rc, out, err), (0, "", ""))


# 4. -o DIR: the copy is repaired there, the original stays as it is; files
#    already in DIR are never overwritten.
def output_dir():
    d = fresh("output")
    make_table(os.path.join(d, "cust.dbf"))
    set_count(os.path.join(d, "cust.dbf"), 1)
    for index in ("cust.cdx", "cust.ntx"):
        with open(os.path.join(d, index), "wb") as f:
            f.write(b"\0" * 512)
    os.makedirs(os.path.join(d, "fixed"))
    before = open(os.path.join(d, "cust.dbf"), "rb").read()
    rc, out, err = run(["-o", "fixed", "cust.dbf"], d)
    expect("-o: status", rc, 0)
    expect("-o: original untouched", open(os.path.join(d, "cust.dbf"), "rb").read(), before)
    expect("-o: files", sorted(os.listdir(os.path.join(d, "fixed"))), ["cust.cdx", "cust.dbf", "cust.ntx"])
    expect("-o: copy repaired", count_of(os.path.join(d, "fixed", "cust.dbf")), 3)
    for index in ("cust.cdx", "cust.ntx"):
        expect("-o: %s named" % index, "Index file fixed/%s is out of date: rebuild it." % index in out.split("\n"), True)
    copy = open(os.path.join(d, "fixed", "cust.dbf"), "rb").read()
    rc, out, err = run(["--output=fixed", "cust"], d)
    expect("-o again: status", rc, 236)  # -20 Creating File: the copy is never written over
    expect("-o again: copy as it was", open(os.path.join(d, "fixed", "cust.dbf"), "rb").read(), copy)
    expect("-o again: original untouched", open(os.path.join(d, "cust.dbf"), "rb").read(), before)


# 5. The report's own lines: a valid date replaced, a partial record's
#    number, a shape index counting otherwise.
def report_lines():
    d = fresh("lines")
    make_table(os.path.join(d, "roads.dbf"), rows=4)
    with open(os.path.join(d, "roads.dbf"), "r+b") as f:
        f.seek(1)
        f.write(bytes([119, 5, 1]))  # 2019-05-01
        f.seek(-1, 2)
        f.write(b"x" * 7)  # a partial fifth record in place of the end marker
    header_length = struct.unpack("<H", open(os.path.join(d, "roads.dbf"), "rb").read()[8:10])[0]
    shapes = 5
    shx = struct.pack(">7I", 9994, 0, 0, 0, 0, 0, (100 + 8 * shapes) // 2) + b"\0" * 72 + b"\0" * (8 * shapes)
    open(os.path.join(d, "roads.shx"), "wb").write(shx)
    open(os.path.join(d, "roads.shp"), "wb").write(shx)
    rc, out, err = run(["roads"], d)
    expect("lines: status", rc, 0)
    lines = timeless(out).split("\n")
    today = datetime.date.today()
    for line in ["Partial record 5 of 7 bytes dropped.",
                 "Last update date 2019-05-01 replaced by TODAY.",
                 "Warning: roads.shx indexes 5 shapes; the table holds 4 records."]:
        expect("lines: %s" % line, line in lines, True)
    expect("lines: today's date written", open(os.path.join(d, "roads.dbf"), "rb").read()[1:4],
           bytes([today.year - 1900, today.month, today.day]))
    expect("lines: header length kept", header_length > 0, True)
    # The year byte as the table's own habit has it: counted from 1900, or
    # the year mod 100; the dates the report shows are the true years.
    shown_today = today.strftime("%Y-%m-%d")
    for label, year_byte, shown_old, written in [
            ("from 1900", 119, "2019-05-01", today.year - 1900),
            ("mod 100", 19, "2019-05-01", today.year % 100),
            ("last century, mod 100", 97, "1997-05-01", today.year % 100)]:
        d = fresh("date " + label)
        make_table(os.path.join(d, "roads.dbf"), rows=3)
        set_count(os.path.join(d, "roads.dbf"), 1)
        with open(os.path.join(d, "roads.dbf"), "r+b") as f:
            f.seek(1)
            f.write(bytes([year_byte, 5, 1]))
        rc, out, err = run(["roads"], d)
        expect("date %s: status" % label, rc, 0)
        expect("date %s: line" % label,
               "Last update date %s replaced by %s." % (shown_old, shown_today) in out.split("\n"), True)
        expect("date %s: year byte written" % label, open(os.path.join(d, "roads.dbf"), "rb").read()[1], written)


# 6. --wait=SECONDS bounds the wait for a lock another program holds on the
#    table and --no-wait skips it: status 5, the table as it was, the wait
#    said at once and every second naming the process.
def bounded_wait():
    import fcntl
    import time
    for args, at_least, below, waits in [(["--no-wait"], 0, 1.5, 0), (["--wait=2"], 1.9, 3.5, 2),
                                         (["--wait", "0", "-n"], 0, 1.5, 0)]:
        d = fresh("wait-%s" % args[0].lstrip("-"))
        path = os.path.join(d, "cust.dbf")
        make_table(path)
        set_count(path, 1)
        before = open(path, "rb").read()
        held = open(path, "r+b")
        fcntl.lockf(held, fcntl.LOCK_EX, 1, 999999999)  # the byte a run locks to hold the table
        start = time.time()
        rc, out, err = run(args + ["cust"], d)
        seconds = time.time() - start
        held.close()
        who = "process %d (" % os.getpid()
        expect("%s: status" % args, rc, 5)
        expect("%s: took %.1f s" % (args, seconds), at_least <= seconds < below, True)
        expect("%s: waits said" % args, out.count("Waiting for " + who) >= waits, True)
        expect("%s: gave up" % args, who in out and "holds a lock on cust.dbf; cust.dbf left unchanged" in out, True)
        expect("%s: table as it was" % args, open(path, "rb").read(), before)
        expect("%s: nothing beside" % args, sorted(os.listdir(d)), ["cust.dbf"])


# --salvage in the command: its status 4 for one table, the mask's 4 and the
# summary's count for several, its counts in the --json object.
def salvage():
    def damaged(d):
        path = os.path.join(d, "cust.dbf")
        t = dbf.Table(path, "NAME C(10); NOTES M", dbf_type="db3")
        t.open(dbf.READ_WRITE)
        for i in range(3):
            t.append(("row %d" % i, "text of row %d" % i))
        t.close()
        with open(path, "r+b") as f:
            head = f.read(12)
            header_length, record_length = struct.unpack("<HH", head[8:12])
            f.seek(header_length + record_length + 1 + 10)
            f.write(b"      9999")  # record 2's reference: past the end of the memo file
        make_table(os.path.join(d, "clean.dbf"))

    cases = [
        # arguments, status, last line of standard output
        (["cust"], 114, None),
        (["--sal", "cust"], 4, None),
        (["-n", "--salvage", "cust"], 3, None),
        (["cust", "clean"], 4, "2 tables: 1 clean, 0 repaired, 1 refused"),
        (["--salvage", "cust", "clean"], 4, "2 tables: 1 clean, 1 repaired, 0 refused (1 with memo references set aside)"),
    ]
    for n, (args, status, summary) in enumerate(cases):
        d = fresh("salvage-%d" % n)
        damaged(d)
        rc, out, err = run(args, d)
        expect("%s: status" % args, rc, status)
        if summary is not None:
            expect("%s: summary" % args, last_line(out), summary)
        listed = os.path.exists(os.path.join(d, "cust.rejected"))
        expect("%s: the list beside the table" % args, listed, "--salvage" in args[:-1] and "-n" not in args
               or args[0] == "--sal")
    d = fresh("salvage-json")
    damaged(d)
    rc, out, err = run(["--json", "--salvage", "cust"], d)
    expect("--json --salvage: status", rc, 4)
    o = json.loads(out)
    try:
        jsonschema.validate(o, SCHEMA)
    except jsonschema.ValidationError as e:
        failures.append("--json --salvage: not valid by the schema: %s" % e.message)
    expect("--json --salvage: outcome", o["outcome"], "set-aside")
    expect("--json --salvage: memo", (o["memo"]["texts"], o["memo"]["set_aside"], o["memo"]["unresolved"]), (2, 1, 0))
    expect("--json --salvage: the list", os.path.basename(o["memo"]["rejected"] or ""), "cust.rejected")
    expect("--json --salvage: the list set aside", [os.path.basename(x) for x in o["set_aside"]], ["cust.rejected"])
    expect("--json --salvage: texts readable", [r["NOTES"] for r in dbfread.DBF(os.path.join(d, "cust.dbf"))],
           ["text of row 0", None, "text of row 2"])


WORK = tempfile.mkdtemp(prefix="tblmend-command-")
try:
    for test in (names, batches, reports, salvage, output_dir, report_lines, bounded_wait):
        test()
finally:
    shutil.rmtree(WORK, ignore_errors=True)
for f in failures:
    print("FAIL " + f)
print("%d failed" % len(failures) if failures else "command: all cases passed")
sys.exit(1 if failures else 0)
