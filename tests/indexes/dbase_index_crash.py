#!/usr/bin/python3
"""--reindex of .NDX, .NTX and .MDX files, and the repair of a table that
rebuilds its .NDX and .NTX, killed at every call that changes files, then
run again.

For each stale index below (the real .NDX and .NTX after another program
changed a record, and a production .MDX of three tags written here with no
keys yet) a clean run of tblmend_crashing --reindex counts its calls per
service; then for every k of every service, before the k-th call and once
it has been made, the files are put back, the run is killed there
(SIGKILL) and
- right after the kill the index file holds either its stale bytes or the
  bytes a whole run writes, or (killed while those went over it in place)
  the whole copy they come from lies beside the table, and the table is
  unchanged;
- a second run of the real binary exits 0 and leaves the rebuilt index and
  the table, with no work file beside them (its change counter moved on
  once more where the first run had put the rebuilt file in place, or had
  left a whole copy, which the second run finishes before it rebuilds).

The repair: the real ntx-char table with two records appended past its
record count by a program that kept no index, beside its real .NTX and a
fresh .NDX over the same column, both stale for the repaired records.
Right after a kill the table is its damaged or its repaired bytes (or the
journal lies beside it for the next run to finish); while the table is the
damaged one each index file holds its old bytes, and once it is repaired
each holds its rebuilt bytes or the whole copy of them lies beside it. The next run of the real binary exits 0 and leaves the
repaired table with both rebuilt files, byte for byte those of a whole
run, and no work file.

Usage: dbase_index_crash.py TBLMEND_CRASHING TBLMEND FIXTURES_DIR
"""
import os
import shutil
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "families"))
import tool_run  # noqa: E402
import xbase_writer as xw  # noqa: E402
from dbase_pages import single_headers  # noqa: E402
from index_checks import FAILURES, check, finish, read_counts  # noqa: E402

CRASHING, TBLMEND, FIXTURES = sys.argv[1], sys.argv[2], sys.argv[3]
SERVICES = ["open", "write", "sync", "sync_dir", "rename", "link", "remove", "set_length", "close"]


def changed_record(data, record, width_from, text):
    """The table's bytes with one column of one record changed."""
    data = bytearray(data)
    header_length, record_length = struct.unpack_from("<HH", data, 8)
    at = header_length + (record - 1) * record_length + width_from
    data[at:at + len(text)] = text
    return bytes(data)


