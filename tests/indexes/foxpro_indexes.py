"""FoxPro-family index files (.CDX, .IDX) checked and rebuilt by the engine,
judged by readers that are not the engine.

Usage: foxpro_indexes.py PROBE FIXTURES TBLMEND
  PROBE     tests/indexes/index_probe_main.cpp built (check / rebuild / walk)
  FIXTURES  the real tables with their index files (rooms.dbf, rooms.cdx)
  TBLMEND   the tool, for its --check and --reindex

Each rebuilt file is read back twice: by Perl's XBase::Index (Debian's
libdbd-xbase-perl), tag by tag, and by the page parser here, which decodes
the directory, tag headers and compact pages itself and checks the page
invariants (free space, sibling chains, interior keys = the child's last
key, first key of a leaf without shared bytes). Expected keys are computed
here from the table's rows by the key encodings of the format, not by the
engine.
"""
import datetime
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "families"))
sys.path.insert(0, HERE)
import xbase_writer as xw  # noqa: E402

PROBE = sys.argv[1]
FIXTURES = sys.argv[2]
TBLMEND = sys.argv[3]
from index_checks import check, finish, first_of_each  # noqa: E402


from cdx_pages import (CdxError, compact_leaf, parse_cdx, parse_idx, tag_header, u16, u32,  # noqa: E402,F401
                       walk_compact, write_cdx_skeleton, write_idx_skeleton)


# ------------------------------------------------------------ key encoding

def julian(d):
    return d.toordinal() + 1721425 if d else 0


def ordered_double(v):
    if v == 0:
        v = 0.0
    bits = struct.unpack(">Q", struct.pack(">d", v))[0]
    bits = (~bits & 0xFFFFFFFFFFFFFFFF) if bits >> 63 else bits ^ (1 << 63)
    return bits.to_bytes(8, "big")


def ordered_int(i):
    return ((i + (1 << 31)) & 0xFFFFFFFF).to_bytes(4, "big")


def char_key(s, keylen):
    b = s.encode("latin-1") if isinstance(s, str) else s
    return b[:keylen].ljust(keylen, b" ")


def xstr(v, length=10, dec=0):
    s = "%.*f" % (dec, v)
    return "*" * length if len(s) > length else s.rjust(length)


def expected(rows, deleted, keyfn, forfn, unique=False, descending=False):
    pairs = []
    for i, row in enumerate(rows):
        row = dict(row, _deleted=i in deleted)
        if forfn is not None and not forfn(row):
            continue
        pairs.append((keyfn(row), i + 1))
    if descending:
        pairs.sort(key=lambda p: p[1])
        pairs.sort(key=lambda p: p[0], reverse=True)
    else:
        pairs.sort()
    if unique:
        pairs = first_of_each(pairs, lambda kr: kr[0])
    return pairs


# ------------------------------------------------------------ the readers

def perl_keys(cdx, tag, type_="C"):
    script = ("use XBase::Index; my $i = XBase::Index->new($ARGV[0], tag => $ARGV[1], type => $ARGV[2])"
              " or die XBase::Index->errstr; $i->prepare_select;"
              " while (my @d = $i->fetch) { print unpack('H*', $d[0]), ' ', $d[1], \"\\n\"; }")
    out = subprocess.run(["perl", "-e", script, cdx, tag, type_], capture_output=True, check=True).stdout
    result = []
    for line in out.decode().splitlines():
        h, r = line.split(" ")
        result.append((bytes.fromhex(h), int(r)))
    return result


def run_probe(*args):
    return subprocess.run([PROBE] + list(args), capture_output=True)


# --------------------------------------------------------------- the cases

def case_rooms(work):
    """The real rooms.cdx: checked current; the table's count and date
    damaged; rebuilt; every tag read back by both readers with the keys
    and record numbers of the original."""
    folder = os.path.join(work, "rooms")
    os.mkdir(folder)
    for n in ("rooms.dbf", "rooms.cdx"):
        shutil.copy(os.path.join(FIXTURES, n), folder)
        os.chmod(os.path.join(folder, n), 0o644)
    table = os.path.join(folder, "rooms")
    r = run_probe("check", table)
    check(r.returncode == 0 and r.stdout.count(b"current ") == 5, "rooms: five tags current: %r" % r.stdout)
    original, problems = parse_cdx(os.path.join(folder, "rooms.cdx"))
    check(not problems, "rooms original parses clean: %s" % problems)
    with open(table + ".dbf", "r+b") as f:
        f.seek(1)
        f.write(bytes([126, 13, 40]))       # impossible date
        f.write(struct.pack("<I", 7))         # count cut to 7
    new = os.path.join(folder, "new.cdx")
    r = run_probe("rebuild", table, new)
    check(r.returncode == 0, "rooms rebuilt: %r %r" % (r.stdout, r.stderr))
    rebuilt, problems = parse_cdx(new)
    check(not problems, "rooms rebuilt parses clean: %s" % problems)
    check(list(rebuilt) == list(original), "rooms tag order kept: %s" % list(rebuilt))
    old_head, new_head = open(os.path.join(folder, "rooms.cdx"), "rb").read(1024), open(new, "rb").read(1024)
    check(new_head[12:] == old_head[12:] and struct.unpack(">I", new_head[8:12])[0] == struct.unpack(">I", old_head[8:12])[0] + 1,
          "rooms: the file header kept, its change counter moved on")
    for name in original:
        o, n = original[name], rebuilt[name]
        check(o["keys"] == n["keys"], "rooms %s: same keys, same order (own parser)" % name)
        check((o["expr"], o["filter"], o["keylen"], o["options"]) == (n["expr"], n["filter"], n["keylen"], n["options"]),
              "rooms %s: definition kept" % name)
        check(o["header"][36:1024] == n["header"][36:1024], "rooms %s: header bytes kept" % name)
        po = [(k.rstrip(b" "), r) for k, r in perl_keys(os.path.join(folder, "rooms.cdx"), name)]
        pn = [(k.rstrip(b" "), r) for k, r in perl_keys(new, name)]
        check(po == pn and len(pn) == len(o["keys"]), "rooms %s: XBase::Index reads the same %d keys" % (name, len(pn)))
    check(sorted(r for _, r in rebuilt["ROOMNAME"]["keys"]) == list(range(1, 43)), "rooms: every record in ROOMNAME")


