"""The work copy of a rebuilt index that a killed run left beside the table
(rooms.dbf.$T1IX0), as the next run that may write finds it.

The copy's trailer is made here from its layout, with this script's own
checksums: version 2 (four lanes of 64-bit words) and version 1 (FNV-1a
over every byte, as older runs wrote it). A copy is written over rooms.cdx
only when it is whole and its checksum holds; anything else (cut short, a
flipped byte, two words swapped, made for another file, for another state
of the table, or of an unknown version) is removed and rooms.cdx keeps its
bytes. Either way no work file is left. A copy another user could read is
no copy a run made: left alone.

Then a copy the crashing build left when killed just before it opened
rooms.cdx to write over it: its trailer is the one this script computes,
and the next run puts it in place.

Usage: left_copy_finish.py TBLMEND_CRASHING TBLMEND FIXTURES
"""
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

from index_checks import check, finish, read_counts

CRASHING, TBLMEND, FIXTURES = (os.path.abspath(a) for a in sys.argv[1:4])
MASK = (1 << 64) - 1
K = 0x9e3779b97f4a7c15
COPY = "rooms.dbf.$T1IX0"


def rotl31(h):
    return ((h << 31) | (h >> 33)) & MASK


def step(h, w):
    return rotl31(((h ^ w) * K) & MASK)


