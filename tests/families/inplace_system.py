"""The repair made in place, through the binary, on a real system: what the
table's file keeps, where it lies, and who else uses it meanwhile.

- a table on a file system with less free space than the table itself (a
  small tmpfs; skipped with a message where mounting is not allowed) is
  repaired; with --keep-old, which needs room for the copy there, the run
  refuses and leaves the table as it was and no piece of the copy;
- the table's files keep their inode, owner, group, mode, an extended
  attribute, an ACL entry and a second hard link; a program that opened the
  table before the run reads the repaired header through its descriptor
  after it; a table named through a symbolic link stays a link and its
  target is repaired;
- a program that appends records without taking locks, running during 40
  repairs, loses none of them; nor does one record appended while the run
  is held at each call of its file services in turn;
- two runs started at once on one table from two working folders (or
  through its two hard links) both end, one repairs it and the other finds
  nothing to repair; a second run started
  while the first holds the table waits for it;
- the folder of a run killed after its journal was written, copied with
  cp -a: the copy's run leaves the journal alone (it names the original's
  files) and the original's run finishes; moved: the run finishes there.

Every outcome is judged by lossless.py, which parses the files itself.
Usage: inplace_system.py TBLMEND_BINARY [PAUSING_BINARY]
"""
import os
import stat
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lossless  # noqa: E402
import inplace_tables as it  # noqa: E402
import xbase_writer as xw  # noqa: E402
from xbase_writer import Col  # noqa: E402

MIB = 1024 * 1024


def skipped(what, why):
    print("skip %s: %s" % (what, why))
    return None


# ---------------------------------------------------------------- free space

def big_plain_image(records):
    """A FoxPro table of records of 100 bytes, undamaged."""
    head, _ = xw.data_image(xw.Table(xw.FOXPRO, [Col("LINE", "C", 99)], [], data_ext="DBF"))
    head = bytearray(head[:-1])  # the header without its end-of-file marker
    struct.pack_into("<I", head, 4, records)
    body = b"".join(b" %-98d." % i for i in range(records))
    return bytes(head) + body + b"\x1a"


def less_free_space_than_the_table(binary, top):
    what = "a 100 MB table on a file system with 5 MB free"
    if os.geteuid() != 0:
        return skipped(what, "mounting a tmpfs needs root")
    good = big_plain_image(1000000)
    bad = it.damage(good, claimed=12, partial=61)
    mount = os.path.join(top, "small")
    os.mkdir(mount)
    size_kib = (len(bad) + 5 * MIB) // 1024 + 1
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk,mode=0755" % size_kib, "tblmend-test", mount],
                          capture_output=True, text=True)
    if made.returncode != 0:
        return skipped(what, "mount refused: " + made.stderr.strip())
    try:
        path = os.path.join(mount, "T.DBF")
        it.write(path, bad)
        free = os.statvfs(mount)
        free_bytes = free.f_bavail * free.f_frsize
        problems = []
        if free_bytes >= len(bad):
            problems.append("the file system has %d bytes free, more than the table's %d" % (free_bytes, len(bad)))
        status, said = it.run(binary, ["T"], mount, timeout=120)
        if status != 0:
            problems.append("exit %s: %s" % (status, said[-500:]))
        ref = os.path.join(top, "reference.DBF")
        it.write(ref, good)
        problems += lossless.check(ref, None, path, None, readers=False)
        left = it.work_files(mount)
        if left:
            problems.append("work files left: %s" % left)
        # --keep-old needs room for the kept copy (no reflink on tmpfs): the
        # run refuses before it changes anything and leaves no piece of it.
        with open(path, "r+b") as f:
            f.write(bad[:8])
            f.truncate(len(bad) - 61)
            f.seek(0, os.SEEK_END)
            f.write(bad[-61:])
        status, said = it.run(binary, ["--keep-old", "T"], mount, timeout=120)
        if status == 0:
            problems.append("--keep-old with no room for the copy ended with status 0: %s" % said[-300:])
        if it.read(path) != bad:
            problems.append("--keep-old with no room for the copy changed the table")
        if sorted(os.listdir(mount)) != ["T.DBF"]:
            problems.append("--keep-old with no room for the copy left %s" % sorted(os.listdir(mount)))
        return problems
    finally:
        subprocess.run(["umount", mount], capture_output=True)