def random_rows(count, seed):
    rnd = random.Random(seed)
    cities = ["Berlin", "Paris", "Oslo", "Rome", "Lima", "  Quito", "Bern  ", "", "oslo", "ROME"]
    rows = []
    for i in range(count):
        name = "".join(rnd.choice("abcdefgh XYZ") for _ in range(rnd.randint(0, 20)))
        born = datetime.date(1900, 1, 1) + datetime.timedelta(days=rnd.randint(0, 50000)) if rnd.random() > 0.05 else None
        amount = round(rnd.uniform(-9999, 99999), 2) if rnd.random() > 0.03 else None
        rows.append(dict(
            name=name.ljust(20)[:20], city=rnd.choice(cities).ljust(12)[:12], amount=amount, born=born,
            flag=rnd.random() > 0.5, qty=rnd.randint(-100000, 100000), code="%06d" % i,
            one=rnd.choice("abc "), longtxt=(name * 13)[:240].ljust(240)))
    return rows


def fox_cols():
    return [xw.Col("NAME", "C", 20), xw.Col("CITY", "C", 12), xw.Col("AMOUNT", "N", 10, 2),
            xw.Col("BORN", "D", 8), xw.Col("FLAG", "L", 1), xw.Col("QTY", "I", 4), xw.Col("CODE", "C", 6),
            xw.Col("ONE", "C", 1), xw.Col("LONGTXT", "C", 240)]


def row_bytes(r):
    return [r["name"].encode(), r["city"].encode(),
            (b" " * 10 if r["amount"] is None else ("%10.2f" % r["amount"]).encode()),
            (b" " * 8 if r["born"] is None else r["born"].strftime("%Y%m%d").encode()),
            b"T" if r["flag"] else b"F", struct.pack("<i", r["qty"]), r["code"].encode(), r["one"].encode(),
            r["longtxt"].encode()]


def row_bytes_latin(r):
    out = row_bytes(dict(r, name="x" * 20))
    out[0] = r["name"].encode("latin-1")
    return out


def num(r):
    return r["amount"] or 0.0


def dtos(d):
    return d.strftime("%Y%m%d") if d else " " * 8


def dtoc(d):
    return d.strftime("%m/%d/%y") if d else "  /  /  "


# name, key length, options, expression, FOR, descending, python key, python FOR, perl type
C, N = "C", "N"
FUNCTION_TAGS = [
    ("NAME", 20, 0x60, "name", "", 0, lambda r: char_key(r["name"], 20), None, C),
    ("UPNAME", 20, 0x60, "UPPER(name)", "", 0, lambda r: char_key(r["name"].upper(), 20), None, C),
    ("LOWCITY", 32, 0x60, "LOWER(city)+name", "", 0, lambda r: char_key(r["city"].lower() + r["name"], 32), None, C),
    ("TRIMS", 32, 0x60, "TRIM(city)+RTRIM(name)", "", 0, lambda r: char_key(r["city"].rstrip() + r["name"].rstrip(), 32), None, C),
    ("LTRIMS", 12, 0x60, "LTRIM(city)", "", 0, lambda r: char_key(r["city"].lstrip(), 12), None, C),
    ("ALLTR", 12, 0x60, "ALLTRIM(city)", "", 0, lambda r: char_key(r["city"].strip(), 12), None, C),
    ("STRAMT", 10, 0x60, "STR(amount,10,2)", "", 0, lambda r: char_key(xstr(num(r), 10, 2), 10), None, C),
    ("STRQTY", 10, 0x60, "STR(qty)", "", 0, lambda r: char_key(xstr(r["qty"]), 10), None, C),
    ("DTOSB", 28, 0x60, "DTOS(born)+name", "", 0, lambda r: char_key(dtos(r["born"]) + r["name"], 28), None, C),
    ("DTOCB", 8, 0x60, "DTOC(born)", "", 0, lambda r: char_key(dtoc(r["born"]), 8), None, C),
    ("SUBS", 5, 0x60, "SUBSTR(name,3,5)", "", 0, lambda r: char_key(r["name"][2:7], 5), None, C),
    ("LEFTR", 7, 0x60, "LEFT(name,4)+RIGHT(city,3)", "", 0, lambda r: char_key(r["name"][:4] + r["city"][-3:], 7), None, C),
    ("PADS", 30, 0x60, "PADL(TRIM(city),15)+PADR(TRIM(city),15,'.')", "", 0,
     lambda r: char_key(r["city"].rstrip().rjust(15) + r["city"].rstrip().ljust(15, "."), 30), None, C),
    ("IIFT", 20, 0x60, "IIF(flag, name, city)", "", 0, lambda r: char_key(r["name"] if r["flag"] else r["city"], 20), None, C),
    ("MINUS", 32, 0x60, "city - name", "", 0,
     lambda r: char_key(r["city"].rstrip() + r["name"] + " " * (12 - len(r["city"].rstrip())), 32), None, C),
    ("BIN", 4, 0x60, "BINTOC(qty)", "", 0, lambda r: ordered_int(r["qty"]), None, C),
    ("AMT", 8, 0x60, "amount", "", 0, lambda r: ordered_double(num(r)), None, N),
    ("ARITH", 8, 0x60, "amount * 2 + qty - 1", "", 0, lambda r: ordered_double(num(r) * 2 + r["qty"] - 1), None, N),
    ("VALK", 8, 0x60, "VAL(code)", "", 0, lambda r: ordered_double(float(int(r["code"]))), None, N),
    ("BORN", 8, 0x60, "born", "", 0, lambda r: ordered_double(float(julian(r["born"]))), None, N),
    ("BORN30", 8, 0x60, "born + 30", "", 0,
     lambda r: ordered_double(float(julian(r["born"]) + 30 if r["born"] else 30)), None, N),
    ("QTY", 4, 0x60, "qty", "", 0, lambda r: ordered_int(r["qty"]), None, N),
    ("FLAG", 1, 0x60, "flag", "", 0, lambda r: b"T" if r["flag"] else b"F", None, C),
    ("UCITY", 12, 0x61, "city", "", 0, lambda r: char_key(r["city"], 12), None, C),
    ("DNAME", 20, 0x60, "name", "", 1, lambda r: char_key(r["name"], 20), None, C),
    ("CCODE", 6, 0x6C, "code", ".NOT.DELETED()", 0, lambda r: char_key(r["code"], 6), lambda r: not r["_deleted"], C),
    ("RICH", 20, 0x68, "t.name", "amount > 500 .AND. .NOT. DELETED() .OR. t->city = 'Oslo'", 0,
     lambda r: char_key(r["name"], 20), lambda r: (num(r) > 500 and not r["_deleted"]) or r["city"].startswith("Oslo"), C),
    ("ONE", 1, 0x60, "one", "", 0, lambda r: char_key(r["one"], 1), None, C),
    ("LONG", 240, 0x60, "longtxt", "", 0, lambda r: char_key(r["longtxt"], 240), None, C),
]


