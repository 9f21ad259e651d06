"""The .CDX layout of the FoxPro family, parsed and written by the tests
themselves (not through the engine): the directory, the tag headers and the
compact pages, with the page invariants a writer must keep; and a writer of
small .CDX files holding tag definitions (each tag one root leaf) for the
engine to rebuild.
"""
import struct


def u16(b, at):
    return struct.unpack_from("<H", b, at)[0]


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def be32(b, at):
    return struct.unpack_from(">I", b, at)[0]


class CdxError(Exception):
    pass


def walk_compact(data, root, keylen, fill, problems):
    """The keys of the compact tree at root in order, [(key, recno)];
    page invariants that fail are added to problems."""
    out = []
    leaves = []

    def page(offset, depth):
        if depth > 20 or offset % 512 or offset + 512 > len(data):
            raise CdxError("bad page offset %d" % offset)
        p = data[offset:offset + 512]
        attr, n = u16(p, 0), u16(p, 2)
        if not attr & 2:
            entry = keylen + 8
            last = None
            for i in range(n):
                e = p[12 + i * entry:12 + (i + 1) * entry]
                key, rec, child = e[:keylen], be32(e, keylen), be32(e, keylen + 4)
                first = len(out)
                page(child, depth + 1)
                if out[first:] and out[-1] != (key, rec):
                    problems.append("interior entry at %d is not its child's last key" % offset)
            return
        leaves.append((offset, u32(p, 4), u32(p, 8)))
        free = u16(p, 12)
        rmask, dmask, tmask = u32(p, 14), p[18], p[19]
        rbits, dbits, tbits, k = p[20], p[21], p[22], p[23]
        if n and rbits + dbits + tbits != 8 * k:
            problems.append("widths do not add up at %d" % offset)
        pos = 512
        prev = None
        fresh_total = 0
        for i in range(n):
            v = int.from_bytes(p[24 + i * k:24 + (i + 1) * k], "little")
            rec = v & rmask
            dup = (v >> rbits) & dmask
            trail = (v >> (rbits + dbits)) & tmask
            if i == 0 and dup:
                problems.append("first key of leaf %d shares bytes" % offset)
            fresh = keylen - dup - trail
            pos -= fresh
            fresh_total += fresh
            key = (prev[:dup] if prev else b"") + p[pos:pos + fresh] + bytes([fill]) * trail
            out.append((key, rec))
            prev = key
        if n and free != 488 - k * n - fresh_total:
            problems.append("free space field wrong at %d" % offset)

    page(root, 0)
    for i, (off, left, right) in enumerate(leaves):
        want_left = leaves[i - 1][0] if i else 0xFFFFFFFF
        want_right = leaves[i + 1][0] if i + 1 < len(leaves) else 0xFFFFFFFF
        if left != want_left or right != want_right:
            problems.append("sibling chain broken at leaf %d" % off)
    return out


def parse_cdx(path, fills=None):
    """{tag name: dict(expr, filter, keylen, options, descending, keys)} in
    tag header order, and the problems found."""
    data = open(path, "rb").read()
    problems = []
    if data[14] != 0xE0 or u16(data, 12) != 10:
        raise CdxError("no tag directory")
    directory = walk_compact(data, u32(data, 0), 10, 0x20, problems)
    names = [k.rstrip(b" ").decode() for k, _ in directory]
    if names != sorted(names):
        problems.append("directory not in name order")
    tags = {}
    for name, offset in sorted(((k.rstrip(b" ").decode(), r) for k, r in directory), key=lambda x: x[1]):
        h = data[offset:offset + 1024]
        keylen, options = u16(h, 12), h[14]
        pool = h[512:]
        key_off, key_len = u16(h, 508), u16(h, 510)
        for_off, for_len = u16(h, 504), u16(h, 506)
        expr = pool[key_off:key_off + key_len].split(b"\0")[0].decode()
        filt = pool[for_off:for_off + for_len].split(b"\0")[0].decode() if for_len > 1 else ""
        fill = (fills or {}).get(name, 0x20)
        tags[name] = dict(offset=offset, expr=expr, filter=filt, keylen=keylen, options=options,
                          descending=u16(h, 502), collation=h[494:502], header=h,
                          keys=walk_compact(data, u32(h, 0), keylen, fill, problems))
    return tags, problems


# --------------------------------------------------------- skeleton writer

def compact_leaf(keys, keylen, fill, attr=3):
    """One compact leaf page holding keys [(key bytes, recno)], no sharing."""
    p = bytearray(512)
    rb = max(1, max((r for _, r in keys), default=1).bit_length())
    db = tb = max(1, keylen.bit_length())
    k = (rb + db + tb + 7) // 8
    rb = 8 * k - db - tb
    struct.pack_into("<HHII", p, 0, attr, len(keys), 0xFFFFFFFF, 0xFFFFFFFF)
    pos = 512
    fresh_total = 0
    for i, (key, rec) in enumerate(keys):
        trail = len(key) - len(key.rstrip(bytes([fill])))
        fresh = keylen - trail
        pos -= fresh
        p[pos:pos + fresh] = key[:fresh]
        fresh_total += fresh
        v = rec | (trail << (rb + db))
        p[24 + i * k:24 + (i + 1) * k] = v.to_bytes(k, "little")
    struct.pack_into("<HIBBBBBB", p, 12, 488 - k * len(keys) - fresh_total, (1 << rb) - 1, (1 << db) - 1,
                     (1 << tb) - 1, rb, db, tb, k)
    return bytes(p)


