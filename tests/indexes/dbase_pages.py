"""Fresh dBase- and Clipper-family index files holding tag definitions and
no keys yet, for the engine to rebuild: the .NDX and .NTX header page with
an empty root, and a production .MDX. Written by the tests themselves (not
through the engine); shared by the index tests and the benchmark.
"""
import struct


def single_headers(expr, key_length, numeric=False, decimals=0, descending=False):
    """A fresh .NDX and .NTX over expr with no keys yet: the header page and
    one empty root."""
    entry = (key_length + 8 + 3) // 4 * 4
    ndx = bytearray(1024)
    struct.pack_into("<IIIHHHH", ndx, 0, 1, 2, 0, key_length, 508 // entry, 1 if numeric else 0, entry)
    ndx[24:24 + len(expr)] = expr.encode()
    most = 1022 // (key_length + 10) - 1
    ntx = bytearray(2048)
    struct.pack_into("<HHIIHHHHH", ntx, 0, 6, 1, 1024, 0, key_length + 8, key_length, decimals, most, most // 2)
    ntx[22:22 + len(expr)] = expr.encode()
    ntx[280] = 1 if descending else 0
    for i in range(most + 1):
        struct.pack_into("<H", ntx, 1024 + 2 + 2 * i, 2 + 2 * (most + 1) + i * (key_length + 8))
    return bytes(ndx), bytes(ntx)


def mdx_skeleton(table_name, tags, driver=0x1B):
    """A production .MDX with the tags' definitions and no keys yet."""
    n = len(tags)
    head = bytearray(2048)
    head[0] = 2
    head[1:4] = bytes((124, 5, 17))
    head[4:4 + len(table_name)] = table_name.encode()
    struct.pack_into("<HH", head, 20, 2, 1024)
    head[24], head[25], head[26] = 1, 48, 32
    struct.pack_into("<H", head, 28, n)
    head[30], head[31] = n, driver
    struct.pack_into("<III", head, 32, 4 + 2 * n, 0, 0)
    head[44:47] = bytes((124, 5, 17))
    head[529] = 1
    blocks = b""
    for i, (name, expr, key_type, key_length, flags, filter_) in enumerate(tags):
        entry = bytearray(32)
        struct.pack_into("<I", entry, 0, 4 + 2 * i)
        entry[4:4 + len(name)] = name.encode()
        entry[15], entry[19], entry[20] = 0x10, 0x02, ord(key_type)
        head[544 + 32 * i:576 + 32 * i] = entry
        block = bytearray(1024)
        entry_length = (key_length + 4 + 3) // 4 * 4
        block[8] = flags | 0x10
        block[9] = ord(key_type)
        block[11] = 0x1B
        struct.pack_into("<HHHH", block, 12, key_length, (1024 - 12) // entry_length,
                         1 if key_type == "D" else 0, entry_length)
        block[23] = 1 if flags & 0x40 else 0
        block[24:24 + len(expr)] = expr.encode()
        if filter_:
            block[245] = 1
            block[762:762 + len(filter_)] = filter_.encode()
        blocks += bytes(block)
    return bytes(head) + blocks
