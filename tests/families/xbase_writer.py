"""Writes undamaged xBase tables of every family, byte by byte, for the tests.

Independent of the repair tool: the layouts are written from the on-disk
format notes of each family (header, descriptors, memo references, memo
file). A table is described by a Table value; write_table() puts the data
file and its memo file (when the family has one and a column holds memos)
into a folder.

Column values in rows are the record bytes of the column, except memo
columns, whose value is None (no memo) or the text bytes, or a pair
(entry type, bytes) for an .FPT entry of another type than 1 (text).
"""
import os
import struct

DBASE2 = "dbase2"
DBASE3 = "dbase3"
DBASE4 = "dbase4"
DBASE7 = "dbase7"
FOXPRO = "foxpro"
VFP = "vfp"

MEMO_TYPES = "MGPBW"


class Col:
    def __init__(self, name, type_, width, decimals=0, flags=0, autoinc_next=0, autoinc_step=0, index_tag=0):
        self.name = name
        self.type = type_
        self.width = width
        self.decimals = decimals
        self.flags = flags
        self.autoinc_next = autoinc_next
        self.autoinc_step = autoinc_step
        self.index_tag = index_tag


class Table:
    def __init__(self, family, cols, rows, version=None, deleted=(), codepage=0, table_flags=0,
                 memo_block=None, backlink=b"", properties=b"", date=(124, 5, 17), memo_ext="fpt",
                 name="t", data_ext="dbf", padding=0, dbt_name=b"T", no_end_marker=False, dbt_marks=True):
        self.family = family
        self.cols = cols
        self.rows = rows
        self.version = version
        self.deleted = set(deleted)
        self.codepage = codepage
        self.table_flags = table_flags
        self.memo_block = memo_block
        self.backlink = backlink
        self.properties = properties
        self.date = date
        self.memo_ext = memo_ext
        self.name = name
        self.data_ext = data_ext
        self.padding = padding  # dBase II: pad the file to a multiple of this with 0x1A
        self.dbt_name = dbt_name
        self.no_end_marker = no_end_marker
        self.dbt_marks = dbt_marks  # dBase IV .DBT header bytes 16-19 = 00 00 02 01

    def memo_width(self):
        return 4 if self.family == VFP else 10

    def has_memo(self):
        return any(c.type in MEMO_TYPES and c.width in (4, 10) and not (self.family == VFP and c.type == "B")
                   for c in self.cols)


def is_memo(table, col):
    if col.type not in MEMO_TYPES or col.width not in (4, 10):
        return False
    return not (table.family == VFP and col.type == "B")


class MemoWriter:
    """Appends entries to a memo file image and gives their block numbers."""

    def __init__(self, table):
        self.family = table.family
        if table.family in (FOXPRO, VFP):
            self.kind = "fpt"
            self.block = table.memo_block or 64
        elif table.family == DBASE3:
            self.kind = "dbt3"
            self.block = 512
        else:
            self.kind = "dbt4"
            self.block = table.memo_block or 512
        self.dbt_name = table.dbt_name
        self.dbt_marks = table.dbt_marks
        first = (512 + self.block - 1) // self.block
        self.data = bytearray(first * self.block)

    def add(self, value):
        if value is None:
            return 0
        entry_type, text = value if isinstance(value, tuple) else (1, value)
        # Entries start on a block boundary; the last one is not padded.
        while len(self.data) % self.block:
            self.data.append(0x5A if self.kind == "dbt4" else 0)  # stale bytes in dBase IV blocks
        block = len(self.data) // self.block
        if self.kind == "fpt":
            self.data += struct.pack(">II", entry_type, len(text)) + text
        elif self.kind == "dbt3":
            self.data += text + b"\x1a\x1a"
        else:
            self.data += b"\xff\xff\x08\x00" + struct.pack("<I", len(text) + 8) + text
        return block

    def image(self):
        data = bytearray(self.data)
        next_free = (len(data) + self.block - 1) // self.block
        if self.kind == "fpt":
            struct.pack_into(">I", data, 0, next_free)
            struct.pack_into(">H", data, 6, self.block)
        elif self.kind == "dbt3":
            struct.pack_into("<I", data, 0, next_free)
        else:
            struct.pack_into("<I", data, 0, next_free)
            name = self.dbt_name[:8]
            data[8:8 + len(name)] = name
            if self.dbt_marks:
                data[16:20] = b"\x00\x00\x02\x01"
            struct.pack_into("<H", data, 20, self.block)
        return bytes(data)


