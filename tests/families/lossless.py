"""Tells whether a repaired xBase table is the undamaged one, losslessly.

Parses both tables on its own (nothing of the repair tool is used): the
undamaged original is the reference, its own header is trusted, and the
repaired pair must equal it except where a repair must change it:
- header bytes 1-3 (today's date; dBase II: 3-5), 4-7 (the count of whole
  records; dBase II: 1-2), byte 14 (cleared) and bit 0 of byte 28 (the index
  bit, cleared); byte 0 as the original has it; every other byte of the
  header area (descriptors, terminator, backlink, properties, slack) verbatim;
- every record byte for byte with its deletion flag; a memo reference may
  differ only when both resolve to the same entry (type and bytes), and a
  blank or zero reference stays blank or zero;
- the memo file: same format and block size, every referenced entry with its
  type and bytes, the next free block past every referenced entry;
- python3-dbfread and python3-dbf read the repaired table as they read the
  original (the same records, fields and code page, or the same refusal).

Usage as a program: lossless.py ORIGINAL.DBF REPAIRED.DBF [ORIGINAL_MEMO REPAIRED_MEMO]
prints the differences and exits 1 when there are any.
"""
import bisect
import datetime
import os
import shutil
import struct
import subprocess
import sys
import tempfile

MEMO_TYPES = "MGPBW"
TEXT_END = b"\x1a\x1a"


class Layout:
    """What the checker reads from a table's own header."""

    def __init__(self, data):
        if len(data) < 32:
            raise ValueError("shorter than a header")
        v = data[0]
        self.version = v
        self.cols = []  # (name, type, offset, width)
        if v == 0x02 and len(data) >= 521 and data[8 + 11:8 + 12] in (b"C", b"N", b"L"):
            self.family = "dbase2"
            self.header_length = 521
            self.count = struct.unpack_from("<H", data, 1)[0]
            self.record_length = struct.unpack_from("<H", data, 6)[0]
            at = 8
            raw = []
            while data[at] != 0x0D and at < 520:
                raw.append((data[at:at + 11].split(b"\0")[0], chr(data[at + 11]), data[at + 12], 0))
                at += 16
        else:
            self.count, self.header_length, self.record_length = struct.unpack_from("<IHH", data, 4)
            raw = []
            if v & 0x7F in (0x04, 0x0C):
                self.family = "dbase7"
                at = 68
                while data[at] != 0x0D:
                    raw.append((data[at:at + 32].split(b"\0")[0], chr(data[at + 32]), data[at + 33], 0))
                    at += 48
            else:
                self.family = "vfp" if v in (0x30, 0x31, 0x32) else "xbase"
                at = 32
                while at + 32 <= self.header_length and data[at] not in (0x0D, 0x00):
                    raw.append((data[at:at + 11].split(b"\0")[0], chr(data[at + 11]), data[at + 16], data[at + 17]))
                    at += 32
        # Byte 17 as the width's high byte only where the widths then add up.
        one = 1 + sum(r[2] for r in raw)
        wide = one + sum(256 * r[3] for r in raw if r[1] in "CVQ")
        two_byte = one != self.record_length and wide == self.record_length
        offset = 1
        for name, type_, low, high in raw:
            width = low + (256 * high if two_byte and type_ in "CVQ" else 0)
            self.cols.append((name, type_, offset, width))
            offset += width
        if offset != self.record_length:
            raise ValueError("widths %d do not add up to the record length %d" % (offset, self.record_length))

    def memo_cols(self):
        out = []
        for name, type_, offset, width in self.cols:
            if type_ in MEMO_TYPES and width in (4, 10) and not (self.family == "vfp" and type_ == "B"):
                out.append((name, offset, width))
        return out