def rebuild_and_judge(folder, name, rows, deleted, tags, perl_tags, label):
    table = xw.Table(xw.VFP, fox_cols(), [row_bytes(r) for r in rows], deleted=deleted, table_flags=0x01, name=name)
    xw.write_table(table, folder)
    cdx = os.path.join(folder, name + ".cdx")
    write_cdx_skeleton(cdx, [(t[0], t[1], t[2], t[3], t[4], t[5], b"") for t in tags])
    new = os.path.join(folder, name + "_new.cdx")
    r = run_probe("rebuild", os.path.join(folder, name), new)
    if not check(r.returncode == 0, "%s rebuilt: %s %s" % (label, r.stdout[-2000:], r.stderr[-2000:])):
        return
    fills = {t[0]: (0x20 if t[8] == C else 0) for t in tags}
    parsed, problems = parse_cdx(new, fills)
    check(not problems, "%s parses clean: %s" % (label, problems[:5]))
    check(list(parsed) == [t[0] for t in tags], "%s: tag order kept" % label)
    for t in tags:
        tname, keylen, options, expr, filt, desc, keyfn, forfn, ptype = t
        want = expected(rows, deleted, keyfn, forfn, unique=bool(options & 1), descending=bool(desc))
        got = parsed[tname]["keys"]
        if not check(got == want, "%s %s (%s): %d keys as computed here, got %d" % (label, tname, expr, len(want), len(got))):
            for i, (a, b) in enumerate(zip(got, want)):
                if a != b:
                    print("   first difference at", i, a, b)
                    break
            continue
        check(parsed[tname]["descending"] == desc and parsed[tname]["options"] == options, "%s %s flags kept" % (label, tname))
        if tname in perl_tags:
            pk = perl_keys(new, tname, ptype)
            if ptype == C:
                same = [(k.rstrip(b" "), r) for k, r in pk] == [(k.rstrip(b" "), r) for k, r in want]
            else:
                # Perl decodes the ordered doubles into numbers
                same = [r for _, r in pk] == [r for _, r in want]
            check(same and len(pk) == len(want), "%s %s: XBase::Index reads the same %d keys" % (label, tname, len(want)))


def case_functions(work):
    """Every key type and function, unique / descending / candidate / FOR,
    keys of 1 and 240 bytes, deleted records."""
    folder = os.path.join(work, "functions")
    os.mkdir(folder)
    rows = random_rows(3000, 16)
    deleted = set(range(0, 3000, 7))
    # candidate keys: codes are unique
    perl = {"NAME", "UPNAME", "LOWCITY", "STRAMT", "DTOSB", "AMT", "BORN", "QTY", "UCITY", "DNAME", "CCODE",
            "RICH", "ONE", "LONG", "BIN"}
    rebuild_and_judge(folder, "t", rows, deleted, FUNCTION_TAGS, perl, "functions")


def case_large(work):
    """100,000 records, deleted ones among them: a character tag, an
    integer tag, a FOR tag; rebuilt, and the keys spill past one page level."""
    folder = os.path.join(work, "large")
    os.mkdir(folder)
    rows = random_rows(100000, 17)
    deleted = set(range(3, 100000, 11))
    tags = [t for t in FUNCTION_TAGS if t[0] in ("NAME", "QTY", "RICH", "DNAME")]
    rebuild_and_judge(folder, "t", rows, deleted, tags, {"NAME", "QTY"}, "100k")