def mdx_case():
    # Enough records that the .MDX goes over the old one in several writes.
    rows = [[("%-8s" % ("n%d" % ((i * 7) % 23))).encode(), ("%6d" % ((i * 37) % 101 - 50)).encode(),
             ("2001%02d%02d" % (1 + i % 12, 1 + i % 28)).encode()] for i in range(3000)]
    cols = [xw.Col("NAME", "C", 8), xw.Col("QTY", "N", 6), xw.Col("DUE", "D", 8)]
    table = xw.Table(xw.DBASE4, cols, rows, table_flags=0x01, name="t")
    data, _memo = xw.data_image(table)
    head = bytearray(2048)
    tags = [("NAME", "NAME", "C", 8), ("QTY", "QTY", "N", 12), ("DUE", "DUE", "D", 8)]
    head[0] = 2
    head[4:5] = b"t"
    struct.pack_into("<HH", head, 20, 2, 1024)
    head[24], head[25], head[26], head[31] = 1, 48, 32, 0x1B
    struct.pack_into("<HI", head, 28, len(tags), 0)
    struct.pack_into("<I", head, 32, 4 + 2 * len(tags))
    blocks = b""
    for i, (name, expr, kind, length) in enumerate(tags):
        struct.pack_into("<I", head, 544 + 32 * i, 4 + 2 * i)
        head[548 + 32 * i:548 + 32 * i + len(name)] = name.encode()
        head[544 + 32 * i + 20] = ord(kind)
        block = bytearray(1024)
        entry = (length + 4 + 3) // 4 * 4
        block[8], block[9] = 0x10, ord(kind)
        struct.pack_into("<HHHH", block, 12, length, (1024 - 12) // entry, 1 if kind == "D" else 0, entry)
        block[24:24 + len(expr)] = expr.encode()
        blocks += bytes(block)
    return "t", data, "mdx", bytes(head) + blocks


def cases():
    out = []
    for name, ext in (("ndx-num", "ndx"), ("ntx-char", "ntx")):
        data = open(os.path.join(FIXTURES, name + ".dbf"), "rb").read()
        index = open(os.path.join(FIXTURES, name + "." + ext), "rb").read()
        out.append((name, changed_record(data, 7, 1, b"1234"), ext, index))
    out.append(mdx_case())
    return out


def counters(ext, index):
    """Where the format keeps its change counters: (offset, size) pairs."""
    if ext == "ntx":
        return [(2, 2)]
    if ext == "mdx":
        used = struct.unpack_from("<H", index, 28)[0]
        return [(struct.unpack_from("<I", index, 544 + 32 * i)[0] * 512 + 20, 1) for i in range(used)]
    return []


def without_counters(ext, index):
    index = bytearray(index)
    for at, size in counters(ext, index):
        index[at:at + size] = b"\0" * size
    return bytes(index)


def counter_steps(ext, old, new):
    """How far each change counter moved from old to new (one value per
    counter, modulo its size)."""
    steps = set()
    for at, size in counters(ext, new):
        a = int.from_bytes(old[at:at + size], "little") if at + size <= len(old) else 0
        b = int.from_bytes(new[at:at + size], "little")
        steps.add((b - a) % (1 << (8 * size)))
    return steps


def put_back(folder, name, data, ext, index):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    open(os.path.join(folder, name + ".dbf"), "wb").write(data)
    open(os.path.join(folder, name + "." + ext), "wb").write(index)


def run(binary, folder, name, crash=None, counts=None, args=("--reindex",)):
    return tool_run.run(binary, folder, name, timeout=60, options=list(args),
                        env=tool_run.crash_env(crash, counts)).returncode


def repair_case():
    """ntx-char with two records past its count, its .NTX and a fresh .NDX."""
    data = bytearray(open(os.path.join(FIXTURES, "ntx-char.dbf"), "rb").read())
    count, header_length, record_length = struct.unpack_from("<IHH", data, 4)
    end = header_length + count * record_length
    data = data[:end] + data[header_length + 2 * record_length:header_length + 4 * record_length] + b"\x1a"
    files = {"ntx-char.ntx": open(os.path.join(FIXTURES, "ntx-char.ntx"), "rb").read(),
             "v1.ndx": single_headers("V1", 78)[0]}
    return "ntx-char", bytes(data), files


def repair_sweep(work):
    name, data, old = repair_case()
    folder = os.path.join(work, "repair")
    table = os.path.join(folder, name + ".dbf")

    def put():
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        open(table, "wb").write(data)
        for n, image in old.items():
            open(os.path.join(folder, n), "wb").write(image)

    def read_all():
        return {n: open(os.path.join(folder, n), "rb").read() for n in os.listdir(folder)}

    put()
    counts = os.path.join(work, "repair-counts")
    check(run(CRASHING, folder, name, counts=counts, args=()) == 0, "repair: a clean run repairs")
    whole = read_all()
    new_data = whole.pop(name + ".dbf")
    check(sorted(whole) == sorted(old) and all(whole[n] != old[n] for n in old),
          "repair: the clean run rebuilt both index files, no work file left (%s)" % sorted(whole))
    check(struct.unpack_from("<I", new_data, 4)[0] == 70, "repair: the clean run's count is every record")
    per_service = read_counts(counts)
    kills = 0
    for service in SERVICES:
        for k in range(1, per_service.get(service, 0) + 1):
            for after in ("", ":after"):
                put()
                where = "repair killed at %s %d%s" % (service, k, after)
                status = run(CRASHING, folder, name, crash="%s:%d%s" % (service, k, after), args=())
                if status != -9:
                    check(status == 0, where + ": a run not killed exits 0 (%d)" % status)
                    continue
                kills += 1
                now = read_all()
                journal = any(n.endswith(".$T1JNL") for n in now)
                copies = [image for n, image in now.items() if ".$T1IX" in n]
                table_now = now[name + ".dbf"]
                check(table_now in (data, new_data) or journal, where + ": the table is old or new, or journaled")
                for n in old:
                    if table_now == new_data and not journal:
                        # (killed while the rebuilt bytes went over it in
                        # place: their whole copy is beside it)
                        ok = now[n] == whole[n] or any(c[:len(whole[n])] == whole[n] for c in copies)
                    else:
                        ok = now[n] == old[n]
                    check(ok, where + ": %s is old, or new once the table is" % n)
                status = run(TBLMEND, folder, name, args=())
                check(status == 0, where + ": the next run ends the job (status %d)" % status)
                final = read_all()
                final_data = final.pop(name + ".dbf")
                # The repair stamps today's date: compared past it.
                check(final_data[:1] + final_data[4:] == new_data[:1] + new_data[4:],
                      where + ": then the table is repaired")
                check(final == whole, where + ": then both index files are rebuilt, no work file left (%s)" %
                      sorted(set(final) - set(whole)))
    check(kills > 10, "repair: the sweep killed runs (%d)" % kills)
    print("repair of ntx-char with its .NTX and .NDX: %d kills, %d failures so far" % (kills, len(FAILURES)))


def main():
    work = tempfile.mkdtemp(prefix="dbase-index-crash-")
    try:
        repair_sweep(work)
        for name, data, ext, stale in cases():
            folder = os.path.join(work, name)
            index_path = os.path.join(folder, name + "." + ext)
            put_back(folder, name, data, ext, stale)
            counts = os.path.join(work, "counts")
            check(run(CRASHING, folder, name, counts=counts) == 0, "%s: a clean run rebuilds" % name)
            rebuilt = open(index_path, "rb").read()
            check(rebuilt != stale, "%s: the clean run changed the index" % name)
            check(counter_steps(ext, stale, rebuilt) <= {1}, "%s: each change counter moved on by one" % name)
            per_service = read_counts(counts)
            kills = 0
            for service in SERVICES:
                for k in range(1, per_service.get(service, 0) + 1):
                    for after in ("", ":after"):
                        put_back(folder, name, data, ext, stale)
                        status = run(CRASHING, folder, name, crash="%s:%d%s" % (service, k, after))
                        where = "%s: killed at %s %d%s" % (name, service, k, after)
                        if status == -9:
                            kills += 1
                        now = open(index_path, "rb").read() if os.path.exists(index_path) else None
                        # Killed while the rebuilt bytes went over it in place:
                        # the whole copy they come from is beside the table.
                        copies = [os.path.join(folder, n) for n in os.listdir(folder) if ".$T1IX" in n]
                        whole_copy = any(open(c, "rb").read()[:len(rebuilt)] == rebuilt for c in copies)
                        check(now in (stale, rebuilt) or whole_copy, where + ": the index is old or new")
                        check(open(os.path.join(folder, name + ".dbf"), "rb").read() == data,
                              where + ": the table is unchanged")
                        status = run(TBLMEND, folder, name)
                        check(status == 0, where + ": the next run ends the job (status %d)" % status)
                        final = open(index_path, "rb").read()
                        check(without_counters(ext, final) == without_counters(ext, rebuilt)
                              and counter_steps(ext, stale, final) <= ({1, 2} if now != stale or whole_copy else {1}),
                              where + ": then the index is rebuilt")
                        left = sorted(set(os.listdir(folder)) - {name + ".dbf", name + "." + ext})
                        check(not left, where + ": no work file is left (%s)" % left)
            check(kills > 10, "%s: the sweep killed runs (%d)" % (name, kills))
            print("%s: %d kills, %d failures so far" % (name, kills, len(FAILURES)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    finish()


main()
