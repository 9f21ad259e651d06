"""Benchmark of the repair. Usage: run_bench.py BUILD_DIR WORK_DIR

Repairs plain tables of 10,000 to 10,000,000 records of 100 bytes, each with
a wrong count in its header and a partial last record, and a table of
200,000 memo texts of 50-400 bytes with a wrong count, side by side in one
run, and prints one table: records, seconds, system calls per record
(strace -c -f on a 100,000-record table of the same shape), user CPU per
record, peak resident memory (the 10M table also with its pages dropped
from the page cache first, for the repair and the copy alike), and the wall time's ratio to `cp` plus `sync`
of the same files, to `cp` alone, and to dbfcat (shapelib) and python3-dbf
copying the same table. The repair is made where the bytes are: its cost
is a few writes and syncs, not the table's size. The peers dbfcat and
python3-dbf copy the undamaged table (they trust the header's count, which
the damaged one gets wrong); a peer that is missing is named and its column
left empty. The 10,000,000-record table is made once and kept in the build
folder.
"""
import os
import shutil
import struct
import subprocess
import sys
import time

build, base = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
work = os.path.join(base, "run")  # where each repair and copy runs
tblmend = os.path.join(build, "tblmend")
maketable = os.path.join(build, "tblmend-maketable")
kept = os.path.join(build, "bench-tables")
DEBIAN_PYTHON = "/usr/bin/python3"
TRACED = 100000
TEN_MILLION = 10000000
PARTIAL = 37  # bytes of the last record that reached the disk
# The memo table's repair before it was made in place, as a share of `cp`
# of its files (README, 2026-12-24): the target for memo tables.
MEMO_BEFORE_X_CP = 0.89

# row, table name, kind, records, peers beyond cp and cp+sync; a row ending
# in "cold" runs with the table's pages first dropped from the page cache
# (as after the reboot that follows a crash), for the repair and cp alike. A
# row with "short" in its name repairs the table with its header's count
# short by two records instead of half of them, as a crash during appends
# leaves it: the open reads the flags of the records after the count.
TABLES = [
    ("P10K", "P10K", "plain", 10000, ()),
    ("P100K", "P100K", "plain", 100000, ()),
    ("P1M", "P1M", "plain", 1000000, ("dbfcat",)),
    ("P10M", "P10M", "plain", TEN_MILLION, ()),
    ("P10Mcold", "P10M", "plain", TEN_MILLION, ()),
    ("P10Mshort", "P10M", "plain", TEN_MILLION, ()),
    ("P10Mshortcold", "P10M", "plain", TEN_MILLION, ()),
    ("M200K", "M200K", "memo", 200000, ("python3-dbf",)),
]

PEER_DBF = r"""
import sys, dbf
source = dbf.Table(sys.argv[1])
source.open()
copy = source.new(sys.argv[2])
copy.open(dbf.READ_WRITE)
for record in source:
    copy.append(record)
copy.close()
source.close()
"""


def have_debian_dbf():
    return os.path.exists(DEBIAN_PYTHON) and subprocess.run(
        [DEBIAN_PYTHON, "-c", "import dbf"], capture_output=True).returncode == 0