def case_check_findings(work):
    """The check tells each kind of disagreement apart: a stale key, a
    record missing, a record number past the count, the structural bit
    without a .CDX, a .CDX with the bit clear."""
    folder = os.path.join(work, "findings")
    os.mkdir(folder)
    rows = random_rows(20, 18)
    table = xw.Table(xw.VFP, fox_cols(), [row_bytes(r) for r in rows], table_flags=0x01, name="f")
    xw.write_table(table, folder)
    keyfn = lambda r: char_key(r["name"], 20)  # noqa: E731
    good = expected(rows, set(), keyfn, None)
    cases = [
        ("current", good, 0, [b"current NAME"]),
        ("stale key", [(b"zzzz".ljust(20), good[0][1])] + good[1:], 3, [b"stale NAME", b"disagree"]),
        ("missing", good[:-1], 3, [b"stale NAME", b"1 record missing"]),
        ("past count", sorted(good + [(b"a".ljust(20), 99)]), 3, [b"stale NAME", b"1 record number past"]),
    ]
    cdx = os.path.join(folder, "f.cdx")
    for label, keys, status, texts in cases:
        write_cdx_skeleton(cdx, [("NAME", 20, 0x60, "name", "", 0, b"")], {"NAME": sorted(keys)})
        r = run_probe("check", os.path.join(folder, "f"))
        check(r.returncode == status and all(t in r.stdout for t in texts),
              "check %s: status %d, %r" % (label, r.returncode, r.stdout))
    os.remove(cdx)
    r = run_probe("check", os.path.join(folder, "f"))
    check(r.returncode == 3 and b"missing" in r.stdout, "check: bit set, no .CDX: %r" % r.stdout)
    write_cdx_skeleton(cdx, [("NAME", 20, 0x60, "name", "", 0, b"")], {"NAME": good})
    with open(os.path.join(folder, "f.dbf"), "r+b") as f:
        f.seek(28)
        f.write(b"\0")
    r = run_probe("check", os.path.join(folder, "f"))
    check(r.returncode == 3 and b"unattached" in r.stdout, "check: .CDX with the bit clear: %r" % r.stdout)


def case_refusals(work):
    """Tags the engine cannot rebuild are refused by name and word, and no
    file is written: a user function, an unknown name, a memo column, a
    named collation, a self-check that fails (old keys in a foreign order)."""
    folder = os.path.join(work, "refusals")
    os.mkdir(folder)
    rows = random_rows(10, 19)
    rows[3]["name"] = "caf\xe9 noir".ljust(20)  # a writer's code page makes it CAF\xc9 NOIR
    table = xw.Table(xw.VFP, fox_cols(), [dict_bytes for dict_bytes in (row_bytes_latin(r) for r in rows)],
                     table_flags=0x01, name="r")
    xw.write_table(table, folder)
    keyfn = lambda r: char_key(r["name"], 20)  # noqa: E731
    good = expected(rows, set(), keyfn, None)
    cases = [
        ("user function", [("BAD", 20, 0x60, "MYFUNC(name)", "", 0, b"")], {}, b"user function MYFUNC"),
        ("unknown name", [("BAD", 20, 0x60, "nosuch", "", 0, b"")], {}, b"unknown name nosuch"),
        ("other alias", [("BAD", 20, 0x60, "other->name", "", 0, b"")], {}, b"another alias other"),
        ("collation", [("BAD", 20, 0x60, "name", "", 0, b"GENERAL")], {}, b"collation GENERAL"),
        ("machine named, old keys out of byte order", [("BAD", 20, 0x60, "name", "", 0, b"MACHINE")],
         {"BAD": list(reversed(good))}, b"order this engine does not reproduce"),
        ("foreign order", [("BAD", 20, 0x60, "name", "", 0, b"")], {"BAD": list(reversed(good))},
         b"order this engine does not reproduce"),
        ("foreign keys", [("BAD", 20, 0x60, "name", "", 0, b"")],
         {"BAD": sorted((k.lower(), r) for k, r in good if k.lower() != k) or [(b"x" * 20, 1)]}, b"disagree with most"),
        ("nullable", [("BAD", 20, 0x62, "name", "", 0, b"")], {}, b"nullable"),
        ("code page", [("BAD", 20, 0x60, "UPPER(name)", "", 0, b"")], {"BAD": sorted(
            (char_key(r["name"].upper(), 20), i + 1) for i, r in enumerate(rows))}, b"past 0x7F"),
    ]
    cdx = os.path.join(folder, "r.cdx")
    for label, tags, old, text in cases:
        write_cdx_skeleton(cdx, tags, old)
        new = os.path.join(folder, "r_new.cdx")
        r = run_probe("rebuild", os.path.join(folder, "r"), new)
        check(r.returncode == 1 and b"refused BAD" in r.stdout and text in r.stdout and not os.path.exists(new),
              "refusal %s: %r" % (label, r.stdout))


def run_tool(folder, *args):
    r = subprocess.run([TBLMEND] + list(args), cwd=folder, capture_output=True, stdin=subprocess.DEVNULL,
                       env=dict(os.environ, TERM="dumb"))
    lines = [l for l in r.stdout.decode("latin-1").replace("\r", "\n").split("\n")
             if l.startswith(("Index", "Structural", "The header", "No repair", "No index", "Would repair", "The table"))]
    return r.returncode, lines


def snapshot(folder):
    return {n: open(os.path.join(folder, n), "rb").read() for n in sorted(os.listdir(folder))}


