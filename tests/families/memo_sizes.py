"""Long memo texts and memo file headers, repaired losslessly in bounded memory.

Each case writes a table whose memo file holds the given texts, damages the
data file (count 0) and, where the case says so, the memo header's next free
block (set to the first data block, inside the entries). `tblmend t` runs
under /usr/bin/time; the repair must be lossless (tests/families/lossless.py),
its peak resident size under 16 MiB whatever the texts' length, and the
repaired memo file no larger than the damaged one. Under the sanitizers
(ASAN_OPTIONS set, as `make test-asan` does) the instrumented binary's own
resident size is not the repair's: there the 16 MiB are counted above the
peak of `tblmend --version` of the same binary.

Usage: memo_sizes.py TBLMEND_BINARY
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lossless  # noqa: E402
import xbase_writer as xw  # noqa: E402
from xbase_writer import Col  # noqa: E402

PEAK_KIB = 16 * 1024
MB20 = 20 * 1024 * 1024


def long_text(n, seed):
    piece = bytes((seed * 7 + i) % 251 for i in range(4093))  # no 0x1A 0x1A pair in it
    piece = piece.replace(b"\x1a", b"\x1b")
    return (piece * (n // len(piece) + 1))[:n]


def table(family, texts, memo_block=None, memo_ext="fpt", version=None):
    width = 4 if family == xw.VFP else 10
    rows = [[b"%-6d" % i, t] for i, t in enumerate(texts)]
    return xw.Table(family, [Col("KEY", "C", 6), Col("TEXT", "M", width)], rows, memo_block=memo_block,
                    memo_ext=memo_ext, version=version)


def small_texts(n):
    return [None if i % 5 == 0 else long_text(10 + (i * 37) % 300, i) for i in range(n)]


def single_markers(n):
    t = table(xw.DBASE3, [b"text %d" % i for i in range(n)], memo_ext="dbt")
    t.single_marker = True
    return t


# (what, table, next free set inside the entries, readers compare)
CASES = [
    ("FoxPro 2, a text of 100,000 bytes", table(xw.FOXPRO, [b"short", long_text(100000, 1), None]), False, True),
    ("FoxPro 2, a text of 20 MB", table(xw.FOXPRO, [long_text(MB20, 2), b"after"]), False, False),
    ("VFP, a text of 20 MB", table(xw.VFP, [None, long_text(MB20, 3)], version=0x30), False, False),
    ("dBase III, a text of 20 MB", table(xw.DBASE3, [long_text(MB20, 4), b"x"], memo_ext="dbt"), False, False),
    ("dBase IV, a text of 20 MB", table(xw.DBASE4, [b"y", long_text(MB20, 5)], memo_ext="dbt"), False, False),
    ("FoxPro 2, 64-byte blocks", table(xw.FOXPRO, small_texts(200), memo_block=64), False, True),
    ("dBase III, 40,000 texts each ended by a single 0x1A", single_markers(40000), False, False),
    ("FoxPro 2, 64-byte blocks, next free inside the entries", table(xw.FOXPRO, small_texts(200), memo_block=64),
     True, True),
    ("VFP, 1-byte blocks, next free inside the entries", table(xw.VFP, small_texts(50), memo_block=1), True, True),
    ("dBase III, next free inside the entries", table(xw.DBASE3, small_texts(30), memo_ext="dbt"), True, True),
    ("dBase IV, 64-byte blocks, next free inside the entries",
     table(xw.DBASE4, small_texts(60), memo_block=64, memo_ext="dbt"), True, True),
]


def next_free_inside(memo_path, family, block):
    with open(memo_path, "r+b") as f:
        first = (512 + block - 1) // block
        f.write(struct.pack(">I" if family in (xw.FOXPRO, xw.VFP) else "<I", first))


def run(binary, what, t, inside, readers, top):
    orig_dir, run_dir = os.path.join(top, "orig"), os.path.join(top, "run")
    os.makedirs(orig_dir)
    os.makedirs(run_dir)
    data_path, memo_path = xw.write_table(t, orig_dir)
    if getattr(t, "single_marker", False):
        with open(memo_path, "rb") as f:
            single = f.read().replace(b"\x1a\x1a", b"\x1a ")
        with open(memo_path, "wb") as f:
            f.write(single)
    with open(data_path, "rb") as f:
        data = bytearray(f.read())
    struct.pack_into("<I", data, 4, 0)
    with open(os.path.join(run_dir, os.path.basename(data_path)), "wb") as f:
        f.write(data)
    run_memo = os.path.join(run_dir, os.path.basename(memo_path))
    shutil.copyfile(memo_path, run_memo)
    if inside:
        next_free_inside(run_memo, t.family, xw.MemoWriter(t).block)
    damaged_memo_size = os.path.getsize(run_memo)
    rss = os.path.join(top, "rss.txt")
    try:
        out = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss, binary, "t"], cwd=run_dir,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        return ["no end after 60 seconds"], 0
    if out.returncode != 0:
        return ["tblmend exited %d: %s" % (out.returncode, out.stdout.decode("latin-1")[-600:])], 0
    with open(rss) as f:
        peak = int(f.read().split()[-1])
    problems = []
    if peak - own_peak(binary) >= PEAK_KIB:
        problems.append("peak resident size %d KiB" % peak)
    if os.path.getsize(run_memo) > damaged_memo_size:
        problems.append("memo file grew from %d to %d bytes" % (damaged_memo_size, os.path.getsize(run_memo)))
    problems += lossless.check(data_path, memo_path, os.path.join(run_dir, os.path.basename(data_path)), run_memo,
                               readers=readers)
    return problems, peak


def own_peak(binary, cache={}):
    """0, or under the sanitizers the peak of a run that reads no table."""
    if "ASAN_OPTIONS" not in os.environ:
        return 0
    if binary not in cache:
        out = subprocess.run(["/usr/bin/time", "-f", "%M", binary, "--version"], capture_output=True)
        cache[binary] = int(out.stderr.decode().split()[-1])
    return cache[binary]


def main():
    binary = os.path.abspath(sys.argv[1])
    if not os.access("/usr/bin/time", os.X_OK):
        print("needs GNU time as /usr/bin/time")
        return 1
    failed = 0
    for i, (what, t, inside, readers) in enumerate(CASES):
        with tempfile.TemporaryDirectory(prefix="tblmend-memo-") as top:
            problems, peak = run(binary, what, t, inside, readers, top)
        if problems:
            failed += 1
            print("FAIL %s" % what)
            for p in problems:
                print("     " + p)
        else:
            print("ok   %s (peak %d KiB)" % (what, peak))
    print("%d passed, %d failed" % (len(CASES) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
