"""Damaged and missing memo files through the binary, with and without
--salvage.

Tables with a memo column are written by the project's writer (FoxPro 2,
Visual FoxPro, dBase III and dBase IV memo files) and by python3-dbf
(FoxPro, Visual FoxPro, dBase III). One damage is put on one entry (or
reference) among many, in a fresh folder:
- without --salvage the run is refused (status 114) with the folder byte
  for byte as it was, and its report names exactly the references that
  cannot be proven and why;
- with --salvage every other reference and record is carried byte for byte
  and each carried text reads, by this checker's own parser, as the text
  the undamaged table holds at that block; each damaged reference is
  blanked and listed in t.rejected with its bytes; the exit status is 4
  when anything was set aside; python3-dbfread reads the salvaged table.
Damaged headers (zeroed, block size 0 or one short) carry every text; a
missing memo file keeps every reference; a memo file whose extension names
another layout than its bytes is read by its bytes. Also: more than 20 unproven references (the
refusal names 20, then counts), --check --salvage (changes nothing), and a
t.rejected that exists already (and a link beside it) left alone.

Usage: memo_salvage.py TBLMEND_BINARY
"""
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lossless  # noqa: E402
from tool_run import read, write  # noqa: E402
import xbase_writer as xw  # noqa: E402
from xbase_writer import Col  # noqa: E402

DAMAGED = 3  # 0-based: the record whose reference or entry is damaged


def texts(n):
    # Record 1 has no text; the others span one block or several.
    return [None if i == 1 else ("text %02d " % i * (3 + (i * 37) % 90)) for i in range(n)]


def write_writer(family, folder, n):
    width = 4 if family == xw.VFP else 10
    kw = {"memo_ext": "dbt"} if family in (xw.DBASE3, xw.DBASE4) else {}
    rows = [[("row %d" % i).encode().ljust(8), None if t is None else t.encode()] for i, t in enumerate(texts(n))]
    data, memo = xw.write_table(xw.Table(family, [Col("NAME", "C", 8), Col("NOTES", "M", width)], rows, **kw),
                                folder)
    return data, memo


def write_dbf(kind, folder, n):
    import dbf
    path = os.path.join(folder, "t.dbf")
    t = dbf.Table(path, "NAME C(8); NOTES M", dbf_type=kind, codepage="cp1252")
    t.open(dbf.READ_WRITE)
    for i, text in enumerate(texts(n)):
        t.append(("row %d" % i, text or ""))
    t.close()
    return path, os.path.join(folder, "t.dbt" if kind == "db3" else "t.fpt")


SOURCES = [
    ("writer FoxPro 2", lambda f, n: write_writer(xw.FOXPRO, f, n)),
    ("writer Visual FoxPro", lambda f, n: write_writer(xw.VFP, f, n)),
    ("writer dBase III", lambda f, n: write_writer(xw.DBASE3, f, n)),
    ("writer dBase IV", lambda f, n: write_writer(xw.DBASE4, f, n)),
    ("python3-dbf FoxPro", lambda f, n: write_dbf("fp", f, n)),
    ("python3-dbf Visual FoxPro", lambda f, n: write_dbf("vfp", f, n)),
    ("python3-dbf dBase III", lambda f, n: write_dbf("db3", f, n)),
]


class Table:
    """The undamaged table as this checker reads it."""

    def __init__(self, data_path, memo_path):
        self.data = read(data_path)
        self.lay = lossless.Layout(self.data)
        self.memo_path = memo_path
        self.memo = lossless.Memo(memo_path, self.data[0])
        self.kind = self.memo.format
        self.bs = self.memo.block
        self.memo_name = "T." + os.path.splitext(memo_path)[1][1:].upper()
        (_, self.offset, self.width), = self.lay.memo_cols()
        self.refs = [lossless.decode_reference(self.raw(self.data, k)) for k in range(self.lay.count)]
        self.with_text = [k for k, b in enumerate(self.refs) if b]

    def at(self, k):
        return self.lay.header_length + k * self.lay.record_length + self.offset

    def raw(self, data, k):
        return data[self.at(k):self.at(k) + self.width]

    def ref_bytes(self, block):
        return struct.pack("<I", block) if self.width == 4 else ("%10d" % block).encode()

    def pos(self, k):
        return self.refs[k] * self.bs

    def entry_end(self, k):
        return self.memo.entry(self.refs[k], sorted(set(self.refs) - {0}))[2]


