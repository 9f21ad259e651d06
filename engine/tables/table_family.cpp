// Reading a table by the evidence of its own bytes: the one place that
// knows each xBase family's header and descriptor layout, the width rule of
// descriptor byte 17, which columns hold memo references and in which
// encoding, which memo file belongs to the table, and which version byte the
// evidence shows. Used only when the engine's read_by_evidence is set; the
// described open (table_open.cpp) is untouched by it.
//
// Table header, 32 bytes (every family but dBase II):
//   OFFSET SIZE MEANING
//   0      1    version byte
//   1      3    date of last update (year byte, month, day)
//   4      4    record count (never trusted)
//   8      2    header length: where record 1 starts
//   10     2    record length, deletion flag included
//   14     1    incomplete-transaction flag (cleared in a copy)
//   28     1    table flags: 0x01 index file (cleared in a copy), 0x02 memo, 0x04 container
//   29     1    code page
// dBase 7 adds 32-67 (language driver name); its descriptors start at 68.
//
// Descriptor, 32 bytes:            dBase 7, 48 bytes:       dBase II, 16 bytes:
//   0   11 name                      0  32 name               0  11 name
//   11  1  type letter               32 1  type letter        11 1  type letter
//   16  1  width (low byte)          33 1  width              12 1  width
//   17  1  decimals or width high    34 1  decimals           15 1  decimals
//   18  1  column flags (VFP)
//
// dBase II header, 8 bytes: 0 version (0x02), 1-2 record count, 3-5 date
// MM DD YY, 6-7 record length; 32 descriptors of 16 bytes from 8, the 0x0D
// after the last; records always start at 521.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/engine4.hpp"
#include "engine/tables/table4internal.hpp"

