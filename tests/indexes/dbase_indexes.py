#!/usr/bin/python3
"""The dBase- and Clipper-family index files rebuilt by the engine, judged by
readers that are not the engine.

usage: dbase_indexes.py TBLMEND_INDEX_TOOL FIXTURES_DIR TBLMEND

- The real .NDX (character, date, numeric keys) and .NTX files: the engine
  finds them current; after another program changed their tables it finds
  them stale, and the rebuilt file reads back with Perl's XBase::Index in the
  order this script computes from the table's records, with the same record
  numbers; rebuilt from an unchanged table they read back as the original.
  Unique and descending flags set in copies of their headers are kept.
- The tool itself on the real files: --check names each file current, and
  stale after another program changed a record; --reindex rebuilds it in
  place, read back by XBase::Index in the changed records' order; a repair
  of a damaged record count and date leaves an index that still holds every
  record current.
- The repair of a dBase IV table rebuilds its production .MDX and keeps it
  attached; a tag it cannot rebuild keeps the files as they were unless
  --detach-index.
- A dBase IV table of 100,000 records written by the tests' own writer, with
  a production .MDX whose tags cover character, numeric, date and logical
  (IIF) keys, a descending, a unique and a FOR tag: the rebuilt file is
  parsed page by page here (BCD numbers and Julian-day dates decoded, every
  key compared with the value recomputed from the row) and read by
  XBase::Index tag by tag with the same record numbers in the same order.
"""
import datetime
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
from decimal import Decimal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "families"))
import xbase_writer as xw  # noqa: E402
from index_checks import check, finish, first_of_each, say_passes  # noqa: E402
from dbase_pages import mdx_skeleton, single_headers  # noqa: E402

TOOL = sys.argv[1]
FIXTURES = sys.argv[2]
TBLMEND = sys.argv[3] if len(sys.argv) > 3 else None

PERL_READER = r"""
use strict; use XBase; use XBase::Index;
my ($idx, $dbf, $tag) = @ARGV;
my %o; $o{dbf} = XBase->new($dbf) if $dbf ne '-'; $o{tag} = $tag if $tag ne '-';
$o{type} = 'C' if $tag ne '-';
my $i = XBase::Index->new($idx, %o) or die XBase::Index->errstr;
$i->prepare_select;
while (my ($k, $v) = $i->fetch) { print "$v ", unpack("H*", $k), "\n"; }
"""




def tool(*args):
    return subprocess.run([TOOL] + list(args), capture_output=True, text=True)


def perl_records(index, dbf="-", tag="-"):
    """Record numbers in the order XBase::Index fetches them, with the keys."""
    out = subprocess.run(["perl", "-e", PERL_READER, index, dbf, tag], capture_output=True, check=True)
    pairs = []
    for line in out.stdout.decode().splitlines():
        recno, key = line.split(" ") if " " in line else (line, "")
        pairs.append((int(recno), bytes.fromhex(key)))
    return pairs


# ------------------------------------------------------------ tables

def read_dbf(path):
    """(columns [(name, type, width, decimals, offset)], records [(deleted, bytes)])."""
    data = open(path, "rb").read()
    count, header_length, record_length = struct.unpack_from("<IHH", data, 4)
    cols, at, offset = [], 32, 1
    while at + 32 <= header_length and data[at] not in (0x0D, 0x0A):
        d = data[at:at + 32]
        name = d[:11].split(b"\0")[0].decode()
        cols.append((name, chr(d[11]), d[16], d[17], offset))
        offset += d[16]
        at += 32
    recs = []
    for r in range(count):
        rec = data[header_length + r * record_length:header_length + (r + 1) * record_length]
        recs.append(rec)
    return cols, recs


def column(cols, rec, name):
    for n, _t, w, _d, off in cols:
        if n.upper() == name.upper():
            return rec[off:off + w]
    raise KeyError(name)


def julian(text):
    text = text.strip()
    if not text:
        return 0
    d = datetime.date(int(text[:4]), int(text[4:6]), int(text[6:8]))
    return d.toordinal() + 1721425


def expected_order(path, field, kind, unique=False, descending=False):
    """Record numbers in index order: keys by value, equal keys by record."""
    cols, recs = read_dbf(path)
    keyed = []
    for r, rec in enumerate(recs, 1):
        raw = column(cols, rec, field)
        if kind == "C":
            key = raw
        elif kind == "N":
            key = float(raw.strip() or b"0")
        else:
            key = julian(raw.decode())
        keyed.append((key, r))
    keyed.sort(key=lambda kr: kr[1])
    keyed.sort(key=lambda kr: kr[0], reverse=descending)
    if unique:
        seen, kept = set(), []
        for k, r in keyed:
            if k not in seen:
                seen.add(k)
                kept.append((k, r))
        keyed = kept
    return [r for _k, r in keyed]


# ------------------------------------------------------ real fixtures

REAL = [  # table, index, field, key kind
    ("ndx-char", "ndx", "v1", "C"),
    ("ndx-date", "ndx", "field1", "D"),
    ("ndx-num", "ndx", "field1", "N"),
    ("ntx-char", "ntx", "v1", "C"),
]


def change_table(path, cols, field):
    """What another program does: two records' keys swapped, one changed."""
    data = bytearray(open(path, "rb").read())
    count, header_length, record_length = struct.unpack_from("<IHH", data, 4)
    _n, _t, w, _d, off = next(c for c in cols if c[0].upper() == field.upper())

    def at(r):
        return header_length + (r - 1) * record_length + off

    a, b = data[at(2):at(2) + w], data[at(count - 1):at(count - 1) + w]
    data[at(2):at(2) + w], data[at(count - 1):at(count - 1) + w] = b, a
    data[at(count):at(count) + w] = data[at(1):at(1) + w]
    open(path, "wb").write(bytes(data))