# ---------------------------------------------------------------- what the file keeps

ACL_XATTR = "system.posix_acl_access"


def acl_with_reader(uid, mode):
    """An access ACL (the kernel's xattr form, version 2) of the mode's owner,
    group and other bits plus a named user who may read."""
    def entry(tag, perm, id_=0xFFFFFFFF):
        return struct.pack("<HHI", tag, perm, id_)
    return (struct.pack("<I", 2) + entry(0x01, (mode >> 6) & 7) + entry(0x02, 4, uid) +
            entry(0x04, (mode >> 3) & 7) + entry(0x10, (mode >> 3) & 7 | 4) + entry(0x20, mode & 7))


def set_metadata(path, reader_uid):
    """An extended attribute and an ACL entry on path; what to compare after,
    or the reason the file system takes neither."""
    try:
        os.setxattr(path, "user.tblmend-test", b"kept through the repair")
    except OSError as e:
        return None, "no user extended attributes here (%s)" % os.strerror(e.errno)
    try:
        os.setxattr(path, ACL_XATTR, acl_with_reader(reader_uid, 0o640))
    except OSError as e:
        return None, "no ACLs here (%s)" % os.strerror(e.errno)
    return metadata(path), None


def metadata(path):
    return (it.identity(path), os.getxattr(path, "user.tblmend-test"), os.getxattr(path, ACL_XATTR))


HOLDER = r"""
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
print("open", flush=True)
sys.stdin.readline()
print(os.pread(fd, 32, 0).hex(), flush=True)
"""


def the_file_keeps_what_it_had(binary, top):
    folder, other = os.path.join(top, "t"), os.path.join(top, "elsewhere")
    os.mkdir(folder)
    os.mkdir(other)
    table = it.memo_table(30)
    placed = it.Placed(table, folder)
    # The memo file's next free block inside its entries: the repair changes
    # the memo file too.
    memo = bytearray(placed.good_memo)
    struct.pack_into(">I", memo, 0, 1)
    it.write(placed.memo_path, bytes(memo))
    placed.good_memo_damaged = bytes(memo)
    problems = []
    before = {}
    for path in (placed.data_path, placed.memo_path):
        os.chmod(path, 0o640)
        if os.geteuid() == 0:
            os.chown(path, 65534, 65534)
        os.link(path, os.path.join(other, "SECOND" + os.path.splitext(path)[1]))
        kept, why = set_metadata(path, 65534)
        if kept is None:
            return skipped("the table keeps its metadata", why)
        before[path] = kept
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, placed.data_path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        if holder.stdout.readline().strip() != "open":
            return ["the holding program did not start"]
        status, said = it.run(binary, ["T"], folder)
        if status is None:
            problems.append("the run hung while another program held the table open: %s" % said[-300:])
        elif status != 0:
            problems.append("exit %d: %s" % (status, said[-500:]))
        holder.stdin.write("read\n")
        holder.stdin.flush()
        seen = bytes.fromhex(holder.stdout.readline().strip() or "")
    finally:
        holder.kill()
        holder.wait()
    if seen != it.read(placed.data_path)[:32]:
        problems.append("through its descriptor the program reads the header %s, the file holds %s"
                        % (seen.hex(), it.read(placed.data_path)[:32].hex()))
    for path, kept in before.items():
        now = metadata(path)
        if now != kept:
            problems.append("%s: kept %s, now %s" % (os.path.basename(path), kept, now))
        second = os.path.join(other, "SECOND" + os.path.splitext(path)[1])
        if it.read(second) != it.read(path):
            problems.append("the second hard link of %s holds other bytes" % os.path.basename(path))
    ref_data, ref_memo = placed.references(top)
    problems += lossless.check(ref_data, ref_memo, placed.data_path, placed.memo_path, readers=False)
    if it.read(placed.memo_path) == placed.good_memo_damaged:
        problems.append("the memo file's next free block was not repaired")
    if it.work_files(folder):
        problems.append("work files left: %s" % it.work_files(folder))
    return problems