def reference(table, block):
    if table.memo_width() == 4:
        return struct.pack("<I", block)
    if block == 0:
        return b" " * 10
    return ("%10d" % block).encode()


def default_version(table):
    memo = table.has_memo()
    return {
        DBASE2: 0x02,
        DBASE3: 0x83 if memo else 0x03,
        DBASE4: 0x8B if memo else 0x03,
        DBASE7: 0x8C if memo else 0x04,
        FOXPRO: 0xF5 if memo else 0x03,
        VFP: 0x30,
    }[table.family]


def record_length(table):
    return 1 + sum(c.width for c in table.cols)


def records(table, memo):
    out = bytearray()
    for i, row in enumerate(table.rows):
        rec = bytearray(b"*" if i in table.deleted else b" ")
        for col, value in zip(table.cols, row):
            if is_memo(table, col):
                value = reference(table, memo.add(value))
            assert len(value) == col.width, (col.name, value)
            rec += value
        out += rec
    return bytes(out)


def header32(table, header_length, count):
    h = bytearray(32)
    h[0] = table.version if table.version is not None else default_version(table)
    h[1:4] = bytes(table.date)
    struct.pack_into("<IHH", h, 4, count, header_length, record_length(table))
    h[28] = table.table_flags
    h[29] = table.codepage
    return h


def descriptors32(table):
    out = bytearray()
    offset = 1
    for c in table.cols:
        d = bytearray(32)
        d[0:len(c.name)] = c.name.encode()
        d[11] = ord(c.type)
        struct.pack_into("<I", d, 12, offset if table.family in (FOXPRO, VFP) else 0)
        d[16] = c.width & 0xFF
        d[17] = c.width >> 8 if c.width > 255 else c.decimals
        d[18] = c.flags
        if table.family == VFP:
            struct.pack_into("<I", d, 19, c.autoinc_next)
            d[23] = c.autoinc_step
        elif table.family == DBASE4:
            d[20] = 1  # work-area id
        out += d
        offset += c.width
    return out


def data_image(table):
    memo = MemoWriter(table)
    body = records(table, memo)
    count = len(table.rows)
    if table.family == DBASE2:
        h = bytearray(521)
        h[0] = 0x02
        struct.pack_into("<H", h, 1, count)
        h[3:6] = bytes((table.date[1], table.date[2], table.date[0] % 100))
        struct.pack_into("<H", h, 6, record_length(table))
        for k, c in enumerate(table.cols):
            at = 8 + 16 * k
            h[at:at + len(c.name)] = c.name.encode()
            h[at + 11] = ord(c.type)
            h[at + 12] = c.width
            h[at + 13:at + 15] = b"\x34\x12"  # memory address junk
            h[at + 15] = c.decimals
        h[8 + 16 * len(table.cols)] = 0x0D
        image = bytes(h) + body + b"\x1a"
        if table.padding:
            image += b"\x1a" * (-len(image) % table.padding)
    elif table.family == DBASE7:
        n = len(table.cols)
        header_length = 68 + 48 * n + 1 + len(table.properties)
        h = header32(table, header_length, count)
        h += b"DBWINUS0".ljust(32, b"\0") + b"\0" * 4
        for c in table.cols:
            d = bytearray(48)
            d[0:len(c.name)] = c.name.encode()
            d[32] = ord(c.type)
            d[33] = c.width
            d[34] = c.decimals
            d[37] = c.index_tag
            struct.pack_into("<I", d, 42, c.autoinc_next)
            h += d
        h += b"\x0d" + table.properties
        image = bytes(h) + body + b"\x1a"
    else:
        tail = b"\x0d"
        if table.family == VFP:
            tail += table.backlink.ljust(263, b"\0")
        else:
            tail += table.backlink
        header_length = 32 + 32 * len(table.cols) + len(tail)
        image = bytes(header32(table, header_length, count) + descriptors32(table) + tail) + body
        if not table.no_end_marker:
            image += b"\x1a"
    return image, (memo.image() if table.has_memo() else None)


def write_table(table, folder):
    """Writes the table's files; gives (data path, memo path or None)."""
    data, memo = data_image(table)
    data_path = os.path.join(folder, table.name + "." + table.data_ext)
    with open(data_path, "wb") as f:
        f.write(data)
    memo_path = None
    if memo is not None:
        memo_path = os.path.join(folder, table.name + "." + table.memo_ext)
        with open(memo_path, "wb") as f:
            f.write(memo)
    return data_path, memo_path