def tag_header(keylen, options, expr, filt="", descending=0, collation=b""):
    h = bytearray(1024)
    struct.pack_into("<HBB", h, 12, keylen, options, 1)
    h[494:494 + len(collation)] = collation
    struct.pack_into("<H", h, 502, descending)
    e = expr.encode() + b"\0"
    f = filt.encode() + b"\0"
    h[512:512 + len(e)] = e
    h[512 + len(e):512 + len(e) + len(f)] = f
    struct.pack_into("<HHHH", h, 504, len(e), len(f) if filt else 1, 0, len(e))
    return h


def write_cdx_skeleton(path, tags, old_keys=None):
    """A .CDX holding the tag definitions [(name, keylen, options, expr,
    filter, descending, collation)], each tag with one root leaf: the keys
    given in old_keys[name], or none."""
    old_keys = old_keys or {}
    names = [t[0] for t in tags]
    header_at = {}
    offset = 1536
    for name in names:
        header_at[name] = offset
        offset += 1024
    leaf_at = {}
    for name in names:
        leaf_at[name] = offset
        offset += 512
    out = bytearray(offset)
    head = bytearray(1024)
    struct.pack_into("<IIIHBB", head, 0, 1024, 0, 0, 10, 0xE0, 1)
    out[0:1024] = head
    directory = sorted((n.upper().ljust(10).encode(), header_at[n]) for n in names)
    out[1024:1536] = compact_leaf(directory, 10, 0x20)
    for name, keylen, options, expr, filt, desc, coll in tags:
        h = tag_header(keylen, options, expr, filt, desc, coll)
        struct.pack_into("<I", h, 0, leaf_at[name])
        out[header_at[name]:header_at[name] + 1024] = h
        fill = 0x20
        out[leaf_at[name]:leaf_at[name] + 512] = compact_leaf(old_keys.get(name, []), keylen, fill)
    with open(path, "wb") as f:
        f.write(out)


def write_idx_skeleton(path, keylen, options, expr, filt="", compact=True, descending=0):
    """A single .IDX holding one tag definition and an empty root leaf:
    compact (a 1024-byte tag header, options with 0x20) or not (a 512-byte
    header, fixed entries)."""
    if compact:
        h = tag_header(keylen, options | 0x20, expr, filt, descending)
        struct.pack_into("<I", h, 0, 1024)
        data = bytes(h) + compact_leaf([], keylen, 0x20)
    else:
        h = bytearray(512)
        struct.pack_into("<IiIHBB", h, 0, 512, -1, 1024, keylen, options, 1)
        e = expr.encode()
        h[16:16 + len(e)] = e
        f = filt.encode()
        h[236:236 + len(f)] = f
        page = bytearray(512)
        struct.pack_into("<HHii", page, 0, 3, 0, -1, -1)
        data = bytes(h) + bytes(page)
    with open(path, "wb") as out:
        out.write(data)


def parse_idx(path, fill=0x20):
    """(compact, keylen, [(key, recno)], problems) of a single .IDX."""
    data = open(path, "rb").read()
    problems = []
    keylen, options = u16(data, 12), data[14]
    if options & 0x20:
        return True, keylen, walk_compact(data, u32(data, 0), keylen, fill, problems), problems
    out = []
    leaves = []

    def page(offset, depth):
        p = data[offset:offset + 512]
        attr, n = u16(p, 0), u16(p, 2)
        entry = keylen + 4
        if attr & 2:
            leaves.append((offset, u32(p, 4), u32(p, 8)))
        for i in range(n):
            e = p[12 + i * entry:12 + (i + 1) * entry]
            if attr & 2:
                out.append((e[:keylen], be32(e, keylen)))
            else:
                first = len(out)
                page(be32(e, keylen), depth + 1)
                if out[first:] and out[-1][0] != e[:keylen]:
                    problems.append("interior key at %d is not its child's last key" % offset)

    page(u32(data, 0), 0)
    for i, (off, left, right) in enumerate(leaves):
        if left != (leaves[i - 1][0] if i else 0xFFFFFFFF) or right != (leaves[i + 1][0] if i + 1 < len(leaves) else 0xFFFFFFFF):
            problems.append("sibling chain broken at leaf %d" % off)
    if u32(data, 8) != len(data):
        problems.append("end-of-file offset %d, file %d" % (u32(data, 8), len(data)))
    return False, keylen, out, problems