def case_tool(work):
    """The tool: --check names each tag current or stale; another program's
    change to a record makes a tag stale, --reindex rebuilds it (XBase::Index
    reads the new order), and refusals leave every file byte for byte."""
    folder = os.path.join(work, "tool")
    os.mkdir(folder)
    for n in ("rooms.dbf", "rooms.cdx"):
        shutil.copy(os.path.join(FIXTURES, n), folder)
        os.chmod(os.path.join(folder, n), 0o644)
    # The trailing byte after the end marker is cut so that only the index matters.
    data = bytearray(open(os.path.join(folder, "rooms.dbf"), "rb").read())
    if data.endswith(b"\x1a\x0a"):
        data = data[:-1]
    hl = u16(data, 8)
    rl = u16(data, 10)
    data[hl + 1:hl + 11] = b"Aardvark  "   # record 1's ROOMNAME changed by "another program"
    open(os.path.join(folder, "rooms.dbf"), "wb").write(bytes(data))
    status, lines = run_tool(folder, "--check", "rooms")
    check(status == 3 and "Index rooms.cdx tag ROOMNAME (roomname): stale: 1 key that disagrees with its record." in lines and "Index rooms.cdx tag FACILITY (facility): current, 42 keys." in lines,
          "tool --check: %d %s" % (status, lines))
    os.chmod(os.path.join(folder, "rooms.cdx"), 0o640)
    before = snapshot(folder)
    status, lines = run_tool(folder, "--reindex", "rooms")
    check(os.stat(os.path.join(folder, "rooms.cdx")).st_mode & 0o777 == 0o640, "tool --reindex keeps the index's mode")
    check(status == 0 and "Index rooms.cdx tag ROOMNAME (roomname): rebuilt, 42 keys." in lines,
          "tool --reindex: %d %s" % (status, lines))
    after = snapshot(folder)
    check(sorted(after) == sorted(before) and after["rooms.dbf"] == before["rooms.dbf"],
          "tool --reindex: only the index file changes, no work file is left: %s" % sorted(after))
    keys = perl_keys(os.path.join(folder, "rooms.cdx"), "ROOMNAME")
    stripped = [(k.rstrip(b" "), r) for k, r in keys]
    check((b"Aardvark", 1) in stripped and len(keys) == 42 and stripped == sorted(stripped, key=lambda p: (p[0], p[1])),
          "tool --reindex: XBase::Index reads the changed record's key in its place")
    status, lines = run_tool(folder, "--check", "rooms")
    # (status 3 still: the header's flags and the trailing byte are a repair's, not the index's)
    check(sum("current" in l for l in lines) == 5 and not any("stale" in l for l in lines),
          "tool --check after --reindex: %d %s" % (status, lines))
    # Refusals: a record count that disagrees, a tag with a user function.
    data[4:8] = struct.pack("<I", 40)
    open(os.path.join(folder, "rooms.dbf"), "wb").write(bytes(data))
    before = snapshot(folder)
    status, lines = run_tool(folder, "--reindex", "rooms")
    check(status == 3 and any("needs a repair first" in l for l in lines) and snapshot(folder) == before,
          "tool --reindex refuses a table whose count disagrees: %d %s" % (status, lines))
    data[4:8] = struct.pack("<I", 42)
    open(os.path.join(folder, "rooms.dbf"), "wb").write(bytes(data))
    cdx = bytearray(open(os.path.join(folder, "rooms.cdx"), "rb").read())
    tags, _ = parse_cdx(os.path.join(folder, "rooms.cdx"))
    at = tags["FACILITY"]["offset"] + 512
    cdx[at:at + 9] = b"MYFN(fa)\0"
    open(os.path.join(folder, "rooms.cdx"), "wb").write(bytes(cdx))
    before = snapshot(folder)
    status, lines = run_tool(folder, "--reindex", "rooms")
    check(status == 3 and "Index rooms.cdx tag FACILITY (MYFN(fa)): cannot be rebuilt: user function MYFN in the key "
          "expression." in lines and snapshot(folder) == before,
          "tool --reindex refuses a tag by name and word: %d %s" % (status, lines))
    # The structural bit without the file, and the file without the bit.
    os.remove(os.path.join(folder, "rooms.cdx"))
    status, lines = run_tool(folder, "--check", "rooms")
    check(status == 3 and any(l.startswith("Structural index") and "missing" in l for l in lines),
          "tool --check: bit set, no index: %s" % lines)
    # --reindex of a table with no index file at all says so, and changes nothing.
    data[28] = 0
    open(os.path.join(folder, "rooms.dbf"), "wb").write(bytes(data))
    before = snapshot(folder)
    status, lines = run_tool(folder, "--reindex", "rooms")
    check(status == 0 and lines == ["No index file of rooms.dbf was found; nothing was changed."] and
          snapshot(folder) == before, "tool --reindex without index files: %d %s" % (status, lines))


