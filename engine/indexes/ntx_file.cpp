// The single index of the Clipper-compatible family (.NTX): reading its
// header and keys, and writing it anew from sorted keys.
//
// Header, 1024 bytes (little-endian):
//
// | OFFSET | SIZE | MEANING                                                  |
// |--------|------|----------------------------------------------------------|
// | 0      | 2    | signature 6 (older files 3), + 0x01 with a FOR expression |
// | 2      | 2    | change counter                                           |
// | 4      | 4    | root page, byte offset                                   |
// | 8      | 4    | first free page, byte offset, 0 none                     |
// | 12     | 2    | entry length = key length + 8                            |
// | 14     | 2    | key length                                               |
// | 16     | 2    | decimals of a numeric key                                |
// | 18     | 2    | most keys a page holds = 1022 / (key length + 10) - 1    |
// | 20     | 2    | half of that                                             |
// | 22     | 256  | key expression, NUL-terminated                           |
// | 278    | 1    | unique                                                   |
// | 280    | 1    | descending                                               |
// | 282    | 256  | FOR expression, NUL-terminated                           |
// | 538    | 12   | tag name, optional                                       |
// | 550    | 474  | zero                                                     |
//
// A page, 1024 bytes: key count n (2); a table of (most keys + 1) slot
// offsets (2 each); at each slot an entry: child page offset (4), record
// (4), key. The keys in order are at slots 0 .. n - 1; slot n holds the
// rightmost child. A true B-tree: every record once, interior keys
// included; the in-order walk is child 0, key 0, child 1, ..., child n.
// Leaves have children 0.
//
// Keys are compared as bytes: character blank padded; a number as
// STR(value, key length, decimals) with leading blanks made 0 and, for a
// negative one, every digit d made 44 - d after a leading 0; a date
// YYYYMMDD (empty: blanks); a logical T or F. Descending tags are stored
// descending.
#include <cmath>
#include <cstdio>

#include "engine/indexes/format4common.hpp"

