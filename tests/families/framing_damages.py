"""Damages to the framing fields of real tables of every family: each one
repaired losslessly against the undamaged table, or refused with every file
as it was and a report that says which fields disagree.

The tables are those of family_matrix (python3-dbf where it writes the
family, else xbase_writer from the format notes). Each damage says what the
tool must do with it: "repaired" (lossless.check against the undamaged
pair, python3-dbf and dbfread reading both alike, with what the repair
carries as found: the one damaged record it names, the bytes a moved
terminator left behind) or "refused".

Usage: framing_damages.py TBLMEND_BINARY [CASE_NAME_PART]
"""
import os
import re
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import family_matrix  # noqa: E402
import lossless  # noqa: E402
import tool_run  # noqa: E402


def layout(data):
    lay = lossless.Layout(data)
    if lay.family == "dbase2":
        first, size = 8, 16
    elif lay.family == "dbase7":
        first, size = 68, 48
    else:
        first, size = 32, 32
    return lay, first, size, first + size * len(lay.cols)


def header_length(delta=None, value=None):
    def damage(data):
        lay, _, _, _ = layout(data)
        if lay.family == "dbase2":
            return None
        d = bytearray(data)
        struct.pack_into("<H", d, 8, value if value is not None else lay.header_length + delta)
        return d
    return damage


def record_length(delta=None, value=None):
    def damage(data):
        lay, _, _, _ = layout(data)
        d = bytearray(data)
        at = 6 if lay.family == "dbase2" else 10
        struct.pack_into("<H", d, at, value if value is not None else lay.record_length + delta)
        return d
    return damage


def first_descriptor_zeroed(data):
    _, first, size, _ = layout(data)
    d = bytearray(data)
    d[first:first + size] = bytes(size)
    return d


def first_width_zero(data):
    lay, first, _, _ = layout(data)
    d = bytearray(data)
    d[first + {"dbase2": 12, "dbase7": 33}.get(lay.family, 16)] = 0
    return d


def terminator_replaced(data):
    _, _, _, end = layout(data)
    d = bytearray(data)
    d[end] = 0x20
    return d


def terminator_moved(data):
    # One byte on: the terminator where the next byte was, that byte in
    # the terminator's place.
    lay, _, _, end = layout(data)
    if lay.family == "dbase2":
        return None
    d = bytearray(data)
    d[end], d[end + 1] = d[end + 1], d[end]
    return d


def terminator_missing(data):
    # The byte gone and every byte after it one place earlier; the header
    # length says what it said.
    lay, _, _, end = layout(data)
    if lay.family == "dbase2":
        return None
    return bytes(data[:end]) + bytes(data[end + 1:])


def bytes_inserted(data):
    lay, _, _, _ = layout(data)
    if lay.family == "dbase2":
        return None
    return bytes(data[:32]) + bytes(16) + bytes(data[32:])


DAMAGES = [
    ("header length + 1", header_length(1), "repaired"),
    ("header length - 1", header_length(-1), "repaired"),
    ("header length + 32", header_length(32), "repaired"),
    ("header length - 32", header_length(-32), "repaired"),
    ("header length 33", header_length(value=33), "repaired"),
    ("record length + 1", record_length(1), "repaired"),
    ("record length - 1", record_length(-1), "repaired"),
    ("record length 1", record_length(value=1), "repaired"),
    ("record length 0", record_length(value=0), "repaired"),
    ("first descriptor zeroed", first_descriptor_zeroed, "refused"),
    ("first column's width 0", first_width_zero, "refused"),
    ("terminator replaced by a space", terminator_replaced, "repaired"),
    ("terminator moved one byte on", terminator_moved, "repaired"),
    ("terminator missing", terminator_missing, "refused"),
    ("16 bytes inserted after the header", bytes_inserted, "refused"),
]

# dBase II has no header length and its record length is the only framing
# field: a damaged one is refused (nothing else frames its records).
DBASE2_EXPECTED = {"record length + 1": "refused", "record length - 1": "refused", "record length 1": "refused",
                   "record length 0": "refused", "terminator replaced by a space": "refused"}


def run_case(binary, make, damage, expected, work):
    copy = tool_run.damaged_copy(make, damage, work)
    if copy is None:
        return None, None
    if lossless.Layout(copy.original).family == "dbase2":
        expected = DBASE2_EXPECTED.get(expected[0], expected[1])
    else:
        expected = expected[1]
    out, before, after = tool_run.run_and_read(binary, copy.run_dir)
    said = out.stdout.decode("latin-1")
    if out.returncode != 0:
        outcome = "refused"
        problems = []
        if expected == "repaired":
            problems.append("refused, want a repair: %s" % said[-500:])
        if after != before:
            problems.append("refused, but the folder changed")
        # Output not a terminal: the refusal is one line on standard error.
        errors = out.stderr.decode("latin-1")
        if "not a data file" not in errors or "framing" not in errors:
            problems.append("the refusal does not say which fields disagree: %s" % errors[-400:])
        return outcome, problems
    outcome = "repaired"
    problems = []
    if expected == "refused":
        problems.append("repaired, want a refusal: %s" % said[-500:])
    left = copy.left_beside()
    if left:
        problems.append("files left beside the table: %s" % left)
    repaired = after[copy.name]
    reference = os.path.join(work, "reference" + os.path.splitext(copy.name)[1])
    with open(reference, "wb") as f:
        f.write(carried(copy.original, copy.damaged, repaired, said))
    problems += lossless.check(reference, copy.memo_path, copy.rep_data(), copy.rep_memo())
    return outcome, problems


def carried(original, damaged, repaired, said):
    """The undamaged table with what a repair carries as found: the one
    damaged record the report names keeps its first byte, and the bytes a
    moved terminator left behind stay (a 0x00 in the terminator's place is
    a form writers leave; a terminator on the next byte is that byte's)."""
    lay, _, _, end = layout(original)
    d = bytearray(original)
    match = re.search(r"Record (\d+) begins with 0x([0-9A-F]{2}), not a deletion flag", said)
    if match:
        d[lay.header_length + (int(match.group(1)) - 1) * lay.record_length] = int(match.group(2), 16)
    if damaged[end] != original[end] and len(repaired) > end + 1:
        d[end + 1] = damaged[end + 1]
        if repaired[end] == damaged[end]:
            d[end] = damaged[end]
    return bytes(d)


def main():
    binary = os.path.abspath(sys.argv[1])
    only = sys.argv[2] if len(sys.argv) > 2 else ""
    tally = lossless.Tally()
    with tempfile.TemporaryDirectory(prefix="tblmend-framing-") as top:
        for t, (table_name, make) in enumerate(family_matrix.TABLES):
            for d, (damage_name, damage, expected) in enumerate(DAMAGES):
                label = "%s / %s" % (table_name, damage_name)
                if only not in label:
                    continue
                outcome, problems = run_case(binary, make, damage, (damage_name, expected),
                                             os.path.join(top, "%d-%d" % (t, d)))
                if outcome is None:
                    continue
                tally.tell("%s (%s)" % (label, outcome), problems)
    return tally.end()


if __name__ == "__main__":
    sys.exit(main())