def case_repair(work):
    """The repair of a table with a structural .CDX: its count and date
    damaged, repaired in place with the index rebuilt and the flag kept;
    a tag that cannot be rebuilt keeps the damaged table as it is, unless
    --detach-index, which repairs it with the flag cleared and the index
    file left alone."""
    folder = os.path.join(work, "repair")
    os.mkdir(folder)
    data = bytearray(open(os.path.join(FIXTURES, "rooms.dbf"), "rb").read())
    data[1:4] = bytes((126, 13, 40))
    data[4:8] = struct.pack("<I", 7)
    original = open(os.path.join(FIXTURES, "rooms.cdx"), "rb").read()

    def put_back(cdx):
        for n in os.listdir(folder):
            os.remove(os.path.join(folder, n))
        open(os.path.join(folder, "rooms.dbf"), "wb").write(bytes(data))
        open(os.path.join(folder, "rooms.cdx"), "wb").write(cdx)

    put_back(original)
    status, lines = run_tool(folder, "rooms")
    repaired = open(os.path.join(folder, "rooms.dbf"), "rb").read()
    check(status == 0 and "Index rooms.cdx tag AUDIO (roomname FOR TRIM(UPPER(facility))==\"AUDIO\"): rebuilt, 13 keys." in lines,
          "repair: the index rebuilt and said so: %d %s" % (status, lines))
    check(repaired[28] & 1 and struct.unpack("<I", repaired[4:8])[0] == 42, "repair: count 42, index flag kept")
    for tag in ("ROOMNAME", "FACILITY", "AUDIO", "FILM", "MAIN"):
        po = [(k.rstrip(b" "), r) for k, r in perl_keys(os.path.join(FIXTURES, "rooms.cdx"), tag)]
        pn = [(k.rstrip(b" "), r) for k, r in perl_keys(os.path.join(folder, "rooms.cdx"), tag)]
        check(po == pn, "repair: XBase::Index reads tag %s as in the original" % tag)
    check(sorted(os.listdir(folder)) == ["rooms.cdx", "rooms.dbf"], "repair: no work file left")
    status, lines = run_tool(folder, "--check", "rooms")
    check(status == 0 and sum("current" in l for l in lines) == 5, "repair: then --check finds nothing: %d %s" % (status, lines))
    # A tag the tool cannot rebuild.
    cdx = bytearray(original)
    tags, _ = parse_cdx(os.path.join(FIXTURES, "rooms.cdx"))
    at = tags["FACILITY"]["offset"] + 512
    cdx[at:at + 9] = b"MYFN(fa)\0"
    put_back(bytes(cdx))
    before = snapshot(folder)
    status, lines = run_tool(folder, "rooms")
    out = subprocess.run([TBLMEND, "rooms"], cwd=folder, capture_output=True, stdin=subprocess.DEVNULL,
                         env=dict(os.environ, TERM="dumb")).stdout.decode("latin-1")
    check(status == 3 and snapshot(folder) == before and
          "Index rooms.cdx tag FACILITY (MYFN(fa)): cannot be rebuilt: user function MYFN in the key expression." in out and
          "The table is left as it was: its index cannot be rebuilt. --detach-index repairs it and clears the header's "
          "index flag." in out, "repair refused by the tag, files untouched: %d %r" % (status, out[-600:]))
    status, lines = run_tool(folder, "--detach-index", "rooms")
    after = snapshot(folder)
    check(status == 0 and not after["rooms.dbf"][28] & 1 and after["rooms.cdx"] == bytes(cdx) and
          "Index rooms.cdx detached (--detach-index): the header's index flag cleared, the file left as it was." in lines,
          "repair --detach-index: %d %s" % (status, lines))


def case_damaged_pages(work):
    """A tag whose key pages are damaged keeps its definition: the check says
    where, the rebuild writes it from the definition alone."""
    folder = os.path.join(work, "damaged")
    os.mkdir(folder)
    for n in ("rooms.dbf", "rooms.cdx"):
        shutil.copy(os.path.join(FIXTURES, n), folder)
        os.chmod(os.path.join(folder, n), 0o644)
    path = os.path.join(folder, "rooms.cdx")
    original, _ = parse_cdx(path)
    cdx = bytearray(open(path, "rb").read())
    root = u32(cdx, original["FACILITY"]["offset"])
    cdx[root + 20:root + 24] = b"\x30\x30\x30\x09"   # widths that do not add up
    open(path, "wb").write(bytes(cdx))
    r = run_probe("check", os.path.join(folder, "rooms"))
    check(r.returncode == 3 and b"stale FACILITY" in r.stdout and b"damaged key page at offset %d" % root in r.stdout,
          "damaged page found: %r" % r.stdout)
    new = os.path.join(folder, "new.cdx")
    r = run_probe("rebuild", os.path.join(folder, "rooms"), new)
    check(r.returncode == 0 and b"rebuilt from its definition" in r.stdout, "damaged page rebuilt: %r" % r.stdout)
    rebuilt, problems = parse_cdx(new)
    check(not problems and rebuilt["FACILITY"]["keys"] == original["FACILITY"]["keys"],
          "damaged page: the rebuilt tag holds the original keys")


def case_idx(work):
    """Single .IDX files, compact and not, unique and FOR: rebuilt and checked
    through their own layout; the non-compact one also read by XBase::Index."""
    folder = os.path.join(work, "idx")
    os.mkdir(folder)
    rows = random_rows(5000, 20)
    deleted = set(range(0, 5000, 9))
    table = xw.Table(xw.VFP, fox_cols(), [row_bytes(r) for r in rows], deleted=deleted, name="t")
    xw.write_table(table, folder)
    cases = [
        ("compact", True, 0x00, "UPPER(name)", "", lambda r: char_key(r["name"].upper(), 20), None, 20),
        ("compact unique FOR", True, 0x09, "city", ".NOT. DELETED()", lambda r: char_key(r["city"], 12),
         lambda r: not r["_deleted"], 12),
        ("plain", False, 0x00, "name", "", lambda r: char_key(r["name"], 20), None, 20),
        ("plain unique FOR", False, 0x09, "city+name", "amount > 0", lambda r: char_key(r["city"] + r["name"], 32),
         lambda r: num(r) > 0, 32),
    ]
    for label, compact, options, expr, filt, keyfn, forfn, keylen in cases:
        idx = os.path.join(folder, "one.idx")
        write_idx_skeleton(idx, keylen, options, expr, filt, compact)
        new = os.path.join(folder, "new.idx")
        if os.path.exists(new):
            os.remove(new)
        r = run_probe("rebuild-file", os.path.join(folder, "t"), idx, new)
        if not check(r.returncode == 0, "idx %s rebuilt: %r" % (label, r.stdout)):
            continue
        got_compact, got_keylen, keys, problems = parse_idx(new)
        want = expected(rows, deleted, keyfn, forfn, unique=bool(options & 1))
        check(got_compact == compact and got_keylen == keylen and not problems and keys == want,
              "idx %s: layout kept, %d keys as computed here (got %d) %s" % (label, len(want), len(keys), problems[:3]))
        r = run_probe("check-file", os.path.join(folder, "t"), new)
        check(r.returncode == 0 and b"current ONE" not in r.stdout and b"current NEW" in r.stdout,
              "idx %s: the rebuilt file checks current: %r" % (label, r.stdout))
        if not compact:
            script = ("use XBase::Index; my $i = XBase::Index->new($ARGV[0], type => 'C') or die XBase::Index->errstr;"
                      " $i->prepare_select; while (my @d = $i->fetch) { print unpack('H*', $d[0]), ' ', $d[1], \"\\n\"; }")
            out = subprocess.run(["perl", "-e", script, new], capture_output=True)
            pk = [(bytes.fromhex(l.split(" ")[0]).rstrip(b" "), int(l.split(" ")[1]))
                  for l in out.stdout.decode().splitlines() if l]
            check(out.returncode == 0 and pk == [(k.rstrip(b" "), r) for k, r in want],
                  "idx %s: XBase::Index reads the same %d keys (got %d) %s" % (label, len(want), len(pk), out.stderr[-300:]))