def real_fixtures(work):
    for name, ext, field, kind in REAL:
        folder = os.path.join(work, name)
        os.mkdir(folder)
        for e in ("dbf", ext):
            shutil.copy(os.path.join(FIXTURES, name + "." + e), folder)
            os.chmod(os.path.join(folder, name + "." + e), 0o644)
        dbf, index = os.path.join(folder, name + ".dbf"), os.path.join(folder, name + "." + ext)
        original = perl_records(index, dbf)
        expected = expected_order(dbf, field, kind)
        check([r for r, _k in original] == expected, "%s: the real file holds the records in the recomputed order" % name)
        result = tool("check", dbf, index)
        check(result.returncode == 0 and "current" in result.stdout, "%s: the engine finds the real file current" % name)

        same = os.path.join(folder, "same." + ext)
        result = tool("rebuild", dbf, index, same)
        check(result.returncode == 0 and perl_records(same, dbf) == original,
              "%s: rebuilt from the unchanged table it reads back as the original" % name)

        cols, _recs = read_dbf(dbf)
        change_table(dbf, cols, field)
        result = tool("check", dbf, index)
        check(result.returncode == 3 and "stale" in result.stdout, "%s: after another program's change it is stale" % name)
        rebuilt = os.path.join(folder, "rebuilt." + ext)
        result = tool("rebuild", dbf, index, rebuilt)
        check(result.returncode == 0, "%s: rebuilt (%s)" % (name, result.stderr.strip()))
        expected = expected_order(dbf, field, kind)
        check([r for r, _k in perl_records(rebuilt, dbf)] == expected,
              "%s: the rebuilt file reads back in the order of the changed records" % name)
        check(tool("check", dbf, rebuilt).returncode == 0, "%s: the engine finds the rebuilt file current" % name)
        head_old, head_new = open(index, "rb").read(24), open(rebuilt, "rb").read(24)
        kept = head_old[12:24] == head_new[12:24] if ext == "ndx" else head_old[12:22] == head_new[12:22]
        check(kept, "%s: key length, page geometry and key type kept" % name)
        if ext == "ntx":
            check(struct.unpack_from("<H", head_new, 2)[0] == struct.unpack_from("<H", head_old, 2)[0] + 1,
                  "%s: the change counter moved on" % name)


def notes(result):
    """[(kind, file name, tag)] of the engine's notes."""
    out = []
    for line in result.stdout.splitlines():
        kind, path, tag = line.split(" ")[:3]
        out.append((kind, os.path.basename(path), tag))
    return out


def engine_calls(work):
    """The engine's own calls find a table's single index files and no other
    table's, check them and rebuild them."""
    folder = os.path.join(work, "shared-folder")
    os.mkdir(folder)
    for name in ("ndx-num", "ndx-date", "ndx-char"):
        for e in ("dbf", "ndx"):
            shutil.copy(os.path.join(FIXTURES, name + "." + e), folder)
    # An .NTX naming the alias ntx_char, and an .NDX over FIELD1 named like
    # no table: both tables with FIELD1 could own it, so neither does.
    shutil.copy(os.path.join(FIXTURES, "ntx-char.ntx"), os.path.join(folder, "other.ntx"))
    shutil.copy(os.path.join(FIXTURES, "ndx-num.ndx"), os.path.join(folder, "Amounts.NDX"))
    # The table the .NTX's alias names, and a data file that is no table:
    # its columns cannot be read, and nothing is said of it.
    shutil.copy(os.path.join(FIXTURES, "ntx-char.dbf"), folder)
    open(os.path.join(folder, "broken.dbf"), "wb").write(b"\x03\x7f" + b"\xff" * 7)
    for f in os.listdir(folder):
        os.chmod(os.path.join(folder, f), 0o644)

    def path(name):
        return os.path.join(folder, name)

    for table, own in (("ndx-num", "ndx-num.ndx"), ("ndx-date", "ndx-date.ndx"), ("ndx-char", "ndx-char.ndx")):
        result = tool("table-check", path(table + ".dbf"))
        check(result.returncode == 0 and notes(result) == [("current", own, table.upper())],
              "%s: the engine's check finds its own file only, current (%s)" % (table, result.stdout.strip()))
    result = tool("table-check", path("ntx-char.dbf"))
    check(result.returncode == 0 and notes(result) == [("current", "other.ntx", "OTHER")],
          "ntx-char: the .NTX naming its alias is its own, whatever its name (%s)" % result.stdout.strip())
    cols, _recs = read_dbf(path("ndx-num.dbf"))
    change_table(path("ndx-num.dbf"), cols, "field1")
    result = tool("table-check", path("ndx-num.dbf"))
    check(result.returncode == 3 and notes(result) == [("stale", "ndx-num.ndx", "NDX-NUM")],
          "ndx-num: after another program's change the engine's check finds it stale")
    result = tool("table-rebuild", path("ndx-num.dbf"))
    check(result.returncode == 0 and notes(result) == [("rebuilt", "ndx-num.ndx", "NDX-NUM")],
          "ndx-num: the engine's rebuild writes it (%s)" % result.stdout.strip())
    check([r for r, _k in perl_records(path("ndx-num.new.ndx"), path("ndx-num.dbf"))] ==
          expected_order(path("ndx-num.dbf"), "field1", "N"),
          "ndx-num: the engine's rebuild reads back in the changed records' order")
    check(not os.path.exists(path("Amounts.new.NDX")) and not os.path.exists(path("other.new.ntx")),
          "files another table could own are left alone")
    for name in os.listdir(folder):
        check(not name.startswith("ndx-num.$"), "no work file is left (%s)" % name)


