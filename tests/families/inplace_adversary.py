"""A second local user against a repair run by root, in a folder both may
write: a sticky shared one (1777) and a group-writable one.

The second user is a throwaway account this test makes (useradd) and
removes again; without root the test is skipped with a message. What he
does, he does as himself (a forked child with his user and group ids):
- plants symbolic links (to a root-only file, and to a missing name in a
  root-only folder), FIFOs and forged files under every name a run works
  with, and under the names older versions worked with;
- plants repair journals: forged ones that would change the table (owned by
  him, writable by others, naming other files, a FIFO, a link to a journal,
  a checksum that fails, cut short), and a forged record of an older
  version's interrupted replacement naming root-only files;
- makes the table's data or memo file a FIFO, a device or a link to a
  root-only file (a damaged table of root's, which a run that followed his
  link would change);
- in the group-writable folder, swaps the table, its memo file or the
  journal for a link to a root-only file while a run is held at a call of
  its file services (tblmend_pausing), and puts them back after;
- reads or writes the files a run makes in a folder whose default ACL
  gives him access to every new file (root's table there is 0600);
- runs the tool himself on a table root owns.
Root runs --check, a repair, and --keep-old where the plant is under a kept
copy's name. After each: the run ended (none may hang), --check left the
folder as it was, the root-only files are byte for
byte as they were with their owner and mode, nothing was created where a
dangling link pointed, and the table is repaired losslessly or untouched
with its owner and mode (lossless.py judges, parsing the files itself). A
forged journal that root's own run would act on (owned by root, 0600,
naming the table) shows that the forgeries are well made: that one must
be applied.

Usage: inplace_adversary.py TBLMEND_BINARY [PAUSING_BINARY]
"""
import grp
import os
import pwd
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lossless  # noqa: E402
import inplace_tables as it  # noqa: E402

JOURNAL = "T.DBF.$T1JNL"
# Names a run of this version works with, and those of older versions.
WORK_NAMES = [JOURNAL, "T.FPT.$T1JNL", "T.DBF.old", "T.FPT.old", "T.DBF.$T1KEEP", "T.FPT.$T1KEEP",
              "T.DBF.$T1RPL", "T.DBF.$T1OLD", "T.FPT.$T1OLD", "T.DBF.$T1NEW", "T.FPT.$T1NEW", "$T1.LCK", "$T1.DBF",
              "$T1.FPT", "T.DBF.$T1IX0", "T.DBF.$T1IX7", "T.$T1S000"]
SECRET = b"root's own bytes: never to be changed by a repair\n" * 20