class Memo:
    """A memo file read on its own terms: format, block size, entries."""

    def __init__(self, path, table_version):
        with open(path, "rb") as f:
            self.data = f.read()
        ext = os.path.splitext(path)[1].lower()
        self.ext = ext
        d = self.data
        if ext in (".fpt", ".dct"):
            self.format = "fpt"
            self.block = struct.unpack_from(">H", d, 6)[0]
            self.next_free = struct.unpack_from(">I", d, 0)[0]
        elif ext == ".dbt":
            self.next_free = struct.unpack_from("<I", d, 0)[0]
            if table_version & 0x7F == 0x03:
                self.format = "dbt3"
                self.block = 512
            else:
                self.format = "dbt4"
                self.block = struct.unpack_from("<H", d, 20)[0] or struct.unpack_from("<H", d, 4)[0] or 512
        else:
            raise ValueError("no memo format for " + ext)
        self.first = (512 + self.block - 1) // self.block

    def entry(self, block, next_blocks=()):
        """(type, bytes, end offset) of the entry at block; next_blocks: every
        referenced block, sorted (a dBase III text ends before the next one)."""
        d = self.data
        pos = block * self.block
        if block < self.first or pos >= len(d):
            raise ValueError("reference %d outside the memo file's entries" % block)
        if self.format == "fpt":
            kind, n = struct.unpack_from(">II", d, pos)
            end = pos + 8 + n
            text = d[pos + 8:end]
        elif self.format == "dbt4":
            if d[pos:pos + 4] != b"\xff\xff\x08\x00":
                raise ValueError("block %d holds no dBase IV entry" % block)
            kind = 1
            n = struct.unpack_from("<I", d, pos + 4)[0]
            end = pos + n
            text = d[pos + 8:end]
        else:
            kind = 1
            k = bisect.bisect_right(next_blocks, block)
            limit = min(next_blocks[k] * 512, len(d)) if k < len(next_blocks) else len(d)
            at = d.find(TEXT_END, pos, limit)
            if at >= 0:
                end = at + 2
            else:
                one = d.find(b"\x1a", pos)
                end = one + 1 if one >= 0 else len(d)
            text = d[pos:end]
        if end > len(d):
            raise ValueError("entry at block %d runs past the memo file's end" % block)
        return kind, text, end


def decode_reference(raw):
    if len(raw) == 4:
        return struct.unpack("<I", raw)[0]
    text = raw.replace(b"\0", b" ").strip()
    if not text:
        return 0
    if not text.isdigit():
        raise ValueError("memo reference %r is not a block number" % raw)
    return int(text)


def today_stamps():
    days = set()
    for now in (datetime.datetime.now(), datetime.datetime.utcnow()):
        for delta in (0, -1):
            days.add((now + datetime.timedelta(days=delta)).date())
    stamps = set()
    for day in days:
        for year in (day.year - 1900, day.year % 100):
            stamps.add((year, day.month, day.day))
    return stamps


def record_slots(data, hl, rl):
    """The records of a data file: its whole slots up to the first that
    begins with the end-of-file marker 0x1A."""
    if not rl or len(data) < hl:
        return 0
    whole = (len(data) - hl) // rl
    for k in range(whole):
        if data[hl + k * rl] == 0x1A:
            return k
    return whole


def compare_headers(orig, rep, lay, expected_version, problems):
    hl = lay.header_length
    if len(rep) < hl:
        problems.append("repaired file shorter than the header area")
        return
    whole = record_slots(rep, hl, lay.record_length)
    if lay.family == "dbase2":
        skip = {1, 2, 3, 4, 5}
        count = struct.unpack_from("<H", rep, 1)[0]
        date = (rep[5], rep[3], rep[4])
    else:
        skip = {1, 2, 3, 4, 5, 6, 7, 14, 28}
        count = struct.unpack_from("<I", rep, 4)[0]
        date = tuple(rep[1:4])
        if rep[14] != 0:
            problems.append("header byte 14 is %#x, not cleared" % rep[14])
        if rep[28] != orig[28] & 0xFE:
            problems.append("header byte 28 is %#x, want %#x" % (rep[28], orig[28] & 0xFE))
    skip.add(0)
    want_version = orig[0] if expected_version is None else expected_version
    if rep[0] != want_version:
        problems.append("version byte %#x, want %#x" % (rep[0], want_version))
    if count != whole:
        problems.append("header count %d, the file holds %d whole records" % (count, whole))
    # A table that needed no repair is left as it was, its date with it
    # (and whatever follows its end-of-file marker).
    kept = rep[:hl + whole * lay.record_length] == orig[:hl + whole * lay.record_length]
    if date not in today_stamps() and not kept:
        problems.append("date bytes %s are not today's" % (date,))
    for i in range(1, hl):
        if i not in skip and rep[i] != orig[i]:
            problems.append("header byte %d is %#x, was %#x" % (i, rep[i], orig[i]))
            if len(problems) > 20:
                return