def tool_runs(work):
    """The tool's --check, --reindex and repair on the real files."""
    for name, ext, field, kind in REAL:
        folder = os.path.join(work, "tool-" + name)
        os.mkdir(folder)
        for e in ("dbf", ext):
            shutil.copy(os.path.join(FIXTURES, name + "." + e), folder)
            os.chmod(os.path.join(folder, name + "." + e), 0o644)
        dbf, index = os.path.join(folder, name + ".dbf"), os.path.join(folder, name + "." + ext)

        def run(*args):
            return subprocess.run([TBLMEND] + list(args) + [name], cwd=folder, capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL)

        def index_lines(result):
            return [line for line in result.stdout.splitlines() if line.startswith("Index ") and " tag " in line]

        tag = name.upper()
        result = run("--check")
        lines = index_lines(result)
        check(len(lines) == 1 and ("tag %s" % tag) in lines[0] and ": current, " in lines[0],
              "tool %s: --check names the file current (%s)" % (name, lines))
        original = perl_records(index, dbf)
        # A damaged count and date: the repair keeps every record, so the
        # index still holds each one and stays current.
        data = bytearray(open(dbf, "rb").read())
        struct.pack_into("<I", data, 4, 3)
        data[1], data[2] = 200, 13
        open(dbf, "wb").write(bytes(data))
        result = run()
        check(result.returncode == 0, "tool %s: the damaged count and date repaired" % name)
        lines = index_lines(run("--check"))
        check(len(lines) == 1 and ": current, " in lines[0] and perl_records(index, dbf) == original,
              "tool %s: after the repair the index is current and reads back as before (%s)" % (name, lines))
        cols, _recs = read_dbf(dbf)
        change_table(dbf, cols, field)
        result = run("--check")
        lines = index_lines(result)
        check(result.returncode == 3 and len(lines) == 1 and ": stale: " in lines[0],
              "tool %s: after another program's change --check names it stale (%s)" % (name, lines))
        result = run("--reindex")
        lines = index_lines(result)
        check(result.returncode == 0 and len(lines) == 1 and ": rebuilt, " in lines[0],
              "tool %s: --reindex rebuilds it (%s)" % (name, lines))
        check([r for r, _k in perl_records(index, dbf)] == expected_order(dbf, field, kind),
              "tool %s: the rebuilt file reads back in the changed records' order" % name)
        check(sorted(os.listdir(folder)) == sorted([name + ".dbf", name + "." + ext]),
              "tool %s: no work file is left (%s)" % (name, sorted(os.listdir(folder))))


def flags_in_headers(work):
    """Unique and descending flags set in copies of real headers are kept."""
    cases = [  # table, index, byte to set, field, kind, unique, descending
        ("ndx-num", "ndx", 23, "field1", "N", True, False),
        ("ntx-char", "ntx", 278, "v1", "C", True, False),
        ("ntx-char", "ntx", 280, "v1", "C", False, True),
    ]
    for name, ext, byte, field, kind, unique, descending in cases:
        folder = tempfile.mkdtemp(dir=work)
        dbf = os.path.join(folder, name + ".dbf")
        index = os.path.join(folder, name + "." + ext)
        shutil.copy(os.path.join(FIXTURES, name + ".dbf"), dbf)
        data = bytearray(open(os.path.join(FIXTURES, name + "." + ext), "rb").read())
        data[byte] = 1
        open(index, "wb").write(bytes(data))
        os.chmod(dbf, 0o644)
        rebuilt = os.path.join(folder, "flagged." + ext)
        result = tool("rebuild", dbf, index, rebuilt)
        label = "%s with byte %d set" % (name, byte)
        check(result.returncode == 0, label + ": rebuilt")
        expected = expected_order(dbf, field, kind, unique=unique, descending=descending)
        check([r for r, _k in perl_records(rebuilt, dbf)] == expected,
              label + ": reads back %s" % ("one record per key" if unique else "in descending order"))
        check(open(rebuilt, "rb").read()[byte] == 1, label + ": the flag is kept")
        check(tool("check", dbf, rebuilt).returncode == 0, label + ": the engine finds it current")


def large_single_files(work):
    """Trees of several levels: 20,000 records into an .NDX and an .NTX, over
    characters and numbers (the .NTX one descending)."""
    folder = os.path.join(work, "large")
    os.mkdir(folder)
    rnd = random.Random(3)
    rows = [[("%-10s" % "".join(rnd.choice("abcdef") for _ in range(rnd.randint(1, 6)))).encode(),
             ("%8.1f" % (rnd.randint(-99999, 99999) / 10)).encode()] for _ in range(20000)]
    table = xw.Table(xw.DBASE3, [xw.Col("NAME", "C", 10), xw.Col("QTY", "N", 8, 1)], rows, name="large")
    xw.write_table(table, folder)
    dbf = os.path.join(folder, "large.dbf")
    cases = [("NAME", 10, False, 0, False, "C"), ("QTY", 8, True, 1, True, "N")]
    for expr, key_length, numeric, decimals, descending, kind in cases:
        ndx = single_headers(expr, 8 if numeric else key_length, numeric)[0]
        ntx = single_headers(expr, key_length, numeric, decimals, descending)[1]
        for ext, image, desc in (("ndx", ndx, False), ("ntx", ntx, descending)):
            old = os.path.join(folder, "%s-old.%s" % (expr, ext))
            new = os.path.join(folder, "%s.%s" % (expr, ext))
            open(old, "wb").write(image)
            result = tool("rebuild", dbf, old, new)
            label = "20,000 records into an .%s over %s%s" % (ext.upper(), expr, ", descending" if desc else "")
            check(result.returncode == 0, label + ": rebuilt (%s)" % result.stderr.strip())
            got = [r for r, _k in perl_records(new, dbf)]
            check(got == expected_order(dbf, expr, kind, descending=desc),
                  label + ": XBase::Index reads the recomputed order")
            check(tool("check", dbf, new).returncode == 0, label + ": the engine finds it current")