namespace {

constexpr uint32_t PAGE = 1024;

constexpr uint32_t SIGNATURE = 0;
constexpr uint32_t COUNTER = 2;
constexpr uint32_t ROOT = 4;
constexpr uint32_t FREE_PAGE = 8;
constexpr uint32_t ENTRY_LENGTH = 12;
constexpr uint32_t KEY_LENGTH = 14;
constexpr uint32_t DECIMALS = 16;
constexpr uint32_t MAX_KEYS = 18;
constexpr uint32_t EXPRESSION = 22;
constexpr uint32_t EXPRESSION_SIZE = 256;
constexpr uint32_t UNIQUE = 278;
constexpr uint32_t DESCENDING = 280;
constexpr uint32_t FILTER = 282;
constexpr uint32_t FILTER_SIZE = 256;
constexpr uint32_t TAG_NAME = 538;
constexpr uint32_t TAG_NAME_SIZE = 12;

constexpr uint32_t PAGE_COUNT = 0;  // in a page
constexpr uint32_t PAGE_SLOTS = 2;
constexpr uint32_t ENTRY_CHILD = 0;
constexpr uint32_t ENTRY_RECORD = 4;
constexpr uint32_t ENTRY_KEY = 8;

static_assert(TAG_NAME + TAG_NAME_SIZE <= PAGE, "the header is one page");
static_assert(FILTER + FILTER_SIZE <= TAG_NAME, "the FOR expression ends before the tag name");

struct NTXDATA {
    uint32_t root;
    uint16_t key_length;
    uint16_t entry_length;
    uint16_t max_keys;
    uint16_t decimals;
};

const NTXDATA *data_of(const INDEX4FILE *index) { return static_cast<const NTXDATA *>(index->tags[0].format_data); }

int16_t ntx_open(INDEX4FILE *index, ENGINE4 *engine, const char *path) {
    uint8_t header[PAGE];
    int16_t rc = format4open_single(index, engine, path, INDEX4_NTX, header, PAGE);
    if (rc != 0) return rc;
    uint16_t signature = get_le16(header + SIGNATURE);
    NTXDATA d = {};
    d.root = get_le32(header + ROOT);
    d.entry_length = get_le16(header + ENTRY_LENGTH);
    d.key_length = get_le16(header + KEY_LENGTH);
    d.decimals = get_le16(header + DECIMALS);
    d.max_keys = get_le16(header + MAX_KEYS);
    if (signature != 3 && signature != 6 && signature != 7) return format4refuse(index, "unknown signature");
    if (d.key_length == 0 || d.entry_length != d.key_length + 8u)
        return format4refuse(index, "key or entry length out of range");
    if (d.max_keys < 2 || PAGE_SLOTS + 2u * (d.max_keys + 1u) + (d.max_keys + 1u) * d.entry_length > PAGE)
        return format4refuse(index, "keys per page out of range");
    if (d.root < PAGE || d.root % PAGE != 0 || d.root >= index->length)
        return format4refuse(index, "root page out of range");
    INDEX4TAG *tag = format4single_tag(index, header, PAGE, EXPRESSION, EXPRESSION_SIZE, path, &rc);
    if (tag == nullptr) return rc;
    if (signature == 7) {
        if (!format4text(tag->filter, sizeof tag->filter, header + FILTER, FILTER_SIZE))
            return format4refuse(index, "FOR expression not terminated");
    }
    tag->key_length = d.key_length;
    tag->key_type = 0;  // the file does not say; the expression's type decides
    tag->unique = header[UNIQUE] != 0;
    tag->descending = header[DESCENDING] != 0;
    tag->root = d.root;
    if (d.decimals >= d.key_length && d.decimals != 0) tag->refusal = "decimals past the key length";
    return format4keep(index, tag, &d, sizeof d);
}

int16_t ntx_close(INDEX4FILE *index) { return format4close(index); }

struct WALK {
    INDEX4FILE *index;
    const NTXDATA *d;
    int (*each)(const uint8_t *, int32_t, void *);
    void *context;
    uint32_t *where;
    uint32_t visits;
    uint32_t pages;
};

int16_t walk_page(WALK *w, uint32_t offset, int depth) {
    if (offset < PAGE || offset % PAGE != 0 || offset + PAGE > w->index->length || depth > 40 ||
        ++w->visits > w->pages) {
        *w->where = offset;
        return FAULT4_NOT_INDEX_FILE;
    }
    uint8_t bytes[PAGE];
    int16_t rc = disk4read_all(&w->index->file, offset, bytes, PAGE);
    if (rc != 0) return rc < 0 ? rc : FAULT4_READING_FILE;
    uint32_t n = get_le16(bytes + PAGE_COUNT);
    if (n > w->d->max_keys) {
        *w->where = offset;
        return FAULT4_NOT_INDEX_FILE;
    }
    uint32_t first_end = PAGE_SLOTS + 2u * (w->d->max_keys + 1u);
    const uint8_t *entry[1024 / 10 + 2];
    for (uint32_t i = 0; i <= n; i++) {
        uint32_t slot = get_le16(bytes + PAGE_SLOTS + 2 * i);
        if (slot < first_end || slot + w->d->entry_length > PAGE) {
            *w->where = offset;
            return FAULT4_NOT_INDEX_FILE;
        }
        entry[i] = bytes + slot;
    }
    bool leaf = get_le32(entry[0] + ENTRY_CHILD) == 0;
    for (uint32_t i = 0; i <= n; i++) {
        uint32_t child = get_le32(entry[i] + ENTRY_CHILD);
        if ((child == 0) != leaf) {
            *w->where = offset;
            return FAULT4_NOT_INDEX_FILE;
        }
        if (!leaf && (rc = walk_page(w, child, depth + 1)) != 0) return rc;
        if (i == n) break;
        int answer = w->each(entry[i] + ENTRY_KEY, int32_t(get_le32(entry[i] + ENTRY_RECORD)), w->context);
        if (answer != 0) return int16_t(answer);
    }
    return 0;
}

int16_t ntx_walk(INDEX4FILE *index, INDEX4TAG *, int (*each)(const uint8_t *, int32_t, void *), void *context,
                 uint32_t *where) {
    uint32_t ignored = 0;
    WALK w = {index, data_of(index), each, context, where ? where : &ignored, 0, index->length / PAGE};
    return walk_page(&w, w.d->root, 0);
}

// A number as the family stores it: STR(value, length, decimals), leading
// blanks made 0; negative: the sign made 0 and each digit d made 44 - d.
int16_t encode_number(double value, uint16_t length, uint16_t decimals, uint8_t *key) {
    char text[512];
    if (length >= sizeof text) return 1;
    int n = snprintf(text, sizeof text, "%*.*f", int(length), int(decimals), value);
    if (n < 0) return 1;
    if (n > int(length)) {  // too wide: STR gives stars
        memset(key, '*', length);
        return 0;
    }
    bool negative = false;
    for (int i = 0; i < n; i++) {
        char c = text[i];
        if (c == ' ') c = '0';
        else if (c == '-') {
            negative = true;
            c = '0';
        }
        key[i] = uint8_t(c);
    }
    if (negative) {
        for (int i = 0; i < n; i++)
            if (key[i] >= '0' && key[i] <= '9') key[i] = uint8_t(44 - (key[i] - '0'));
    }
    return 0;
}

int16_t ntx_encode(const INDEX4TAG *tag, const EXPR4VALUE *value, uint8_t *key) {
    uint16_t length = tag->key_length;
    switch (value->type) {
    case EXPR4_CHARACTER: {
        index4text_key(value, length, key);
        return 0;
    }
    case EXPR4_NUMERIC:
    case EXPR4_INTEGER: {
        const NTXDATA *d = static_cast<const NTXDATA *>(tag->format_data);
        double v = value->type == EXPR4_NUMERIC ? value->number : double(value->integer);
        if (!std::isfinite(v)) return 1;
        return encode_number(v, length, d ? d->decimals : 0, key);
    }
    case EXPR4_DATE: {
        if (length != 8) return 1;
        if (value->empty || value->julian == 0) {
            memset(key, ' ', 8);
            return 0;
        }
        int32_t y, m, day;
        expr4calendar(value->julian, &y, &m, &day);
        if (y < 0 || y > 9999) return 1;
        char text[16];
        snprintf(text, sizeof text, "%04d%02d%02d", int(y), int(m), int(day));
        memcpy(key, text, 8);
        return 0;
    }
    case EXPR4_LOGICAL:
        if (length != 1) return 1;
        key[0] = value->logical ? 'T' : 'F';
        return 0;
    default: return 1;
    }
}

int16_t write_node(void *context, uint16_t n, const uint8_t *keys, const uint32_t *records, const uint32_t *children,
                   uint32_t *address) {
    FORMAT4NODE *node = static_cast<FORMAT4NODE *>(context);
    const NTXDATA *d = static_cast<const NTXDATA *>(node->data);
    uint8_t *page = node->bytes;
    memset(page, 0, PAGE);
    put_le16(page + PAGE_COUNT, n);
    uint32_t first = PAGE_SLOTS + 2u * (d->max_keys + 1u);
    for (uint32_t i = 0; i <= d->max_keys; i++) {
        uint32_t slot = first + i * d->entry_length;
        put_le16(page + PAGE_SLOTS + 2 * i, uint16_t(slot));
        if (i > n) continue;
        uint8_t *entry = page + slot;
        put_le32(entry + ENTRY_CHILD, children ? children[i] : 0);
        if (i < n) {
            put_le32(entry + ENTRY_RECORD, records[i]);
            memcpy(entry + ENTRY_KEY, keys + size_t(i) * d->key_length, d->key_length);
        }
    }
    return format4append_node(node, 1, address);
}

// The header of a written file: its root (a byte offset), no free page.
void finish_header(uint8_t *header, uint32_t root, uint32_t) {
    put_le32(header + ROOT, root);
    put_le32(header + FREE_PAGE, 0);
    // The change counter moves on: a program that holds the file open
    // and compares it before trusting its pages sees they changed.
    put_le16(header + COUNTER, uint16_t(get_le16(header + COUNTER) + 1));
}

int16_t ntx_write(INDEX4FILE *index, ENGINE4 *engine, const char *path,
                  int16_t (*next)(void *, int16_t, const uint8_t **, int32_t *), void *context,
                  uint32_t *keys_written) {
    const NTXDATA *d = data_of(index);
    TREE4SHAPE shape = {d->key_length, d->max_keys, d->max_keys, write_node, nullptr};
    return format4write_single(index, engine, path, PAGE, shape, 0, d, finish_header, next, context, keys_written);
}

}  // namespace

const INDEX4OPS INDEX4_NTX_OPS = {INDEX4_NTX, "NTX", ntx_open, ntx_close, ntx_walk, ntx_encode, nullptr, nullptr,
                                  ntx_write};
