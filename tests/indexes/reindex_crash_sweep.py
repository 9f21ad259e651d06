"""--reindex killed at every call that changes files, then run again.

The real rooms table with one record changed by "another program", so that
its rooms.cdx is stale. A clean run of tblmend_crashing counts its calls of
each service; then for every k, before the k-th call and once it has been
made, the files are put back, the run is killed there (SIGKILL) and
- right after the kill the data file is as it was and rooms.cdx holds its
  old bytes or its rebuilt bytes, or, killed while the rebuilt bytes went
  over it in place, the whole work copy they come from is beside the table;
- a second run of the real binary exits 0 and leaves the rebuilt rooms.cdx
  (its change counter moved on once more where the first run had put it
  in place), with no work file beside the table.

Usage: reindex_crash_sweep.py TBLMEND_CRASHING TBLMEND FIXTURES
"""
import os
import shutil
import subprocess
import sys
import tempfile

CRASHING, TBLMEND, FIXTURES = sys.argv[1:4]
SERVICES = ["open", "write", "sync", "sync_dir", "rename", "remove", "close", "set_length"]
FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what)


def put_back(folder, data, cdx):
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    with open(os.path.join(folder, "rooms.dbf"), "wb") as f:
        f.write(data)
    with open(os.path.join(folder, "rooms.cdx"), "wb") as f:
        f.write(cdx)


def run(binary, folder, env_extra):
    env = dict(os.environ, TERM="dumb", **env_extra)
    return subprocess.run([binary, "--reindex", "rooms"], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode


def main():
    work = tempfile.mkdtemp(prefix="reindex-sweep-")
    folder = os.path.join(work, "t")
    os.mkdir(folder)
    try:
        data = bytearray(open(os.path.join(FIXTURES, "rooms.dbf"), "rb").read())
        header_length = data[8] | data[9] << 8
        data[header_length + 1:header_length + 11] = b"Aardvark  "
        if data.endswith(b"\x1a\x0a"):
            data = data[:-1]
        data = bytes(data)
        old_cdx = open(os.path.join(FIXTURES, "rooms.cdx"), "rb").read()
        put_back(folder, data, old_cdx)
        counts_file = os.path.join(work, "counts")
        status = run(CRASHING, folder, {"TBLMEND_CRASH_COUNTS": counts_file})
        check(status == 0, "clean run exits 0 (%d)" % status)
        new_cdx = open(os.path.join(folder, "rooms.cdx"), "rb").read()
        check(new_cdx != old_cdx, "the clean run rebuilt rooms.cdx")
        counts = {}
        for line in open(counts_file):
            name, count = line.split()
            counts[name] = int(count)
        kills = 0
        for service in SERVICES:
            for k in range(1, counts.get(service, 0) + 1):
                for when in ("", ":after"):
                    put_back(folder, data, old_cdx)
                    status = run(CRASHING, folder, {"TBLMEND_CRASH": "%s:%d%s" % (service, k, when)})
                    point = "%s:%d%s" % (service, k, when)
                    if status != -9:
                        check(status == 0, "%s: a run not killed exits 0 (%d)" % (point, status))
                        continue
                    kills += 1
                    now_data = open(os.path.join(folder, "rooms.dbf"), "rb").read()
                    now_cdx = open(os.path.join(folder, "rooms.cdx"), "rb").read()
                    check(now_data == data, "%s: the data file is as it was" % point)
                    if now_cdx not in (old_cdx, new_cdx):
                        # Killed while the new bytes went over it in place: the
                        # whole work copy they came from is beside the table.
                        copy = os.path.join(folder, "rooms.dbf.$T1IX0")
                        whole = os.path.exists(copy) and open(copy, "rb").read()[:len(new_cdx)] == new_cdx
                        check(whole, "%s: rooms.cdx is old or new, or its whole new copy is beside it" % point)
                    status = run(TBLMEND, folder, {})
                    check(status == 0, "%s: the next run exits 0 (%d)" % (point, status))
                    after = open(os.path.join(folder, "rooms.cdx"), "rb").read()
                    # (each rebuild moves the change counter, bytes 8-11, on)
                    check(after[:8] + after[12:] == new_cdx[:8] + new_cdx[12:],
                          "%s: the next run leaves the rebuilt rooms.cdx" % point)
                    left = sorted(os.listdir(folder))
                    check(left == ["rooms.cdx", "rooms.dbf"], "%s: no work file is left: %s" % (point, left))
        check(kills > 10, "the sweep killed the run at many points (%d)" % kills)
        print("%d kill points" % kills)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print("%d failures" % len(FAILURES))
        sys.exit(1)
    print("reindex crash sweep: all cases passed")


if __name__ == "__main__":
    main()
