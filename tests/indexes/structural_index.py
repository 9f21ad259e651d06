"""The structural index that header byte 28 attaches, through the tool: a
database container's .DCX, and the .CDX (.DCX) named like the table whose
flag an older repair cleared, which --reindex and a repair attach again.

Usage: structural_index.py TBLMEND

Each rebuilt file is read back by the page parser of cdx_pages.py and by
Perl's XBase::Index (its .CDX class: it picks a class by the extension and
knows no .DCX), the expected keys computed here from the rows. Every run
that refuses or changes nothing leaves the files byte for byte; a run that
changes the data file changes only the header bytes it names.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "families"))
sys.path.insert(0, HERE)
import xbase_writer as xw  # noqa: E402
from cdx_pages import parse_cdx, write_cdx_skeleton  # noqa: E402
from index_checks import check, finish  # noqa: E402

TBLMEND = sys.argv[1]


def ordered_int(i):
    return ((i + (1 << 31)) & 0xFFFFFFFF).to_bytes(4, "big")


def char_key(s, keylen):
    return s.encode("latin-1")[:keylen].ljust(keylen, b" ")


def run_tool(folder, *args):
    r = subprocess.run([TBLMEND] + list(args), cwd=folder, capture_output=True, stdin=subprocess.DEVNULL,
                       env=dict(os.environ, TERM="dumb"))
    out = r.stdout.decode("latin-1").replace("\r", "\n")
    return r.returncode, [l for l in out.split("\n") if l.startswith(("Index", "Structural", "The table"))], out


def snapshot(folder):
    return {n: open(os.path.join(folder, n), "rb").read() for n in sorted(os.listdir(folder))}


def perl_keys(path, tag, type_):
    """The keys of one tag as XBase::Index reads them: [(key, recno)]."""
    script = ("use XBase::Index; my $i = XBase::cdx->new($ARGV[0], tag => $ARGV[1], type => $ARGV[2])"
              " or die XBase::Index->errstr; $i->prepare_select;"
              " while (my @d = $i->fetch) { print unpack('H*', $d[0]), ' ', $d[1], \"\\n\"; }")
    out = subprocess.run(["perl", "-e", script, path, tag, type_], capture_output=True, check=True).stdout
    return [(bytes.fromhex(h), int(r)) for h, r in (l.split(" ") for l in out.decode().splitlines())]


def expected(rows, deleted, keyfn, forfn=None):
    return sorted((keyfn(row), i + 1) for i, row in enumerate(rows)
                  if forfn is None or forfn(dict(row, _deleted=i in deleted)))


def judge(path, tags, rows, deleted, label):
    """The index file at path holds every tag of tags as computed here, read
    by both readers."""
    parsed, problems = parse_cdx(path, {t[0]: 0x20 if t[5] == "C" else 0 for t in tags})
    check(not problems, "%s: parses clean: %s" % (label, problems[:3]))
    check(list(parsed) == [t[0] for t in tags], "%s: tag order kept: %s" % (label, list(parsed)))
    for t in tags:
        want = expected(rows, deleted, t[6], t[7])
        got = parsed.get(t[0], {}).get("keys")
        check(got == want, "%s %s: %d keys as computed here (got %s)" % (label, t[0], len(want), got and len(got)))
        # XBase::Index gives a character key without its trailing blanks, a
        # binary one decoded into a number: its order is what is compared.
        perl = perl_keys(path, t[0], t[5])
        if t[5] == "C":
            same = [(k.rstrip(b" "), r) for k, r in perl] == [(k.rstrip(b" "), r) for k, r in want]
        else:
            same = [r for _, r in perl] == [r for _, r in want]
        check(same, "%s %s: XBase::Index reads the same keys" % (label, t[0]))


def skeleton(path, tags):
    write_cdx_skeleton(path, [(t[0], t[1], t[2], t[3], t[4], 0, b"") for t in tags])


def header_same_but(a, b, offsets):
    """a and b equal but for the given byte offsets."""
    return len(a) == len(b) and all(x == y for i, (x, y) in enumerate(zip(a, b)) if i not in offsets)


# --------------------------------------------------------- a database container

def container_cols():
    return [xw.Col("OBJECTID", "I", 4), xw.Col("PARENTID", "I", 4), xw.Col("OBJECTTYPE", "C", 10),
            xw.Col("OBJECTNAME", "C", 128), xw.Col("PROPERTY", "M", 4), xw.Col("CODE", "M", 4),
            xw.Col("RIINFO", "C", 6), xw.Col("USER", "M", 4)]


def container_rows():
    rows = [dict(id=1, parent=0, type="Database", name="Database", prop=b"\x01\x00version 3")]
    kinds = ["Table", "Field", "Field", "Index", "Relation"]
    for i in range(2, 61):
        rows.append(dict(id=i, parent=1 if i % 5 == 2 else 2 + (i - 2) // 5 * 5, type=kinds[i % 5],
                         name=("Cust_%d" % (i * 7 % 31)) if i % 3 else "ORDERS", prop=b"p" * (i % 9)))
    return rows


def container_bytes(r):
    return [struct.pack("<i", r["id"]), struct.pack("<i", r["parent"]), r["type"].ljust(10).encode(),
            r["name"].ljust(128).encode(), r["prop"] or None, b"* code %d" % r["id"] if r["id"] % 4 == 0 else None,
            b"      ", None]


# name, key length, options, expression, FOR, key type for the readers, python key, python FOR
CONTAINER_TAGS = [
    ("OBJECTID", 4, 0x60, "OBJECTID", "", "N", lambda r: ordered_int(r["id"]), None),
    ("OBJECTTYPE", 20, 0x60, "STR(PARENTID)+OBJECTTYPE", "", "C",
     lambda r: char_key("%10d" % r["parent"] + r["type"].ljust(10), 20), None),
    ("OBJECTNAME", 148, 0x68, "STR(PARENTID)+OBJECTTYPE+LOWER(OBJECTNAME)", ".NOT.DELETED()", "C",
     lambda r: char_key("%10d" % r["parent"] + r["type"].ljust(10) + r["name"].lower().ljust(128), 148),
     lambda r: not r["_deleted"]),
]


def case_container(work):
    """A .DBC (byte 28 = 0x07) with its .DCT and a .DCX in upper case: the
    check names each tag, --reindex rebuilds them, a repair of a damaged
    count rebuilds them and keeps 0x07, a tag the evaluator cannot read is
    refused by its word (the repair leaves everything as it was) unless
    --detach-index, which clears bit 0 alone; the flag without a .DCX is
    missing by its name; a .DCX whose flag is clear is attached again."""
    folder = os.path.join(work, "container")
    os.mkdir(folder)
    rows = container_rows()
    deleted = {6, 17, 40}
    table = xw.Table(xw.VFP, container_cols(), [container_bytes(r) for r in rows], deleted=deleted,
                     table_flags=0x07, name="shop", data_ext="dbc", memo_ext="dct")
    data, memo = xw.write_table(table, folder)
    original = open(data, "rb").read()
    original_memo = open(memo, "rb").read()
    dcx = os.path.join(folder, "shop.DCX")
    skeleton(dcx, CONTAINER_TAGS)
    skeleton_bytes = open(dcx, "rb").read()

    status, lines, out = run_tool(folder, "--check", "shop.dbc")
    check(status == 3 and "Index shop.DCX tag OBJECTTYPE (STR(PARENTID)+OBJECTTYPE): stale: 60 records missing from "
          "the tag." in lines and sum("shop.DCX tag" in l for l in lines) == 3,
          "container --check names the .DCX and its tags: %d %s" % (status, lines))
    status, lines, out = run_tool(folder, "--reindex", "shop.dbc")
    check(status == 0 and "Index shop.DCX tag OBJECTNAME (STR(PARENTID)+OBJECTTYPE+LOWER(OBJECTNAME) FOR "
          ".NOT.DELETED()): rebuilt, 57 keys." in lines, "container --reindex: %d %s" % (status, lines))
    check(open(data, "rb").read() == original and open(memo, "rb").read() == original_memo,
          "container --reindex: the .DBC and .DCT are as they were")
    judge(dcx, CONTAINER_TAGS, rows, deleted, "container --reindex")
    status, lines, out = run_tool(folder, "--check", "shop.dbc")
    check(status == 0 and sum(": current," in l for l in lines) == 3, "container --check after: %d %s" % (status, lines))

    # The count and date damaged: the repair rebuilds the .DCX and keeps 0x07.
    damaged = bytearray(original)
    damaged[1:4] = bytes((126, 13, 40))
    damaged[4:8] = struct.pack("<I", 9)
    for flags in (0x07, 0x06):
        damaged[28] = flags
        open(data, "wb").write(bytes(damaged))
        open(dcx, "wb").write(skeleton_bytes)
        status, lines, out = run_tool(folder, "shop.dbc")
        repaired = open(data, "rb").read()
        label = "container repair, flags %02x" % flags
        check(status == 0 and repaired[28] == 0x07 and struct.unpack("<I", repaired[4:8])[0] == 60 and
              header_same_but(repaired, original, {1, 2, 3}), "%s: count 60, 0x07, nothing else changed: %d %s"
              % (label, status, lines))
        check(("Index shop.DCX re-attached: the header's index flag set." in lines) == (flags == 0x06),
              "%s: the re-attach said where it was made: %s" % (label, lines))
        check(open(memo, "rb").read() == original_memo, "%s: the .DCT is as it was" % label)
        judge(dcx, CONTAINER_TAGS, rows, deleted, label)
        check(sorted(os.listdir(folder)) == ["shop.DCX", "shop.dbc", "shop.dct"], "%s: no work file left" % label)

    # -o DIR: the .DCX goes with the copy, which is repaired there with it.
    damaged[28] = 0x07
    open(data, "wb").write(bytes(damaged))
    open(dcx, "wb").write(skeleton_bytes)
    copy = os.path.join(work, "container-out")
    os.mkdir(copy)
    status, lines, out = run_tool(folder, "-o", copy, "shop.dbc")
    check(status == 0 and sorted(os.listdir(copy)) == ["shop.DCX", "shop.dbc", "shop.dct"] and
          open(os.path.join(copy, "shop.dbc"), "rb").read()[28] == 0x07 and open(data, "rb").read() == bytes(damaged),
          "container -o DIR: the .DCX copied and rebuilt with the copy, 0x07 kept: %d %s %s"
          % (status, lines, sorted(os.listdir(copy))))
    judge(os.path.join(copy, "shop.DCX"), CONTAINER_TAGS, rows, deleted, "container -o DIR")

    # Refused by the word the evaluator cannot read: a user function, a
    # memo column as key.
    for expression, text in (("MYFN(OBJECTNAME)", "user function MYFN"), ("PROPERTY", "PROPERTY")):
        damaged[28] = 0x07
        open(data, "wb").write(bytes(damaged))
        bad = [CONTAINER_TAGS[0], ("BAD", 10, 0x60, expression, "", "C", None, None)]
        skeleton(dcx, bad)
        before = snapshot(folder)
        status, lines, out = run_tool(folder, "shop.dbc")
        check(status == 3 and snapshot(folder) == before and any(
            l.startswith("Index shop.DCX tag BAD (%s): cannot be rebuilt: " % expression) and text in l for l in lines)
            and "The table is left as it was: its index cannot be rebuilt." in out,
            "container repair refused by %s, every file as it was: %d %s" % (expression, status, lines))
    status, lines, out = run_tool(folder, "--detach-index", "shop.dbc")
    after = snapshot(folder)
    check(status == 0 and after["shop.dbc"][28] == 0x06 and after["shop.DCX"] == before["shop.DCX"] and
          "Index shop.DCX detached (--detach-index): the header's index flag cleared, the file left as it was." in lines,
          "container --detach-index clears bit 0 alone: %d %s" % (status, lines))

    # The flag without the .DCX (a .CDX of the container's name is not its index).
    os.rename(dcx, os.path.join(folder, "shop.cdx"))
    with open(data, "r+b") as f:
        f.seek(28)
        f.write(b"\x07")
    status, lines, out = run_tool(folder, "--check", "shop.dbc")
    check(status == 3 and "Structural index shop.DCX is missing: the header's index flag is set." in lines,
          "container --check: flag set, no .DCX: %d %s" % (status, lines))


# ------------------------------------------------------------ re-attaching

def table_rows():
    return [dict(name="n%03d" % (i * 37 % 101), qty=(i * 13) % 17 - 8) for i in range(50)]


def table_bytes(r):
    return [r["name"].ljust(10).encode(), struct.pack("<i", r["qty"])]


TABLE_TAGS = [
    ("NAME", 10, 0x60, "UPPER(name)", "", "C", lambda r: char_key(r["name"].upper(), 10), None),
    ("QTY", 4, 0x68, "qty", ".NOT.DELETED()", "N", lambda r: ordered_int(r["qty"]), lambda r: not r["_deleted"]),
]


def case_reattach(work):
    """A table whose flag is clear with its t.CDX beside it: --check names
    it and checks its tags; --reindex rebuilds it and sets bit 0 alone, --reindex --detach-index
    leaves it, a tag that cannot be rebuilt leaves every file as it was, a
    file of that name that is no index file is not attached. A
    repair attaches it again with the repair; where a tag cannot be rebuilt
    the repair is made with the flag clear, as it found it, and the file left
    as it was."""
    folder = os.path.join(work, "reattach")
    os.mkdir(folder)
    rows = table_rows()
    deleted = {3, 30}
    table = xw.Table(xw.VFP, [xw.Col("NAME", "C", 10), xw.Col("QTY", "I", 4)], [table_bytes(r) for r in rows],
                     deleted=deleted, table_flags=0x00, name="t")
    data, _ = xw.write_table(table, folder)
    original = open(data, "rb").read()
    cdx = os.path.join(folder, "t.CDX")
    skeleton(cdx, TABLE_TAGS)
    good = open(cdx, "rb").read()
    bad_tags = [TABLE_TAGS[0], ("BAD", 10, 0x60, "MYFN(name)", "", "C", None, None)]
    skeleton(cdx, bad_tags)
    bad = open(cdx, "rb").read()
    junk = bytes(1024)  # named like the table, but no index file: not attached
    skeleton(cdx, TABLE_TAGS[:1])
    good_name = open(cdx, "rb").read()
    beside = "Index t.CDX is beside the table, but the header's index flag is clear."
    left = "Index t.CDX left unattached: the header's index flag stays clear."
    attached = "Index t.CDX re-attached: the header's index flag set."

    def put(data_bytes, cdx_bytes):
        for n in os.listdir(folder):
            os.remove(os.path.join(folder, n))
        open(data, "wb").write(data_bytes)
        open(cdx, "wb").write(cdx_bytes)

    # --check names the file and checks its tags, saying now what --reindex
    # would refuse.
    put(original, good)
    status, lines, out = run_tool(folder, "--check", "t")
    check(status == 3 and beside in lines and "Index t.CDX tag NAME (UPPER(name)): stale: 50 records missing from the "
          "tag." in lines, "--check: %d %s" % (status, lines))
    put(original, bad)
    status, lines, out = run_tool(folder, "--check", "t")
    check(status == 3 and beside in lines and "Index t.CDX tag BAD (MYFN(name)): cannot be rebuilt: user function MYFN "
          "in the key expression." in lines and snapshot(folder) == {"t.dbf": original, "t.CDX": bad},
          "--check, a tag --reindex would refuse: %d %s" % (status, lines))
    # --reindex: (options, index file, status, lines wanted, bit 0 set after)
    cases = [
        ("--reindex", good, 0, [attached, "Index t.CDX tag QTY (qty FOR .NOT.DELETED()): rebuilt, 48 keys."], True),
        ("--reindex --detach-index", good, 0, [beside], False),
        ("--reindex, a tag refused", bad, 3,
         ["Index t.CDX tag BAD (MYFN(name)): cannot be rebuilt: user function MYFN in the key expression.", left], False),
        ("--reindex, not an index file", junk, 0, [beside], False),
    ]
    for label, cdx_bytes, want_status, want_lines, set_after in cases:
        put(original, cdx_bytes)
        status, lines, out = run_tool(folder, *(label.split(",")[0].split() + ["t"]))
        now = snapshot(folder)
        check(status == want_status and all(l in lines for l in want_lines) and (attached in lines) == set_after,
              "%s: %d %s" % (label, status, lines))
        if set_after:
            check(now["t.dbf"][28] == 0x01 and header_same_but(now["t.dbf"], original, {28}),
                  "%s: bit 0 set, nothing else in the data file changed" % label)
            judge(cdx, TABLE_TAGS, rows, deleted, label)
            check(sorted(now) == ["t.CDX", "t.dbf"], "%s: no work file left: %s" % (label, sorted(now)))
            status, lines, out = run_tool(folder, "--check", "t")
            check(status == 0 and sum(": current," in l for l in lines) == 2, "%s, then --check: %d %s"
                  % (label, status, lines))
        else:
            check(now == {"t.dbf": original, "t.CDX": cdx_bytes}, "%s: every file as it was" % label)

    # The repair: (options, index file, lines wanted, bit 0 set after)
    damaged = bytearray(original)
    damaged[4:8] = struct.pack("<I", 20)
    cases = [
        ("repair", (), good, [attached], True),
        ("repair, a tag refused", (), bad, ["Index t.CDX tag BAD (MYFN(name)): cannot be rebuilt: user function MYFN "
                                            "in the key expression.", left], False),
        ("repair --detach-index", ("--detach-index",), good, [], False),
        ("repair, not an index file", (), junk, ["Index file t.CDX is out of date: rebuild it."], False),
    ]
    for label, options, cdx_bytes, want_lines, set_after in cases:
        put(bytes(damaged), cdx_bytes)
        status, lines, out = run_tool(folder, *(options + ("t",)))
        now = snapshot(folder)
        check(status == 0 and all(l in lines for l in want_lines) and (attached in lines) == set_after and
              struct.unpack("<I", now["t.dbf"][4:8])[0] == 50 and now["t.dbf"][28] == (1 if set_after else 0) and
              header_same_but(now["t.dbf"], original, {1, 2, 3, 28}),
              "%s: repaired, bit 0 %s: %d %s" % (label, "set" if set_after else "clear", status, lines))
        if set_after:
            judge(cdx, TABLE_TAGS, rows, deleted, label)
        else:
            check(now["t.CDX"] == cdx_bytes, "%s: the index file as it was" % label)
        check(sorted(now) == ["t.CDX", "t.dbf"], "%s: no work file left: %s" % (label, sorted(now)))

    # With the transaction byte set too, the repair clears that byte alone
    # and says so: the index flag is set, not cleared.
    pending = bytearray(damaged)
    pending[14] = 1
    put(bytes(pending), good)
    status, lines, out = run_tool(folder, "t")
    now = snapshot(folder)
    flag_lines = [l for l in out.splitlines() if l.endswith(" in the header cleared.")]
    check(status == 0 and attached in lines and now["t.dbf"][28] == 1 and now["t.dbf"][14] == 0 and
          flag_lines == ["Transaction flag in the header cleared."],
          "repair, transaction byte set: %d %s %s" % (status, lines, flag_lines))

    # Where bit 0 means a production .MDX (dBase 7), a .CDX is not attached
    # by it, by --reindex nor by a repair.
    table = xw.Table(xw.DBASE7, [xw.Col("NAME", "C", 10)], [table_bytes(r)[:1] for r in rows], name="t")
    dbase = bytearray(xw.data_image(table)[0])
    for label, data_bytes, options in (("dBase 7 --reindex", bytes(dbase), ("--reindex",)),
                                       ("dBase 7 repair", bytes(dbase[:4]) + struct.pack("<I", 20) + bytes(dbase[8:]),
                                        ())):
        put(data_bytes, good_name)
        status, lines, out = run_tool(folder, *(options + ("t",)))
        now = snapshot(folder)
        check(status == 0 and attached not in lines and now["t.CDX"] == good_name and now["t.dbf"][28] & 1 == 0,
              "%s: the .CDX is not attached: %d %s" % (label, status, lines))


def main():
    work = tempfile.mkdtemp(prefix="structural-")
    try:
        for case in (case_container, case_reattach):
            print("--", case.__name__)
            case(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    finish()
    print("all structural index cases passed")


if __name__ == "__main__":
    main()
