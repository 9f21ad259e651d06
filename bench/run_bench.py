"""Benchmark of the repair. Usage: run_bench.py BUILD_DIR WORK_DIR

For each table: records and MB per second, peak resident memory, the ratio of
the repair's wall time to cp of the same files, system calls per record
(strace -c -f), user CPU per record and the bytes written to standard output.
"""
import os
import shutil
import subprocess
import sys
import time

build, work = sys.argv[1], sys.argv[2]
tblmend = os.path.join(build, "tblmend")
maketable = os.path.join(build, "tblmend-maketable")

TABLES = [
    # name, kind, records, syscall target, resident target (MiB)
    ("PLAIN", "plain", 1000000, 11),
    ("MEMO", "memo", 200000, 20),
]
SMALL = 10000
# strace makes every call slow: the calls are counted on a table of the same
# shape with this many records, and given per record.
TRACED = 100000


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, cwd=work, **kwargs)


def files_of(name):
    return [f for f in (name + ".DBF", name + ".FPT") if os.path.exists(os.path.join(work, f))]


def restore(name):
    for f in files_of(name + "_ORIG"):
        shutil.copyfile(os.path.join(work, f), os.path.join(work, f.replace("_ORIG", "")))
    for f in ("$T1.DBF", "$T1.FPT"):
        p = os.path.join(work, f)
        if os.path.exists(p):
            os.remove(p)


def make(name, kind, records):
    run([maketable, kind, name, str(records)], stdout=subprocess.DEVNULL)
    for f in files_of(name):
        shutil.copyfile(os.path.join(work, f), os.path.join(work, f.replace(name, name + "_ORIG")))


def timed_child(argv, stdout):
    # GNU time measures from a small parent: the peak resident size of a
    # child forked from this interpreter would start at the interpreter's.
    figures = os.path.join(work, "time.txt")
    start = time.perf_counter()
    subprocess.run(["/usr/bin/time", "-o", figures, "-f", "%U %M"] + argv, cwd=work, stdout=stdout,
                   stdin=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - start
    user, rss_kb = open(figures).read().split()[-2:]
    return wall, float(user), int(rss_kb) / 1024.0


def repair(name):
    restore(name)
    out_path = os.path.join(work, name + ".out")
    with open(out_path, "wb") as out:
        wall, user, rss = timed_child([tblmend, name], out)
    return wall, user, rss, os.path.getsize(out_path)


def copy_time(name):
    start = time.perf_counter()
    for f in files_of(name):
        run(["cp", f, f + ".copy"])
    wall = time.perf_counter() - start
    for f in files_of(name):
        os.remove(os.path.join(work, f + ".copy"))
    return wall


def syscalls(name):
    restore(name)
    summary = os.path.join(work, name + ".strace")
    run(["strace", "-c", "-f", "-o", summary, tblmend, name], stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    total = 0
    for line in open(summary):
        parts = line.split()
        if parts and parts[-1] == "total":
            total = int(parts[3])
    return total


def main():
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    cost = float(subprocess.run([os.path.join(build, "tblmend-syscall-cost")], check=True,
                                capture_output=True, text=True).stdout)
    print("machine: %.3f us of user CPU charged per system call (getppid loop)" % cost)
    have_strace = shutil.which("strace") is not None
    failures = 0
    for name, kind, records, call_target in TABLES:
        make(name, kind, records)
        make(name + "S", kind, SMALL)
        make(name + "T", kind, TRACED)
        size = sum(os.path.getsize(os.path.join(work, f)) for f in files_of(name))
        cp_wall = copy_time(name)
        wall, user, rss, out_bytes = repair(name)
        _, _, small_rss, _ = repair(name + "S")
        print()
        print("%s: %d records (%s), %.1f MB" % (name, records, kind, size / 1e6))
        print("  wall time            %8.2f s" % wall)
        print("  records per second   %10.0f" % (records / wall))
        print("  MB per second        %10.1f" % (size / 1e6 / wall))
        print("  wall / cp            %10.1f   (cp %.3f s)" % (wall / cp_wall, cp_wall))
        ok = rss <= 8.0 and rss - small_rss <= 1.0
        failures += not ok
        print("  peak resident        %8.2f MiB  target <= 8 MiB and within 1 MiB of %d records (%.2f MiB): %s"
              % (rss, SMALL, small_rss, "met" if ok else "NOT MET"))
        per_record_us = user * 1e6 / records
        ok = per_record_us <= 0.5
        failures += not ok
        print("  user CPU per record  %8.3f us   target <= 0.5 us: %s" % (per_record_us, "met" if ok else "NOT MET"))
        ok = out_bytes <= 4096
        failures += not ok
        print("  standard output      %8d bytes target <= 4 KB: %s" % (out_bytes, "met" if ok else "NOT MET"))
        if have_strace:
            calls = syscalls(name + "T")
            per_record = calls / TRACED
            ok = per_record <= call_target
            failures += not ok
            print("  system calls         %8.2f per record  target <= %d: %s   (strace -c -f, %d records)"
                  % (per_record, call_target, "met" if ok else "NOT MET", TRACED))
            print("  user CPU charged to those calls ~%.3f us per record, the repair's own ~%.3f us"
                  % (per_record * cost, max(0.0, per_record_us - per_record * cost)))
        else:
            print("  system calls         (strace not installed)")
    print()
    print("targets not met: %d" % failures)


main()