def sum2(data):
    lanes = [0x243f6a8885a308d3, 0x13198a2e03707344, 0xa4093822299f31d0, 0x082efa98ec4e6c89]
    padded = data + b"\0" * (-len(data) % 32)
    words = struct.unpack("<%dQ" % (len(padded) // 8), padded)
    for i, w in enumerate(words):
        lanes[i % 4] = step(lanes[i % 4], w)
    h = (len(data) * K) & MASK
    for lane in lanes:
        h = step(h, lane)
    h ^= h >> 29
    h = (h * K) & MASK
    return h ^ (h >> 32)


def sum1(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & MASK
    return h


def copy_bytes(index, target, head, version=2, name=b"rooms.cdx"):
    """The index bytes and the trailer naming target (its stat) for a table
    whose first 32 bytes are head."""
    t = b"TBLMEND IDX %d\n\0\0" % version
    t += struct.pack("<QQQ", len(index), target.st_dev, target.st_ino)
    t += name.ljust(64, b"\0") + head
    assert len(t) == 136
    summed = sum1(index + t) if version == 1 else sum2(index + t)
    return index + t + struct.pack("<Q", summed)


def put_back(folder, data, cdx):
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    for name, content in (("rooms.dbf", data), ("rooms.cdx", cdx)):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(content)


def put_copy(folder, content, mode=0o600):
    path = os.path.join(folder, COPY)
    with open(path, "wb") as f:
        f.write(content)
    os.chmod(path, mode)


def run(binary, folder, args=(), env_extra=None):
    env = dict(os.environ, TERM="dumb")
    env.pop("TBLMEND_CRASH", None)
    env.pop("TBLMEND_CRASH_COUNTS", None)
    env.update(env_extra or {})
    return subprocess.run([binary] + list(args) + ["rooms"], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode


def flip(content, at):
    b = bytearray(content)
    b[at] ^= 0x10
    return bytes(b)


def main():
    work = tempfile.mkdtemp(prefix="left-copy-")
    try:
        folder = os.path.join(work, "t")
        os.makedirs(folder)
        fixture = open(os.path.join(FIXTURES, "rooms.dbf"), "rb").read()
        if fixture.endswith(b"\x1a\x0a"):
            fixture = fixture[:-1]
        # The fixture repaired once (its header's terminator): a table that
        # needs nothing more, with its current rooms.cdx.
        put_back(folder, fixture, open(os.path.join(FIXTURES, "rooms.cdx"), "rb").read())
        check(run(TBLMEND, folder) == 0, "the fixture is repaired")
        data = open(os.path.join(folder, "rooms.dbf"), "rb").read()
        old = open(os.path.join(folder, "rooms.cdx"), "rb").read()
        counter = struct.unpack_from(">I", old, 8)[0]
        # The same index with its change counter moved on: what the copy holds.
        new = old[:8] + struct.pack(">I", counter + 1) + old[12:]
        head = data[:32]
        # Two neighbouring words that differ, for the copy with them swapped.
        w = next(i for i in range(512, len(new) - 16, 8) if new[i:i + 8] != new[i + 8:i + 16])

        def case(label, make, finished, mode=0o600):
            put_back(folder, data, old)
            cdx = os.stat(os.path.join(folder, "rooms.cdx"))
            other = os.stat(os.path.join(folder, "rooms.dbf"))
            content = make(cdx, other)
            put_copy(folder, content, mode)
            status = run(TBLMEND, folder)
            check(status == 0, "%s: the run exits 0 (%d)" % (label, status))
            now = open(os.path.join(folder, "rooms.cdx"), "rb").read()
            check(now == (new if finished else old),
                  "%s: rooms.cdx %s" % (label, "holds the copy" if finished else "keeps its bytes"))
            check(os.stat(os.path.join(folder, "rooms.cdx")).st_ino == cdx.st_ino,
                  "%s: rooms.cdx keeps its inode" % label)
            left = os.path.exists(os.path.join(folder, COPY))
            check(left == (mode & 0o077 != 0), "%s: the copy %s" % (label, "is left alone" if left else "is removed"))

        whole = lambda cdx, other: copy_bytes(new, cdx, head)
        cases = [
            ("whole", whole, True),
            ("whole, version 1", lambda cdx, other: copy_bytes(new, cdx, head, version=1), True),
            ("cut inside the index bytes", lambda cdx, other: whole(cdx, other)[:100] + whole(cdx, other)[612:],
             False),
            ("cut inside the trailer", lambda cdx, other: whole(cdx, other)[:-10], False),
            ("cut to the index bytes", lambda cdx, other: whole(cdx, other)[:len(new)], False),
            ("a byte flipped in the index bytes", lambda cdx, other: flip(whole(cdx, other), 700), False),
            ("a byte flipped in the last index word", lambda cdx, other: flip(whole(cdx, other), len(new) - 1),
             False),
            ("a byte flipped in the checksum", lambda cdx, other: flip(whole(cdx, other), len(new) + 140), False),
            ("a byte flipped, version 1",
             lambda cdx, other: flip(copy_bytes(new, cdx, head, version=1), 700), False),
            ("two words swapped",
             lambda cdx, other: (lambda c: c[:w] + c[w + 8:w + 16] + c[w:w + 8] + c[w + 16:])(whole(cdx, other)),
             False),
            ("made for another file", lambda cdx, other: copy_bytes(new, other, head), False),
            ("made for another state of the table",
             lambda cdx, other: copy_bytes(new, cdx, flip(head, 4)), False),
            ("naming another file", lambda cdx, other: copy_bytes(new, cdx, head, name=b"rooms.dbf"), False),
            ("of an unknown version", lambda cdx, other: copy_bytes(new, cdx, head, version=3), False),
            ("another user could read it", whole, False, 0o644),
        ]
        for c in cases:
            case(*c)

        # A copy the crashing build sealed: killed before each open of the
        # run, the last kill that leaves a sealed copy and rooms.cdx as it
        # was is the one before rooms.cdx is opened to be written over.
        stale = bytearray(data)
        header_length = stale[8] | stale[9] << 8
        stale[header_length + 1:header_length + 11] = b"Aardvark  "
        stale = bytes(stale)
        put_back(folder, stale, old)
        counts = os.path.join(work, "counts")
        check(run(CRASHING, folder, ["--reindex"], {"TBLMEND_CRASH_COUNTS": counts}) == 0, "a clean --reindex")
        rebuilt = open(os.path.join(folder, "rooms.cdx"), "rb").read()
        sealed = None
        for k in range(1, read_counts(counts).get("open", 0) + 1):
            put_back(folder, stale, old)
            if run(CRASHING, folder, ["--reindex"], {"TBLMEND_CRASH": "open:%d" % k}) != -9:
                continue
            path = os.path.join(folder, COPY)
            if open(os.path.join(folder, "rooms.cdx"), "rb").read() == old and os.path.exists(path) and \
                    os.path.getsize(path) == len(rebuilt) + 144:
                sealed = open(path, "rb").read()
        check(sealed is not None, "a kill left a sealed copy")
        if sealed is not None:
            t = sealed[-144:]
            check(t[:16] == b"TBLMEND IDX 2\n\0\0", "the sealed copy's trailer is of version 2")
            check(struct.unpack_from("<Q", t, 136)[0] == sum2(sealed[:-8]),
                  "the sealed copy's checksum is the one computed here")
            check(sealed[:8] + sealed[12:len(rebuilt)] == rebuilt[:8] + rebuilt[12:],
                  "the sealed copy holds the rebuilt index")
            check(run(TBLMEND, folder) == 0, "the next run exits 0")
            final = open(os.path.join(folder, "rooms.cdx"), "rb").read()
            check(final == sealed[:len(rebuilt)], "the next run puts the sealed copy in place")
            check(sorted(os.listdir(folder)) == ["rooms.cdx", "rooms.dbf"], "no work file is left")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    finish()
    print("left index copies: all cases passed")


if __name__ == "__main__":
    main()
