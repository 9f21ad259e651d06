"""Writes fuzz seeds of every family: the tables and damages of the family
matrix, each joined as the fuzz targets read their input (3 bytes of data
length, little-endian, a byte naming the files, the data file, the memo
file). Usage: fuzz_seeds.py FOLDER (seeds go to FOLDER/open_walk and
FOLDER/repair).
"""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import family_matrix  # noqa: E402
import inconsistent_headers  # noqa: E402
import memo_sizes  # noqa: E402
import xbase_writer  # noqa: E402

NAMES_DBT = 0x80  # the memo file is T.DBT
NAMES_DBC = 0x40  # the data file is T.DBC, its memo T.DCT
LARGEST = 64 * 1024  # larger seeds slow every mutation down


def main():
    out = sys.argv[1]
    for target in ("open_walk", "repair"):
        os.makedirs(os.path.join(out, target), exist_ok=True)
    written = 0
    for table_name, make in family_matrix.TABLES:
        for damage_name, damage in family_matrix.DAMAGES:
            with tempfile.TemporaryDirectory() as folder:
                data_path, memo_path = make(folder)
                with open(data_path, "rb") as f:
                    data = damage(f.read())
                if data is None:
                    continue
                memo = b""
                if memo_path:
                    with open(memo_path, "rb") as f:
                        memo = f.read()
            names = NAMES_DBC if data_path.lower().endswith(".dbc") else 0
            if memo_path and memo_path.lower().endswith(".dbt"):
                names |= NAMES_DBT
            seed = len(data).to_bytes(3, "little") + bytes([names]) + data + memo
            if len(seed) > LARGEST:
                continue
            label = re.sub(r"[^a-z0-9]+", "-", ("family %s %s" % (table_name, damage_name)).lower()).strip("-")
            for target in ("open_walk", "repair"):
                with open(os.path.join(out, target, label), "wb") as f:
                    f.write(seed)
            written += 1
    # The header-inconsistent tables, and small memo files of every format
    # with their next free block inside the entries.
    for what, case in inconsistent_headers.CASES:
        data = bytes(case()[0])
        label = re.sub(r"[^a-z0-9]+", "-", "header " + what.lower()).strip("-")
        for target in ("open_walk", "repair"):
            with open(os.path.join(out, target, label), "wb") as f:
                f.write(len(data).to_bytes(3, "little") + b"\0" + data)
        written += 1
    for what, table, inside, _ in memo_sizes.CASES:
        data, memo = xbase_writer.data_image(table)
        if len(data) + len(memo) > LARGEST:
            continue
        memo = bytearray(memo)
        if inside:
            block = xbase_writer.MemoWriter(table).block
            first = (512 + block - 1) // block
            memo[0:4] = first.to_bytes(4, "big" if table.family in (xbase_writer.FOXPRO, xbase_writer.VFP) else "little")
        names = NAMES_DBT if table.memo_ext == "dbt" else 0
        label = re.sub(r"[^a-z0-9]+", "-", "memo " + what.lower()).strip("-")
        for target in ("open_walk", "repair"):
            with open(os.path.join(out, target, label), "wb") as f:
                f.write(len(data).to_bytes(3, "little") + bytes([names]) + data + bytes(memo))
        written += 1
    print("%d family seeds in %s" % (written, out))


if __name__ == "__main__":
    main()