def case_standalone(work):
    """Standalone FoxPro-family files beside a table, found by their
    expressions like the dBase-family single files: an .IDX (compact and
    not) and a .CDX not named like the table, written here with their
    definitions and no keys. --check names them stale, the repair of a
    damaged count rebuilds each (read back by the page parser here and by
    XBase::Index, keys and record numbers as computed from the rows), a
    repair that leaves them current does not rewrite them, and a .CDX named
    like the table whose header flag is clear is not taken for one. With a
    structural .CDX beside it, one repair rebuilds both."""
    folder = os.path.join(work, "standalone")
    os.mkdir(folder)
    rows = random_rows(3000, 31)
    deleted = set(range(0, 3000, 11))
    table = xw.Table(xw.VFP, fox_cols(), [row_bytes(r) for r in rows], deleted=deleted, name="t")
    xw.write_table(table, folder)
    dbf = os.path.join(folder, "t.dbf")
    write_idx_skeleton(os.path.join(folder, "names.idx"), 20, 0x00, "UPPER(name)", compact=True)
    write_idx_skeleton(os.path.join(folder, "cities.idx"), 12, 0x08, "city", "amount > 0", compact=False)
    write_cdx_skeleton(os.path.join(folder, "extra.cdx"), [("CODE", 6, 0x60, "code", "", 0, b""),
                                                           ("QTY", 4, 0x60, "qty", "", 0, b"")])
    # Another table's structural .CDX over the same columns: that table
    # cannot be read here, yet its .CDX is not taken for t's.
    open(os.path.join(folder, "other.dbf"), "wb").write(b"\x30\x7f" + b"\xff" * 7)
    shutil.copy(os.path.join(folder, "extra.cdx"), os.path.join(folder, "other.cdx"))
    other = open(os.path.join(folder, "other.cdx"), "rb").read()
    want = {
        "names.idx": expected(rows, deleted, lambda r: char_key(r["name"].upper(), 20), None),
        "cities.idx": expected(rows, deleted, lambda r: char_key(r["city"], 12), lambda r: num(r) > 0),
        "CODE": expected(rows, deleted, lambda r: char_key(r["code"], 6), None),
        "QTY": expected(rows, deleted, lambda r: ordered_int(r["qty"]), None),
    }
    # In the order of the files' names.
    tag_lines = ["Index cities.idx tag CITIES (city FOR amount > 0)", "Index extra.cdx tag CODE (code)",
                 "Index extra.cdx tag QTY (qty)", "Index names.idx tag NAMES (UPPER(name))"]
    status, lines = run_tool(folder, "--check", "t")
    check(status == 3 and [l.split(": stale: ")[0] for l in lines if ": stale: " in l] == tag_lines,
          "standalone --check: each file's tags named stale: %d %s" % (status, lines))

    def damage(count):
        data = bytearray(open(dbf, "rb").read())
        struct.pack_into("<I", data, 4, count)
        open(dbf, "wb").write(bytes(data))

    def judge(label):
        compact, _kl, keys, problems = parse_idx(os.path.join(folder, "names.idx"))
        check(compact and not problems and keys == want["names.idx"], label + ": names.idx holds the computed keys %s" % problems[:3])
        compact, _kl, keys, problems = parse_idx(os.path.join(folder, "cities.idx"))
        check(not compact and not problems and keys == want["cities.idx"], label + ": cities.idx holds the computed keys")
        tags, problems = parse_cdx(os.path.join(folder, "extra.cdx"), {"QTY": 0})  # numeric keys trail zeros
        check(not problems and [(n, t["keys"]) for n, t in tags.items()] == [("CODE", want["CODE"]), ("QTY", want["QTY"])],
              label + ": extra.cdx holds the computed keys in both tags %s %s" % (problems[:3], list(tags)))
        for tag in ("CODE", "QTY"):
            got = [r for _k, r in perl_keys(os.path.join(folder, "extra.cdx"), tag)]
            check(got == [r for _k, r in want[tag]], label + ": XBase::Index reads extra.cdx tag %s in order" % tag)
        script = ("use XBase::Index; my $i = XBase::Index->new($ARGV[0], type => 'C') or die XBase::Index->errstr;"
                  " $i->prepare_select; while (my @d = $i->fetch) { print $d[1], \"\\n\"; }")
        out = subprocess.run(["perl", "-e", script, os.path.join(folder, "cities.idx")], capture_output=True)
        check(out.returncode == 0 and [int(l) for l in out.stdout.split()] == [r for _k, r in want["cities.idx"]],
              label + ": XBase::Index reads cities.idx in order")

    damage(1000)
    status, lines = run_tool(folder, "t")
    check(status == 0 and [l for l in lines if l.startswith("Index ")] ==
          [l + ": rebuilt, %d keys." % len(want[k]) for l, k in zip(tag_lines, ["cities.idx", "CODE", "QTY", "names.idx"])],
          "standalone repair: every file rebuilt and named: %d %s" % (status, lines))
    check(struct.unpack_from("<I", open(dbf, "rb").read(), 4)[0] == 3000, "standalone repair: the count repaired")
    judge("standalone repair")
    status, lines = run_tool(folder, "--check", "t")
    check(status == 0 and sum(": current, " in l for l in lines) == 4, "standalone: then --check finds them current: %s" % lines)
    # Current after the next damage: left as they are. A .CDX under the
    # table's name with the flag clear is no standalone file: the repair
    # takes it for the structural index it is named for and attaches it.
    write_cdx_skeleton(os.path.join(folder, "t.cdx"), [("CODE", 6, 0x60, "code", "", 0, b"")])
    before = {n: (os.stat(os.path.join(folder, n)).st_mtime_ns, open(os.path.join(folder, n), "rb").read())
              for n in ("names.idx", "cities.idx", "extra.cdx")}
    damage(5)
    status, lines = run_tool(folder, "t")
    after = {n: (os.stat(os.path.join(folder, n)).st_mtime_ns, open(os.path.join(folder, n), "rb").read())
             for n in before}
    check(status == 0 and [l for l in lines if l.startswith("Index ")] ==
          [l + ": current, %d keys." % len(want[k]) for l, k in zip(tag_lines, ["cities.idx", "CODE", "QTY", "names.idx"])]
          + ["Index t.cdx tag CODE (code): rebuilt, 3000 keys.", "Index t.cdx re-attached: the header's index flag set."]
          and after == before,
          "standalone: current files are not rewritten, the table-named .CDX is the structural one: %d %s" % (status, lines))
    os.remove(os.path.join(folder, "t.cdx"))
    judge("standalone, left as they were")
    check(open(os.path.join(folder, "other.cdx"), "rb").read() == other, "standalone: another table's .CDX left alone")

    # A structural .CDX and a standalone .IDX rebuilt by one repair.
    folder = os.path.join(work, "structural-and-standalone")
    os.mkdir(folder)
    data = bytearray(open(os.path.join(FIXTURES, "rooms.dbf"), "rb").read())
    data[4:8] = struct.pack("<I", 7)
    open(os.path.join(folder, "rooms.dbf"), "wb").write(bytes(data))
    shutil.copy(os.path.join(FIXTURES, "rooms.cdx"), folder)
    os.chmod(os.path.join(folder, "rooms.cdx"), 0o644)
    write_idx_skeleton(os.path.join(folder, "byname.idx"), 10, 0x00, "roomname", compact=True)
    status, lines = run_tool(folder, "rooms")
    check(status == 0 and sum("Index rooms.cdx tag " in l and ": rebuilt, " in l for l in lines) == 5 and
          "Index byname.idx tag BYNAME (roomname): rebuilt, 42 keys." in lines,
          "structural and standalone: both rebuilt by one repair: %d %s" % (status, lines))
    tags, _ = parse_cdx(os.path.join(folder, "rooms.cdx"))
    _c, _k, keys, problems = parse_idx(os.path.join(folder, "byname.idx"))
    check(not problems and keys == tags["ROOMNAME"]["keys"] and len(keys) == 42,
          "structural and standalone: the .IDX holds the ROOMNAME tag's keys")
    check(sorted(os.listdir(folder)) == ["byname.idx", "rooms.cdx", "rooms.dbf"],
          "structural and standalone: no work file left")
    # The table-named .CDX unattached, with a tag that cannot be rebuilt:
    # the repair leaves it so, as it found it, and still rebuilds the .IDX
    # for the header it writes (the flag clear).
    data[28] &= 0xFE
    open(os.path.join(folder, "rooms.dbf"), "wb").write(bytes(data))
    cdx = bytearray(open(os.path.join(FIXTURES, "rooms.cdx"), "rb").read())
    at = parse_cdx(os.path.join(FIXTURES, "rooms.cdx"))[0]["FACILITY"]["offset"] + 512
    cdx[at:at + 9] = b"MYFN(fa)\0"
    open(os.path.join(folder, "rooms.cdx"), "wb").write(bytes(cdx))
    write_idx_skeleton(os.path.join(folder, "byname.idx"), 10, 0x00, "roomname", compact=True)
    status, lines = run_tool(folder, "rooms")
    repaired = open(os.path.join(folder, "rooms.dbf"), "rb").read()
    check(status == 0 and "Index rooms.cdx left unattached: the header's index flag stays clear." in lines and
          "Index byname.idx tag BYNAME (roomname): rebuilt, 42 keys." in lines and not repaired[28] & 1 and
          struct.unpack_from("<I", repaired, 4)[0] == 42 and open(os.path.join(folder, "rooms.cdx"), "rb").read() == bytes(cdx),
          "unattached and standalone: the .CDX left as found, the .IDX rebuilt: %d %s" % (status, lines))
    status, lines = run_tool(folder, "--check", "rooms")
    check("Index byname.idx tag BYNAME (roomname): current, 42 keys." in lines,
          "unattached and standalone: the rebuilt .IDX is current for the repaired header: %s" % lines)


def main():
    work = tempfile.mkdtemp(prefix="foxidx-")
    try:
        for case in (case_rooms, case_functions, case_check_findings, case_refusals, case_damaged_pages, case_idx,
                     case_tool, case_repair, case_standalone, case_large):
            print("--", case.__name__)
            case(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    finish()
    print("all FoxPro-family index cases passed")


if __name__ == "__main__":
    main()