namespace {

constexpr uint8_t TERMINATOR = 0x0D;
constexpr uint8_t END_MARKER = 0x1A;

constexpr int HEADER_INDEX_FLAGS = 28;
constexpr int HEADER_TRANSACTION = 14;
constexpr int HEADER_RECORD_LENGTH = 10;
constexpr uint8_t FLAG_INDEX = 0x01;
constexpr uint32_t VFP_BACKLINK = 263;

constexpr uint32_t DBASE2_DESCRIPTORS = 8;
constexpr uint32_t DBASE2_DESCRIPTOR = 16;
constexpr uint32_t DBASE2_MOST_COLUMNS = 32;
constexpr uint32_t DBASE2_HEADER = 521;  // 8 + 32 x 16 + 1
constexpr uint32_t DBASE7_DESCRIPTORS = 68;
constexpr uint32_t DBASE7_DESCRIPTOR = 48;
constexpr uint32_t DESCRIPTORS = 32;
constexpr uint32_t DESCRIPTOR = 32;

// One column as its descriptor gives it, before the widths are decided.
struct RawColumn {
    char name[11];
    int type;
    uint32_t low;    // width byte
    uint32_t high;   // byte 17 (32-byte descriptors), the other reading
    int decimals;
    uint8_t flags;
};

// The letters whose byte 17 is never a width's high byte.
bool one_byte_width(int type) {
    switch (type) {
    case 'N': case 'F': case 'L': case 'D': case 'M': case 'G': case 'P':
    case 'B': case 'Y': case 'T': case 'I': case 'W': case '0': case '@': case 'O': case '+':
        return true;
    default: return false;
    }
}

bool known_type(int type) { return strchr("CNFLDMGPBYTIVQW0@O+", type) != nullptr && type != 0; }

bool name_plausible(const char *name) {
    if (name[0] == '\0') return false;
    for (const char *p = name; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

int upper(int c) { return upper_ascii(c & 0xFF); }

// A memo reference column of a family: M, G, P (and B, W) of width 10 or 4.
bool memo_column(int family, int type, uint32_t width) {
    if (width != 10 && width != 4) return false;
    switch (type) {
    case 'M': case 'G': case 'P': return true;
    case 'W': return width == 4;
    case 'B': return family != FAMILY4_VFP;  // a VFP B is an 8-byte double
    default: return false;
    }
}

// A type whose columns hold memo references in some family (a B may be a
// double instead, so it is not counted).
bool memo_like(int type) { return type == 'M' || type == 'G' || type == 'P' || type == 'W'; }

// Reads the dBase II descriptors when byte 8 on is shaped like them, into
// cols of room for most columns.
bool read_dbase2(const uint8_t *head, uint32_t length, RawColumn *cols, uint32_t most, uint32_t *count) {
    if (length < DBASE2_HEADER - 1 || most < DBASE2_MOST_COLUMNS) return false;
    uint32_t n = 0;
    uint32_t sum = 1;
    while (n < DBASE2_MOST_COLUMNS && head[DBASE2_DESCRIPTORS + DBASE2_DESCRIPTOR * n] != TERMINATOR) {
        const uint8_t *d = head + DBASE2_DESCRIPTORS + DBASE2_DESCRIPTOR * n;
        RawColumn &c = cols[n];
        memset(&c, 0, sizeof c);
        memcpy(c.name, d, 10);
        c.name[10] = '\0';
        c.type = upper(d[11]);
        if (!name_plausible(c.name) || (c.type != 'C' && c.type != 'N' && c.type != 'L')) return false;
        c.low = d[12];
        c.decimals = d[15];
        sum += c.low;
        n++;
    }
    if (n == DBASE2_MOST_COLUMNS && head[DBASE2_DESCRIPTORS + DBASE2_DESCRIPTOR * n] != TERMINATOR) return false;
    if (n == 0 || sum != get_le16(head + 6)) return false;
    *count = n;
    return true;
}

// dBase 7 descriptors of 48 bytes from 68 up to the terminator, or up to
// the header length when no terminator byte is left. *cut: descriptors of
// that shape were read and the header length ends inside the next one.
// A name that is not plausible (a damaged byte) keeps the reading only when
// the widths add up to the record length.
bool read_dbase7(const uint8_t *head, uint32_t header_length, uint32_t available, uint32_t record_length,
                 RawColumn *cols, uint32_t most, uint32_t *count, bool *cut) {
    uint32_t n = 0;
    uint32_t sum = 1;
    bool names_plausible = true;
    *cut = false;
    for (;;) {
        uint32_t at = DBASE7_DESCRIPTORS + DBASE7_DESCRIPTOR * n;
        if (at == header_length && n > 0) break;
        if (at >= header_length || at >= available) return false;
        if (head[at] == TERMINATOR) break;
        if (at + DBASE7_DESCRIPTOR > header_length) {
            *cut = n > 0;
            return false;
        }
        if (n >= most) return false;
        const uint8_t *d = head + at;
        RawColumn &c = cols[n];
        memset(&c, 0, sizeof c);
        memcpy(c.name, d, 10);
        c.name[10] = '\0';
        c.type = upper(d[32]);
        c.low = d[33];
        c.decimals = d[34];
        if (!name_plausible(c.name)) names_plausible = false;
        sum += c.low;
        n++;
    }
    if (!names_plausible && sum != record_length) return false;
    *count = n;
    return true;
}

bool all_zero(const uint8_t *bytes, uint32_t n) {
    for (uint32_t i = 0; i < n; i++)
        if (bytes[i] != 0) return false;
    return true;
}

// 32-byte descriptors from 32 while they fit the header length, up to the
// terminator or a descriptor of zeros only (a 0x00 in the terminator's
// place, then slack). A descriptor whose name alone was wiped is read: it
// makes the descriptors implausible instead of ending them.
uint32_t read_descriptors(const uint8_t *head, uint32_t header_length, RawColumn *cols, uint32_t most) {
    uint32_t n = 0;
    while (n < most) {
        uint32_t at = DESCRIPTORS + DESCRIPTOR * n;
        if (at + DESCRIPTOR > header_length) break;
        const uint8_t *d = head + at;
        if (d[0] == TERMINATOR || all_zero(d, DESCRIPTOR)) break;
        RawColumn &c = cols[n];
        memset(&c, 0, sizeof c);
        memcpy(c.name, d, 10);
        c.name[10] = '\0';
        c.type = upper(d[11]);
        c.low = d[16];
        c.high = d[17];
        c.decimals = d[17];
        c.flags = d[18];
        n++;
    }
    return n;
}

bool frames(uint32_t data, uint8_t last_byte, uint32_t record_length) {
    if (record_length == 0) return false;
    uint32_t rest = data % record_length;
    return rest == 0 || (rest == 1 && last_byte == END_MARKER);
}

struct Decided {
    int family;
    uint32_t header_length;
    uint32_t record_length;
    bool two_byte_widths;  // byte 17 read as the width's high byte
    bool record_length_fixed;
};

// The canonical version byte of a family with or without a memo file.
uint8_t canonical_version(int family, bool memo, bool autoincrement, bool varchar) {
    switch (family) {
    case FAMILY4_DBASE2: return 0x02;
    case FAMILY4_DBASE3: return memo ? 0x83 : 0x03;
    case FAMILY4_DBASE4: return memo ? 0x8B : 0x03;
    case FAMILY4_DBASE7: return memo ? 0x8C : 0x04;
    case FAMILY4_FOXPRO: return memo ? 0xF5 : 0x03;
    case FAMILY4_VFP: return varchar ? 0x32 : autoincrement ? 0x31 : 0x30;
    default: return 0x03;
    }
}

// Whether the version byte found is one of the family's own, with the memo
// bit where the family has one agreeing with the memo file.
bool version_agrees(int family, uint8_t v, bool memo, bool has_memo_columns) {
    auto memo_ok = [&](bool bit) { return !has_memo_columns || bit == memo; };
    switch (family) {
    case FAMILY4_DBASE2: return v == 0x02;
    case FAMILY4_DBASE3: return (v == 0x03 && memo_ok(false)) || (v == 0x83 && memo_ok(true));
    case FAMILY4_DBASE4:
        return ((v == 0x03 || v == 0x43 || v == 0x63) && memo_ok(false)) ||
               ((v == 0x8B || v == 0x7B || v == 0xCB) && memo_ok(true));
    case FAMILY4_DBASE7: return (v == 0x04 && memo_ok(false)) || (v == 0x8C && memo_ok(true));
    case FAMILY4_FOXPRO:
        return ((v == 0x03) && memo_ok(false)) || ((v == 0xF5 || v == 0xFB) && memo_ok(true));
    case FAMILY4_VFP: return v == 0x30 || v == 0x31 || v == 0x32;
    default: return false;
    }
}

uint32_t get_be32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Finds and opens the memo file for the data file's name with one of the
// extensions; quietly, since a missing memo file is a fault only when a
// record refers into it.
bool open_memo(TABLE4 *table, const char *data_name, const char *ext) {
    char name[TABLE4_NAME_BUFFER];
    u4copy_bounded(name, data_name, sizeof name);
    u4name_ext(name, TABLE4_NAME_BUFFER, ext, 1);
    if (file4name_exists(name) != 1) return false;
    ENGINE4 *engine = table->engine;
    int16_t report = engine->report_open_fault, follow = engine->no_follow;
    engine->report_open_fault = 0;
    if (engine->memo_no_follow) engine->no_follow = 1;
    int16_t rc = disk4open(&table->memo_file.file, engine, name, 1);
    engine->report_open_fault = report;
    if (rc == 70) {
        // There but not to be opened: its name and the reason are kept for
        // the report of a reference into it.
        engine->fault_code = 0;
        char path[TABLE4_NAME_BUFFER * 4];
        int fd = file4match_reason(name, path, sizeof path);
        if (fd == 0)
            fd = file4services()->open(path, engine->read_only ? FILE4_OPEN_READ : FILE4_OPEN,
                                       engine->no_follow ? FILE4_NO_FOLLOW : 0);
        engine->no_follow = follow;
        if (fd >= 0) {
            file4services()->close(fd);
            fd = -EIO;  // it opens now: the first refusal stands
        }
        table->layout->memo_open_errno = int16_t(-fd);
        memcpy(table->layout->memo_extension, ext, 4);
        return false;
    }
    engine->no_follow = follow;
    if (rc != 0) return false;
    table->memo_file.table = table;
    table->layout->memo_open_errno = 0;
    memcpy(table->layout->memo_extension, ext, 4);
    return true;
}

// Reads the memo header and sets the memo format, block size, first data
// block and next free block. A dBase .DBT is told III from IV by its header
// and its first entry.
int16_t read_memo_header(TABLE4 *table, int family_hint) {
    LAYOUT4 *l = table->layout;
    DISKFILE4 *f = &table->memo_file.file;
    int32_t length = disk4length(f);
    if (length < 0) return -1;
    l->memo_length = uint32_t(length);
    uint8_t h[512] = {};
    uint16_t n = disk4read(f, 0, h, sizeof h);
    if (table4pending(table)) return -1;
    if (n < 8) return fault4report(table->engine, FAULT4_READING_FILE, "File Name:", f->name, nullptr);
    if (strcmp(l->memo_extension, "DBT") != 0) {
        l->memo_format = MEMO4_FPT;
        l->memo_next_free = get_be32(h);
        l->memo_next_free_be = 1;
        l->memo_block_size = uint32_t((h[6] << 8) | h[7]);
        if (l->memo_block_size == 0)
            return fault4report(table->engine, FAULT4_UNEXPECTED_INFORMATION, f->name, nullptr);
        l->memo_first_block = (512 + l->memo_block_size - 1) / l->memo_block_size;
        return 0;
    }
    // The dBase IV block size: bytes 20-21, else bytes 4-5, else 512; of
    // those given, the first whose first data block begins with an entry
    // of the IV layout, else the first given.
    const uint32_t candidates[3] = {get_le16(h + 20), get_le16(h + 4), 512};
    uint32_t block_size = 0;
    bool entry_seen = false;
    for (uint32_t c : candidates) {
        if (c == 0) continue;
        if (block_size == 0) block_size = c;
        uint32_t first = (512 + c - 1) / c * c;
        uint8_t entry[4] = {};
        if (uint64_t(first) + 4 <= l->memo_length) disk4read(f, first, entry, 4);
        if (table4pending(table)) return -1;
        if (entry[0] == 0xFF && entry[1] == 0xFF && entry[2] == 0x08 && entry[3] == 0x00) {
            block_size = c;
            entry_seen = true;
            break;
        }
    }
    // dBase III or IV: the version byte tells; without it, an entry of the
    // IV layout or the IV header's bytes 16-19 do.
    bool four = family_hint == FAMILY4_DBASE4 || family_hint == FAMILY4_DBASE7;
    if (family_hint != FAMILY4_DBASE3 && !four)
        four = entry_seen || (h[16] == 0 && h[17] == 0 && h[18] == 2 && h[19] == 1);
    l->memo_format = four ? MEMO4_DBT4 : MEMO4_DBT3;
    l->memo_block_size = four ? block_size : 512;
    l->memo_first_block = (512 + l->memo_block_size - 1) / l->memo_block_size;
    uint32_t le = get_le32(h), be = get_be32(h);
    uint64_t blocks = uint64_t(l->memo_length) / l->memo_block_size + 1;
    l->memo_next_free = le;
    if (le > blocks + 1 && be <= blocks + 1) {
        l->memo_next_free = be;
        l->memo_next_free_be = 1;
    }
    return 0;
}

// Decides the family, the widths' reading, the header and record lengths.
// False: the table cannot be framed (reported).
bool decide_layout(TABLE4 *table, const uint8_t *head, uint32_t available, uint32_t file_length,
                   uint8_t last_byte, RawColumn *cols, uint32_t most, uint32_t *count, Decided *out) {
    ENGINE4 *engine = table->engine;
    uint8_t v = head[0];
    memset(out, 0, sizeof *out);

    if (v == 0x02 && read_dbase2(head, available, cols, most, count)) {
        if (file_length < DBASE2_HEADER) {
            // The descriptors are there but the header's last byte is not.
            fault4report(engine, FAULT4_READING_FILE, "File Name:", table->data.name, nullptr);
            return false;
        }
        out->family = FAMILY4_DBASE2;
        out->header_length = DBASE2_HEADER;
        out->record_length = get_le16(head + 6);
        return true;
    }
    uint32_t header_length = get_le16(head + HEADER4_LENGTH);
    uint32_t stored_record = get_le16(head + HEADER_RECORD_LENGTH);
    if (header_length <= 32) {
        fault4report(engine, FAULT4_NOT_DATA_FILE, table->data.name, nullptr);
        return false;
    }
    if (header_length > available) {
        // The file ends before the header length: its descriptors are cut.
        fault4report(engine, FAULT4_READING_FILE, "File Name:", table->data.name, nullptr);
        fault4report(engine, FAULT4_NOT_DATA_FILE, nullptr);
        return false;
    }
    out->header_length = header_length;
    uint8_t bare = uint8_t(v & 0x7F);
    bool cut = false;
    if ((bare == 0x04 || bare == 0x0C) && read_dbase7(head, header_length, available, stored_record, cols, most, count, &cut)) {
        out->family = FAMILY4_DBASE7;
    } else if (cut) {
        // A dBase 7 descriptor area that the header length cuts: where the
        // records start cannot be told.
        fault4report(engine, FAULT4_NOT_DATA_FILE, table->data.name, nullptr);
        return false;
    } else {
        *count = read_descriptors(head, header_length, cols, most);
        uint32_t end = DESCRIPTORS + DESCRIPTOR * *count;
        bool terminated = end < header_length && head[end] == TERMINATOR;
        bool backlink = terminated && header_length - (end + 1) == VFP_BACKLINK;
        bool vfp_types = false;
        bool ten_wide_memo = false;
        for (uint32_t i = 0; i < *count; i++) {
            int t = cols[i].type;
            if ((t == 'M' || t == 'G' || t == 'P') && cols[i].low == 10) ten_wide_memo = true;
            if (t == '0' || t == 'V' || t == 'Q' || t == 'Y' || t == 'T' || (t == 'I' && cols[i].low == 4) ||
                (t == 'B' && cols[i].low == 8) || (t == 'W' && cols[i].low == 4) ||
                ((t == 'M' || t == 'G') && cols[i].low == 4))
                vfp_types = true;
        }
        // A backlink alone does not make a VFP table: some FoxPro 2 writers
        // leave the 263 bytes too, and their version byte and 10-digit memo
        // references say FoxPro.
        bool foxpro_byte = bare == 0x03 || bare == 0x75 || bare == 0x7B;
        if (v == 0x30 || v == 0x31 || v == 0x32 || vfp_types || (backlink && !ten_wide_memo && !foxpro_byte))
            out->family = FAMILY4_VFP;
        else
            out->family = 0;  // dBase III, IV or FoxPro: told by the memo file
    }

    // The widths under both readings of byte 17.
    uint64_t one_byte = 1, two_byte = 1;
    bool plausible = true;
    for (uint32_t i = 0; i < *count; i++) {
        one_byte += cols[i].low;
        two_byte += cols[i].low + (one_byte_width(cols[i].type) ? 0 : 256u * cols[i].high);
        if (!name_plausible(cols[i].name) || !known_type(cols[i].type)) plausible = false;
    }
    uint32_t data = file_length > header_length ? file_length - header_length : 0;
    if (stored_record == two_byte) {
        out->two_byte_widths = two_byte != one_byte;
        out->record_length = stored_record;
    } else if (stored_record == one_byte) {
        out->record_length = stored_record;
    } else {
        bool widths_frame = (one_byte <= 65535 && frames(data, last_byte, uint32_t(one_byte))) ||
                            (two_byte <= 65535 && frames(data, last_byte, uint32_t(two_byte)));
        if (stored_record != 0 && (!plausible || (frames(data, last_byte, stored_record) && !widths_frame))) {
            out->record_length = stored_record;
        } else if (two_byte != one_byte && two_byte <= 65535 && frames(data, last_byte, uint32_t(two_byte)) &&
                   !frames(data, last_byte, uint32_t(one_byte))) {
            out->two_byte_widths = true;
            out->record_length = uint32_t(two_byte);
            out->record_length_fixed = true;
        } else if (one_byte <= 65535) {
            out->record_length = uint32_t(one_byte);
            out->record_length_fixed = true;
        }
    }
    if (out->record_length == 0 || out->record_length > 65534) {
        fault4report(engine, FAULT4_NOT_DATA_FILE, table->data.name, nullptr);
        return false;
    }
    return true;
}

}  // namespace

TABLE4 *table4open_by_evidence(ENGINE4 *engine, const char *name) {
    TABLE4 *table = table4take(engine);
    if (table == nullptr) return nullptr;
    char file_name[TABLE4_NAME_BUFFER];
    table4data_file_name(file_name, name);
    // A database container is a table named .DBC: found when no .DBF is.
    char container[TABLE4_NAME_BUFFER];
    u4copy_bounded(container, file_name, sizeof container);
    u4name_ext(container, TABLE4_NAME_BUFFER, "DBC", 1);
    if (strcmp(container, file_name) != 0 && file4name_exists(file_name) == 0 && file4name_exists(container) == 1)
        u4copy_bounded(file_name, container, sizeof file_name);
    bool is_container = strcmp(file_name, container) == 0;

    if (disk4open(&table->data, engine, file_name, 1) != 0) return table4fail(table);
    chain4add(&engine->tables, &table->link);
    char base[TABLE4_NAME_BUFFER];
    u4name_piece(base, TABLE4_NAME_BUFFER, file_name, 0, 0);
    u4copy_bounded(table->alias, base, sizeof table->alias);

    auto *layout = static_cast<LAYOUT4 *>(pool4heap_alloc_records(sizeof(LAYOUT4)));
    if (layout == nullptr) {
        fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
        return table4fail(table);
    }
    table->layout = layout;
    // The layout's header length stays 0 until decided; record offsets are
    // not asked for before that.
    int32_t length = disk4length(&table->data);
    if (length < 0) return table4fail(table);
    layout->file_length = uint32_t(length);
    if (length < 32) {
        fault4report(engine, FAULT4_READING_FILE, "File Name:", table->data.name, nullptr);
        return table4fail(table);
    }
    uint8_t first[32];
    if (disk4read_all(&table->data, 0, first, sizeof first) < 0) return table4fail(table);
    // The whole header area in one read: up to the header length field, or
    // the 521 bytes of a dBase II header.
    uint32_t want = get_le16(first + HEADER4_LENGTH);
    if (want < DBASE2_HEADER) want = DBASE2_HEADER;
    uint32_t available = want < uint32_t(length) ? want : uint32_t(length);
    auto *head = static_cast<uint8_t *>(pool4heap_alloc_records(want));
    if (head == nullptr) {
        fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
        return table4fail(table);
    }
    if (disk4read_all(&table->data, 0, head, uint16_t(available)) < 0) {
        pool4heap_free(head);
        return table4fail(table);
    }
    uint8_t last_byte = 0;
    if (disk4read_all(&table->data, uint32_t(length) - 1, &last_byte, 1) < 0) {
        pool4heap_free(head);
        return table4fail(table);
    }
    // Room for a descriptor every 32 bytes of the header, and for the 32 of
    // a dBase II header whatever its bytes 8-9 (a column name there) read as.
    uint32_t most = want / 32 + 1;
    if (most < DBASE2_MOST_COLUMNS) most = DBASE2_MOST_COLUMNS;
    auto *cols = static_cast<RawColumn *>(pool4heap_alloc_records(sizeof(RawColumn) * most));
    uint32_t count = 0;
    Decided d;
    if (cols == nullptr) {
        fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
    } else if (!decide_layout(table, head, available, uint32_t(length), last_byte, cols, most, &count, &d)) {
        // reported
    }
    if (table4pending(table)) {
        pool4heap_free(cols);
        pool4heap_free(head);
        return table4fail(table);
    }

    // Columns, and where the memo references are.
    table->columns = count > 0 ? static_cast<COLUMN4 *>(pool4heap_alloc_records(count * sizeof(COLUMN4))) : nullptr;
    if (count > 0 && table->columns == nullptr) fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
    int family = d.family;
    bool has_memo_columns = false, binary_refs = false, autoincrement = false, varchar = false;
    int32_t unread_memo = -1;  // the first column typed for memo references whose references are not read
    uint32_t offset = 1;
    for (uint32_t i = 0; i < count && !table4pending(table); i++) {
        COLUMN4 *c = &table->columns[i];
        memcpy(c->name, cols[i].name, sizeof c->name);
        c->type = int16_t(cols[i].type);
        uint32_t width = cols[i].low + (d.two_byte_widths && !one_byte_width(cols[i].type) ? 256u * cols[i].high : 0);
        c->length = uint16_t(width);
        c->decimals = int16_t(one_byte_width(cols[i].type) || !d.two_byte_widths ? cols[i].decimals : 0);
        c->offset = uint16_t(offset);
        c->owner = table;
        if (offset + width <= d.record_length && memo_column(family == 0 ? FAMILY4_FOXPRO : family, c->type, width)) {
            has_memo_columns = true;
            if (width == 4) binary_refs = true;
        } else if (unread_memo < 0 && memo_like(c->type)) {
            unread_memo = int32_t(i);
        }
        if (cols[i].flags & 0x08) autoincrement = true;
        if (cols[i].type == 'V' || cols[i].type == 'Q') varchar = true;
        offset += width;
    }
    table->column_count = int16_t(count);
    pool4heap_free(cols);
    table->record_length = uint16_t(d.record_length);
    layout->image_length = d.header_length;
    layout->memo_binary_refs = binary_refs;

    // A memo file beside the table that belongs to references the copy
    // would not check: the run would not carry it whole.
    if (unread_memo >= 0 && !table4pending(table)) {
        const char *exts[] = {is_container ? "DCT" : "FPT", "DBT"};
        for (const char *ext : exts) {
            char memo_name[TABLE4_NAME_BUFFER];
            u4copy_bounded(memo_name, file_name, sizeof memo_name);
            u4name_ext(memo_name, TABLE4_NAME_BUFFER, ext, 1);
            if (file4name_exists(memo_name) != 1) continue;
            const COLUMN4 *c = &table->columns[unread_memo];
            char what[80];
            snprintf(what, sizeof what, "Column %.11s (type %c, width %u) is of memo references it cannot read", c->name,
                     char(c->type), unsigned(c->length));
            fault4report(engine, FAULT4_UNEXPECTED_INFORMATION, "File Name:", memo_name, what,
                         "Nothing was changed: its memo file would not be carried whole.", nullptr);
            break;
        }
        if (table4pending(table)) {
            pool4heap_free(head);
            return table4fail(table);
        }
    }

    // The memo file: by the family's extension first, then the other one.
    if (has_memo_columns && !table4pending(table)) {
        const char *first_ext = is_container ? "DCT"
                                : (family == FAMILY4_DBASE3 || family == FAMILY4_DBASE4 || family == FAMILY4_DBASE7 ||
                                   (family == 0 && (head[0] == 0x83 || head[0] == 0x8B || head[0] == 0x7B ||
                                                    head[0] == 0xCB)))
                                    ? "DBT"
                                    : "FPT";
        const char *second_ext = strcmp(first_ext, "DBT") == 0 ? "FPT" : "DBT";
        layout->memo_file_found = open_memo(table, file_name, first_ext) || open_memo(table, file_name, second_ext);
        if (!layout->memo_file_found && layout->memo_open_errno == 0) {
            memcpy(layout->memo_extension, first_ext, 4);
            layout->memo_extension_guessed =
                family == 0 && !is_container && strcmp(first_ext, "FPT") == 0 && head[0] != 0xF5 && head[0] != 0xFB;
        }
        int hint = family;
        if (hint == 0) hint = head[0] == 0x83 ? FAMILY4_DBASE3 : (head[0] == 0x8B || head[0] == 0x7B || head[0] == 0xCB) ? FAMILY4_DBASE4 : 0;
        if (layout->memo_file_found && read_memo_header(table, hint) < 0) {
            pool4heap_free(head);
            return table4fail(table);
        }
        if (family == 0) {
            if (layout->memo_format == MEMO4_DBT3) family = FAMILY4_DBASE3;
            else if (layout->memo_format == MEMO4_DBT4) family = FAMILY4_DBASE4;
            else family = strcmp(layout->memo_extension, "DBT") == 0 ? (hint ? hint : FAMILY4_DBASE3) : FAMILY4_FOXPRO;
        }
    }
    if (family == 0) family = (head[0] == 0x83) ? FAMILY4_DBASE3 : (head[0] == 0x8B) ? FAMILY4_DBASE4 : FAMILY4_FOXPRO;
    layout->family = uint8_t(family);

    // What the header says, and the repaired header a copy starts from.
    layout->found_version = head[0];
    if (family == FAMILY4_DBASE2) {
        layout->claimed_count = get_le16(head + 1);
        layout->found_date[0] = head[5];
        layout->found_date[1] = head[3];
        layout->found_date[2] = head[4];
    } else {
        layout->claimed_count = int64_t(get_le32(head + HEADER4_COUNT));
        memcpy(layout->found_date, head + HEADER4_DATE, 3);
    }
    layout->date_valid = layout->found_date[1] >= 1 && layout->found_date[1] <= 12 && layout->found_date[2] >= 1 &&
                         layout->found_date[2] <= 31;
    // The year as this table writes it: year - 1900 (dBase) unless a valid
    // date shows year mod 100; FoxPro-family tables without one use mod 100.
    if (layout->date_valid)
        layout->date_mod100 = layout->found_date[0] < 100;
    else
        layout->date_mod100 = family == FAMILY4_FOXPRO || family == FAMILY4_VFP || family == FAMILY4_DBASE2;
    layout->image = static_cast<uint8_t *>(pool4heap_alloc_records(d.header_length));
    if (layout->image == nullptr) {
        fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
        pool4heap_free(head);
        return table4fail(table);
    }
    memcpy(layout->image, head, d.header_length);
    pool4heap_free(head);
    uint8_t *image = layout->image;
    bool memo = layout->memo_file_found != 0;
    if (!version_agrees(family, image[0], memo, has_memo_columns))
        image[0] = canonical_version(family, memo, autoincrement, varchar);
    if (family != FAMILY4_DBASE2) {
        if (d.record_length_fixed) {
            put_le16(image + HEADER_RECORD_LENGTH, uint16_t(d.record_length));
            layout->record_length_fixed = 1;
        }
        if (image[HEADER_TRANSACTION] != 0 || (image[HEADER_INDEX_FLAGS] & FLAG_INDEX) != 0) layout->flags_fixed = 1;
        image[HEADER_TRANSACTION] = 0;
        image[HEADER_INDEX_FLAGS] = uint8_t(image[HEADER_INDEX_FLAGS] & ~FLAG_INDEX);
    }
    memcpy(table->header, image, sizeof table->header);
    table4set_count_cache(table, -1);

    // Where the records end: whole slots, then a 0x1A marker and stale bytes.
    uint32_t data = uint32_t(length) > d.header_length ? uint32_t(length) - d.header_length : 0;
    uint32_t rest = data % d.record_length;
    if (rest > 0) {
        uint8_t marker = 0;
        disk4read_all(&table->data, uint32_t(length) - rest, &marker, 1);
        layout->end_marker = marker == END_MARKER;
        layout->partial_bytes = rest - (layout->end_marker ? 1 : 0);
    }

    table->record = static_cast<char *>(pool4heap_alloc(d.record_length + 1));
    table->old_buffer = static_cast<char *>(pool4heap_alloc(d.record_length + 1));
    if (table->record == nullptr || table->old_buffer == nullptr) {
        fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
        return table4fail(table);
    }
    // Trailing slots holding nothing but 0x1A are padding after the marker
    // (dBase II pads its files so): dropped like a partial record.
    for (uint32_t slots = data / d.record_length; slots > 0; slots--) {
        uint32_t at = d.header_length + (slots - 1) * d.record_length;
        if (disk4read_all(&table->data, at, table->record, uint16_t(d.record_length)) < 0) return table4fail(table);
        uint32_t i = 0;
        while (i < d.record_length && uint8_t(table->record[i]) == END_MARKER) i++;
        if (i < d.record_length) break;
        layout->padding_slots++;
        layout->partial_bytes += d.record_length;
    }
    if (layout->padding_slots > 0 && rest == 0) {
        layout->end_marker = 1;  // the first padding byte is the marker
        layout->partial_bytes--;
    }
    memset(table->record, ' ', d.record_length);
    memset(table->old_buffer, ' ', d.record_length);
    table->old_recno = -1;
    table->recno = -1;
    if (table4pending(table)) return table4fail(table);
    return table;
}

const LAYOUT4 *table4layout(TABLE4 *table) { return table == nullptr ? nullptr : table->layout; }

int table4column_holds_memo(TABLE4 *table, COLUMN4 *column) {
    if (table->layout == nullptr) return column4type_is_memo(column->type);
    if (uint32_t(column->offset) + column->length > table->record_length) return 0;
    return memo_column(table->layout->family, column->type, column->length);
}

int16_t table4family_header_update(TABLE4 *table) {
    // dBase II: the count at 1-2 and the date MM DD YY at 3-5.
    uint8_t today[3];
    u4stamp_today(today);
    int32_t count = table4reccount(table);
    if (count < 0) return -1;
    if (count > 65535) return fault4report(table->engine, FAULT4_WRITING_FILE, table->data.name, nullptr);
    uint8_t bytes[5];
    put_le16(bytes, uint16_t(count));
    bytes[2] = today[1];
    bytes[3] = today[2];
    bytes[4] = uint8_t((today[0] + 1900) % 100);
    if (disk4write(&table->data, 1, bytes, sizeof bytes) != 0) return -1;
    table->header_changed = 0;
    return 0;
}