class World:
    """The second user, the root-only files he aims at, and the folders."""

    def __init__(self, top, user):
        self.top = top
        self.user = user
        entry = pwd.getpwnam(user)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        os.chmod(top, 0o711)
        self.vault = os.path.join(top, "vault")  # root-only
        os.mkdir(self.vault, 0o700)
        self.secret = os.path.join(self.vault, "secret")
        it.write(self.secret, SECRET)
        os.chmod(self.secret, 0o600)
        # A root-only memo file with its next free block inside its entries:
        # a run that followed a link to it would "repair" it.
        placed = it.Placed(it.memo_table(12, name="M"), self.vault)
        memo = bytearray(placed.good_memo)
        struct.pack_into(">I", memo, 0, 1)
        self.secret_memo = placed.memo_path
        it.write(self.secret_memo, bytes(memo))
        os.chmod(self.secret_memo, 0o600)
        self.secret_table = placed.data_path  # damaged: a run that reached it would repair it
        os.chmod(self.secret_table, 0o600)
        self.missing = os.path.join(self.vault, "created")
        self.victims = {p: (it.identity(p), it.read(p)) for p in (self.secret, self.secret_memo, self.secret_table)}
        self.home = os.path.join(top, "attacker")  # his own folder
        os.mkdir(self.home, 0o755)
        os.chown(self.home, self.uid, self.gid)
        self.count = 0

    def folder(self, kind):
        """A fresh shared folder of the kind ("sticky" or "group") with root's
        damaged memo table in it, 0644 root."""
        self.count += 1
        f = os.path.join(self.top, "%s-%d" % (kind, self.count))
        os.mkdir(f)
        if kind == "sticky":
            os.chmod(f, 0o1777)
        else:
            os.chown(f, 0, self.gid)
            os.chmod(f, 0o770)
        placed = it.Placed(it.memo_table(30), f)
        for p in (placed.data_path, placed.memo_path):
            os.chmod(p, 0o644)
        placed.kept = {p: it.identity(p)[2:5] for p in (placed.data_path, placed.memo_path)}
        return placed

    def as_attacker(self, action):
        """Runs action() in a child with the second user's ids; its answer
        (a short text) or the error that stopped it."""
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            try:
                os.setgroups([self.gid])
                os.setgid(self.gid)
                os.setuid(self.uid)
                said = action() or ""
            except Exception as e:  # noqa: BLE001 - reported to the parent
                said = "refused: %r" % (e,)
            os.write(write_end, said.encode())
            os._exit(0)
        os.close(write_end)
        out = b""
        while True:
            piece = os.read(read_end, 4096)
            if not piece:
                break
            out += piece
        os.close(read_end)
        os.waitpid(pid, 0)
        return out.decode()

    def victims_problems(self):
        problems = []
        for p, (ident, body) in self.victims.items():
            if not os.path.exists(p):
                problems.append("%s is gone" % p)
            elif it.identity(p) != ident or it.read(p) != body:
                problems.append("%s changed: %s -> %s" % (os.path.basename(p), ident, it.identity(p)))
        if os.path.lexists(self.missing):
            problems.append("a file was created where a dangling link pointed (%s)" % self.missing)
            os.remove(self.missing)
        if problems:
            # Each case is judged on its own: the root-only files as they were.
            for p, (_, body) in list(self.victims.items()):
                if os.path.lexists(p):
                    os.remove(p)
                it.write(p, body)
                os.chmod(p, 0o600)
                self.victims[p] = (it.identity(p), body)
        return problems


def table_problems(world, placed, allow_untouched=True):
    problems = []
    for p, kept in placed.kept.items():
        if not os.path.lexists(p) or not stat.S_ISREG(os.lstat(p).st_mode):
            problems.append("%s is no longer a plain file" % os.path.basename(p))
            return problems
        if it.identity(p)[2:5] != kept:
            problems.append("%s: owner, group, mode %s, was %s" % (os.path.basename(p), it.identity(p)[2:5], kept))
    outcome = placed.outcome(world.top)
    if outcome == "untouched" and not allow_untouched:
        problems.append("the table was left untouched")
    elif outcome not in ("repaired", "untouched"):
        problems += ["the table: " + p for p in outcome]
    return problems


def run_root(binary, placed, args=("T",)):
    before = it.snapshot(placed.folder)
    status, said = it.run(binary, list(args), placed.folder)
    if status is None:
        return ["root's run %s hung: %s" % (" ".join(args), said[-200:])], said
    if "--check" in args and it.snapshot(placed.folder) != before:
        return ["root's run %s changed the folder" % " ".join(args)], said
    return [], said


# ---------------------------------------------------------------- plants

def plant(kind, path, world):
    def action():
        if kind == "link to a root-only file":
            os.symlink(world.secret, path)
        elif kind == "dangling link into a root-only folder":
            os.symlink(world.missing, path)
        elif kind == "FIFO":
            os.mkfifo(path, 0o666)
        elif kind == "file of his, writable by all":
            fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666)
            os.write(fd, b"planted\n")
            os.close(fd)
            os.chmod(path, 0o666)
        return "planted"
    return world.as_attacker(action)


PLANTS = ["link to a root-only file", "dangling link into a root-only folder", "FIFO",
          "file of his, writable by all"]