def line(k, reason):
    return "record %d, NOTES: %s" % (k + 1, reason)


# Each damage changes data and memo (bytearrays) of the table t and gives
# {record index: reason} for the references that cannot be proven, or None
# when the damage does not apply to this memo layout.
def past_end(t, d, m):
    d[t.at(DAMAGED):t.at(DAMAGED) + t.width] = t.ref_bytes(99999)
    return {DAMAGED: "block 99999 is past the end of %s (%d blocks)" % (t.memo_name, -(-len(m) // t.bs))}


def into_header(t, d, m):
    if t.memo.first < 2:
        return None  # the header is block 0 alone, and 0 means no text
    d[t.at(DAMAGED):t.at(DAMAGED) + t.width] = t.ref_bytes(1)
    return {DAMAGED: "block 1 lies in the header of %s (blocks 0 to %d)" % (t.memo_name, t.memo.first - 1)}


def bad_entry_type(t, d, m):
    p, b = t.pos(DAMAGED), t.refs[DAMAGED]
    if t.kind == "fpt":
        m[p:p + 4] = struct.pack(">I", 7)
        return {DAMAGED: "the entry at block %d of %s has type 7, which no writer uses" % (b, t.memo_name)}
    if t.kind == "dbt4":
        m[p:p + 4] = b"\0\0\0\0"
        return {DAMAGED: "block %d of %s holds no entry" % (b, t.memo_name)}
    return None


def bad_entry_length(t, d, m):
    p, b = t.pos(DAMAGED), t.refs[DAMAGED]
    if t.kind == "fpt":
        m[p + 4:p + 8] = struct.pack(">I", 0x7FFFFFF0)
        return {DAMAGED: "the entry at block %d (%d bytes) runs past the end of %s (%d bytes)"
                % (b, 0x7FFFFFF0, t.memo_name, len(m))}
    if t.kind == "dbt4":
        m[p + 4:p + 8] = struct.pack("<I", 3)
        return {DAMAGED: "the entry at block %d of %s gives a length of 3, shorter than its own header"
                % (b, t.memo_name)}
    return None


def overlap(t, d, m):
    k, j = DAMAGED, t.with_text[t.with_text.index(DAMAGED) + 1]
    p, q = t.pos(k), t.pos(j)
    if t.kind == "fpt":
        m[p + 4:p + 8] = struct.pack(">I", q - p - 8 + 10)
    elif t.kind == "dbt4":
        m[p + 4:p + 8] = struct.pack("<I", q - p + 10)
    else:
        m[p:q] = bytes(0x2E if c == 0x1A else c for c in m[p:q])
    bk, bj = t.refs[k], t.refs[j]
    return {k: "the entry at block %d runs into the entry at block %d (record %d, NOTES)" % (bk, bj, j + 1),
            j: "block %d lies inside the entry at block %d (record %d, NOTES)" % (bj, bk, k + 1)}


def shared(t, d, m):
    k, j = DAMAGED, t.with_text[-2]
    d[t.at(j):t.at(j) + t.width] = t.raw(d, k)
    b = t.refs[k]
    return {k: "block %d is also referred to by record %d, NOTES" % (b, j + 1),
            j: "block %d is also referred to by record %d, NOTES" % (b, k + 1)}


def cut_in_entry(t, d, m):
    last = max(t.with_text, key=lambda k: t.refs[k])
    p, b = t.pos(last), t.refs[last]
    end = t.entry_end(last)
    del m[(p + end) // 2 + 4:]
    if t.kind == "dbt3":
        return {last: "the text at block %d has no end marker before the end of %s" % (b, t.memo_name)}
    value = struct.unpack_from(">I" if t.kind == "fpt" else "<I", t.memo.data, p + 4)[0]
    return {last: "the entry at block %d (%d bytes) runs past the end of %s (%d bytes)" % (b, value, t.memo_name, len(m))}


DAMAGES = [("reference past the end", past_end), ("reference into the header", into_header),
           ("entry of an impossible type", bad_entry_type), ("entry of an impossible length", bad_entry_length),
           ("entry overlapping the next", overlap), ("two records to one entry", shared),
           ("memo file cut in an entry", cut_in_entry)]


def run(binary, folder, args):
    """The status, and the report on standard output followed by standard
    error (output not a terminal: a fault is one line there)."""
    out = subprocess.run([binary] + args, cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return out.returncode, (out.stdout + out.stderr).decode("latin-1").replace("\r\n", "\n")


def snapshot(folder):
    return {n: read(os.path.join(folder, n)) if not os.path.islink(os.path.join(folder, n))
            else os.readlink(os.path.join(folder, n)) for n in sorted(os.listdir(folder))}


def prepare(top, source, damage, n=9):
    orig, folder = os.path.join(top, "orig"), os.path.join(top, "run")
    os.makedirs(orig)
    os.makedirs(folder)
    data_path, memo_path = source(orig, n)
    t = Table(data_path, memo_path)
    d, m = bytearray(t.data), bytearray(t.memo.data)
    expected = damage(t, d, m)
    if expected is None:
        return None
    data, memo = os.path.join(folder, "t.dbf"), os.path.join(folder, os.path.basename(memo_path))
    write(data, d)
    if m is not None:
        write(memo, m)
    return t, folder, data, memo, bytes(d), bytes(m), expected


def refused(binary, folder, expected, status=114):
    """Problems of a run without --salvage that must be refused."""
    before = snapshot(folder)
    code, text = run(binary, folder, ["t"])
    problems = []
    if code != status:
        problems.append("without --salvage: status %d, want %d:\n%s" % (code, status, text[-600:]))
    wanted = [line(k, r) for k, r in sorted(expected.items())][:20]
    # The fault's one line names each reference, parted by "; ".
    if " " + "; ".join(wanted) + "; " not in text:
        problems.append("the refusal does not name\n  %s\n%s" % ("\n  ".join(wanted), text[-900:]))
    count = len(expected)
    said = ("%d memo references cannot be proven (the first 20 are named)." % count if count > 20 else
            "%d memo reference%s cannot be proven." % (count, "" if count == 1 else "s"))
    if "; " + said + " Nothing was changed" not in text:
        problems.append("the refusal does not say %r" % said)
    if snapshot(folder) != before:
        problems.append("without --salvage the folder changed")
    return problems


def salvaged_problems(t, folder, data_in, memo_in, expected, text, rejected="t.rejected"):
    """Problems of a salvaged table against the undamaged one t."""
    problems = []
    out = read(os.path.join(folder, "t.dbf"))
    lay = t.lay
    if len(out) < lay.header_length + lay.count * lay.record_length:
        return ["the salvaged data file is cut short"]
    memo_out_path = os.path.join(folder, os.path.basename(t.memo_path))
    memo_out = lossless.Memo(memo_out_path, out[0])
    m_out = read(memo_out_path)
    if len(m_out) != len(memo_in) or m_out[512:] != memo_in[512:]:
        problems.append("the memo file's entries changed")
    blocks = sorted(set(t.refs) - {0})
    for k in range(lay.count):
        a = lay.header_length + k * lay.record_length
        rec_in, rec_out = data_in[a:a + lay.record_length], out[a:a + lay.record_length]
        o, w = t.offset, t.width
        if rec_in[:o] != rec_out[:o] or rec_in[o + w:] != rec_out[o + w:]:
            problems.append("record %d changed outside its memo reference" % (k + 1))
        if k in expected:
            if rec_out[o:o + w] != (b"\0" * 4 if w == 4 else b" " * 10):
                problems.append("record %d: reference %r not blanked" % (k + 1, rec_out[o:o + w]))
            continue
        if rec_out[o:o + w] != rec_in[o:o + w]:
            problems.append("record %d: reference changed" % (k + 1))
            continue
        if t.refs[k]:
            try:
                want = t.memo.entry(t.refs[k], blocks)[:2]
                got = memo_out.entry(t.refs[k], blocks)[:2]
            except ValueError as e:
                problems.append("record %d: %s" % (k + 1, e))
                continue
            if want != got:
                problems.append("record %d: text %r, was %r" % (k + 1, got[1][:40], want[1][:40]))
    if expected:
        path = os.path.join(folder, rejected)
        if not os.path.exists(path):
            return problems + ["no %s:\n%s" % (rejected, text)]
        listed = [ln for ln in read(path).decode("latin-1").splitlines() if ln.startswith("record ")]
        want = ["%s; reference bytes %s" % (line(k, r), " ".join("%02X" % c for c in t.raw(data_in, k)))
                for k, r in sorted(expected.items())]
        if listed != want:
            problems.append("%s lists\n  %s\nwant\n  %s" % (rejected, "\n  ".join(listed), "\n  ".join(want)))
        n = len(expected)
        said = "%d memo reference%s that cannot be proven set aside (blanked), listed in %s." % (
            n, "" if n == 1 else "s", rejected)
        if said not in text:
            problems.append("the report does not say %r:\n%s" % (said, text[-600:]))
    # dbfread reads the salvaged table as it reads the undamaged one, but
    # for the texts set aside.
    got = dbfread_texts(os.path.join(folder, "t.dbf"))
    orig = dbfread_texts(os.path.join(os.path.dirname(t.memo_path), "t.dbf"))
    want = ["" if k in expected else orig[k] for k in range(lay.count)]
    if got != want:
        problems.append("dbfread reads the texts otherwise:\n  want %.300r\n  got  %.300r" % (want, got))
    return problems


def dbfread_texts(path):
    import dbfread
    return [r["NOTES"] or "" for r in dbfread.DBF(path, load=True, encoding="cp1252")]


def damage_case(binary, top, source, damage):
    prepared = prepare(top, source, damage)
    if prepared is None:
        return None
    t, folder, data, memo, data_in, memo_in, expected = prepared
    problems = refused(binary, folder, expected)
    code, text = run(binary, folder, ["--salvage", "t"])
    if code != 4:
        return problems + ["with --salvage: status %d, want 4:\n%s" % (code, text[-600:])]
    return problems + salvaged_problems(t, folder, data_in, memo_in, expected, text)


def zero_header(t, d, m):
    m[0:512] = bytes(512)
    return {}


def zero_block_size(t, d, m):
    if t.kind != "fpt":
        return None
    m[6:8] = b"\0\0"
    return {}


def header_case(binary, top, source, damage):
    """A damaged memo header: every text carried, the header mended."""
    prepared = prepare(top, source, damage)
    if prepared is None:
        return None
    t, folder, data, memo, data_in, memo_in, _ = prepared
    problems = []
    before = snapshot(folder)
    code, text = run(binary, folder, ["t"])
    if t.kind == "fpt":
        was = struct.unpack_from(">H", memo_in, 6)[0]
        said = ("The block size in the header of %s is %d; its entries show %d. "
                "Nothing was changed: --salvage writes %d into the header." % (t.memo_name, was, t.bs, t.bs))
        if code != 114 or said not in text or snapshot(folder) != before:
            problems.append("without --salvage: status %d, want 114 with %r, untouched:\n%s" % (code, said, text[-500:]))
        code, text = run(binary, folder, ["--salvage", "t"])
        if "Memo block size %d in the header of %s replaced by %d, as its entries show." % (was, t.memo_name, t.bs) \
                not in text:
            problems.append("the report does not name the block size:\n%s" % text[-500:])
    if code != 0:
        return problems + ["status %d, want 0:\n%s" % (code, text[-500:])]
    m_out = read(memo)
    if t.kind == "fpt" and struct.unpack_from(">H", m_out, 6)[0] != t.bs:
        problems.append("block size %d written, want %d" % (struct.unpack_from(">H", m_out, 6)[0], t.bs))
    next_free = struct.unpack_from(">I" if t.kind == "fpt" else "<I", m_out, 0)[0]
    end = max(-(-t.entry_end(k) // t.bs) for k in t.with_text)
    if next_free < end:
        problems.append("next free block %d lies inside the entries (end %d)" % (next_free, end))
    # Carried texts by lossless' own reading of the mended memo file.
    problems += lossless.check(os.path.join(top, "orig", "t.dbf"), t.memo_path, data, memo, readers=False)
    return problems


def odd_block_size(t, d, m):
    if t.kind != "fpt":
        return None
    m[6:8] = struct.pack(">H", t.bs - 1)
    return {}


def other_layout_case(binary, top, family, _):
    """A memo file whose name says one layout and whose bytes another: read
    by its bytes, the table repaired without an option, the memo file kept."""
    orig, folder = os.path.join(top, "orig"), os.path.join(top, "run")
    os.makedirs(orig)
    os.makedirs(folder)
    data_path, memo_path = write_writer(family, orig, 9)
    d = bytearray(read(data_path))
    struct.pack_into("<I", d, 4, 2)  # a record count to repair
    if family == xw.FOXPRO:
        d[0] = 0x83  # a dBase III table: its memo file is T.DBT
        name, said = "t.dbt", "T.DBT holds entries of the .FPT layout and was read so."
    else:
        d[0] = 0xF5  # a FoxPro table: its memo file is T.FPT
        name, said = "t.fpt", "T.FPT holds entries of the dBase IV .DBT layout and was read so."
    write(os.path.join(folder, "t.dbf"), d)
    write(os.path.join(folder, name), read(memo_path))
    code, text = run(binary, folder, ["t"])
    problems = []
    if code != 0 or said not in text:
        problems.append("status %d, want 0 with %r:\n%s" % (code, said, text[-600:]))
    out = read(os.path.join(folder, "t.dbf"))
    lay = lossless.Layout(bytes(d))
    body = slice(lay.header_length, lay.header_length + 9 * lay.record_length)
    if out[body] != bytes(d[body]) or struct.unpack_from("<I", out, 4)[0] != 9:
        problems.append("the records were not carried as they are")
    if read(os.path.join(folder, name)) != read(memo_path):
        problems.append("the memo file changed")
    return problems


def missing_case(binary, top, source, _):
    prepared = prepare(top, source, lambda t, d, m: {})
    t, folder, data, memo, data_in, memo_in, _ = prepared
    os.remove(memo)
    before = snapshot(folder)
    code, text = run(binary, folder, ["t"])
    problems = []
    if code != 196 or snapshot(folder) != before:
        problems.append("without --salvage: status %d, want 196, untouched" % code)
    code, text = run(binary, folder, ["--salvage", "t"])
    n = len(t.with_text)
    said = "Memo file %s is missing: %d memo references kept as they are; no memo file was written." % (t.memo_name, n)
    if code != 4 or said not in text:
        problems.append("with --salvage: status %d, want 4 with %r:\n%s" % (code, said, text[-500:]))
    if sorted(os.listdir(folder)) != ["t.dbf"]:
        problems.append("files beside the table: %s" % sorted(os.listdir(folder)))
    out = read(data)
    lay = t.lay
    body = slice(lay.header_length, lay.header_length + lay.count * lay.record_length)
    if out[body] != data_in[body]:
        problems.append("the records changed")
    if out[0] != data_in[0]:
        problems.append("version byte %#x, was %#x: the kept references lost their memo file" % (out[0], data_in[0]))
    return problems


def many_case(binary, top, source, _):
    """25 references past the end: 20 named, then the count."""
    def damage(t, d, m):
        out = {}
        for k in t.with_text[:25]:
            d[t.at(k):t.at(k) + t.width] = t.ref_bytes(90000 + k)
            out[k] = "block %d is past the end of %s (%d blocks)" % (90000 + k, t.memo_name, -(-len(m) // t.bs))
        return out
    t, folder, data, memo, data_in, memo_in, expected = prepare(top, source, damage, n=30)
    problems = refused(binary, folder, expected)
    code, text = run(binary, folder, ["--salvage", "t"])
    if code != 4:
        return problems + ["with --salvage: status %d:\n%s" % (code, text[-500:])]
    return problems + salvaged_problems(t, folder, data_in, memo_in, expected, text)


def check_and_names_case(binary, top, source, _):
    """--check --salvage changes nothing; a t.rejected that exists, and a
    link t.rejected.1 to a file elsewhere, are left as they are."""
    t, folder, data, memo, data_in, memo_in, expected = prepare(top, source, past_end)
    before = snapshot(folder)
    code, text = run(binary, folder, ["--check", "--salvage", "t"])
    problems = []
    if code != 3 or snapshot(folder) != before or \
            "1 memo reference that cannot be proven would be set aside." not in text:
        problems.append("--check --salvage: status %d, or the folder changed:\n%s" % (code, text[-500:]))
    write(os.path.join(folder, "t.rejected"), b"mine\n")
    elsewhere = os.path.join(top, "elsewhere")
    write(elsewhere, b"not to be written\n")
    os.symlink(elsewhere, os.path.join(folder, "t.rejected.1"))
    code, text = run(binary, folder, ["--salvage", "t"])
    if code != 4:
        return problems + ["status %d:\n%s" % (code, text[-500:])]
    if read(os.path.join(folder, "t.rejected")) != b"mine\n" or read(elsewhere) != b"not to be written\n":
        problems.append("an existing file was written")
    return problems + salvaged_problems(t, folder, data_in, memo_in, expected, text, rejected="t.rejected.2")


def main():
    binary = os.path.abspath(sys.argv[1])
    failed = passed = skipped = 0
    cases = [("%s / %s" % (s, d), damage_case, src, dmg) for s, src in SOURCES for d, dmg in DAMAGES]
    cases += [("%s / memo header zeroed" % s, header_case, src, zero_header) for s, src in SOURCES]
    cases += [("%s / block size 0" % s, header_case, src, zero_block_size) for s, src in SOURCES]
    cases += [("%s / block size one short" % s, header_case, src, odd_block_size) for s, src in SOURCES]
    cases += [("%s / memo file missing" % s, missing_case, src, None) for s, src in SOURCES]
    cases += [("FoxPro memo file named .DBT", other_layout_case, xw.FOXPRO, None),
              ("dBase IV memo file named .FPT", other_layout_case, xw.DBASE4, None)]
    cases += [("%s / 25 references past the end" % SOURCES[0][0], many_case, SOURCES[0][1], None),
              ("%s / 25 references past the end" % SOURCES[6][0], many_case, SOURCES[6][1], None),
              ("%s / --check --salvage, t.rejected taken" % SOURCES[5][0], check_and_names_case, SOURCES[5][1], None)]
    with tempfile.TemporaryDirectory(prefix="tblmend-memo-salvage-") as top:
        for i, (label, fn, src, dmg) in enumerate(cases):
            problems = fn(binary, os.path.join(top, str(i)), src, dmg)
            if problems is None:
                skipped += 1
                continue
            if lossless.tell(label, problems):
                passed += 1
            else:
                failed += 1
    print("%d passed, %d failed, %d not applicable" % (passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