def with_records_past_count(data, extra, count=None, partial=0, date=None):
    """The table's bytes as a program that does not keep the indexes leaves
    them: extra records appended (copies of records 2.., so their keys equal
    earlier ones and sort by record number), the header's count left at the
    old value or set to count, partial bytes of one more record cut short
    at the end, and the date bytes set."""
    data = bytearray(data)
    old, header_length, record_length = struct.unpack_from("<IHH", data, 4)
    end = header_length + old * record_length
    body = bytes(data[header_length:end])
    data = data[:end]
    for i in range(extra):
        data += body[(i + 1) * record_length:(i + 2) * record_length]
    if partial:
        data += body[:partial]
    else:
        data += b"\x1a"
    struct.pack_into("<I", data, 4, old if count is None else count)
    if date is not None:
        data[1:4] = bytes(date)
    return bytes(data), old + extra


def single_repairs(work):
    """The repair of a damaged table rebuilds its .NDX or .NTX when the
    repaired records disagree with it (records past the old count the file
    never held) and names it rebuilt; one that still agrees is named current
    and left as it was, not rewritten. Read back by XBase::Index in the
    order recomputed here from the repaired records, with their record
    numbers."""
    damages = [  # label, extra records, count written, partial bytes, date bytes, rebuilt
        ("a count too small and a bad date", 0, 3, 0, (200, 13, 40), False),
        ("records past the count", 3, None, 0, None, True),
        ("records past a lowered count and a partial record", 2, 5, 7, None, True),
        ("records past the count and a bad date", 2, None, 0, (0, 0, 0), True),
    ]
    for name, ext, field, kind in REAL:
        fixture = open(os.path.join(FIXTURES, name + ".dbf"), "rb").read()
        for label, extra, count, partial, date, rebuilt in damages:
            where = "repair %s, %s" % (name, label)
            folder = tempfile.mkdtemp(dir=work)
            dbf, index = os.path.join(folder, name + ".dbf"), os.path.join(folder, name + "." + ext)
            data, records = with_records_past_count(fixture, extra, count, partial, date)
            open(dbf, "wb").write(data)
            shutil.copy(os.path.join(FIXTURES, name + "." + ext), index)
            before = os.stat(index)
            old_bytes = open(index, "rb").read()
            result = subprocess.run([TBLMEND, name], cwd=folder, capture_output=True, text=True, stdin=subprocess.DEVNULL)
            lines = [l for l in result.stdout.splitlines() if l.startswith("Index ")]
            said = "rebuilt" if rebuilt else "current"
            check(result.returncode == 0 and len(lines) == 1 and
                  lines[0].startswith("Index %s.%s tag %s (" % (name, ext, name.upper())) and
                  lines[0].endswith("): %s, %d keys." % (said, records)),
                  where + ": the index named %s (%s)" % (said, lines or result.stdout[-300:]))
            repaired = open(dbf, "rb").read()
            check(struct.unpack_from("<I", repaired, 4)[0] == records, where + ": the count is the whole records")
            after = os.stat(index)
            if rebuilt:
                check(after.st_ino == before.st_ino, where + ": the index file keeps its inode")
                check([r for r, _k in perl_records(index, dbf)] == expected_order(dbf, field, kind),
                      where + ": XBase::Index reads every record in the recomputed order")
            else:
                check(open(index, "rb").read() == old_bytes and after.st_mtime_ns == before.st_mtime_ns,
                      where + ": the index file is not rewritten")
            result = subprocess.run([TBLMEND, "--check", name], cwd=folder, capture_output=True, text=True,
                                    stdin=subprocess.DEVNULL)
            check(result.returncode == 0 and ": current, %d keys." % records in result.stdout,
                  where + ": then --check finds the index current")
            left = sorted(set(os.listdir(folder)) - {name + ".dbf", name + "." + ext})
            check(not left, where + ": no work file is left (%s)" % left)


