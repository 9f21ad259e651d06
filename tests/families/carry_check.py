"""The carry check through the binary: a run goes on only when it will carry
every byte of the table; otherwise it is refused with a fault report naming
the file, before anything is created or removed.

Each case writes a table with xbase_writer into a fresh folder, changes it,
and runs `tblmend t` (and `tblmend --check t`) there. A refusal must end
with the case's status and report lines, every file of the folder byte for
byte as it was and no other file beside them. A repair must be lossless
(lossless.check against the table as written, with the version byte it
should get) and leave a stray memo file as it was.

Usage: carry_check.py TBLMEND_BINARY
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lossless  # noqa: E402
import xbase_writer as xw  # noqa: E402
from xbase_writer import Col  # noqa: E402


def c(s, width):
    return s.encode().ljust(width)[:width]


def texts(n):
    return [None if i == 1 else ("memo text %d " % i * (i * 20 + 1)).encode() for i in range(n)]


def memo_table(family, **kw):
    width = 4 if family == xw.VFP else 10
    if family in (xw.DBASE3, xw.DBASE4):
        kw.setdefault("memo_ext", "dbt")
    return xw.Table(family, [Col("NAME", "C", 8), Col("NOTES", "M", width)],
                    [[c("row %d" % i, 8), t] for i, t in enumerate(texts(5))], **kw)


def plain_table():
    return xw.Table(xw.FOXPRO, [Col("NAME", "C", 8), Col("QTY", "N", 4)],
                    [[c("row %d" % i, 8), str(i).encode().rjust(4)] for i in range(5)])


def unread_memo_table():
    # A memo-typed column of a width no family references memos by: its
    # bytes are data to the engine, which cannot tell what they refer to.
    return xw.Table(xw.FOXPRO, [Col("NAME", "C", 8), Col("NOTES", "M", 8)],
                    [[c("row %d" % i, 8), ("%8d" % (8 + i)).encode()] for i in range(5)], version=0xF5)


def patch(path, at, data):
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(data)


def record_at(path, n, offset):
    """File position of byte offset of record n (0-based)."""
    with open(path, "rb") as f:
        head = f.read(12)
    header, length = struct.unpack_from("<HH", head, 8)
    return header + n * length + offset


def set_count(path, count):
    patch(path, 4, struct.pack("<I", count))


def version(path, value):
    patch(path, 0, bytes([value]))


def as_nobody():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


# name, table, change(folder, data, memo), status, report lines, run as nobody
REFUSED = [
    ("FoxPro reference not in digits", memo_table(xw.FOXPRO),
     lambda f, d, m: patch(d, record_at(d, 2, 9), b"   12x4567"), 114,
     ["Error Number  -910", "Unexpected Information", "File Name:", "T.DBF",
      'record 3, NOTES: reference "   12x4567" is not a block number', "1 memo reference cannot be proven.",
      "Nothing was changed: --salvage carries the rest and lists these in NAME.rejected."], False),
    ("dBase III reference not in digits", memo_table(xw.DBASE3),
     lambda f, d, m: patch(d, record_at(d, 3, 9), b"1 2       "), 114,
     ["Error Number  -910", "Unexpected Information", "File Name:", "T.DBF",
      'record 4, NOTES: reference "1 2       " is not a block number', "1 memo reference cannot be proven.",
      "Nothing was changed: --salvage carries the rest and lists these in NAME.rejected."], False),
    ("Visual FoxPro reference past the memo file", memo_table(xw.VFP),
     lambda f, d, m: patch(d, record_at(d, 4, 9), struct.pack("<I", 0x7FFFFFFF)), 114,
     ["Error Number  -910", "Unexpected Information", "File Name:", "T.DBF",
      "record 5, NOTES: block 2147483647 is past the end of T.FPT (45 blocks)", "1 memo reference cannot be proven.",
      "Nothing was changed: --salvage carries the rest and lists these in NAME.rejected."], False),
    ("FoxPro memo file missing", memo_table(xw.FOXPRO), lambda f, d, m: os.remove(m), 196,
     ["Error Number   -60", "Opening File", "File Name:", "T.FPT", "No such file or directory"], False),
    ("dBase III memo file missing", memo_table(xw.DBASE3), lambda f, d, m: os.remove(m), 196,
     ["Error Number   -60", "Opening File", "File Name:", "T.DBT", "No such file or directory"], False),
    ("FoxPro memo file unreadable", memo_table(xw.FOXPRO), lambda f, d, m: os.chmod(m, 0), 196,
     ["Error Number   -60", "Opening File", "File Name:", "T.FPT", "Permission denied"], True),
    ("dBase III memo file unreadable", memo_table(xw.DBASE3), lambda f, d, m: os.chmod(m, 0), 196,
     ["Error Number   -60", "Opening File", "File Name:", "T.DBT", "Permission denied"], True),
    ("memo column of width 8 with a memo file beside", unread_memo_table(),
     lambda f, d, m: shutil.copyfile(xw.write_table(memo_table(xw.FOXPRO, name="other"), f)[1],
                                     os.path.join(f, "t.fpt")), 114,
     ["Error Number  -910", "Unexpected Information", "File Name:", "T.FPT",
      "Column NOTES (type M, width 8) is of memo references it cannot read"], False),
    ("dBase III version byte 0x03 and its memo file missing", memo_table(xw.DBASE3),
     lambda f, d, m: (version(d, 0x03), os.remove(m)), 196,
     ["Error Number   -60", "Opening File", "File Name:", "T.FPT or T.DBT", "No such file or directory"], False),
    ("FoxPro version byte 0x75 and its memo file missing", memo_table(xw.FOXPRO),
     lambda f, d, m: (version(d, 0x75), os.remove(m)), 196,
     ["Error Number   -60", "Opening File", "File Name:", "T.FPT or T.DBT", "No such file or directory"], False),
]

# name, table, change, version byte the repair gives (None: as written), report line
REPAIRED = [
    ("no memo column, a stray memo file beside", plain_table(),
     lambda f, d, m: (set_count(d, 2), shutil.copyfile(xw.write_table(memo_table(xw.FOXPRO, name="other"), f)[1],
                                                       os.path.join(f, "t.fpt"))),
     None, "Repaired table: t.dbf\n"),
    ("memo column of width 8, no memo file", unread_memo_table(), lambda f, d, m: set_count(d, 1), None,
     "Repaired table: t.dbf\n"),
    ("dBase III version byte 0x83 lost bit 7", memo_table(xw.DBASE3), lambda f, d, m: version(d, 0x03), 0x83,
     "Version byte 0x03 changed to 0x83."),
    ("dBase IV version byte 0x8B lost bit 7", memo_table(xw.DBASE4),
     lambda f, d, m: version(d, 0x0B), 0x8B, "Version byte 0x0B changed to 0x8B."),
    ("FoxPro version byte 0xF5 lost bit 7", memo_table(xw.FOXPRO), lambda f, d, m: version(d, 0x75), 0xF5,
     "Version byte 0x75 changed to 0xF5."),
]


def snapshot(folder):
    out = {}
    for n in sorted(os.listdir(folder)):
        p = os.path.join(folder, n)
        if os.path.isfile(p) and os.access(p, os.R_OK):
            with open(p, "rb") as f:
                out[n] = f.read()
        else:
            out[n] = os.stat(p).st_mode
    return out


NOBODY_BINARY = []


def binary_for_nobody(binary, top):
    """A copy of the binary in a folder everyone may enter: the build folder
    may lie under one only its owner enters."""
    if not NOBODY_BINARY:
        folder = os.path.join(top, "bin")
        os.makedirs(folder)
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, "tblmend")
        shutil.copyfile(binary, copy)
        os.chmod(copy, 0o755)
        NOBODY_BINARY.append(copy)
    return NOBODY_BINARY[0]


def run(binary, folder, args, nobody=False):
    if nobody:
        binary = binary_for_nobody(binary, os.path.dirname(folder))
    out = subprocess.run([binary] + args, cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                         preexec_fn=as_nobody if nobody else None)
    return out.returncode, out.stdout.decode("latin-1").replace("\r\n", "\n")


def refused_case(binary, top, table, change, status, lines, nobody):
    if nobody and os.geteuid() != 0:
        return None
    problems = []
    for args in (["t"], ["--check", "t"]):
        folder = os.path.join(top, "-".join(args))
        os.makedirs(folder)
        data, memo = xw.write_table(table, folder)
        change(folder, data, memo)
        if nobody:
            os.chmod(top, 0o755)
            os.chmod(folder, 0o777)
            for n in os.listdir(folder):
                os.chown(os.path.join(folder, n), 65534, 65534)
        before = snapshot(folder)
        code, text = run(binary, folder, args, nobody)
        if code != status:
            problems.append("%s: status %d, want %d:\n%s" % (args, code, status, text[-500:]))
        if "\n\n" + "\n".join(lines) + "\n" not in text:
            problems.append("%s: the report lacks\n  %s\n%s" % (args, "\n  ".join(lines), text[-500:]))
        if text.count("Error Number") != 1:
            problems.append("%s: %d reports" % (args, text.count("Error Number")))
        if snapshot(folder) != before:
            problems.append("%s: the folder changed: %s -> %s" % (args, sorted(before), sorted(snapshot(folder))))
    return problems


def repaired_case(binary, top, table, change, new_version, line):
    orig, folder = os.path.join(top, "orig"), os.path.join(top, "run")
    os.makedirs(orig)
    os.makedirs(folder)
    orig_data, orig_memo = xw.write_table(table, orig)
    data, memo = xw.write_table(table, folder)
    change(folder, data, memo)
    before = snapshot(folder)
    code, text = run(binary, folder, ["t"])
    if code != 0:
        return ["status %d:\n%s" % (code, text[-500:])]
    problems = []
    if line not in text:
        problems.append("the report lacks %r:\n%s" % (line, text))
    after = snapshot(folder)
    if sorted(after) != sorted(before):
        problems.append("files %s, were %s" % (sorted(after), sorted(before)))
    if memo is None and "t.fpt" in before and after.get("t.fpt") != before["t.fpt"]:
        problems.append("the stray memo file changed")
    problems += lossless.check(orig_data, orig_memo, data, memo, expected_version=new_version)
    return problems


def main():
    binary = os.path.abspath(sys.argv[1])
    failed = passed = skipped = 0
    with tempfile.TemporaryDirectory(prefix="tblmend-carry-") as top:
        os.chmod(top, 0o755)  # a case may run as nobody
        cases = [("refused: " + r[0], refused_case, r[1:]) for r in REFUSED]
        cases += [("repaired: " + r[0], repaired_case, r[1:]) for r in REPAIRED]
        for i, (label, fn, args) in enumerate(cases):
            problems = fn(binary, os.path.join(top, str(i)), *args)
            if problems is None:
                skipped += 1
                print("skip %s (needs root)" % label)
            elif lossless.tell(label, problems):
                passed += 1
            else:
                failed += 1
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
