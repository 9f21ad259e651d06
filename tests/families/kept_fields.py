"""What readers take from the header survives a repair: code page, column
flags, autoincrement counters, the _NullFlags column.

Usage: kept_fields.py TBLMEND_BINARY
"""
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xbase_writer as xw  # noqa: E402
from xbase_writer import Col  # noqa: E402

CYRILLIC = "\u0416\u0443\u0440\u043d\u0430\u043b \u0437\u0430\u043f\u0438\u0441\u0435\u0439"


def repair(binary, folder, damage):
    path = os.path.join(folder, "t.dbf")
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        damage(data)
        f.seek(0)
        f.write(data)
    out = subprocess.run([binary, "t"], cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert out.returncode == 0, out.stdout.decode("latin-1")
    return path


def count_zero(d):
    struct.pack_into("<I", d, 4, 0)


def count_4e9_date_ff(d):
    struct.pack_into("<I", d, 4, 0xEE6B2800)
    d[1:4] = b"\xff\xff\xff"


def code_page_kept(binary, dbf_type):
    import dbf
    import dbfread
    with tempfile.TemporaryDirectory() as folder:
        t = dbf.Table(os.path.join(folder, "t.dbf"), "NAME C(20); NOTE M", dbf_type=dbf_type, codepage="cp1251")
        t.open(dbf.READ_WRITE)
        t.append((CYRILLIC[:20], CYRILLIC * 3))
        t.close()
        path = repair(binary, folder, count_4e9_date_ff)
        with open(path, "rb") as f:
            assert f.read(30)[29] == 0xC9, "code page byte lost"
        t = dbf.Table(path)
        t.open(dbf.READ_ONLY)
        assert t.codepage.name == "cp1251", t.codepage
        assert t[0].name.strip() == CYRILLIC[:20].strip() and t[0].note == CYRILLIC * 3, (t[0].name, t[0].note)
        t.close()
        r = list(dbfread.DBF(path, load=True))
        assert r[0]["NAME"].strip() == CYRILLIC[:20].strip(), r


VFP = xw.Table(xw.VFP, [Col("ID", "I", 4, flags=0x0C, autoinc_next=17, autoinc_step=2), Col("NAME", "C", 8, flags=0x02),
                        Col("NOTE", "M", 4, flags=0x06), Col("_NullFlags", "0", 1, flags=0x05)],
               [[struct.pack("<i", 13), b"thirteen", b"text", b"\x00"],
                [struct.pack("<i", 15), b"        ", None, b"\x03"]],
               version=0x31, table_flags=0x02)


def flags_kept(binary):
    import dbf
    with tempfile.TemporaryDirectory() as folder:
        xw.write_table(VFP, folder)
        with open(os.path.join(folder, "t.dbf"), "rb") as f:
            before = f.read()
        path = repair(binary, folder, count_zero)
        with open(path, "rb") as f:
            after = f.read()
        assert after[0] == 0x31, hex(after[0])
        for k, col in enumerate(VFP.cols):
            at = 32 + 32 * k
            assert after[at:at + 32] == before[at:at + 32], (col.name, before[at:at + 32], after[at:at + 32])
        assert struct.unpack_from("<I", after, 32 + 19)[0] == 17 and after[32 + 23] == 2
        assert after[32 + 32 * 3 + 11:32 + 32 * 3 + 12] == b"0" and after[32 + 32 * 3 + 18] == 0x05
        t = dbf.Table(path)
        t.open(dbf.READ_ONLY)
        rows = [tuple(r) for r in t]
        t.close()
        assert rows[0][:2] == (13, "thirteen") and rows[1][1] is dbf.Null, rows


def main():
    binary = os.path.abspath(sys.argv[1])
    failed = 0
    for what, case in (("cp1251 dBase III table", lambda: code_page_kept(binary, "db3")),
                       ("cp1251 FoxPro table", lambda: code_page_kept(binary, "fp")),
                       ("cp1251 VFP table", lambda: code_page_kept(binary, "vfp")),
                       ("VFP nullable and autoincrement columns", lambda: flags_kept(binary))):
        try:
            case()
            print("ok   " + what)
        except AssertionError as e:
            failed += 1
            print("FAIL %s: %s" % (what, e))
    print("%d passed, %d failed" % (4 - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
