"""The repair killed at every call that changes files, then run again.

For each table below and each service of the file-services table that
changes what is on disk, a clean run of tblmend_crashing counts its calls;
then for every k from 1 to that count, and both before the k-th call and
once it has been made, the damaged table is put back, the run is killed
there (SIGKILL) and
- right after the kill the pair is its damaged bytes or its repaired bytes,
  or the journal t.dbf.$T1JNL stands beside it; a journal that is whole
  (its own checksum, parsed here, never through the tool) is the only thing
  that lets the pair be anything else;
- a second run of the real binary exits 0 and leaves the lossless repaired
  pair (lossless.py against the undamaged original), with nothing beside it
  but what --keep-old keeps (the damaged files, whole);
- what the second run says matches what the kill left: "Finished the
  interrupted repair" exactly where a whole journal stood, then no repair
  needed; otherwise it repairs exactly where the table was not repaired.
For some tables the recovery itself is killed as well: from every kill
point of the first run that leaves a whole journal, the second run is
killed at each of its own calls and a third run must end the job.

Usage: crash_sweep.py TBLMEND_CRASHING TBLMEND [FILTER]
"""
import os
import shutil
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lossless  # noqa: E402
import tool_run  # noqa: E402
import xbase_writer as xw  # noqa: E402
from xbase_writer import Col  # noqa: E402

SERVICES = ["open", "write", "sync", "sync_dir", "remove", "set_length", "close", "clone", "link", "rename"]
JOURNAL = "t.dbf.$T1JNL"
SIGKILL_STATUS = -9


# ------------------------------------------------------------------ tables

class Case:
    """A damaged table: its files as the sweep puts them back before every
    run, the undamaged original, and each record's memo texts."""

    def __init__(self, name, data, memo, damaged_data, damaged_memo, texts, memo_ext, memo_replaced,
                 keep_old=False, nested=False, tail=b""):
        self.name = name
        self.data = data                  # undamaged data file bytes
        self.memo = memo                  # undamaged memo file bytes, or None
        self.damaged_data = damaged_data + tail
        self.damaged_memo = damaged_memo  # None where the table has no memo file
        self.texts = texts                # per record, per memo column: bytes or None
        self.memo_ext = memo_ext
        self.memo_replaced = memo_replaced  # the repair changes the memo file too
        self.keep_old = keep_old
        self.nested = nested              # the recovery is killed as well