def a_link_stays_a_link(binary, top):
    folder, real = os.path.join(top, "named"), os.path.join(top, "real")
    os.mkdir(folder)
    os.mkdir(real)
    placed = it.Placed(it.plain_table(25, name="REAL"), real)
    link = os.path.join(folder, "T.DBF")
    os.symlink(os.path.join("..", "real", "REAL.DBF"), link)
    target_before = it.identity(placed.data_path)
    status, said = it.run(binary, ["T"], folder)
    problems = [] if status == 0 else ["exit %s: %s" % (status, said[-500:])]
    if not os.path.islink(link) or os.readlink(link) != os.path.join("..", "real", "REAL.DBF"):
        problems.append("T.DBF is no longer the link it was")
    if it.identity(placed.data_path) != target_before:
        problems.append("the link's target changed identity")
    outcome = placed.outcome(top)
    if outcome != "repaired":
        problems.append("the link's target: %s" % outcome)
    for f in (folder, real):
        if it.work_files(f):
            problems.append("work files left in %s: %s" % (os.path.basename(f), it.work_files(f)))
    return problems


# ---------------------------------------------------------------- an appender without locks

APPENDER = r"""
import os, sys, time
path, stop, record_length = sys.argv[1], sys.argv[2], int(sys.argv[3])
n = 0
while not os.path.exists(stop):
    fd = os.open(path, os.O_RDWR)
    try:
        size = os.fstat(fd).st_size
        end = size - 1 if os.pread(fd, 1, size - 1) == b"\x1a" else size
        record = (b" " + b"A%d" % n).ljust(record_length, b".")
        os.pwrite(fd, record + b"\x1a", end)
        n += 1
    finally:
        os.close(fd)
    time.sleep(0.001 + 0.0005 * (n % 5))
print(n, flush=True)
"""

SEQ_WIDTH = 19


def seq_table(rows):
    return xw.Table(xw.FOXPRO, [Col("SEQ", "C", SEQ_WIDTH)],
                    [[b"%-19s" % (b"R%d" % i)] for i in range(rows)], name="T", data_ext="DBF")


def an_appender_loses_nothing(binary, top):
    folder = os.path.join(top, "appended")
    os.mkdir(folder)
    base = seq_table(20)
    good, _ = xw.data_image(base)
    it.write(os.path.join(folder, "T.DBF"), it.damage(good, claimed=2, partial=0) + b"\x1a")
    stop = os.path.join(top, "stop")
    appender = subprocess.Popen([sys.executable, "-c", APPENDER, os.path.join(folder, "T.DBF"), stop,
                                 str(SEQ_WIDTH + 1)], stdout=subprocess.PIPE, text=True)
    problems = []
    repaired = 0
    try:
        for turn in range(40):
            status, said = it.run(binary, ["T"], folder)
            # A run may give up, the table left as it was, when the program
            # changed the table each time it planned.
            if status != 0 and "keeps changing the table" not in said:
                problems.append("run %d: exit %s: %s" % (turn + 1, status, said[-300:]))
                break
            repaired += "Repaired table" in said
            time.sleep(0.005)
    finally:
        it.write(stop, b"")
        appended = int(appender.communicate(timeout=30)[0].strip() or -1)
    status, said = it.run(binary, ["T"], folder)
    if status != 0:
        problems.append("the last run: exit %s: %s" % (status, said[-300:]))
    print("     %d records appended during 40 runs, %d of them repairs" % (appended, repaired))
    rows = base.rows + [[(b"A%d" % i).ljust(SEQ_WIDTH, b".")] for i in range(appended)]
    want = seq_table(0)
    want.rows = rows
    ref = os.path.join(top, "appended.DBF")
    it.write(ref, xw.data_image(want)[0])
    found = lossless.check(ref, None, os.path.join(folder, "T.DBF"), None, readers=False)
    if found:
        problems.append("after %d records appended during 40 runs (%d of them repairs):" % (appended, repaired))
        problems += found
    if repaired < 5:
        problems.append("only %d of the 40 runs had anything to repair: the appender hardly ran" % repaired)
    return problems


