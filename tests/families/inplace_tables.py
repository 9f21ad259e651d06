"""Tables, runs and judgements shared by the whole-system tests of the repair
made in place (inplace_system.py, inplace_adversary.py).

A damaged table here is an undamaged one written by xbase_writer with its
header's count lowered and a partial last record (the end-of-file marker
with it): the repair must set the count, drop the partial record and add
the marker, in the table's own files. lossless.check against the undamaged
table judges the outcome; "untouched" means every byte as it was.
"""
import copy
import os
import stat
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lossless  # noqa: E402
from tool_run import read, write  # noqa: E402
import xbase_writer as xw  # noqa: E402
from xbase_writer import Col  # noqa: E402

RUN_SECONDS = 30  # a run that takes longer than this hangs


def plain_table(rows=40, name="T"):
    cols = [Col("NAME", "C", 20), Col("AMOUNT", "N", 10, 2)]
    data = [[b"%-20s" % (b"row %d" % i), b"%10.2f" % (i * 1.5)] for i in range(rows)]
    return xw.Table(xw.FOXPRO, cols, data, name=name, data_ext="DBF")


def memo_table(rows=40, name="T", family=xw.FOXPRO):
    width = 4 if family == xw.VFP else 10
    cols = [Col("NAME", "C", 12), Col("NOTES", "M", width)]
    data = [[b"%-12s" % (b"row %d" % i), None if i % 5 == 0 else b"note %d " % i * (1 + i % 7)]
            for i in range(rows)]
    return xw.Table(family, cols, data, name=name, data_ext="DBF", memo_ext="FPT",
                    version=0x30 if family == xw.VFP else None)


def damage(data, claimed=3, partial=17):
    """The undamaged data file with its count set to claimed and the
    end-of-file marker replaced by the first bytes of a record."""
    d = bytearray(data)
    struct.pack_into("<I", d, 4, claimed)
    if d and d[-1] == 0x1A:
        del d[-1]
    if partial:
        d += b" " + b"P" * (partial - 1)
    return bytes(d)


class Placed:
    """One table put into a folder: its undamaged and damaged images and the
    paths of its files there."""

    def __init__(self, table, folder, claimed=3, partial=17):
        self.table = table
        self.folder = folder
        self.good_data, self.good_memo = xw.data_image(table)
        self.bad_data = damage(self.good_data, claimed, partial)
        self.data_path = os.path.join(folder, table.name + "." + table.data_ext)
        self.memo_path = os.path.join(folder, table.name + "." + table.memo_ext) if self.good_memo else None
        write(self.data_path, self.bad_data)
        if self.memo_path:
            write(self.memo_path, self.good_memo)

    def elsewhere(self, folder):
        """The same table's files looked for in another folder (a copy or a
        move of this one)."""
        other = copy.copy(self)
        other.folder = folder
        other.data_path = os.path.join(folder, os.path.basename(self.data_path))
        other.memo_path = os.path.join(folder, os.path.basename(self.memo_path)) if self.memo_path else None
        return other

    def references(self, top):
        """The undamaged table's files under top (for lossless.check)."""
        ref_data = os.path.join(top, "reference." + self.table.data_ext)
        write(ref_data, self.good_data)
        ref_memo = None
        if self.good_memo:
            ref_memo = os.path.join(top, "reference." + self.table.memo_ext)
            write(ref_memo, self.good_memo)
        return ref_data, ref_memo

    def outcome(self, top, data_path=None, readers=False):
        """'repaired', 'untouched', or a list of problems."""
        data_path = data_path or self.data_path
        now = read(data_path)
        memo_now = read(self.memo_path) if self.memo_path and os.path.lexists(self.memo_path) else None
        if now == self.bad_data and memo_now == self.good_memo:
            return "untouched"
        ref_data, ref_memo = self.references(top)
        problems = lossless.check(ref_data, ref_memo, data_path, self.memo_path, readers=readers)
        return "repaired" if not problems else problems


def run(binary, args, cwd, env=None, timeout=RUN_SECONDS, preexec=None):
    """(exit status or None when it hung, the report text)."""
    try:
        out = subprocess.run([binary] + list(args), cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=timeout, env=env, preexec_fn=preexec)
    except subprocess.TimeoutExpired as e:
        return None, (e.stdout or b"").decode("latin-1")
    return out.returncode, (out.stdout + out.stderr).decode("latin-1")


def identity(path):
    """What a file must keep through a repair made in place: its inode, owner,
    group, mode and link count (of the file itself, a link not followed)."""
    s = os.lstat(path)
    return (s.st_dev, s.st_ino, s.st_uid, s.st_gid, stat.S_IMODE(s.st_mode), stat.S_IFMT(s.st_mode), s.st_nlink)


def work_files(folder):
    """Names in folder a run may leave only while it runs."""
    return sorted(n for n in os.listdir(folder) if "$T1" in n.upper())


def snapshot(folder):
    """Every name of folder with its identity and bytes (a link: its target
    path, a FIFO: no bytes)."""
    out = {}
    for name in sorted(os.listdir(folder)):
        p = os.path.join(folder, name)
        s = os.lstat(p)
        if stat.S_ISLNK(s.st_mode):
            body = os.readlink(p)
        elif stat.S_ISREG(s.st_mode):
            body = read(p)
        else:
            body = None
        out[name] = (identity(p), body)
    return out
