"""Benchmark of the index rebuild. Usage: index_bench.py BUILD_DIR WORK_DIR

Makes FoxPro-family tables of 1,000,000 and 10,000,000 records of 100 bytes
(NAME C(10), QTY I(4), a filler column) with a structural .CDX of two tags,
NAME (a 10-byte character key) and QTY (a 4-byte integer key), and times,
side by side in one run: `cat` of the data file (the table read once, from
the page cache as the rebuild reads it), `tblmend --check` (the header pass
and the index check) and `tblmend --reindex` (the header pass, the keys of
every record sorted within the 64 MiB budget, both tags written and put in
place). Peak resident memory by /usr/bin/time. The 10,000,000-record table
is made once and kept in the build folder. Prints the figures and the
targets: the 1M rebuild within 3 x cat, its peak memory within 64 MiB, the
10M rebuild within 12 x the 1M one. Beside them, in the same run and
against the same cat baseline, a 1,000,000-record dBase IV table's
production .MDX of two tags, and an .NDX and an .NTX of a dBase III table
(figures only: no target).
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "indexes"))
from cdx_pages import parse_cdx, write_cdx_skeleton  # noqa: E402
from dbase_pages import mdx_skeleton, single_headers  # noqa: E402

build, base = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
tblmend = os.path.join(build, "tblmend")
kept = os.path.join(build, "bench-tables")
RECORD = 100
TAGS = [("NAME", 10, 0x60, "name", "", 0, b""), ("QTY", 4, 0x60, "qty", "", 0, b"")]


def make_table(path, records):
    """A VFP-layout table (version 0x30, structural flag set) of records of
    NAME C(10), QTY I(4), FILL C(85)."""
    cols = [("NAME", "C", 10), ("QTY", "I", 4), ("FILL", "C", 85)]
    header_length = 32 + 32 * len(cols) + 1 + 263
    h = bytearray(32)
    h[0] = 0x30
    h[1:4] = bytes((124, 12, 25))
    struct.pack_into("<IHH", h, 4, records, header_length, RECORD)
    h[28] = 0x01
    offset = 1
    for name, type_, width in cols:
        d = bytearray(32)
        d[0:len(name)] = name.encode()
        d[11] = ord(type_)
        struct.pack_into("<I", d, 12, offset)
        d[16] = width
        h += d
        offset += width
    h += b"\x0d" + b"\0" * 263
    rnd = random.Random(3)
    letters = b"ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    fill = b"." * 85
    with open(path, "wb") as f:
        f.write(bytes(h))
        chunk = []
        for i in range(records):
            name = bytes(rnd.choice(letters) for _ in range(6)) + b"    "
            chunk.append(b" " + name + struct.pack("<i", rnd.randint(-2**31, 2**31 - 1)) + fill)
            if len(chunk) == 100000:
                f.write(b"".join(chunk))
                chunk = []
        f.write(b"".join(chunk) + b"\x1a")


def make_dbase_table(path, records, production):
    """A dBase-layout table (version 0x03; the production index flag set
    when asked) of records of NAME C(10), QTY N(10), FILL C(79)."""
    cols = [("NAME", "C", 10), ("QTY", "N", 10), ("FILL", "C", 79)]
    header_length = 32 + 32 * len(cols) + 1
    h = bytearray(32)
    h[0] = 0x03
    h[1:4] = bytes((124, 12, 25))
    struct.pack_into("<IHH", h, 4, records, header_length, RECORD)
    h[28] = 0x01 if production else 0
    for name, type_, width in cols:
        d = bytearray(32)
        d[0:len(name)] = name.encode()
        d[11] = ord(type_)
        d[16] = width
        h += d
    h += b"\x0d"
    rnd = random.Random(5)
    letters = b"ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    fill = b"." * 79
    with open(path, "wb") as f:
        f.write(bytes(h))
        chunk = []
        for i in range(records):
            name = bytes(rnd.choice(letters) for _ in range(6)) + b"    "
            chunk.append(b" " + name + b"%10d" % rnd.randint(-999999999, 999999999) + fill)
            if len(chunk) == 100000:
                f.write(b"".join(chunk))
                chunk = []
        f.write(b"".join(chunk) + b"\x1a")


def prepared(name, records):
    """The table with its tag definitions, kept in the build folder."""
    os.makedirs(kept, exist_ok=True)
    data = os.path.join(kept, name + ".dbf")
    if not os.path.exists(data) or os.path.getsize(data) < records * RECORD:
        print("making %s (%d records)" % (name, records))
        make_table(data, records)
    return data


def timed(argv, cwd, output=None):
    """Wall seconds, peak resident KiB, exit status (standard output appended
    to the list output when given)."""
    start = time.monotonic()
    r = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, cwd=cwd, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE if output is not None else subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    peak = int(r.stderr.decode().strip().splitlines()[-1])
    if output is not None:
        output.append(r.stdout.decode(errors="replace"))
    return wall, peak, r.returncode


def run_one(name, records):
    data = prepared(name, records)
    folder = os.path.join(base, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    table = os.path.join(folder, "t.dbf")
    shutil.copy(data, table)
    write_cdx_skeleton(os.path.join(folder, "t.cdx"), TAGS)
    subprocess.run(["cat", table], stdout=subprocess.DEVNULL)  # into the page cache
    cat = min(timed(["cat", "t.dbf"], folder)[0] for _ in range(3))
    reindex, peak, status = timed([tblmend, "--reindex", "t"], folder)
    if status != 0:
        print("%s: tblmend --reindex failed with status %d" % (name, status))
        sys.exit(1)
    check, check_peak, check_status = timed([tblmend, "--check", "t"], folder)
    tags, problems = parse_cdx(os.path.join(folder, "t.cdx"), {"NAME": 0x20, "QTY": 0})
    if problems or any(len(t["keys"]) != records for t in tags.values()):
        print("%s: the rebuilt index is not whole: %s" % (name, problems[:3]))
        sys.exit(1)
    size = os.path.getsize(os.path.join(folder, "t.cdx"))
    shutil.rmtree(folder, ignore_errors=True)
    return dict(cat=cat, reindex=reindex, peak=peak, check=check, check_status=check_status,
                check_peak=check_peak, size=size)


# The dBase- and Clipper-family rows: a production .MDX of two tags (NAME,
# a 10-byte character key, and QTY, a numeric key held as 12 bytes of BCD)
# on a dBase IV table, and an .NDX and an .NTX over NAME beside a dBase III
# table, each of 1,000,000 records.
DBASE_ROWS = [
    ("MDX", True, lambda: {"t.mdx": mdx_skeleton("t", [("NAME", "NAME", "C", 10, 0, ""),
                                                       ("QTY", "QTY", "N", 12, 0, "")])}, 2),
    ("NDX", False, lambda: {"t.ndx": single_headers("NAME", 10)[0]}, 1),
    ("NTX", False, lambda: {"t.ntx": single_headers("NAME", 10)[1]}, 1),
    # Six single files rebuilt in one run: their sorts are held together
    # until the last file is written, so they share the one budget.
    ("NDX+NTX x3", False, lambda: {n + e: single_headers("NAME", 10)[i]
                                   for n in ("t", "t2", "t3") for i, e in ((0, ".ndx"), (1, ".ntx"))}, 6),
]


def run_dbase(kind, production, files, tags, records=1000000):
    name = "D1M-%s" % ("production" if production else "plain")
    os.makedirs(kept, exist_ok=True)
    data = os.path.join(kept, name + ".dbf")
    if not os.path.exists(data) or os.path.getsize(data) < records * RECORD:
        print("making %s (%d records)" % (name, records))
        make_dbase_table(data, records, production)
    folder = os.path.join(base, kind.replace("+", "-").replace(" ", "-"))
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    table = os.path.join(folder, "t.dbf")
    shutil.copy(data, table)
    for file_name, image in files().items():
        with open(os.path.join(folder, file_name), "wb") as f:
            f.write(image)
    subprocess.run(["cat", table], stdout=subprocess.DEVNULL)
    cat = min(timed(["cat", "t.dbf"], folder)[0] for _ in range(3))
    output = []
    reindex, peak, status = timed([tblmend, "--reindex", "t"], folder, output)
    rebuilt = output[0].count("rebuilt, %d keys" % records)
    if status != 0 or rebuilt != tags:
        print("%s: tblmend --reindex did not rebuild every tag (status %d):\n%s" % (kind, status, output[0]))
        sys.exit(1)
    check, check_peak, check_status = timed([tblmend, "--check", "t"], folder)
    size = sum(os.path.getsize(os.path.join(folder, f)) for f in files())
    shutil.rmtree(folder, ignore_errors=True)
    return dict(cat=cat, reindex=reindex, peak=peak, check=check, check_status=check_status,
                check_peak=check_peak, size=size)


def main():
    if not os.path.exists("/usr/bin/time"):
        print("/usr/bin/time not found (Debian: time): the index benchmark is left out")
        return
    os.makedirs(base, exist_ok=True)
    results = {}
    for name, records in (("I1M", 1000000), ("I10M", 10000000)):
        results[name] = run_one(name, records)
    rows = [(name, records, ".CDX", results[name]) for name, records in (("I1M", 1000000), ("I10M", 10000000))]
    dbase_peaks = []
    for kind, production, files, tags in DBASE_ROWS:
        rows.append(("D1M", 1000000, "." + kind, run_dbase(kind, production, files, tags)))
        dbase_peaks.append((kind, rows[-1][3]["peak"]))
    print()
    print("| table | records | index | cat s | --reindex s | x cat | peak MiB | --check s | check peak MiB | index MB |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, records, kind, r in rows:
        print("| %s | %d | %s | %.3f | %.2f | %.1f | %.1f | %.2f | %.1f | %.1f |" % (
            name, records, kind, r["cat"], r["reindex"], r["reindex"] / r["cat"], r["peak"] / 1024.0, r["check"],
            r["check_peak"] / 1024.0, r["size"] / 1e6))
    one, ten = results["I1M"], results["I10M"]
    print()
    for what, ok in (("1M records, two tags: --reindex <= 3 x cat", one["reindex"] <= 3 * one["cat"]),
                     ("1M records: peak resident memory <= 64 MiB", one["peak"] <= 64 * 1024),
                     ("10M records: peak resident memory <= 64 MiB", ten["peak"] <= 64 * 1024),
                     ("10M records: --reindex <= 12 x the 1M time", ten["reindex"] <= 12 * one["reindex"])) + tuple(
                         ("1M records, .%s: peak resident memory <= 64 MiB" % kind, peak <= 64 * 1024)
                         for kind, peak in dbase_peaks):
        print("%-50s %s" % (what, "met" if ok else "NOT met"))


if __name__ == "__main__":
    main()