def find_peers():
    """The peers, installed from Debian when missing and possible."""
    wanted = {"strace": "strace", "dbfcat": "shapelib", "python3-dbf": "python3-dbf", "time": "time"}

    def look():
        return {
            "strace": shutil.which("strace") is not None,
            "dbfcat": shutil.which("dbfcat") is not None,
            "python3-dbf": have_debian_dbf(),
            "time": os.path.exists("/usr/bin/time"),
        }
    found = look()
    missing = [wanted[k] for k, v in found.items() if not v]
    if missing and os.geteuid() == 0 and shutil.which("apt-get"):
        print("installing %s" % " ".join(missing))
        subprocess.run(["apt-get", "install", "-y", "-q"] + missing, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        found = look()
    for k, v in found.items():
        if not v:
            print("%s not found: its figures are left out" % k)
    return found


def files_of(folder, name):
    return [f for f in (name + ".DBF", name + ".FPT") if os.path.exists(os.path.join(folder, f))]


def with_partial_record(path):
    """The end-of-file marker replaced by the first bytes of one more record,
    as a write cut short leaves it (once: a table kept from an earlier run
    has it already)."""
    with open(path, "r+b") as f:
        f.seek(-1, os.SEEK_END)
        if f.read(1) != b"\x1a":
            return
        f.seek(-1, os.SEEK_END)
        f.write(b" " + b"7" * (PARTIAL - 1))


def made(name, kind, records):
    """The damaged table's files, made once (in the build folder for 10M)."""
    folder = kept if records >= TEN_MILLION else os.path.join(base, "made")
    os.makedirs(folder, exist_ok=True)
    if not files_of(folder, name):
        subprocess.run([maketable, kind, name, str(records)], cwd=folder, check=True, stdout=subprocess.DEVNULL)
    if kind == "plain":
        with_partial_record(os.path.join(folder, name + ".DBF"))
    return folder, files_of(folder, name)


def count_short_by_two(path):
    """The header's count set to the whole records held less two."""
    with open(path, "r+b") as f:
        head = f.read(12)
        header_length, record_length = struct.unpack("<HH", head[8:12])
        count = (os.path.getsize(path) - header_length) // record_length
        f.seek(4)
        f.write(struct.pack("<I", count - 2))
        os.fsync(f.fileno())


def place(folder, files, name_to=None):
    for f in os.listdir(work):
        p = os.path.join(work, f)
        if os.path.isfile(p):
            os.remove(p)
    for f in files:
        target = f if name_to is None else name_to + f[f.rfind("."):].lower()
        shutil.copyfile(os.path.join(folder, f), os.path.join(work, target))
    # The copy just made is written out before the run that reads it: else
    # the kernel writes up to a gigabyte of it back during that run, and the
    # run is charged for it.
    os.sync()


def drop_cached(files):
    """The placed files' pages out of the page cache (they were written out
    by place())."""
    for f in files:
        fd = os.open(os.path.join(work, f), os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def undamaged(name):
    """The table in work with its header's count set to the whole records
    held and the partial record dropped, as name.dbf (lower case: dbfcat
    looks for that), and an empty copy for dbfcat."""
    data = os.path.join(work, name + ".dbf")
    with open(data, "r+b") as f:
        head = f.read(12)
        header_length, record_length = struct.unpack("<HH", head[8:12])
        count = (os.path.getsize(data) - header_length) // record_length
        f.truncate(header_length + count * record_length)
        f.seek(0, os.SEEK_END)
        f.write(b"\x1a")
        f.seek(4)
        f.write(struct.pack("<I", count))
        f.seek(0)
        header = bytearray(f.read(header_length))
    header[4:8] = struct.pack("<I", 0)
    with open(os.path.join(work, "empty.dbf"), "wb") as f:
        f.write(bytes(header) + b"\x1a")


def timed(argv, stdout=subprocess.DEVNULL):
    """Wall seconds, user seconds and peak resident MiB of one run. GNU time
    gives the peak from a small parent (a child forked from this interpreter
    would start at the interpreter's size); the user time comes from wait4,
    in microseconds rather than GNU time's hundredths."""
    figures = os.path.join(base, "time.txt")
    start = time.perf_counter()
    child = subprocess.Popen(["/usr/bin/time", "-o", figures, "-f", "%M"] + argv, cwd=work, stdout=stdout,
                             stdin=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    rss_kb = open(figures).read().split()[-1]
    return child.returncode, wall, usage.ru_utime, int(rss_kb) / 1024.0


def repair(name):
    out_path = os.path.join(base, name + ".out")
    with open(out_path, "wb") as out:
        status, wall, user, rss = timed([tblmend, name], out)
    if status != 0:
        sys.exit("the repair of %s ended with status %d: %s" % (name, status, open(out_path, "rb").read()[-400:]))
    said = open(out_path, "rb").read().decode("latin-1")
    if "Repaired table" not in said:
        sys.exit("the repair of %s repaired nothing: %s" % (name, said[-400:]))
    return wall, user, rss, os.path.getsize(out_path)


def calls_per_record(kind, have):
    if not have["strace"]:
        return None
    folder, files = made("T" + kind.upper(), kind, TRACED)
    place(folder, files)
    summary = os.path.join(base, "strace.txt")
    subprocess.run(["strace", "-c", "-f", "-o", summary, tblmend, "T" + kind.upper()], cwd=work,
                   stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, check=True)
    for line in open(summary):
        parts = line.split()
        if parts and parts[-1] == "total":
            return int(parts[3]) / TRACED
    return None


def copy_and_sync(files):
    """Seconds of `cp` of each file, and of `cp` then `sync` of the copies
    (the same durability the repair gives its change)."""
    start = time.perf_counter()
    for f in files:
        subprocess.run(["cp", f, f + ".copy"], cwd=work, check=True)
    copied = time.perf_counter() - start
    subprocess.run(["sync"] + [f + ".copy" for f in files], cwd=work, check=True)
    return copied, time.perf_counter() - start


def peer_wall(peer, name, have):
    if peer == "dbfcat" and have["dbfcat"]:
        undamaged(name)
        start = time.perf_counter()
        subprocess.run(["dbfcat", name, "empty"], cwd=work, check=True, stdout=subprocess.DEVNULL)
        return time.perf_counter() - start
    if peer == "python3-dbf" and have["python3-dbf"]:
        undamaged(name)
        script = os.path.join(base, "peer_dbf.py")
        open(script, "w").write(PEER_DBF)
        start = time.perf_counter()
        subprocess.run([DEBIAN_PYTHON, script, name + ".dbf", "copy.dbf"], cwd=work, check=True,
                       stdout=subprocess.DEVNULL)
        return time.perf_counter() - start
    return None


def main():
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(work)
    have = find_peers()
    if not have["time"]:
        sys.exit("GNU time (/usr/bin/time) is needed for the user CPU and the peak resident size")
    cost = float(subprocess.run([os.path.join(build, "tblmend-syscall-cost")], check=True,
                                capture_output=True, text=True).stdout)
    print("machine: %.3f us of user CPU charged per system call (getppid loop), %d CPUs, load %.1f"
          % (cost, os.cpu_count() or 0, os.getloadavg()[0]))
    calls = {"plain": calls_per_record("plain", have), "memo": calls_per_record("memo", have)}

    rows = {}
    for row, name, kind, records, peers in TABLES:
        cold = row.endswith("cold")
        folder, files = made(name, kind, records)
        size = sum(os.path.getsize(os.path.join(folder, f)) for f in files)
        memo_before = os.path.getsize(os.path.join(folder, name + ".FPT")) if kind == "memo" else 0
        place(folder, files)
        if "short" in row:
            count_short_by_two(os.path.join(work, name + ".DBF"))
        if cold:
            drop_cached(files)
        wall, user, rss, out_bytes = repair(name)
        memo_after = os.path.getsize(os.path.join(work, name + ".FPT")) if kind == "memo" else 0
        place(folder, files)
        if cold:
            drop_cached(files)
        cp, cp_sync = copy_and_sync(files)
        ratios = {"cp": (wall / cp, cp), "cp+sync": (wall / cp_sync, cp_sync)}
        for peer in peers:
            # dbfcat and python3-dbf copy the undamaged table, placed afresh
            # under the names they look for.
            place(folder, files, name_to=name)
            seconds = peer_wall(peer, name, have)
            ratios[peer] = (wall / seconds, seconds) if seconds else None
        rows[row] = dict(kind=kind, records=records, size=size, wall=wall, user=user, rss=rss, out=out_bytes,
                          ratios=ratios, memo_before=memo_before, memo_after=memo_after)

    print()
    head = ("table", "records", "MB", "seconds", "calls/rec", "user us/rec", "peak MiB", "cp+sync s",
            "x cp+sync", "x cp", "x dbfcat", "x python3-dbf")
    print("%-13s %10s %7s %8s %9s %11s %8s %9s %9s %7s %8s %13s" % head)
    for row, name, kind, records, peers in TABLES:
        r = rows[row]
        c = calls[kind]

        def ratio(peer):
            x = r["ratios"].get(peer)
            return "%.4f" % x[0] if x else "-"

        print("%-13s %10d %7.1f %8.4f %9s %11.3f %8.2f %9.2f %9s %7s %8s %13s"
              % (row, records, r["size"] / 1e6, r["wall"], "%.5f" % c if c is not None else "-",
                 r["user"] * 1e6 / records, r["rss"], r["ratios"]["cp+sync"][1], ratio("cp+sync"), ratio("cp"),
                 ratio("dbfcat"), ratio("python3-dbf")))
    print()
    for name in ("P1M", "M200K"):
        for peer, x in rows[name]["ratios"].items():
            if x and peer not in ("cp", "cp+sync"):
                print("%s: %s took %.2f s" % (name, peer, x[1]))

    failures = 0

    def target(what, ok):
        nonlocal failures
        failures += not ok
        print("  %-74s %s" % (what, "met" if ok else "NOT MET"))

    print()
    print("targets")
    p10k, p1, p10, m = rows["P10K"], rows["P1M"], rows["P10M"], rows["M200K"]
    target("10M x 100 B: wall within 3 x the 10k repair's (%.2f x)" % (p10["wall"] / p10k["wall"]),
           p10["wall"] <= 3 * p10k["wall"])
    x10 = p10["ratios"]["cp+sync"][0]
    target("10M x 100 B: wall <= 0.02 x cp+sync of the same file (%.4f x)" % x10, x10 <= 0.02)
    xm = m["ratios"]["cp"][0]
    target("200,000 memo texts: no slower than before, <= %.2f x cp (%.3f x)" % (MEMO_BEFORE_X_CP, xm),
           xm <= MEMO_BEFORE_X_CP)
    target("200,000 memo texts: <= 0.05 calls per record", calls["memo"] is not None and calls["memo"] <= 0.05)
    target("200,000 memo texts: <= 1.0 us user CPU per record", m["user"] * 1e6 / m["records"] <= 1.0)
    target("200,000 memo texts: peak resident <= 8 MiB", m["rss"] <= 8.0)
    target("200,000 memo texts: repaired memo file no larger than the damaged one",
           m["memo_after"] <= m["memo_before"])
    target("1M x 100 B: peak resident <= 8 MiB", p1["rss"] <= 8.0)
    cold = rows["P10Mcold"]
    target("10M x 100 B, not in the page cache: wall <= 0.02 x cp+sync (%.4f x)" % cold["ratios"]["cp+sync"][0],
           cold["ratios"]["cp+sync"][0] <= 0.02)
    short, short_cold = rows["P10Mshort"], rows["P10Mshortcold"]
    target("10M x 100 B, count short by 2: wall within 3 x the 10k repair's (%.2f x)"
           % (short["wall"] / p10k["wall"]), short["wall"] <= 3 * p10k["wall"])
    target("10M x 100 B, count short by 2: wall <= 0.02 x cp+sync (%.4f x)" % short["ratios"]["cp+sync"][0],
           short["ratios"]["cp+sync"][0] <= 0.02)
    target("10M x 100 B, count short by 2, not in the page cache: wall <= 0.02 x cp+sync (%.4f x)"
           % short_cold["ratios"]["cp+sync"][0], short_cold["ratios"]["cp+sync"][0] <= 0.02)
    target("10M x 100 B: peak resident within 1 MiB of 10k (%.2f vs %.2f)" % (p10["rss"], p10k["rss"]),
           p10["rss"] - p10k["rss"] <= 1.0)
    target("standard output <= 4 KB on every table", all(r["out"] <= 4096 for r in rows.values()))
    print()
    print("targets not met: %d" % failures)


main()
