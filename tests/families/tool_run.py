"""The tool run over a folder of table files, for the tests here.

run: `tblmend NAME` in the folder, standard input not a terminal (so a
refusal is one line on standard error), its output captured, in the
environment crash_env makes for the crashing build where asked; run_and_read:
the same with the folder's files read before and after; damaged_copy: a
table written in a folder of its own, damaged, and put with its memo file
in the folder the run repairs; read and write: a file's bytes.
"""
import os
import shutil
import subprocess


def read(path):
    """The file's bytes."""
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    """Makes the file hold data, the bytes it held before gone."""
    with open(path, "wb") as f:
        f.write(data)


def snapshot(folder):
    """Every file of folder: its name and its bytes."""
    return {name: read(os.path.join(folder, name)) for name in sorted(os.listdir(folder))}


def run(binary, folder, name="t", timeout=120, options=(), env=None):
    """The finished run of the tool with options on table name in folder
    (env: its environment, None: this one's)."""
    return subprocess.run([binary] + list(options) + [name], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)


def crash_env(crash=None, counts=None):
    """The environment of a run of the crashing build (tblmend_crashing):
    this one's, with TBLMEND_CRASH (the call the run stops at) and
    TBLMEND_CRASH_COUNTS (the file it counts its calls in) only as given."""
    env = dict(os.environ)
    env.pop("TBLMEND_CRASH", None)
    env.pop("TBLMEND_CRASH_COUNTS", None)
    if crash:
        env["TBLMEND_CRASH"] = crash
    if counts:
        env["TBLMEND_CRASH_COUNTS"] = counts
    return env


def run_and_read(binary, folder, name="t", timeout=120):
    """(the finished run, the folder's files before it, after it)."""
    before = snapshot(folder)
    out = run(binary, folder, name, timeout)
    return out, before, snapshot(folder)


class DamagedCopy:
    """A table make wrote in WORK/orig (data_path, memo_path; original: its
    data file's bytes) and its damaged copy in WORK/run (run_dir; damaged:
    the copy's data bytes, name: its data file's name) beside its memo
    file as it was."""

    def __init__(self, work, data_path, memo_path, original, damaged):
        self.run_dir = os.path.join(work, "run")
        self.data_path, self.memo_path = data_path, memo_path
        self.original, self.damaged = original, damaged
        self.name = os.path.basename(data_path)
        write(self.rep_data(), damaged)
        if memo_path:
            shutil.copyfile(memo_path, self.rep_memo())

    def rep_data(self):
        """The data file the run repairs."""
        return os.path.join(self.run_dir, self.name)

    def rep_memo(self):
        """The memo file beside it, or None for a table without one."""
        return os.path.join(self.run_dir, os.path.basename(self.memo_path)) if self.memo_path else None

    def left_beside(self):
        """The names in the run's folder other than the table's files."""
        return sorted(set(os.listdir(self.run_dir)) - {self.name, os.path.basename(self.memo_path or self.name)})


def damaged_copy(make, damage, work):
    """The DamagedCopy of the table make(folder) writes (giving its data and
    memo paths) with damage(data bytes) applied to its data file; None when
    damage gives None (it does not apply to that table)."""
    orig_dir = os.path.join(work, "orig")
    os.makedirs(orig_dir)
    os.makedirs(os.path.join(work, "run"))
    data_path, memo_path = make(orig_dir)
    original = read(data_path)
    damaged = damage(original)
    if damaged is None:
        return None
    return DamagedCopy(work, data_path, memo_path, original, damaged)