def single_naming_a_partial_record(work):
    """An .NDX that holds a key for the last record, which a crash then cut
    short and left uncounted: the repair drops the partial record and
    rebuilds the file without it (a record number past the count)."""
    folder = tempfile.mkdtemp(dir=work)
    dbf, ndx = os.path.join(folder, "ndx-char.dbf"), os.path.join(folder, "ndx-char.ndx")
    shutil.copy(os.path.join(FIXTURES, "ndx-char.dbf"), dbf)
    shutil.copy(os.path.join(FIXTURES, "ndx-char.ndx"), ndx)
    os.chmod(dbf, 0o644)
    os.chmod(ndx, 0o644)
    data = bytearray(open(dbf, "rb").read())
    count, header_length, record_length = struct.unpack_from("<IHH", data, 4)
    records_end = header_length + count * record_length
    check(count in [r for r, _k in perl_records(ndx, dbf)], "partial record: the real .NDX holds the last record")
    data = data[:records_end - record_length // 2]          # the last record cut short
    struct.pack_into("<I", data, 4, count - 1)
    open(dbf, "wb").write(bytes(data))
    result = subprocess.run([TBLMEND, "ndx-char"], cwd=folder, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    check(result.returncode == 0 and "Index ndx-char.ndx tag NDX-CHAR (v1): rebuilt, %d keys." % (count - 1) in result.stdout,
          "partial record named by the .NDX: rebuilt without it (%s)" % result.stdout[-300:])
    got = [r for r, _k in perl_records(ndx, dbf)]
    check(sorted(got) == list(range(1, count)) and got == expected_order(dbf, "v1", "C"),
          "partial record named by the .NDX: XBase::Index reads every whole record, in order, and no other")


def single_refusals(work):
    """A single file the repair cannot rebuild keeps every file as it was,
    with the file, the reason and what to do said; --detach-index (the
    structural index only) does not change that; moved out of the folder,
    the table is repaired without it. More files of the table than one run
    takes on are refused too."""
    folder = tempfile.mkdtemp(dir=work)
    data, records = with_records_past_count(open(os.path.join(FIXTURES, "ntx-char.dbf"), "rb").read(), 2)
    open(os.path.join(folder, "ntx-char.dbf"), "wb").write(data)
    ntx = bytearray(open(os.path.join(FIXTURES, "ntx-char.ntx"), "rb").read())
    struct.pack_into("<H", ntx, 16, 200)  # decimals past the key length
    open(os.path.join(folder, "ntx-char.ntx"), "wb").write(bytes(ntx))
    shutil.copy(os.path.join(FIXTURES, "ndx-char.ndx"), os.path.join(folder, "ntx-char.ndx"))

    def snapshot():
        return {f: open(os.path.join(folder, f), "rb").read() for f in sorted(os.listdir(folder))}

    def run(*args):
        return subprocess.run([TBLMEND] + list(args) + ["ntx-char"], cwd=folder, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)

    before = snapshot()
    for args in ((), ("--detach-index",)):
        result = run(*args)
        lines = [l for l in result.stdout.splitlines() if l.startswith(("Index ", "The table "))]
        check(result.returncode == 3 and snapshot() == before and lines == [
            "Index ntx-char.ntx tag NTX-CHAR (ntx_char->v1): cannot be rebuilt: decimals past the key length.",
            "The table is left as it was: index file ntx-char.ntx cannot be rebuilt. Move it out of the table's "
            "folder to repair the table without it."],
            "refusal %s: every file as it was, the file and reason named (%d %s)" % (args, result.returncode, lines))
    # For scripts: standard output holds the JSON object alone, the
    # refusal as its outcome; -q says it on standard error only.
    advice = ("The table is left as it was: index file ntx-char.ntx cannot be rebuilt. Move it out of the table's "
              "folder to repair the table without it.")
    result = run("--json")
    report = json.loads(result.stdout) if result.stdout.count("\n") == 1 else {}
    check(result.returncode == 3 and snapshot() == before and report.get("outcome") == "refused" and
          report.get("actions") == [advice] and report.get("rebuilt_indexes") == [
              "Index ntx-char.ntx tag NTX-CHAR (ntx_char->v1): cannot be rebuilt: decimals past the key length."],
          "refusal --json: one object, outcome refused, the file and reason named (%s)" % result.stdout[-400:])
    result = run("-q")
    check(result.returncode == 3 and result.stdout == "" and result.stderr == "tblmend: ntx-char: %s\n" % advice,
          "refusal -q: one line on standard error (%r %r)" % (result.stdout, result.stderr))
    # The .NDX beside it (the fixture's other table, whose records are the
    # first of this one) could be rebuilt: with the .NTX moved out of the
    # folder the table is repaired and the .NDX rebuilt.
    os.mkdir(os.path.join(folder, "aside"))
    os.rename(os.path.join(folder, "ntx-char.ntx"), os.path.join(folder, "aside", "ntx-char.ntx"))
    result = run()
    check(result.returncode == 0 and struct.unpack_from("<I", open(os.path.join(folder, "ntx-char.dbf"), "rb").read(),
                                                        4)[0] == records
          and "Index ntx-char.ndx tag NTX-CHAR (v1): rebuilt, %d keys." % records in result.stdout
          and open(os.path.join(folder, "aside", "ntx-char.ntx"), "rb").read() == bytes(ntx),
          "refusal: with the file moved aside the table is repaired, the file stays as it was (%s)" % result.stdout[-300:])
    check([r for r, _k in perl_records(os.path.join(folder, "ntx-char.ndx"), os.path.join(folder, "ntx-char.dbf"))] ==
          expected_order(os.path.join(folder, "ntx-char.dbf"), "v1", "C"),
          "refusal: then XBase::Index reads the rebuilt .NDX in the recomputed order")

    # Nine files of one table: more than a run takes on.
    folder = tempfile.mkdtemp(dir=work)
    data, records = with_records_past_count(open(os.path.join(FIXTURES, "ndx-num.dbf"), "rb").read(), 1)
    open(os.path.join(folder, "ndx-num.dbf"), "wb").write(data)
    ndx = single_headers("FIELD1", 8, numeric=True)[0]
    for i in range(9):
        open(os.path.join(folder, "k%d.ndx" % i), "wb").write(ndx)
    before = snapshot()
    result = subprocess.run([TBLMEND, "ndx-num"], cwd=folder, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    check(result.returncode == 3 and snapshot() == before and
          "Index k8.ndx: not checked: more than 8 index files belong to the table." in result.stdout and
          "The table is left as it was: more than 8 index files belong to it. Move the ones it no longer needs out of "
          "the table's folder to repair it." in result.stdout,
          "nine files: refused, every file as it was (%d %s)" % (result.returncode, result.stdout[-400:]))
    result = subprocess.run([TBLMEND, "--check", "ndx-num"], cwd=folder, capture_output=True, text=True,
                            stdin=subprocess.DEVNULL)
    check(result.returncode == 3 and "Index k8.ndx: not checked: more than 8 index files belong to the table." in
          result.stdout and result.stdout.count(": stale: ") == 8, "nine files: --check says which is not checked")


# --------------------------------------------------------------- .MDX

def bcd_value(key):
    """The value of a 12-byte numeric key, read from its digits."""
    count = (key[1] & 0x7F) >> 2
    digits = "".join("%d%d" % (b >> 4, b & 15) for b in key[2:12])
    assert all(c == "0" for c in digits[count:]), "digits past the count"
    if count == 0 or set(digits) == {"0"}:
        return Decimal(0)
    value = Decimal("0." + digits[:count]).scaleb(key[0] - 52)
    return -value if key[1] & 0x80 else value


def parse_mdx(path):
    """{tag name: [(record, key bytes)]} walked here from each tag's root."""
    data = open(path, "rb").read()
    used = struct.unpack_from("<H", data, 28)[0]
    tags = {}
    for i in range(used):
        entry = data[544 + 32 * i:576 + 32 * i]
        header = struct.unpack_from("<I", entry, 0)[0] * 512
        name = entry[4:15].split(b"\0")[0].decode()
        root, = struct.unpack_from("<I", data, header)
        key_length, max_keys, _date, entry_length = struct.unpack_from("<HHHH", data, header + 12)
        pairs, depths = [], set()

        def node(page, depth):
            at = page * 512
            n, = struct.unpack_from("<I", data, at)
            assert n <= max_keys
            last, = struct.unpack_from("<I", data, at + 8 + n * entry_length)
            for k in range(n):
                value, = struct.unpack_from("<I", data, at + 8 + k * entry_length)
                key = data[at + 12 + k * entry_length:at + 12 + k * entry_length + key_length]
                if last == 0:
                    pairs.append((value, key))
                else:
                    first = len(pairs)
                    node(value, depth + 1)
                    assert pairs[-1][1] == key and len(pairs) > first, "an interior key is its child's last key"
            if last != 0:
                node(last, depth + 1)
            else:
                depths.add(depth)

        node(root, 0)
        assert len(depths) == 1, "every leaf at one depth"
        tags[name] = pairs
    return tags


def mdx_table(work):
    rnd = random.Random(17)
    rows, n = [], 100_000
    names = ["".join(rnd.choice("ABCDEFGH abcdefgh") for _ in range(rnd.randint(0, 12))) for _ in range(5000)]
    for r in range(n):
        name = rnd.choice(names).ljust(12).encode()
        amount = rnd.choice([Decimal(rnd.randint(-99999999, 99999999)) / 100, Decimal(0), Decimal(1000),
                             Decimal("0.05"), Decimal(-1)])
        amount_text = ("%12.2f" % amount).encode()
        due = datetime.date(1990, 1, 1) + datetime.timedelta(days=rnd.randint(0, 15000))
        due_text = b"        " if r % 997 == 0 else due.strftime("%Y%m%d").encode()
        paid = rnd.choice(b"TFtf?")
        code = ("%05d" % rnd.randint(0, 40000)).encode()
        rows.append([name, amount_text, due_text, bytes((paid,)), code])
    cols = [xw.Col("NAME", "C", 12), xw.Col("AMOUNT", "N", 12, 2), xw.Col("DUE", "D", 8),
            xw.Col("PAID", "L", 1), xw.Col("CODE", "C", 5)]
    deleted = set(range(0, n, 13))
    table = xw.Table(xw.DBASE4, cols, rows, deleted=deleted, table_flags=0x01, name="sales")
    xw.write_table(table, work)
    # name, expression, key type, key length, key format flags, FOR
    tags = [
        ("NAME", "UPPER(NAME)", "C", 12, 0, ""),
        ("AMOUNT", "AMOUNT", "N", 12, 0, ""),
        ("DUE", "DUE", "D", 8, 0, ""),
        ("PAID", 'IIF(PAID,"T","F")', "C", 1, 0, ""),
        ("DUEDESC", "DUE", "D", 8, 0x08, ""),
        ("CODE", "CODE", "C", 5, 0x40, ""),
        ("BIG", "SUBSTR(NAME,2,3)+STR(AMOUNT,12,2)", "C", 15, 0, "AMOUNT > 0 .AND. .NOT. DELETED()"),
        ("DUECODE", "DTOS(DUE)+CODE", "C", 13, 0, ""),
        ("DOUBLED", "AMOUNT*2+1", "N", 12, 0, ""),
    ]
    return rows, deleted, tags


def mdx_expected(rows, deleted, tag):
    """[(record, value)] in index order, from the rows alone."""
    name, _expr, _t, _l, flags, _f = tag
    keyed = []
    for r, (nm, amount, due, paid, code) in enumerate(rows, 1):
        amount_value = Decimal(amount.decode().strip())
        if name == "NAME":
            key = nm.upper()
        elif name == "AMOUNT":
            key = amount_value
        elif name in ("DUE", "DUEDESC"):
            key = julian(due.decode())
        elif name == "PAID":
            key = b"T" if paid in b"TtYy" else b"F"
        elif name == "CODE":
            key = code
        elif name == "DUECODE":
            key = due + code
        elif name == "DOUBLED":
            key = amount_value * 2 + 1
        else:
            if not (amount_value > 0 and (r - 1) not in deleted):
                continue
            key = nm[1:4] + ("%12.2f" % amount_value).encode()
        keyed.append((r, key))
    keyed.sort(key=lambda rk: rk[1], reverse=bool(flags & 0x08))
    if flags & 0x40:
        keyed = first_of_each(keyed, lambda rk: rk[1])
    return keyed


def decoded(tag, key):
    kind = tag[2]
    if kind == "N":
        return bcd_value(key)
    if kind == "D":
        return int(struct.unpack("<d", key)[0])
    return key


def mdx_rebuild(work):
    folder = os.path.join(work, "mdx")
    os.mkdir(folder)
    rows, deleted, tags = mdx_table(folder)
    dbf, mdx = os.path.join(folder, "sales.dbf"), os.path.join(folder, "sales.mdx")
    open(mdx, "wb").write(mdx_skeleton("sales", tags))
    result = tool("check", dbf, mdx)
    check(result.returncode == 3 and result.stdout.count("stale") == len(tags), "mdx: every tag without keys is stale")
    rebuilt = os.path.join(folder, "rebuilt.mdx")
    result = tool("rebuild", dbf, mdx, rebuilt)
    check(result.returncode == 0, "mdx: rebuilt (%s)" % result.stderr.strip())
    if result.returncode != 0:
        return
    parsed = parse_mdx(rebuilt)
    for tag in tags:
        name = tag[0]
        expected = mdx_expected(rows, deleted, tag)
        got = parsed.get(name, [])
        check([r for r, _k in got] == [r for r, _k in expected], "mdx %s: %d records in the recomputed order" % (name, len(expected)))
        check(all(decoded(tag, k) == v for (_r, k), (_r2, v) in zip(got, expected)),
              "mdx %s: every stored key decodes to its row's value" % name)
        perl = perl_records(rebuilt, tag=name)
        check(perl == [(r, k) for r, k in got], "mdx %s: XBase::Index reads the same records and keys" % name)
    result = tool("check", dbf, rebuilt)
    check(result.returncode == 0 and result.stdout.count("current") == len(tags), "mdx: the rebuilt file is current")
    old, new = open(mdx, "rb").read(), open(rebuilt, "rb").read()
    check(old[:32] == new[:32] and old[44:544] == new[44:544], "mdx: file header bytes kept but counts and free list")
    check(struct.unpack_from("<I", new, 32)[0] * 512 == len(new), "mdx: pages in the file counted")
    check(all(new[struct.unpack_from("<I", new, 544 + 32 * i)[0] * 512 + 20] == 1 for i in range(len(tags))),
          "mdx: each tag's change counter moved on")
    if not TBLMEND:
        return
    # The tool: the production index found by the table's flag, each tag
    # named; a record changed by another program makes its tags stale, and
    # --reindex rebuilds the file in place.
    shutil.copy(rebuilt, mdx)

    def tag_lines(*args):
        out = subprocess.run([TBLMEND] + list(args) + ["sales"], cwd=folder, capture_output=True, text=True,
                             stdin=subprocess.DEVNULL).stdout
        return [line for line in out.splitlines() if line.startswith("Index ") and " tag " in line]

    lines = tag_lines("--check")
    check(len(lines) == len(tags) and all(": current, " in line for line in lines),
          "tool mdx: --check names every tag current (%d lines)" % len(lines))
    data = bytearray(open(dbf, "rb").read())
    header_length, record_length = struct.unpack_from("<HH", data, 8)
    at = header_length + 4 * record_length + 1
    data[at:at + 12] = b"ZZZZZZZZZZZZ"
    open(dbf, "wb").write(bytes(data))
    rows[4][0] = b"ZZZZZZZZZZZZ"
    lines = tag_lines("--check")
    stale = [line.split(" tag ")[1].split(" ")[0] for line in lines if ": stale: " in line]
    check("NAME" in stale and set(stale) <= {"NAME", "BIG"},
          "tool mdx: a changed name makes the tags over the name stale, no other (%s)" % stale)
    lines = tag_lines("--reindex")
    check(len(lines) == len(tags) and all(": rebuilt, " in line for line in lines), "tool mdx: --reindex rebuilds every tag")
    parsed = parse_mdx(mdx)
    check([r for r, _k in parsed["NAME"]] == [r for r, _k in mdx_expected(rows, deleted, tags[0])],
          "tool mdx: the rebuilt NAME tag holds the changed record in its place")
    lines = tag_lines("--check")
    check(len(lines) == len(tags) and all(": current, " in line for line in lines), "tool mdx: every tag current again")


def mdx_refusals(work):
    """Tags the tool cannot rebuild: --reindex names each with its reason and
    leaves the table and the index file as they were."""
    cases = [  # what, how the skeleton is changed, the reason told
        ("another language driver", lambda m: m.__setitem__(31, 0x26), "the collation of language driver 0x26"),
        ("a user function", lambda m: m.__setitem__(slice(2048 + 24, 2048 + 36), b"MYFUNC(NAME)"),
         "user function MYFUNC"),
        ("an unknown key format bit", lambda m: m.__setitem__(2048 + 8, 0x11), "unknown key format bits"),
        ("an unknown key type", lambda m: m.__setitem__(2048 + 9, ord("X")), "key type unknown"),
    ]
    rows = [[("%-12s" % ("n%d" % i)).encode(), ("%12.2f" % i).encode(), b"20010203", b"T", b"00001"]
            for i in range(50)]
    cols = [xw.Col("NAME", "C", 12), xw.Col("AMOUNT", "N", 12, 2), xw.Col("DUE", "D", 8),
            xw.Col("PAID", "L", 1), xw.Col("CODE", "C", 5)]
    tags = [("NAME", "NAME", "C", 12, 0, ""), ("AMOUNT", "AMOUNT", "N", 12, 0, "")]
    for what, change, reason in cases:
        folder = tempfile.mkdtemp(dir=work)
        xw.write_table(xw.Table(xw.DBASE4, cols, rows, table_flags=0x01, name="t"), folder)
        mdx = bytearray(mdx_skeleton("t", tags))
        change(mdx)
        open(os.path.join(folder, "t.mdx"), "wb").write(bytes(mdx))
        before = {f: open(os.path.join(folder, f), "rb").read() for f in os.listdir(folder)}
        result = subprocess.run([TBLMEND, "--reindex", "t"], cwd=folder, capture_output=True, text=True,
                                stdin=subprocess.DEVNULL)
        line = [l for l in result.stdout.splitlines() if l.startswith("Index t.mdx tag NAME ")]
        check(result.returncode != 0 and line and ("cannot be rebuilt: " + reason) in line[0],
              "tool mdx refusal, %s: named with its reason (%s)" % (what, line))
        after = {f: open(os.path.join(folder, f), "rb").read() for f in os.listdir(folder)}
        check(after == before, "tool mdx refusal, %s: every file as it was" % what)


def mdx_repairs(work):
    """The repair of a dBase IV table with a production .MDX: the index is
    rebuilt for the repaired table and stays attached (bit 0 of byte 28); a
    tag it cannot rebuild keeps every file as it was, unless --detach-index,
    which repairs the table with the bit cleared and leaves the .MDX alone."""
    rnd = random.Random(5)
    rows = [[("%-12s" % "".join(rnd.choice("abcXYZ ") for _ in range(6))).encode(),
             ("%12.2f" % (rnd.randint(-99999, 99999) / 100)).encode(), b"20010203", b"T", b"00001"]
            for _ in range(500)]
    cols = [xw.Col("NAME", "C", 12), xw.Col("AMOUNT", "N", 12, 2), xw.Col("DUE", "D", 8),
            xw.Col("PAID", "L", 1), xw.Col("CODE", "C", 5)]
    tags = [("NAME", "UPPER(NAME)", "C", 12, 0, ""), ("AMOUNT", "AMOUNT", "N", 12, 0x08, "")]

    def damaged(folder, mdx):
        xw.write_table(xw.Table(xw.DBASE4, cols, rows, table_flags=0x01, name="t"), folder)
        dbf = os.path.join(folder, "t.dbf")
        data = bytearray(open(dbf, "rb").read())
        struct.pack_into("<I", data, 4, 7)  # a count too small
        open(dbf, "wb").write(bytes(data))
        open(os.path.join(folder, "t.mdx"), "wb").write(mdx)

    def run(folder, *args):
        return subprocess.run([TBLMEND] + list(args) + ["t"], cwd=folder, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)

    folder = tempfile.mkdtemp(dir=work)
    damaged(folder, mdx_skeleton("t", tags))
    result = run(folder)
    lines = [l for l in result.stdout.splitlines() if l.startswith("Index t.mdx tag ")]
    check(result.returncode == 0 and len(lines) == 2 and all(": rebuilt, 500 keys." in l for l in lines),
          "repair mdx: every tag rebuilt for the repaired table (%s)" % lines)
    data = open(os.path.join(folder, "t.dbf"), "rb").read()
    check(struct.unpack_from("<I", data, 4)[0] == 500 and data[28] & 1, "repair mdx: the count repaired, bit 0 kept")
    parsed = parse_mdx(os.path.join(folder, "t.mdx"))
    for tag in tags:
        expected = [r for r, _k in sorted(enumerate([rows[i][0].upper() if tag[0] == "NAME"
                                                       else Decimal(rows[i][1].decode().strip())
                                                       for i in range(len(rows))], 1),
                                          key=lambda rk: rk[1], reverse=bool(tag[4] & 0x08))]
        check([r for r, _k in parsed[tag[0]]] == expected, "repair mdx %s: the records in the recomputed order" % tag[0])
        check([r for r, _k in perl_records(os.path.join(folder, "t.mdx"), tag=tag[0])] == expected,
              "repair mdx %s: XBase::Index reads the same order" % tag[0])

    folder = tempfile.mkdtemp(dir=work)
    refused = bytearray(mdx_skeleton("t", tags))
    refused[2048 + 24:2048 + 36] = b"MYFUNC(NAME)"
    damaged(folder, bytes(refused))
    before = {f: open(os.path.join(folder, f), "rb").read() for f in os.listdir(folder)}
    result = run(folder)
    after = {f: open(os.path.join(folder, f), "rb").read() for f in os.listdir(folder)}
    check(result.returncode != 0 and after == before and "user function MYFUNC" in result.stdout,
          "repair mdx: a tag that cannot be rebuilt keeps every file as it was, named with its reason")
    result = run(folder, "--detach-index")
    data = open(os.path.join(folder, "t.dbf"), "rb").read()
    check(result.returncode == 0 and struct.unpack_from("<I", data, 4)[0] == 500 and not data[28] & 1
          and open(os.path.join(folder, "t.mdx"), "rb").read() == before["t.mdx"],
          "repair mdx: --detach-index repairs the table with bit 0 cleared and leaves the .MDX alone")

    # The detached production .MDX is attached again by --reindex once its
    # tags can be rebuilt; an .MDX that does not say it is a production file
    # (header byte 24) is not.
    for label, production in (("production", 1), ("not production", 0)):
        folder = tempfile.mkdtemp(dir=work)
        mdx = bytearray(mdx_skeleton("t", tags))
        mdx[24] = production
        damaged(folder, bytes(mdx))
        result = run(folder, "--detach-index")
        result = run(folder, "--reindex")
        data = open(os.path.join(folder, "t.dbf"), "rb").read()
        attached = "Index t.mdx re-attached: the header's index flag set." in result.stdout.splitlines()
        check(result.returncode == 0 and attached == bool(production) and bool(data[28] & 1) == bool(production),
              "reindex mdx, %s: attached again only as a production file (%d %s)" % (label, result.returncode,
                                                                                      result.stdout))
        if production:
            parsed = parse_mdx(os.path.join(folder, "t.mdx"))
            check(all(len(parsed[tag[0]]) == 500 for tag in tags), "reindex mdx: every tag rebuilt whole")
        else:
            check(open(os.path.join(folder, "t.mdx"), "rb").read() == bytes(mdx),
                  "reindex mdx, not production: the file as it was")
    # A repair attaches it again too, the count repaired with it.
    folder = tempfile.mkdtemp(dir=work)
    damaged(folder, mdx_skeleton("t", tags))
    dbf = os.path.join(folder, "t.dbf")
    data = bytearray(open(dbf, "rb").read())
    data[28] = 0
    open(dbf, "wb").write(bytes(data))
    result = run(folder)
    data = open(dbf, "rb").read()
    check(result.returncode == 0 and "Index t.mdx re-attached: the header's index flag set." in result.stdout.splitlines()
          and data[28] & 1 and struct.unpack_from("<I", data, 4)[0] == 500 and
          all(len(v) == 500 for v in parse_mdx(os.path.join(folder, "t.mdx")).values()),
          "repair mdx: a detached production .MDX attached again with the repair (%d %s)" % (result.returncode,
                                                                                            result.stdout))


def main():
    say_passes()
    work = tempfile.mkdtemp(prefix="dbase-indexes-")
    try:
        real_fixtures(work)
        engine_calls(work)
        if TBLMEND:
            tool_runs(work)
            single_repairs(work)
            single_naming_a_partial_record(work)
            single_refusals(work)
        flags_in_headers(work)
        large_single_files(work)
        mdx_rebuild(work)
        if TBLMEND:
            mdx_refusals(work)
            mdx_repairs(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    finish()


main()
