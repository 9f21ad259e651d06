"""The lossless checker catches what a faulty repair would do.

Each case takes an undamaged table, makes the "repaired" pair a faithful
copy (today's date, the index bit cleared) and then spoils it the way a
faulty repair could; the checker must name a difference for every spoiled
pair and none for the faithful one.
"""
import datetime
import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lossless  # noqa: E402
import xbase_writer as xw  # noqa: E402
from xbase_writer import Col  # noqa: E402

FOX = xw.Table(xw.FOXPRO, [Col("K", "C", 3), Col("M", "M", 10), Col("N", "N", 4)],
               [[b"a  ", b"first text", b"  12"], [b"b  ", None, b"  -1"], [b"c  ", b"x" * 200, b"   0"]],
               memo_block=64, codepage=0xC9, table_flags=0x01, deleted=[1])
VFP = xw.Table(xw.VFP, [Col("ID", "I", 4, flags=0x08, autoinc_next=4, autoinc_step=1), Col("M", "M", 4)],
               [[struct.pack("<i", 1), b"one"], [struct.pack("<i", 2), None], [struct.pack("<i", 3), b"three"]],
               version=0x31, backlink=b"db.dbc")
DBT3 = xw.Table(xw.DBASE3, [Col("K", "C", 2), Col("M", "M", 10)], [[b"a ", b"dbt text"], [b"b ", b"y" * 600]],
                memo_ext="dbt")


def faithful(data):
    d = bytearray(data)
    today = datetime.date.today()
    d[1:4] = bytes((today.year - 1900, today.month, today.day))
    d[28] &= 0xFE
    return d


def fpt_entry_offset(memo, block):
    return block * struct.unpack_from(">H", memo, 6)[0]


def spoil_record(d, m):
    d[-3] ^= 0x01


def spoil_deleted_flag(d, m):
    lay = lossless.Layout(bytes(d))
    d[lay.header_length + lay.record_length] = ord(" ")


def spoil_code_page(d, m):
    d[29] = 0


def spoil_version(d, m):
    d[0] = 0x03


def spoil_descriptor_flags(d, m):
    d[32 + 18] ^= 0x02


def spoil_slack(d, m):
    lay = lossless.Layout(bytes(d))
    d[lay.header_length - 2] = 0x41


def spoil_count(d, m):
    struct.pack_into("<I", d, 4, 2)


def drop_last_record(d, m):
    lay = lossless.Layout(bytes(d))
    del d[lay.header_length + 2 * lay.record_length:]
    struct.pack_into("<I", d, 4, 2)


def spoil_transaction_flag(d, m):
    d[14] = 1


def spoil_memo_text(d, m):
    m[-1] ^= 0x20


def spoil_memo_type(d, m):
    m[fpt_entry_offset(m, 8) + 3] = 2


def spoil_block_size(d, m):
    struct.pack_into(">H", m, 6, 512)


def spoil_next_free(d, m):
    struct.pack_into(">I", m, 0, 9)


def blank_reference(d, m):
    lay = lossless.Layout(bytes(d))
    at = lay.header_length + 2 * lay.record_length + 4
    d[at:at + 10] = b" " * 10


def spoil_binary_reference(d, m):
    lay = lossless.Layout(bytes(d))
    at = lay.header_length + 5
    d[at:at + 4] = struct.pack("<I", 0)


def spoil_autoincrement(d, m):
    d[32 + 19] = 9


def spoil_backlink(d, m):
    d[32 + 64 + 1] = ord("X")


def spoil_dbt3_marker(d, m):
    at = m.find(b"\x1a\x1a", 512)
    m[at + 1] = 0x20


CASES = [
    (FOX, None, False),
    (FOX, spoil_record, True),
    (FOX, spoil_deleted_flag, True),
    (FOX, spoil_code_page, True),
    (FOX, spoil_version, True),
    (FOX, spoil_descriptor_flags, True),
    (FOX, spoil_slack, True),
    (FOX, spoil_count, True),
    (FOX, drop_last_record, True),
    (FOX, spoil_transaction_flag, True),
    (FOX, spoil_memo_text, True),
    (FOX, spoil_memo_type, True),
    (FOX, spoil_block_size, True),
    (FOX, spoil_next_free, True),
    (FOX, blank_reference, True),
    (VFP, None, False),
    (VFP, spoil_binary_reference, True),
    (VFP, spoil_autoincrement, True),
    (VFP, spoil_backlink, True),
    (DBT3, None, False),
    (DBT3, spoil_dbt3_marker, True),
]


def main():
    wrong = 0
    for table, spoil, must_fail in CASES:
        with tempfile.TemporaryDirectory() as tmp:
            orig_dir, rep_dir = os.path.join(tmp, "orig"), os.path.join(tmp, "rep")
            os.makedirs(orig_dir)
            os.makedirs(rep_dir)
            data_path, memo_path = xw.write_table(table, orig_dir)
            with open(data_path, "rb") as f:
                d = faithful(f.read())
            with open(memo_path, "rb") as f:
                m = bytearray(f.read())
            if spoil:
                spoil(d, m)
            rep_data = os.path.join(rep_dir, os.path.basename(data_path))
            rep_memo = os.path.join(rep_dir, os.path.basename(memo_path))
            with open(rep_data, "wb") as f:
                f.write(d)
            with open(rep_memo, "wb") as f:
                f.write(m)
            problems = lossless.check(data_path, memo_path, rep_data, rep_memo)
            label = "%s %s" % (table.family, spoil.__name__ if spoil else "faithful copy")
            if bool(problems) != must_fail:
                wrong += 1
                print("WRONG %s: %s" % (label, problems or "not caught"))
            else:
                print("ok    %s%s" % (label, (": " + problems[0].splitlines()[0]) if problems else ""))
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