def fpt_out_of_order(memo_damaged):
    """FoxPro 2 (0xF5) with a 64-byte block memo file whose entries lie out
    of record order, unreferenced entries between them."""
    cols = [Col("NAME", "C", 8), Col("NOTE", "M", 10), Col("QTY", "N", 4), Col("MORE", "M", 10)]
    texts = [
        (b"first record's note", b"more of the first"),
        (b"second " * 20, None),
        (None, b"only the second memo"),
        (b"a note that spans " * 9, b"x"),
        (b"last", b"the last one " * 7),
    ]
    block = 64
    first = 512 // block
    # Blocks in the file's order: unreferenced entries (None) between them.
    order = [(3, 1), "unused one", (0, 0), (1, 0), "unused two " * 6, (4, 1), (2, 1), (3, 0), "unused three",
             (0, 1), (4, 0)]
    memo = bytearray(first * block)
    at = {}
    for item in order:
        while len(memo) % block:
            memo.append(0)
        b = len(memo) // block
        if isinstance(item, tuple):
            text = texts[item[0]][item[1]]
            at[item] = b
        else:
            text = item.encode()
        memo += struct.pack(">II", 1, len(text)) + text
    struct.pack_into(">I", memo, 0, (len(memo) + block - 1) // block)
    struct.pack_into(">H", memo, 6, block)
    rows = []
    for r, (a, b) in enumerate(texts):
        ref = [(b"%10d" % at[(r, c)]) if t is not None else b" " * 10 for c, t in enumerate((a, b))]
        rows.append([b"row %-4d" % r, ref[0], b"%4d" % (r * 3), ref[1]])
    # The references go in as record bytes: written as a plain table.
    t = xw.Table(xw.FOXPRO, [Col(c.name, "C", c.width) for c in cols], rows, version=0xF5)
    data = bytearray(xw.data_image(t)[0])
    for k, c in enumerate(cols):
        data[32 + 32 * k + 11] = ord(c.type)
    damaged = bytearray(data)
    struct.pack_into("<I", damaged, 4, 2)  # the header claims 2 records of 5
    damaged_memo = bytearray(memo)
    if memo_damaged:
        struct.pack_into(">I", damaged_memo, 0, first + 2)  # next free block inside the entries
    return bytes(data), bytes(memo), bytes(damaged), bytes(damaged_memo), texts


def plain_table():
    cols = [Col("NAME", "C", 10), Col("QTY", "N", 5)]
    rows = [[b"%-10s" % (b"item %d" % i), b"%5d" % i] for i in range(6)]
    data = xw.data_image(xw.Table(xw.FOXPRO, cols, rows, version=0x03))[0]
    damaged = bytearray(data)
    struct.pack_into("<I", damaged, 4, 40)  # more records claimed than the file holds
    return bytes(data), None, bytes(damaged), None, [() for _ in rows]


def dbase3_table():
    cols = [Col("NAME", "C", 6), Col("NOTE", "M", 10)]
    texts = [(b"dBase III text one",), (None,), (b"two " * 200,), (b"three",)]
    rows = [[b"n%-5d" % i, t[0]] for i, t in enumerate(texts)]
    t = xw.Table(xw.DBASE3, cols, rows, memo_ext="dbt")
    data, memo = xw.data_image(t)
    damaged = bytearray(data)
    struct.pack_into("<I", damaged, 4, 1)
    damaged_memo = bytearray(memo)
    struct.pack_into("<I", damaged_memo, 0, 2)  # next free block inside the entries
    return data, memo, bytes(damaged), bytes(damaged_memo), texts


def vfp_table():
    """Visual FoxPro (0x30) with 4-byte binary references and its backlink."""
    cols = [Col("NAME", "C", 6), Col("NOTE", "M", 4), Col("QTY", "I", 4)]
    texts = [(b"vfp text one",), (None,), (b"two " * 90,), (b"three",)]
    rows = [[b"v%-5d" % i, t[0], struct.pack("<i", i)] for i, t in enumerate(texts)]
    t = xw.Table(xw.VFP, cols, rows, version=0x30)
    data, memo = xw.data_image(t)
    damaged = bytearray(data)
    struct.pack_into("<I", damaged, 4, 9)
    damaged[1:4] = b"\xff\xff\xff"  # an impossible date
    damaged_memo = bytearray(memo)
    struct.pack_into(">I", damaged_memo, 0, 9)  # next free block inside the entries
    return data, memo, bytes(damaged), bytes(damaged_memo), texts


def without_marker(b):
    return b[:-1] if b.endswith(b"\x1a") else b


def cases():
    out = []
    d, m, dd, dm, texts = fpt_out_of_order(memo_damaged=True)
    out.append(Case("FoxPro 2 memo table, both headers damaged, a partial record", d, m, without_marker(dd), dm,
                    texts, "fpt", True, nested=True, tail=b"partial"))
    out.append(Case("FoxPro 2 memo table, both headers damaged, --keep-old", d, m, dd, dm, texts, "fpt", True,
                    keep_old=True))
    d, m, dd, dm, texts = fpt_out_of_order(memo_damaged=False)
    out.append(Case("FoxPro 2 memo table, the data file's header damaged, junk past the records", d, m, dd, dm,
                    texts, "fpt", False, tail=b"junk"))
    d, m, dd, dm, texts = plain_table()
    out.append(Case("table without a memo file, a partial record", d, m, without_marker(dd), dm, texts, None, False,
                    tail=b"item 6"))
    out.append(Case("table without a memo file, junk past the records", d, m, dd, dm, texts, None, False,
                    tail=b"junk"))
    d, m, dd, dm, texts = vfp_table()
    out.append(Case("Visual FoxPro memo table, both headers damaged, a partial record", d, m, without_marker(dd), dm,
                    texts, "fpt", True, nested=True, tail=b"v4"))
    d, m, dd, dm, texts = dbase3_table()
    out.append(Case("dBase III memo table (.DBT), both headers damaged", d, m, dd, dm, texts, "dbt", True))
    return out


# ------------------------------------------------------------- the checks

def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def without_date(b):
    return b[:1] + b[4:] if b is not None else None


def state_of(present, damaged, repaired):
    if present is None:
        return "missing"
    if present == damaged:
        return "old"
    if without_date(present) == without_date(repaired):
        return "new"
    return "other"


def references_resolve(case, data, memo_path):
    """Problems of the pair present: every memo reference of the data file
    resolves to the record's own text in the memo file present."""
    lay = lossless.Layout(data)
    cols = lay.memo_cols()
    if not cols:
        return []
    n = (len(data) - lay.header_length) // lay.record_length
    if n != len(case.texts):
        return ["the data file holds %d whole records, want %d" % (n, len(case.texts))]
    try:
        memo = lossless.Memo(memo_path, data[0])
    except (OSError, ValueError, struct.error) as e:
        return ["the memo file cannot be read: %s" % e]
    refs = []
    for r in range(n):
        at = lay.header_length + r * lay.record_length
        refs.append([lossless.decode_reference(data[at + o:at + o + w]) for _, o, w in cols])
    blocks = sorted({b for row in refs for b in row} - {0})
    problems = []
    for r, row in enumerate(refs):
        for c, block in enumerate(row):
            want = case.texts[r][c]
            if block == 0 or want is None:
                if (block == 0) != (want is None):
                    problems.append("record %d memo %d: reference %d, want %s" % (r + 1, c + 1, block, want))
                continue
            try:
                kind, text, _ = memo.entry(block, blocks)
            except (ValueError, struct.error) as e:
                problems.append("record %d memo %d: %s" % (r + 1, c + 1, e))
                continue
            if memo.format == "dbt3":
                text = text[:-2] if text.endswith(lossless.TEXT_END) else text.rstrip(b"\x1a")
            if kind != 1 or text != want:
                problems.append("record %d memo %d: block %d holds %r" % (r + 1, c + 1, block, text[:40]))
    return problems


def journal_whole(b):
    """A journal this tool writes, whole: its trailer and its own checksum
    (64-bit FNV-1a over every byte before the trailer)."""
    if b is None or len(b) < 48 or not b.startswith(b"TBLMEND JNL 1\n") or not b.endswith(b"JNL END\n"):
        return False
    h = 0xcbf29ce484222325
    for byte in b[:-16]:
        h = ((h ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return struct.unpack("<Q", b[-16:-8])[0] == h


class Left:
    """What a kill left: each file's state ("old", "new", "missing",
    "other"), whether a journal stands and whether it is whole, and whether
    a kept data file stands already."""


class Sweep:
    def __init__(self, crashing, binary, top):
        self.crashing = crashing
        self.binary = binary
        self.top = top
        self.points = {}  # case name -> {service: kill points}
        self.states = {}  # case name -> {"old/new"...: kill points that left it}

    def folders(self, case):
        """(folder the run works in, folder holding the table)."""
        run = os.path.join(self.top, "run")
        return run, run

    def restore(self, case):
        run, _ = self.folders(case)
        shutil.rmtree(run, ignore_errors=True)
        os.makedirs(run)
        with open(os.path.join(run, "t.dbf"), "wb") as f:
            f.write(case.damaged_data)
        if case.damaged_memo is not None:
            with open(os.path.join(run, "t." + case.memo_ext), "wb") as f:
                f.write(case.damaged_memo)

    def run(self, case, binary, crash=None, counts=None, keep_old=None):
        run, table = self.folders(case)
        name = "t" if table == run else os.path.join(table, "t")
        keep_old = case.keep_old if keep_old is None else keep_old
        out = tool_run.run(binary, run, name, timeout=60, options=["--keep-old"] if keep_old else [],
                           env=tool_run.crash_env(crash, counts))
        return out.returncode, out.stdout.decode("latin-1")

    def table_files(self, case):
        _, table = self.folders(case)
        data = os.path.join(table, "t.dbf")
        memo = os.path.join(table, "t." + case.memo_ext) if case.memo_ext else None
        return data, memo

    def left_files(self, case, kept):
        """Files beside the table that are neither the pair nor what
        --keep-old keeps."""
        run, _ = self.folders(case)
        keep = {"t.dbf", "t." + (case.memo_ext or "dbf")}
        if kept:
            keep |= {"t.dbf.old", "t.%s.old" % case.memo_ext}
        return sorted(f for f in os.listdir(run) if f not in keep)

    def reference(self, case):
        """The repaired pair of a clean run of the real binary, and the
        per-service call counts of a clean run of the crashing one."""
        self.restore(case)
        status, screen = self.run(case, self.binary)
        data_path, memo_path = self.table_files(case)
        problems = [] if status == 0 else ["the clean run exited %d: %s" % (status, screen[-400:])]
        problems += self.final_problems(case, case.keep_old, readers=True)
        case.repaired_data = read(data_path)
        case.repaired_memo = read(memo_path) if memo_path else None
        if case.memo_replaced == (case.repaired_memo == case.damaged_memo):
            problems.append("the clean run %s the memo file" % ("kept" if case.memo_replaced else "changed"))
        if problems:
            return None, problems
        self.restore(case)
        counts_path = os.path.join(self.top, "counts")
        status, screen = self.run(case, self.crashing, counts=counts_path)
        if status != 0:
            return None, ["the counting run exited %d: %s" % (status, screen[-400:])]
        counts = {}
        with open(counts_path) as f:
            for line in f:
                service, n = line.split()
                counts[service] = int(n)
        if without_date(read(data_path)) != without_date(case.repaired_data):
            return None, ["the counting run repaired otherwise than the binary"]
        return counts, []

    def final_problems(self, case, kept, readers=False):
        """Problems of the pair after a run that was not killed; kept: the
        damaged files are kept beside it (--keep-old)."""
        data_path, memo_path = self.table_files(case)
        orig_dir = os.path.join(self.top, "orig")
        shutil.rmtree(orig_dir, ignore_errors=True)
        os.makedirs(orig_dir)
        orig_data = os.path.join(orig_dir, "t.dbf")
        with open(orig_data, "wb") as f:
            f.write(case.data)
        orig_memo = None
        if case.memo is not None:
            orig_memo = os.path.join(orig_dir, "t." + case.memo_ext)
            with open(orig_memo, "wb") as f:
                f.write(case.memo)
        problems = []
        left = self.left_files(case, kept)
        if left:
            problems.append("files left: %s" % left)
        _, table = self.folders(case)
        kept_data = read(os.path.join(table, "t.dbf.old"))
        if kept_data is not None and kept_data != case.damaged_data:
            problems.append("t.dbf.old is not the damaged data file")
        if kept and kept_data is None:
            problems.append("t.dbf.old is missing")
        if case.memo_ext:
            kept_memo = read(os.path.join(table, "t.%s.old" % case.memo_ext))
            if kept_memo is not None and kept_memo != case.damaged_memo:
                problems.append("t.%s.old is not the damaged memo file" % case.memo_ext)
        return problems + lossless.check(orig_data, orig_memo, data_path, memo_path, readers=readers)

    def after_kill(self, case):
        """What the kill left: problems, and what a second run should say."""
        data_path, memo_path = self.table_files(case)
        data = read(data_path)
        memo = read(memo_path) if memo_path else None
        states = [state_of(data, case.damaged_data, case.repaired_data)]
        if memo_path:
            states.append(state_of(memo, case.damaged_memo, case.repaired_memo))
            # A memo file the repair does not change is old and new at once.
            if case.repaired_memo == case.damaged_memo and states[1] == "old" and states[0] in ("old", "new"):
                states[1] = states[0]
        left = Left()
        left.states = states
        journal = read(os.path.join(self.folders(case)[1], JOURNAL))
        left.journal = journal is not None
        left.whole = journal_whole(journal)
        left.new = all(s == "new" for s in states)
        left.kept_already = os.path.exists(data_path + ".old")
        problems = []
        pair = "/".join(states)
        if not left.whole and pair not in ("old/old", "new/new", "old", "new"):
            problems.append("the pair is %s with no whole journal beside it" % pair)
        if left.journal and not left.whole and "new" in states:
            problems.append("a journal cut short beside a changed table")
        if data is not None and states[0] in ("old", "new"):
            problems += references_resolve(case, data, memo_path)
        return problems, left

    def expect_second(self, case, screen, left):
        """Problems of what the second run said against what the kill left."""
        problems = []
        finished = "Finished the interrupted repair of t.dbf" in screen
        if left.whole and not finished:
            problems.append("a whole journal was not said to be finished")
        if not left.whole and finished:
            problems.append("an interrupted repair was reported where no journal was whole")
        repaired_now = left.whole or left.new
        no_repair = "No repair was needed" in screen
        if repaired_now != no_repair:
            problems.append("the second run %s" % ("repaired a repaired table again" if not no_repair
                                                   else "found no repair needed on the damaged table"))
        return problems

    def sweep(self, case, counts):
        failures = []
        points = {}
        self.states[case.name] = {}
        nested = []  # kill points that left a whole journal, one per distinct state
        seen = set()
        for service in SERVICES:
            points[service] = 0
            for k in range(1, counts.get(service, 0) + 1):
                for when in ("", ":after"):
                    crash = "%s:%d%s" % (service, k, when)
                    self.restore(case)
                    status, screen = self.run(case, self.crashing, crash=crash)
                    points[service] += 1
                    if status != SIGKILL_STATUS:
                        failures.append((crash, ["not killed: exited %d: %s" % (status, screen[-300:])]))
                        continue
                    problems, left = self.after_kill(case)
                    states = "/".join(left.states)
                    self.states[case.name][states] = self.states[case.name].get(states, 0) + 1
                    if left.whole:
                        signature = self.signature(case)
                        if signature not in seen:
                            seen.add(signature)
                            nested.append(crash)
                    # Run again without --keep-old: the damaged files are
                    # kept exactly where the interrupted run's replacement
                    # took effect.
                    status, screen = self.run(case, self.binary, keep_old=False)
                    if status != 0:
                        problems.append("the second run exited %d: %s" % (status, screen[-400:]))
                    else:
                        problems += self.expect_second(case, screen, left)
                    problems += self.final_problems(case, left.kept_already)
                    if problems:
                        failures.append((crash, ["after the kill: %s%s" % (states, ", journal" if left.journal else "")]
                                         + problems))
        self.points[case.name] = points
        return failures, nested

    def signature(self, case):
        """What a kill left, up to inode numbers: every name with its bytes,
        names of one file grouped."""
        files = {}
        for folder in sorted(set(self.folders(case))):
            for name in os.listdir(folder):
                path = os.path.join(folder, name)
                st = os.stat(path)
                content = read(path)
                if name.endswith(".$T1JNL"):
                    content = content[:14] + content[48:]  # it names inodes and times, which differ from run to run
                files.setdefault(st.st_ino, []).append((name, content))
        return tuple(sorted(tuple(sorted(group)) for group in files.values()))

    def sweep_recovery(self, case, first_points):
        """The recovery killed: the first run killed at each point that left
        a whole journal, the second at each of its own calls, then a third
        run must end the job."""
        failures = []
        runs = 0
        counts_path = os.path.join(self.top, "counts2")
        for first in first_points:
            # The first run is killed anew before each second run: the
            # journal names the files by their inodes, so a copy of the
            # folder would not do.
            self.restore(case)
            self.run(case, self.crashing, crash=first)
            status, screen = self.run(case, self.crashing, counts=counts_path, keep_old=False)
            if status != 0:
                failures.append((first, ["the counted second run exited %d" % status]))
                continue
            with open(counts_path) as f:
                counts = {s: int(n) for s, n in (line.split() for line in f)}
            for service in SERVICES:
                for k in range(1, counts.get(service, 0) + 1):
                    for when in ("", ":after"):
                        crash = "%s:%d%s" % (service, k, when)
                        self.restore(case)
                        self.run(case, self.crashing, crash=first)
                        status, _ = self.run(case, self.crashing, crash=crash, keep_old=False)
                        runs += 1
                        if status != SIGKILL_STATUS:
                            failures.append((first + " then " + crash, ["not killed: exited %d" % status]))
                            continue
                        problems, left = self.after_kill(case)
                        status, screen = self.run(case, self.binary, keep_old=False)
                        if status != 0:
                            problems.append("the third run exited %d: %s" % (status, screen[-400:]))
                        else:
                            problems += self.expect_second(case, screen, left)
                        problems += self.final_problems(case, left.kept_already)
                        if problems:
                            failures.append((first + " then " + crash, problems))
        return failures, runs


def main():
    crashing, binary = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    only = sys.argv[3] if len(sys.argv) > 3 else ""
    failed = 0
    # The sweep runs in memory where it can (it syncs a lot; a kill is no
    # power loss).
    memory = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    with tempfile.TemporaryDirectory(prefix="tblmend-crash-", dir=memory) as top:
        sweep = Sweep(crashing, binary, top)
        for case in cases():
            if only not in case.name:
                continue
            counts, problems = sweep.reference(case)
            if problems:
                print("FAIL %s: %s" % (case.name, "; ".join(problems)))
                failed += 1
                continue
            failures, nested = sweep.sweep(case, counts)
            points = sweep.points[case.name]
            print("%s %s: %d kill points (%s); left data/memo %s" % (
                "FAIL" if failures else "ok", case.name, sum(points.values()),
                ", ".join("%s %d" % kv for kv in points.items() if kv[1]),
                ", ".join("%s %d" % kv for kv in sorted(sweep.states[case.name].items()))))
            if case.nested:
                more, runs = sweep.sweep_recovery(case, nested)
                print("%s %s, the recovery killed: %d kill points from %d interrupted runs" %
                      ("FAIL" if more else "ok", case.name, runs, len(nested)))
                failures += more
            for crash, problems in failures[:30]:
                print("  killed at %s:" % crash)
                for p in problems[:8]:
                    print("    " + p)
            failed += len(failures)
    print("%d failures" % failed)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