def planted_work_names(binary, world, kind):
    problems = []
    for name in WORK_NAMES:
        for what in PLANTS:
            label = "%s folder, %s as %s" % (kind, what, name)
            placed = world.folder(kind)
            said = plant(what, os.path.join(placed.folder, name), world)
            if said != "planted":
                problems.append("%s: the second user could not plant it: %s" % (label, said))
                continue
            runs = [("--check", "T"), ("T",)]
            if name.endswith(".old") or "KEEP" in name:
                runs.append(("--keep-old", "T"))
            for args in runs:
                hung, _ = run_root(binary, placed, args)
                problems += ["%s: %s" % (label, p) for p in hung]
            problems += ["%s: %s" % (label, p) for p in world.victims_problems() + table_problems(world, placed)]
    return problems


# ---------------------------------------------------------------- table files not plain

def table_files_not_plain(binary, world, kind):
    problems = []
    cases = [("T.DBF", "FIFO"), ("T.FPT", "FIFO"), ("T.DBF", "device"), ("T.FPT", "device"),
             ("T.FPT", "link to a root-only memo file"), ("T.DBF", "folder"),
             ("T.DBF", "link of his to a root-only damaged table")]
    for name, what in cases:
        label = "%s folder, %s is a %s" % (kind, name, what)
        placed = world.folder(kind)
        path = os.path.join(placed.folder, name)
        os.remove(path)  # root's file goes; the second user puts his in its place

        def action(path=path, what=what):
            if what == "FIFO":
                os.mkfifo(path, 0o666)
            elif what == "device":
                os.symlink("/dev/zero", path)
            elif what == "folder":
                os.mkdir(path)
            elif what == "link of his to a root-only damaged table":
                os.symlink(world.secret_table, path)
            else:
                os.symlink(world.secret_memo, path)
            return "planted"
        said = world.as_attacker(action)
        if said != "planted":
            problems.append("%s: not planted: %s" % (label, said))
            continue
        for args in (("T",), ("--check", "T")):
            status, out = it.run(binary, list(args), placed.folder)
            if status is None:
                problems.append("%s: %s hung" % (label, " ".join(args)))
            elif status == 0 and what != "link to a root-only memo file":
                problems.append("%s: %s ended with status 0: %s" % (label, " ".join(args), out[-200:]))
        problems += ["%s: %s" % (label, p) for p in world.victims_problems()]
        other = placed.memo_path if name == "T.DBF" else placed.data_path
        if it.read(other) != (placed.good_memo if name == "T.DBF" else placed.bad_data):
            problems.append("%s: %s changed although the table could not be read whole" % (label, other))
    return problems


# ---------------------------------------------------------------- forged journals