def append_one(path, record_length, n):
    """What the appender does once: a record over the end-of-file marker."""
    fd = os.open(path, os.O_RDWR)
    try:
        size = os.fstat(fd).st_size
        end = size - 1 if os.pread(fd, 1, size - 1) == b"\x1a" else size
        os.pwrite(fd, (b" " + b"A%d" % n).ljust(record_length, b".") + b"\x1a", end)
    finally:
        os.close(fd)


def a_record_appended_at_every_call(binary, pausing, top):
    """The run held at each call of its file services in turn (every open,
    lock, length, status, write, sync...), one record appended without
    locks while it is held: after the run and a clean run, that record is
    there and the table is whole."""
    if pausing is None:
        return skipped("a record appended at every call of a run", "no pausing binary given")
    problems = []
    points = 0
    for service in ("open", "lock", "length", "file_status", "write", "set_length", "sync", "sync_dir", "remove"):
        for k in range(1, 60):
            folder = os.path.join(top, "%s-%d" % (service, k))
            os.mkdir(folder)
            base = seq_table(20)
            good, _ = xw.data_image(base)
            path = os.path.join(folder, "T.DBF")
            it.write(path, it.damage(good, claimed=2, partial=0) + b"\x1a")
            signal = os.path.join(top, "paused")
            env = dict(os.environ, TBLMEND_PAUSE="%s:%d" % (service, k), TBLMEND_PAUSE_FILE=signal)
            run = subprocess.Popen([pausing, "T"], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            for _ in range(1000):
                if os.path.exists(signal) or run.poll() is not None:
                    break
                time.sleep(0.005)
            held = os.path.exists(signal)
            if held:
                append_one(path, SEQ_WIDTH + 1, 0)
                os.remove(signal)
            status, said = ended(run)
            if not held:
                break  # the run makes fewer calls of this service
            points += 1
            label = "appended at %s:%d" % (service, k)
            if status != 0:
                problems.append("%s: exit %s: %s" % (label, status, said[-300:]))
            status, said = it.run(binary, ["T"], folder)
            want = seq_table(0)
            want.rows = base.rows + [[b"A0".ljust(SEQ_WIDTH, b".")]]
            ref = os.path.join(top, "want.DBF")
            it.write(ref, xw.data_image(want)[0])
            found = lossless.check(ref, None, path, None, readers=False)
            if status != 0 or found:
                problems.append("%s: the clean run exit %s; %s" % (label, status, "; ".join(found[:3])))
    print("     %d calls held" % points)
    if points < 20:
        problems.append("only %d calls were held: the sweep hardly ran" % points)
    return problems


# ---------------------------------------------------------------- two runs at once

def ended(run):
    """(exit status or None when it did not end in time, what it said)."""
    try:
        out = run.communicate(timeout=it.RUN_SECONDS)[0]
        return run.returncode, out.decode("latin-1")
    except subprocess.TimeoutExpired:
        run.kill()
        return None, run.communicate()[0].decode("latin-1")


def two_runs_at_once(binary, top):
    """Turns 1-4: the same name from two working folders; turns 5-6: the
    table's two hard links, in two folders (their journals would lie apart:
    only the lock on the file itself keeps the runs apart)."""
    problems = []
    for turn in range(6):
        case = os.path.join(top, "two-%d" % turn)
        folder, one, two = (os.path.join(case, n) for n in ("data", "one", "two"))
        for f in (folder, one, two):
            os.makedirs(f)
        placed = it.Placed(it.memo_table(3000), folder)
        names = [os.path.join("..", "data", "T")] * 2
        if turn >= 4:
            os.link(placed.data_path, os.path.join(two, "T.DBF"))
            os.link(placed.memo_path, os.path.join(two, "T.FPT"))
            names = [os.path.join("..", "data", "T"), "T"]
        runs = [subprocess.Popen([binary, name], cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT) for name, cwd in zip(names, (one, two))]
        said = [ended(r) for r in runs]
        problems += judge_two(placed, top, said, "at once, turn %d" % (turn + 1))
        if any(status is None for status, _ in said):
            break  # one hang is enough: the others would only add their timeouts
    return problems


def judge_two(placed, top, said, label):
    problems = []
    for status, out in said:
        if status is None:
            problems.append("%s: a run did not end: %s" % (label, out[-300:]))
        elif status != 0:
            problems.append("%s: exit %d: %s" % (label, status, out[-300:]))
    repairs = sum("Repaired table" in out for _, out in said)
    nothing = sum("No repair was needed" in out for _, out in said)
    if (repairs, nothing) != (1, 1):
        problems.append("%s: %d runs repaired and %d found nothing to repair, want 1 and 1"
                        % (label, repairs, nothing))
    outcome = placed.outcome(top)
    if outcome != "repaired":
        problems.append("%s: %s" % (label, outcome))
    if it.work_files(placed.folder):
        problems.append("%s: work files left: %s" % (label, it.work_files(placed.folder)))
    return problems


def a_second_run_waits_for_the_first(binary, pausing, top):
    """The first run held at its first sync (its plan made, the table locked
    whole); the second, from another folder, must not end before the first
    is let go, and then finds nothing to repair."""
    if pausing is None:
        return skipped("a second run waits for the first", "no pausing binary given")
    case = os.path.join(top, "held")
    folder, one, two = (os.path.join(case, n) for n in ("data", "one", "two"))
    for f in (folder, one, two):
        os.makedirs(f)
    placed = it.Placed(it.memo_table(200), folder)
    signal = os.path.join(case, "paused")
    env = dict(os.environ, TBLMEND_PAUSE="sync:1", TBLMEND_PAUSE_FILE=signal)
    first = subprocess.Popen([pausing, "../data/T"], cwd=one, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    problems = []
    for _ in range(1000):
        if os.path.exists(signal) or first.poll() is not None:
            break
        time.sleep(0.01)
    if not os.path.exists(signal):
        first.kill()
        return ["the first run never reached a sync: %s" % first.communicate()[0].decode("latin-1")[-300:]]
    second = subprocess.Popen([binary, "../data/T"], cwd=two, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
    time.sleep(1.0)
    if second.poll() is not None:
        problems.append("the second run ended (exit %d) while the first held the table: %s"
                        % (second.returncode, second.communicate()[0].decode("latin-1")[-300:]))
    os.remove(signal)
    said = [ended(r) for r in (first, second)]
    if problems:
        return problems
    return judge_two(placed, top, said, "the second run started while the first held the table")


# ---------------------------------------------------------------- an interrupted run's folder copied or moved

def interrupted(pausing, folder, signal):
    """A run killed with its journal written and synced, before its first
    change (held at its first change of a length, then killed)."""
    env = dict(os.environ, TBLMEND_PAUSE="set_length:1", TBLMEND_PAUSE_FILE=signal)
    run = subprocess.Popen([pausing, "T"], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(1000):
        if os.path.exists(signal) or run.poll() is not None:
            break
        time.sleep(0.01)
    held = os.path.exists(signal)
    run.kill()
    run.wait()
    if held:
        os.remove(signal)
    return held


def a_copied_or_moved_folder(binary, pausing, top):
    """The folder of an interrupted run, copied with cp -a: the copy's run
    does not act on the journal (it names the original's files), says so and
    changes nothing; the original's run finishes its repair; once the user
    removes the copy's journal, its run repairs the copy. The folder moved
    instead: the run in the new place finishes the repair."""
    if pausing is None:
        return skipped("an interrupted run's folder copied or moved", "no pausing binary given")
    problems = []
    original = os.path.join(top, "original")
    os.mkdir(original)
    placed = it.Placed(it.memo_table(40), original)
    if not interrupted(pausing, original, os.path.join(top, "paused")):
        return ["the run never reached its first change of a length"]
    journals = [n for n in it.work_files(original) if n.upper().endswith("$T1JNL")]
    if len(journals) != 1 or placed.outcome(top) != "untouched":
        return ["after the kill: journals %s, table %s" % (journals, placed.outcome(top))]
    copy = os.path.join(top, "copy")
    subprocess.run(["cp", "-a", original, copy], check=True)
    copied = placed.elsewhere(copy)
    status, said = it.run(binary, ["T"], copy)
    if status == 0 or journals[0] not in said or copied.outcome(top) != "untouched":
        problems.append("the copy's run: exit %s, table %s, journal named: %s: %s"
                        % (status, copied.outcome(top), journals[0] in said, said[-300:]))
    status, said = it.run(binary, ["T"], original)
    if status != 0 or placed.outcome(top) != "repaired" or it.work_files(original):
        problems.append("the original's run: exit %s, table %s, left %s: %s"
                        % (status, placed.outcome(top), it.work_files(original), said[-300:]))
    os.remove(os.path.join(copy, journals[0]))
    status, said = it.run(binary, ["T"], copy)
    if status != 0 or copied.outcome(top) != "repaired":
        problems.append("the copy's run after its journal went: exit %s, table %s: %s"
                        % (status, copied.outcome(top), said[-300:]))

    first = os.path.join(top, "first-place")
    os.mkdir(first)
    placed = it.Placed(it.memo_table(40), first)
    if not interrupted(pausing, first, os.path.join(top, "paused")):
        return problems + ["the second run never reached its first change of a length"]
    moved = os.path.join(top, "moved", "here")
    os.makedirs(os.path.dirname(moved))
    os.rename(first, moved)
    placed = placed.elsewhere(moved)
    status, said = it.run(binary, ["T"], moved)
    if status != 0 or placed.outcome(top) != "repaired" or it.work_files(moved):
        problems.append("the moved folder's run: exit %s, table %s, left %s: %s"
                        % (status, placed.outcome(top), it.work_files(moved), said[-300:]))
    return problems


CASES = [
    ("a table on a file system with less free space than the table is repaired", less_free_space_than_the_table),
    ("inode, owner, mode, extended attribute, ACL, hard link and an open descriptor are kept",
     the_file_keeps_what_it_had),
    ("a table named by a symbolic link: the link stays, its target is repaired", a_link_stays_a_link),
    ("an appender without locks during 40 repairs loses no record", an_appender_loses_nothing),
    ("two runs started at once from two folders: one repairs, the other finds nothing", two_runs_at_once),
]


def main():
    binary = os.path.abspath(sys.argv[1])
    pausing = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    passed = failed = skips = 0
    cases = CASES + [("a second run waits while the first holds the table",
                      lambda b, top: a_second_run_waits_for_the_first(b, pausing, top)),
                     ("an interrupted run's folder copied with cp -a, and moved",
                      lambda b, top: a_copied_or_moved_folder(b, pausing, top)),
                     ("a record appended without locks at every call of a run is kept",
                      lambda b, top: a_record_appended_at_every_call(b, pausing, top))]
    for what, case in cases:
        with tempfile.TemporaryDirectory(prefix="tblmend-inplace-") as top:
            started = time.monotonic()
            problems = case(binary, top)
            seconds = time.monotonic() - started
        if problems is None:
            skips += 1
            continue
        if lossless.tell("%s (%.1f s)" % (what, seconds), problems):
            passed += 1
        else:
            failed += 1
    print("%d passed, %d failed, %d skipped" % (passed, failed, skips))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
