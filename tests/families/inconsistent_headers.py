"""Tables whose own header disagrees with itself: read by the rule of the
manual (How an inconsistent header is read), repaired exactly or refused
untouched.

Every case gives the damaged data file and what the repair must give: the
exact bytes of the repaired data file (the date bytes 1-3 must be today's,
every other byte as given), or None when the table must be refused with
every byte of every file in the folder as it was.

Usage: inconsistent_headers.py TBLMEND_BINARY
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

COLS = [Col("NAME", "C", 12), Col("QTY", "N", 5), Col("OK", "L", 1)]  # records of 19 bytes


def rows(n):
    return [[b"%-12s" % (b"item %d" % i), b"%5d" % (i * 7), b"T"] for i in range(n)]


def table(n=5, **kw):
    return xw.Table(xw.FOXPRO, COLS, rows(n), version=0x03, **kw)


def image(t):
    return bytearray(xw.data_image(t)[0])


def put16(d, at, v):
    struct.pack_into("<H", d, at, v)
    return d


def with_count(d, n):
    struct.pack_into("<I", d, 4, n)
    return d


def record_length_one_short():
    good = image(table())
    return put16(bytearray(good), 10, 18), good


def record_length_one_short_empty():
    good = image(table(0))
    return put16(bytearray(good), 10, 18), good


def record_length_longer_framed():
    # Records of 21 bytes (two bytes the columns do not describe): the
    # header's length frames the data, the widths' 19 do not.
    d = image(table(0))[:-1]
    for i in range(3):
        d += b" " + b"%-12s%5d" % (b"long %d" % i, i) + b"T" + b"xy"
    d += b"\x1a"
    put16(d, 10, 21)
    with_count(d, 0)
    return d, with_count(bytearray(d), 3)


def record_length_shorter_framed():
    # The header's 16 frames the data (whole records, then the marker), the
    # widths' 19 do not: the header stands.
    d = image(table(0))[:-1] + b"".join(b" " + b"%-14s" % (b"short %d" % i) + b"F" for i in range(4)) + b"\x1a"
    put16(d, 10, 16)
    return d, with_count(bytearray(d), 4)


def wiped_descriptor_names():
    # Names wiped and a width overwritten: the widths' 61 would frame the
    # data as one record, the header's 20 frames it as three; descriptors
    # that cannot be trusted leave the header's length standing.
    d = image(table(0))[:-1]
    for k in range(3):
        d[32 + 32 * k:32 + 32 * k + 11] = b"\0" * 11
    d[32 + 32 + 16] = 47
    d += b"".join(b" " + b"%-19s" % (b"wiped %d" % i) for i in range(3)) + b"\x1a"
    put16(d, 10, 20)
    return d, with_count(bytearray(d), 3)


def unknown_type_letters():
    d = image(table(0))[:-1]
    for k in range(3):
        d[32 + 32 * k + 11] = ord("?")
    d += b"".join(b" " + bytes(range(65, 65 + 24)) for _ in range(3)) + b"\x1a"
    put16(d, 10, 25)
    return d, with_count(bytearray(d), 3)


def slack_after_terminator():
    t = table(4, backlink=b"\0" * 7 + b"stale")
    good = image(t)
    return with_count(bytearray(good), 0), good


def terminator_zero_in_its_place():
    good = image(table(4))
    good[32 + 32 * 3] = 0
    return with_count(bytearray(good), 99), good


def terminator_missing():
    t = table(4)
    d = image(t)
    del d[32 + 32 * 3]
    put16(d, 8, 32 + 32 * 3)
    return with_count(bytearray(d), 0), with_count(bytearray(d), 4)


def refused(make):
    def case():
        return make(), None
    return case


def header_length_past_the_end():
    good = image(table(2))
    return put16(bytearray(good), 8, 4000), good


def header_length_below_descriptors():
    good = image(table(2))
    return put16(bytearray(good), 8, 20), good


def header_length_one_short():
    good = image(table(5))
    return put16(bytearray(good), 8, 32 + 32 * 3), good


def header_length_shifted_by_inserted_bytes():
    # 16 bytes inserted before the descriptors: the header length states
    # where the records started before.
    good = image(table(4))
    d = bytearray(good[:32]) + bytearray(16) + bytearray(good[32:])
    return d


def no_columns_no_record_length():
    d = bytearray(image(table(0))[:32]) + b"\x0d"
    put16(put16(d, 8, 33), 10, 0)
    return d, put16(bytearray(d), 10, 1) + b"\x1a"


def stale_slots_after_the_marker():
    # A packed table never cut short: three stale slots after the marker.
    good = image(table(4))
    stale = b"".join(b" " + b"%-12s" % (b"stale %d" % i) + b"%5d" % i + b"T" for i in range(3))
    return good + stale


def stale_slots_count_wrong():
    d = with_count(bytearray(stale_slots_after_the_marker()), 7)
    return d, image(table(4))


def record_length_one_partial_tail():
    good = image(table(5))
    d = put16(bytearray(good[:-1]), 10, 1) + b" item"
    return d, good


def type_zero_record_length_1000():
    # Three 16-byte records, a type byte 0x00, the header saying 1000.
    cols = [Col("NAME", "C", 10), Col("QTY", "N", 5)]
    t = xw.Table(xw.FOXPRO, cols, [[b"%-10s" % (b"r%d" % i), b"%5d" % i] for i in range(3)], version=0x03)
    d = image(t)
    d[32 + 32 + 11] = 0
    return put16(d, 10, 1000)


def header_length_plus_32_short_records():
    # Records of 16 bytes: 32 bytes later is two records on, where the
    # stated header length frames the records after the first two as well
    # as the terminator frames them all: the framing of more records wins.
    cols = [Col("NAME", "C", 10), Col("QTY", "N", 5)]
    t = xw.Table(xw.FOXPRO, cols, [[b"%-10s" % (b"r%d" % i), b"%5d" % i] for i in range(5)], version=0x03)
    good = image(t)
    return put16(bytearray(good), 8, get16(good, 8) + 32), good


def header_length_plus_one_blank_first_column():
    # The first column right-aligned numbers, the second blank: one byte on,
    # every record still begins with a space and every value still fits.
    cols = [Col("QTY", "N", 5), Col("NOTE", "C", 4)]
    t = xw.Table(xw.FOXPRO, cols, [[b"%5d" % i, b"    "] for i in range(4)], version=0x03)
    d = image(t)
    return put16(d, 8, get16(d, 8) + 1)


def one_damaged_record():
    good = image(table(5))
    d = with_count(bytearray(good), 1)
    d[32 + 32 * 3 + 1 + 2 * 19] = ord("#")
    want = bytearray(good)
    want[32 + 32 * 3 + 1 + 2 * 19] = ord("#")
    return d, want


def get16(d, at):
    return struct.unpack_from("<H", d, at)[0]


def untouched(make):
    def case():
        return make(), UNTOUCHED
    return case


UNTOUCHED = "untouched"

CASES = [
    ("record length one short: the widths win", record_length_one_short),
    ("record length one short, no records: the widths win", record_length_one_short_empty),
    # 1 + the widths must be the record length the records are read by.
    ("record length longer than the widths, framing the data: refused", refused(lambda: record_length_longer_framed()[0])),
    ("record length shorter than the widths, framing the data: refused",
     refused(lambda: record_length_shorter_framed()[0])),
    # A descriptor must be well formed for any framing to be trusted.
    ("unknown type letters: refused", refused(lambda: unknown_type_letters()[0])),
    ("wiped names: refused", refused(lambda: wiped_descriptor_names()[0])),
    ("slack after the terminator: the header length stands", slack_after_terminator),
    ("0x00 in place of the terminator", terminator_zero_in_its_place),
    ("no terminator byte at all", terminator_missing),
    # The terminator puts the records where they are.
    ("header length past the end of the file: the terminator's wins", header_length_past_the_end),
    ("header length inside the first descriptor: the terminator's wins", header_length_below_descriptors),
    ("header length one short: the terminator's wins", header_length_one_short),
    ("descriptors shifted by 16 inserted bytes: refused", refused(header_length_shifted_by_inserted_bytes)),
    ("header length 32 on with records of 16 bytes: the terminator's wins", header_length_plus_32_short_records),
    ("header length one on, nothing tells the framings apart: refused",
     refused(header_length_plus_one_blank_first_column)),
    ("a type byte 0x00, record length 1000: refused", refused(type_zero_record_length_1000)),
    ("record length 1 and a partial record: the widths win", record_length_one_partial_tail),
    # The records end at the first slot that begins with 0x1A.
    ("stale slots after the marker, count right: left as it was", untouched(stale_slots_after_the_marker)),
    ("stale slots after the marker, count wrong: repaired without them", stale_slots_count_wrong),
    ("one record with a damaged flag: carried as it is", one_damaged_record),
    ("no columns, record length 0: the widths' 1 wins", no_columns_no_record_length),
]


def run(binary, damaged, expected):
    with tempfile.TemporaryDirectory(prefix="tblmend-header-") as folder:
        path = os.path.join(folder, "t.dbf")
        with open(path, "wb") as f:
            f.write(damaged)
        out, before, after = tool_run.run_and_read(binary, folder, timeout=60)
        said = out.stdout.decode("latin-1")[-400:]
        if expected is UNTOUCHED:
            if out.returncode != 0 or after != before or "No repair was needed" not in said:
                return ["not left as it was (exit %d): %s" % (out.returncode, said)]
            return []
        if expected is None:
            if out.returncode == 0:
                return ["repaired, not refused: %s" % said]
            if after != before:
                return ["refused, but the folder changed: %s" % sorted(set(after) ^ set(before) or after)]
            return []
        if out.returncode != 0:
            return ["tblmend exited %d: %s" % (out.returncode, said)]
        got = after.get("t.dbf", b"")
        problems = []
        if set(after) != {"t.dbf"}:
            problems.append("files in the folder: %s" % sorted(after))
        if tuple(got[1:4]) not in lossless.today_stamps():
            problems.append("date bytes %s" % (tuple(got[1:4]),))
        want = bytearray(expected)
        want[1:4] = got[1:4]
        if got != bytes(want):
            diff = [i for i in range(max(len(got), len(want))) if got[i:i + 1] != want[i:i + 1]]
            problems.append("repaired bytes differ at %s (length %d, want %d)" % (diff[:8], len(got), len(want)))
        return problems


def main():
    binary = os.path.abspath(sys.argv[1])
    tally = lossless.Tally()
    for what, make in CASES:
        damaged, expected = make()
        tally.tell(what, run(binary, bytes(damaged), expected))
    return tally.end()


if __name__ == "__main__":
    sys.exit(main())