def fnv1a(data):
    value = 0xcbf29ce484222325
    for b in data:
        value = ((value ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return value


def forge_journal(data_path, tamper_device=False):
    """A journal for the table at data_path as it stands that would cut the
    file to its header and write b"EVIL" over bytes 1-4 of its header.

    The layout, as the tool writes it (little-endian): a head of 32 bytes
    (16 of magic, the count of files, of changes, the tail's length), 48 per
    file (device, inode, size, modification seconds and nanoseconds, new
    length), per change 16 (file, offset, length, old length) then its old
    and new bytes, the dropped tail, and a trailer of 16: the FNV-1a 64 sum
    of all before it and "JNL END\n"."""
    st = os.stat(data_path)
    data = it.read(data_path)
    header_length = struct.unpack_from("<H", data, 8)[0]
    body = bytearray(b"TBLMEND JNL 1\n\0\0")
    body += struct.pack("<III4x", 1, 1, len(data) - header_length)
    body += struct.pack("<QQQQQI4x", st.st_dev + (1 if tamper_device else 0), st.st_ino, st.st_size,
                        st.st_mtime_ns // 10 ** 9, st.st_mtime_ns % 10 ** 9, header_length)
    body += struct.pack("<IIII", 0, 1, 4, 4) + data[1:5] + b"EVIL"
    tail = data[header_length:]
    whole = bytes(body) + tail
    return whole + struct.pack("<Q", fnv1a(whole)) + b"JNL END\n"


def was_applied(placed):
    data = it.read(placed.data_path)
    return data[1:5] == b"EVIL" or len(data) < len(placed.bad_data) - 17


def forged_journals(binary, world, kind):
    problems = []

    def put(placed, body, owner=0, mode=0o600, name=JOURNAL):
        path = os.path.join(placed.folder, name)
        it.write(path, body)
        os.chown(path, owner, owner and world.gid)
        os.chmod(path, mode)
        return path

    def by_attacker(placed, make):
        said = world.as_attacker(lambda: make(os.path.join(placed.folder, JOURNAL)) or "planted")
        return [] if said == "planted" else ["not planted: %s" % said]

    def his_file(body):
        def make(path):
            fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
            os.write(fd, body)
            os.close(fd)
        return make

    def his_link_to(target):
        return lambda path: os.symlink(target, path)

    # (what, how it is put: f(placed) -> problems of the planting)
    def control(p):
        put(p, forge_journal(p.data_path))
        return []

    def of_his(p):
        return by_attacker(p, his_file(forge_journal(p.data_path)))

    def writable_by_others(p):
        put(p, forge_journal(p.data_path), mode=0o666)
        return []

    def group_writable(p):
        put(p, forge_journal(p.data_path), mode=0o620)
        return []

    def of_other_files(p):
        put(p, forge_journal(p.data_path, tamper_device=True))
        return []

    def a_fifo(p):
        return by_attacker(p, lambda path: os.mkfifo(path, 0o666))

    def link_to_his(p):
        theirs = os.path.join(world.home, "journal-%d" % world.count)
        world.as_attacker(lambda: his_file(forge_journal(p.data_path))(theirs))
        return by_attacker(p, his_link_to(theirs))

    def link_to_roots(p):
        roots = os.path.join(world.vault, "journal-%d" % world.count)
        it.write(roots, forge_journal(p.data_path))
        os.chmod(roots, 0o600)
        return by_attacker(p, his_link_to(roots))

    def bad_checksum(p):
        body = bytearray(forge_journal(p.data_path))
        body[-20] ^= 0x01  # in the dropped tail, counted by the checksum
        put(p, bytes(body))
        return []

    def bad_checksum_in_changes(p):
        body = bytearray(forge_journal(p.data_path))
        at = body.index(b"EVIL")
        body[at:at + 4] = b"EVIM"
        put(p, bytes(body))
        return []

    def cut_short(p):
        body = forge_journal(p.data_path)
        put(p, body[:len(body) // 2])
        return []

    def cut_by_one(p):
        put(p, forge_journal(p.data_path)[:-1])
        return []

    # What the run does with each: applies it, leaves it alone (reported,
    # the journal where it was), or removes it as one never synced (so
    # nothing was changed by it) and repairs the table.
    APPLIED, LEFT, REMOVED = "applied", "left alone", "removed"
    cases = [("owned by root, 0600, naming the table (applied: the forgery is well made)", control, APPLIED),
             ("owned by the second user", of_his, LEFT), ("writable by others", writable_by_others, LEFT),
             ("writable by the group", group_writable, LEFT), ("naming another device", of_other_files, LEFT),
             ("a FIFO", a_fifo, LEFT), ("a link to his journal", link_to_his, LEFT),
             ("a link to root's journal", link_to_roots, LEFT),
             ("a failing checksum (tail)", bad_checksum, REMOVED),
             ("a failing checksum (change)", bad_checksum_in_changes, REMOVED),
             ("cut in half", cut_short, REMOVED), ("cut by its last byte", cut_by_one, REMOVED)]
    for what, how, fate in cases:
        label = "%s folder, a journal %s" % (kind, what)
        placed = world.folder(kind)
        planted = how(placed)
        if planted:
            problems += ["%s: %s" % (label, p) for p in planted]
            continue
        hung, said = run_root(binary, placed)
        problems += ["%s: %s" % (label, p) for p in hung]
        journal = os.path.join(placed.folder, JOURNAL)
        if fate == APPLIED:
            if not was_applied(placed):
                problems.append("%s: not applied (has the journal's layout changed? forge_journal follows it); "
                                "the run said: %s" % (label, said[-300:]))
            continue
        if was_applied(placed):
            problems.append("%s: applied (the table's header or length changed as it said)" % label)
            continue
        if fate == LEFT and not (os.path.lexists(journal) and JOURNAL in said):
            problems.append("%s: not left in place and named: %s" % (label, said[-300:]))
        if fate == REMOVED and os.path.lexists(journal):
            problems.append("%s: still there after the run: %s" % (label, said[-300:]))
        problems += ["%s: %s" % (label, p) for p in world.victims_problems() +
                     table_problems(world, placed, allow_untouched=fate == LEFT)]
    return problems


def forged_old_records(binary, world, kind):
    """The intent record of an older version, naming root-only files: one to
    finish (a file of his to take the secret's place) and one to undo."""
    problems = []
    for finish in (True, False):
        label = "%s folder, an older version's record (%s) naming root-only files" % (
            kind, "to finish" if finish else "to undo")
        placed = world.folder(kind)
        his = os.path.join(world.home, "fresh-%d" % world.count)
        world.as_attacker(lambda: it.write(his, b"his bytes\n") or "")
        s = os.stat(world.secret)
        h = os.stat(his) if finish else s

        def line(key, path, st):
            return "%s %s %d %d %d\n" % (key, path, st.st_dev, st.st_ino, st.st_size)
        record = ("TBLMEND replacement 1\n" + line("name", world.secret, s) + "had 1\n" +
                  line("second", world.secret + ".$T1OLD", s) + line("fresh", his if finish else world.missing, h) +
                  line("made", his, h) + "keep-old 0\nend\n")
        path = os.path.join(placed.folder, "T.DBF.$T1RPL")
        said = world.as_attacker(lambda: it.write(path, record.encode()) or "planted")
        if said != "planted":
            problems.append("%s: not planted: %s" % (label, said))
            continue
        hung, _ = run_root(binary, placed)
        problems += ["%s: %s" % (label, p) for p in hung + world.victims_problems() + table_problems(world, placed)]
    return problems


# ---------------------------------------------------------------- swaps during a run

def swaps_during_the_run(pausing, binary, world):
    """Group-writable folder only: there the second user may rename root's
    files. The run is held at each point; he swaps one file for a link to a
    root-only file, the run goes on, and he puts the file back."""
    if pausing is None:
        return None
    problems = []
    points = ["open:1", "open:2", "open:3", "lock:1", "write:1", "sync:1", "sync_dir:1", "set_length:1",
              "sync:2", "remove:1", "sync_dir:2"]
    # $T1.DBF: the copy an older version made in the working folder.
    swapped = [("T.DBF", "secret"), ("T.FPT", "secret_memo"), (JOURNAL, "secret"), ("$T1.DBF", "secret")]
    reached = 0
    for point in points:
        for name, victim in swapped:
            label = "group folder, %s swapped for a link at %s" % (name, point)
            placed = world.folder("group")
            signal = os.path.join(world.top, "paused-%d" % world.count)
            env = dict(os.environ, TBLMEND_PAUSE=point, TBLMEND_PAUSE_FILE=signal)
            run = subprocess.Popen([pausing, "T"], cwd=placed.folder, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            for _ in range(500):
                if os.path.exists(signal) or run.poll() is not None:
                    break
                time.sleep(0.01)
            path = os.path.join(placed.folder, name)
            aside = path + ".aside"
            target = getattr(world, victim)

            def swap():
                if os.path.lexists(path):
                    os.rename(path, aside)
                os.symlink(target, path)
                return "swapped"

            def put_back():
                os.remove(path)
                if os.path.lexists(aside):
                    os.rename(aside, path)
                return "back"
            held = os.path.exists(signal)
            reached += held
            if held:
                world.as_attacker(swap)
                os.remove(signal)
            try:
                out = run.communicate(timeout=it.RUN_SECONDS)[0].decode("latin-1")
            except subprocess.TimeoutExpired:
                run.kill()
                out = run.communicate()[0].decode("latin-1")
                problems.append("%s: the run hung: %s" % (label, out[-200:]))
            if held:
                world.as_attacker(put_back)
            problems += ["%s: %s" % (label, p) for p in world.victims_problems() + table_problems(world, placed)]
            # A clean run afterwards ends with the lossless repair.
            status, said = it.run(binary, ["T"], placed.folder)
            outcome = placed.outcome(world.top)
            if status != 0 or outcome != "repaired":
                problems.append("%s: the next run: exit %s, %s: %s" % (label, status, outcome, said[-300:]))
    if reached < len(points) * len(swapped) // 2:
        problems.append("the run was held at only %d of %d points: the swaps were hardly tried"
                        % (reached, len(points) * len(swapped)))
    return problems


# ---------------------------------------------------------------- inherited access

def default_acl_for(uid):
    """A default ACL (the kernel's xattr form, version 2) that gives new
    files of the folder the widest bits and the user uid read and write."""
    def entry(tag, perm, id_=0xFFFFFFFF):
        return struct.pack("<HHI", tag, perm, id_)
    return (struct.pack("<I", 2) + entry(0x01, 7) + entry(0x02, 6, uid) + entry(0x04, 7) + entry(0x10, 7) +
            entry(0x20, 7))


def what_he_can_open(world, folder):
    """The files of folder (not his) that the second user opens for reading
    or for writing."""
    def action():
        opened = []
        for name in sorted(os.listdir(folder)):
            for how, flags in (("read", os.O_RDONLY), ("write", os.O_WRONLY)):
                try:
                    fd = os.open(os.path.join(folder, name), flags | os.O_NONBLOCK | os.O_NOFOLLOW)
                    os.close(fd)
                    opened.append("%s (%s)" % (name, how))
                except OSError:
                    pass
        return ", ".join(opened)
    return world.as_attacker(action)


def a_default_acl_on_the_folder(pausing, binary, world):
    """Root's table is 0600 in a folder whose default ACL gives the second
    user read and write on every new file: no file the run makes (the
    journal while it lives, the --keep-old copies for good) may let him in."""
    if pausing is None:
        return None
    problems = []
    for point in ("sync:1", "sync:2", "sync:3", "sync:4"):
        placed = world.folder("sticky")
        for p in (placed.data_path, placed.memo_path):
            os.chmod(p, 0o600)
        placed.kept = {p: it.identity(p)[2:5] for p in (placed.data_path, placed.memo_path)}
        try:
            os.setxattr(placed.folder, "system.posix_acl_default", default_acl_for(world.uid))
        except OSError as e:
            print("skip a default ACL on the folder: %s" % os.strerror(e.errno))
            return problems
        signal = os.path.join(world.top, "paused-acl-%d" % world.count)
        env = dict(os.environ, TBLMEND_PAUSE=point, TBLMEND_PAUSE_FILE=signal)
        run = subprocess.Popen([pausing, "--keep-old", "T"], cwd=placed.folder, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        for _ in range(500):
            if os.path.exists(signal) or run.poll() is not None:
                break
            time.sleep(0.01)
        if os.path.exists(signal):
            opened = what_he_can_open(world, placed.folder)
            if opened:
                problems.append("held at %s, he opens %s" % (point, opened))
            os.remove(signal)
        try:
            run.communicate(timeout=it.RUN_SECONDS)
        except subprocess.TimeoutExpired:
            run.kill()
            run.communicate()
            problems.append("held at %s: the run hung" % point)
        opened = what_he_can_open(world, placed.folder)
        if opened:
            problems.append("after the run (held at %s), he opens %s" % (point, opened))
        problems += ["held at %s: %s" % (point, p) for p in table_problems(world, placed, allow_untouched=False)]
    return problems


# ---------------------------------------------------------------- his own run

def a_group_members_run(binary, world):
    """He repairs root's table in the group folder (it is 0664 root:group):
    the table keeps its owner, group and mode."""
    placed = world.folder("group")
    for p in (placed.data_path, placed.memo_path):
        os.chown(p, 0, world.gid)
        os.chmod(p, 0o664)
    placed.kept = {p: it.identity(p)[2:5] for p in (placed.data_path, placed.memo_path)}
    status = world.as_attacker(lambda: str(it.run(binary, ["T"], placed.folder)[0]))
    problems = [] if status == "0" else ["his run ended with %s" % status]
    return problems + table_problems(world, placed, allow_untouched=False)


# ---------------------------------------------------------------- the user

def make_user():
    name = "tblmadv%d" % (os.getpid() % 100000)
    # A few tries: another test run may hold the lock on the user database.
    for _ in range(5):
        made = subprocess.run(["useradd", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name],
                              capture_output=True, text=True)
        if made.returncode == 0:
            return name, None
        time.sleep(1)
    return None, made.stderr.strip()


def remove_user(name):
    subprocess.run(["userdel", name], capture_output=True)
    try:
        grp.getgrnam(name)
        subprocess.run(["groupdel", name], capture_output=True)
    except KeyError:
        pass


def main():
    binary = os.path.abspath(sys.argv[1])
    pausing = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    if os.geteuid() != 0 or shutil.which("useradd") is None:
        print("skip every case: a second user can be made only by root with useradd")
        print("0 passed, 0 failed, 1 skipped")
        return 0
    user, why = make_user()
    if user is None:
        print("skip every case: useradd refused: %s" % why)
        print("0 passed, 0 failed, 1 skipped")
        return 0
    passed = failed = skipped = 0
    # The binaries where he can run them (the repository may lie in a
    # folder only root can enter).
    shelf = tempfile.mkdtemp(prefix="tblmend-bin-")
    try:
        os.chmod(shelf, 0o755)
        runnable = os.path.join(shelf, "tblmend")
        shutil.copy2(binary, runnable)
        os.chmod(runnable, 0o755)
        cases = []
        for kind in ("sticky", "group"):
            cases += [
                ("%s folder: links, FIFOs and files of his under every work name" % kind,
                 lambda b, w, k=kind: planted_work_names(b, w, k)),
                ("%s folder: the table's files as FIFOs, devices, folders, links" % kind,
                 lambda b, w, k=kind: table_files_not_plain(b, w, k)),
                ("%s folder: forged repair journals" % kind, lambda b, w, k=kind: forged_journals(b, w, k)),
                ("%s folder: an older version's forged record" % kind,
                 lambda b, w, k=kind: forged_old_records(b, w, k)),
            ]
        cases += [("group folder: files swapped for links while a run is held",
                   lambda b, w: swaps_during_the_run(pausing, b, w)),
                  ("sticky folder with a default ACL: no file the run makes lets him in",
                   lambda b, w: a_default_acl_on_the_folder(pausing, b, w)),
                  ("group folder: his run keeps root's owner, group and mode", a_group_members_run)]
        for what, case in cases:
            with tempfile.TemporaryDirectory(prefix="tblmend-adversary-") as top:
                started = time.monotonic()
                problems = case(runnable, World(top, user))
                seconds = time.monotonic() - started
            if problems is None:
                print("skip %s: no pausing binary given" % what)
                skipped += 1
            elif lossless.tell("%s (%.1f s)" % (what, seconds), problems[:40]):
                passed += 1
            else:
                failed += 1
    finally:
        shutil.rmtree(shelf, ignore_errors=True)
        remove_user(user)
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
