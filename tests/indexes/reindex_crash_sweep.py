"""--reindex, and the repair of a table with a structural index, killed at
every call that changes files, then run again.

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

The repair: rooms.dbf with its record count damaged; after a kill the pair
is the damaged table with its old rooms.cdx, or the repaired table (index
flag kept) with its rebuilt rooms.cdx, or what the next run finishes (the
journal beside the table, or the whole copy of the rebuilt index); the next
run leaves the repaired table and the rebuilt index.

Both again with the index flag of rooms.dbf clear (rooms.cdx left beside it
by an older repair), which the run attaches again: --reindex puts the
rebuilt rooms.cdx in place before it sets the flag, so a kill leaves the
table unattached as it was, with rooms.cdx old or new (or its whole copy
beside), or attached with the rebuilt rooms.cdx; the repair sets the flag
with its other header bytes, as above. The next run ends attached.

Usage: reindex_crash_sweep.py TBLMEND_CRASHING TBLMEND FIXTURES
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

from index_checks import check, finish, read_counts

CRASHING, TBLMEND, FIXTURES = sys.argv[1:4]
SERVICES = ["open", "write", "sync", "sync_dir", "rename", "remove", "close", "set_length"]


def put_back(folder, data, cdx):
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    with open(os.path.join(folder, "rooms.dbf"), "wb") as f:
        f.write(data)
    with open(os.path.join(folder, "rooms.cdx"), "wb") as f:
        f.write(cdx)


def run(binary, folder, env_extra, args=("--reindex",)):
    env = dict(os.environ, TERM="dumb", **env_extra)
    return subprocess.run([binary] + list(args) + ["rooms"], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode


def same_index(a, b):
    """Equal but for the change counter (bytes 8-11), which each rebuild moves on."""
    return a[:8] + a[12:] == b[:8] + b[12:]


def sweep(work, label, data, old_cdx, args, reattach=False):
    folder = os.path.join(work, label)
    os.mkdir(folder)
    put_back(folder, data, old_cdx)
    counts_file = os.path.join(work, label + ".counts")
    status = run(CRASHING, folder, {"TBLMEND_CRASH_COUNTS": counts_file}, args)
    check(status == 0, "%s: clean run exits 0 (%d)" % (label, status))
    new_data = open(os.path.join(folder, "rooms.dbf"), "rb").read()
    new_cdx = open(os.path.join(folder, "rooms.cdx"), "rb").read()
    check(new_cdx != old_cdx, "%s: the clean run rebuilt rooms.cdx" % label)
    check(new_data[28] & 1, "%s: the index flag stays set" % label)
    counts = read_counts(counts_file)
    kills = 0
    for service in SERVICES:
        for k in range(1, counts.get(service, 0) + 1):
            for when in ("", ":after"):
                put_back(folder, data, old_cdx)
                point = "%s %s:%d%s" % (label, service, k, when)
                status = run(CRASHING, folder, {"TBLMEND_CRASH": "%s:%d%s" % (service, k, when)}, args)
                if status != -9:
                    check(status == 0, "%s: a run not killed exits 0 (%d)" % (point, status))
                    continue
                kills += 1
                now_data = open(os.path.join(folder, "rooms.dbf"), "rb").read()
                now_cdx = open(os.path.join(folder, "rooms.cdx"), "rb").read()
                names = os.listdir(folder)
                journal = any(n.endswith(".$T1JNL") for n in names)
                copy = os.path.join(folder, "rooms.dbf.$T1IX0")
                whole_copy = os.path.exists(copy) and open(copy, "rb").read()[:len(new_cdx)] == new_cdx
                old_pair = now_data == data and now_cdx == old_cdx
                new_pair = now_data == new_data and now_cdx == new_cdx
                # Re-attached by --reindex: the flag is set last.
                unattached = reattach and now_data == data and (now_cdx == new_cdx or whole_copy)
                check(old_pair or new_pair or journal or (now_data == new_data and whole_copy) or unattached,
                      "%s: the pair is old or new, or the next run's to finish" % point)
                if reattach:
                    check(now_data == data or now_cdx == new_cdx,
                          "%s: the flag is set only once the rebuilt index is in place" % point)
                status = run(TBLMEND, folder, {}, args)
                check(status == 0, "%s: the next run exits 0 (%d)" % (point, status))
                after_data = open(os.path.join(folder, "rooms.dbf"), "rb").read()
                after_cdx = open(os.path.join(folder, "rooms.cdx"), "rb").read()
                # The repair stamps today's date: compare past it.
                check(after_data[:1] + after_data[4:] == new_data[:1] + new_data[4:],
                      "%s: the next run leaves the repaired table" % point)
                check(same_index(after_cdx, new_cdx), "%s: the next run leaves the rebuilt rooms.cdx" % point)
                left = sorted(os.listdir(folder))
                check(left == ["rooms.cdx", "rooms.dbf"], "%s: no work file is left: %s" % (point, left))
    check(kills > 10, "%s: the sweep killed the run at many points (%d)" % (label, kills))
    print("%s: %d kill points" % (label, kills))


def main():
    work = tempfile.mkdtemp(prefix="reindex-sweep-")
    try:
        data = bytearray(open(os.path.join(FIXTURES, "rooms.dbf"), "rb").read())
        if data.endswith(b"\x1a\x0a"):
            data = data[:-1]
        old_cdx = open(os.path.join(FIXTURES, "rooms.cdx"), "rb").read()
        # --reindex: one record changed by "another program".
        stale = bytearray(data)
        header_length = stale[8] | stale[9] << 8
        stale[header_length + 1:header_length + 11] = b"Aardvark  "
        sweep(work, "reindex", bytes(stale), old_cdx, ("--reindex",))
        # The repair: the record count damaged.
        damaged = bytearray(data)
        damaged[4:8] = struct.pack("<I", 7)
        sweep(work, "repair", bytes(damaged), old_cdx, ())
        # The same with the flag cleared by an older repair: attached again.
        stale[28] &= 0xFE
        sweep(work, "reindex-reattach", bytes(stale), old_cdx, ("--reindex",), reattach=True)
        damaged[28] &= 0xFE
        sweep(work, "repair-reattach", bytes(damaged), old_cdx, ())
    finally:
        shutil.rmtree(work, ignore_errors=True)
    finish()
    print("index crash sweep: all cases passed")


if __name__ == "__main__":
    main()