def compare_records(orig, rep, lay, omemo, rmemo, problems):
    hl, rl = lay.header_length, lay.record_length
    n = lay.count
    memo_cols = lay.memo_cols()
    rest = rep[hl + n * rl:] if len(rep) >= hl + n * rl else None
    # What follows the end-of-file marker is not records: a table left as
    # it was keeps it.
    if rest is None or (rest != b"" and rest[:1] != b"\x1a"):
        problems.append("repaired data file is %d bytes, want %d records of %d after %d (then a 0x1A or nothing)"
                        % (len(rep), n, rl, hl))
        n = min(n, max(0, (len(rep) - hl) // rl))
    orefs = [] if omemo is None else sorted({decode_reference(orig[hl + k * rl + o:hl + k * rl + o + w])
                                            for k in range(n) for _, o, w in memo_cols} - {0})
    rrefs = [] if rmemo is None else sorted({decode_reference(rep[hl + k * rl + o:hl + k * rl + o + w])
                                            for k in range(n) for _, o, w in memo_cols} - {0})
    end_blocks = 0
    for k in range(n):
        a = orig[hl + k * rl:hl + (k + 1) * rl]
        b = rep[hl + k * rl:hl + (k + 1) * rl]
        if a == b and omemo is None:
            continue
        pos = 0
        for name, o, w in memo_cols:
            if a[pos:o] != b[pos:o]:
                problems.append("record %d differs in bytes %d-%d" % (k + 1, pos, o - 1))
            pos = o + w
            ra, rb = decode_reference(a[o:o + w]), decode_reference(b[o:o + w])
            if (ra == 0) != (rb == 0):
                problems.append("record %d column %s: reference %d became %d" % (k + 1, name, ra, rb))
                continue
            if ra == 0:
                if a[o:o + w] != b[o:o + w]:
                    problems.append("record %d column %s: empty reference rewritten" % (k + 1, name))
                continue
            if rmemo is None:
                problems.append("record %d column %s: no repaired memo file" % (k + 1, name))
                continue
            try:
                ta = omemo.entry(ra, orefs)
                tb = rmemo.entry(rb, rrefs)
            except ValueError as e:
                problems.append("record %d column %s: %s" % (k + 1, name, e))
                continue
            end_blocks = max(end_blocks, (tb[2] + rmemo.block - 1) // rmemo.block)
            if ta[:2] != tb[:2]:
                problems.append("record %d column %s: memo text differs (%d bytes type %d, was %d bytes type %d)"
                                % (k + 1, name, len(tb[1]), tb[0], len(ta[1]), ta[0]))
        if a[pos:] != b[pos:]:
            problems.append("record %d differs after byte %d" % (k + 1, pos))
        if len(problems) > 20:
            return
    if rmemo is not None:
        if omemo.format != rmemo.format or omemo.ext != rmemo.ext:
            problems.append("memo format %s%s, was %s%s" % (rmemo.format, rmemo.ext, omemo.format, omemo.ext))
        if omemo.block != rmemo.block:
            problems.append("memo block size %d, was %d" % (rmemo.block, omemo.block))
        if rmemo.next_free < end_blocks:
            problems.append("memo next free block %d lies inside the entries (end %d)" % (rmemo.next_free, end_blocks))


READERS = r'''
import sys
path, encoding = sys.argv[1], (sys.argv[2] if len(sys.argv) > 2 else None)
def dbfread_view():
    import dbfread
    t = dbfread.DBF(path, load=True, encoding=encoding)
    fields = [(f.name, f.type, f.length, f.decimal_count) for f in t.fields]
    return repr((fields, t.encoding, list(t.records), list(t.deleted)))
def dbf_view():
    import dbf
    t = dbf.Table(path, codepage=encoding)
    t.open(dbf.READ_ONLY)
    try:
        rows = [(dbf.is_deleted(r), tuple(r)) for r in t]
        return repr((t.codepage, [t.field_info(n) for n in t.field_names], rows))
    finally:
        t.close()
for view in (dbfread_view, dbf_view):
    try:
        print(view())
    except ImportError:
        raise
    except Exception:
        print("refused")  # the kind of refusal depends on the header bytes a repair may change
'''


def reader_views(data_path, memo_path, encoding=None):
    """What dbfread and python3-dbf read from a copy of the table."""
    with tempfile.TemporaryDirectory() as tmp:
        name = os.path.join(tmp, "t" + os.path.splitext(data_path)[1].lower())
        shutil.copyfile(data_path, name)
        if memo_path:
            shutil.copyfile(memo_path, os.path.join(tmp, "t" + os.path.splitext(memo_path)[1].lower()))
        out = subprocess.run(["/usr/bin/python3", "-c", READERS, name] + ([encoding] if encoding else []),
                             capture_output=True, text=True, timeout=120)
        return out.stdout.splitlines(), out.stderr


def tell(label, problems):
    """Prints the outcome of one case ("ok" or "FAIL" with its problems);
    True when it passed."""
    if problems:
        print("FAIL %s" % label)
        for p in problems:
            print("     " + p)
        return False
    print("ok   %s" % label)
    return True


class Tally:
    """The cases told (tell) and how many passed; end() prints the count and
    gives the exit status (1 when any failed)."""

    def __init__(self):
        self.passed = self.failed = 0

    def tell(self, label, problems):
        if tell(label, problems):
            self.passed += 1
        else:
            self.failed += 1

    def end(self):
        print("%d passed, %d failed" % (self.passed, self.failed))
        return 1 if self.failed else 0


def check(orig_data, orig_memo, rep_data, rep_memo, expected_version=None, readers=True, encoding=None):
    """The differences that make the repair not lossless; empty when it is."""
    problems = []
    with open(orig_data, "rb") as f:
        orig = f.read()
    with open(rep_data, "rb") as f:
        rep = f.read()
    lay = Layout(orig)
    omemo = Memo(orig_memo, orig[0]) if orig_memo else None
    rmemo = None
    if omemo is not None:
        if not rep_memo or not os.path.exists(rep_memo):
            problems.append("the repaired table has no memo file")
        else:
            rmemo = Memo(rep_memo, rep[0] if rep else 0)
    compare_headers(orig, rep, lay, expected_version, problems)
    compare_records(orig, rep, lay, omemo, rmemo, problems)
    if readers and not problems:
        a, err_a = reader_views(orig_data, orig_memo, encoding)
        b, err_b = reader_views(rep_data, rep_memo if rmemo else None, encoding)
        for which, x, y in zip(("dbfread", "python3-dbf"), a, b):
            if x != y:
                problems.append("%s reads the repaired table otherwise:\n  was %s\n  now %s" % (which, x[:300], y[:300]))
        if len(a) != 2 or len(b) != 2:
            problems.append("the readers did not run: %s %s" % (err_a[-300:], err_b[-300:]))
    return problems


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) not in (2, 4):
        sys.exit(__doc__)
    found = check(args[0], args[2] if len(args) == 4 else None, args[1], args[3] if len(args) == 4 else None)
    for p in found:
        print(p)
    sys.exit(1 if found else 0)
