// The multiple index of dBase IV and later (.MDX): reading its header, tag
// table, tag headers and keys, and writing it anew from sorted keys.
//
// Pages are 512 bytes, numbered from the file start; a block (a tag header
// or a node) is a few pages, as the file header says. File header, pages
// 0-3 (little-endian):
//
// | OFFSET | SIZE | MEANING                                            |
// |--------|------|----------------------------------------------------|
// | 0      | 1    | version (2)                                        |
// | 1      | 3    | created YY MM DD, YY = year - 1900                 |
// | 4      | 16   | table name without extension                       |
// | 20     | 2    | block size in pages                                |
// | 22     | 2    | block size in bytes                                |
// | 24     | 1    | production flag                                    |
// | 25     | 1    | tag slots (48)                                     |
// | 26     | 1    | tag entry length (32)                              |
// | 28     | 2    | tags in use, at most 47                            |
// | 30     | 1    | next-tag counter                                   |
// | 31     | 1    | language driver                                    |
// | 32     | 4    | pages in the file (= the next free page)           |
// | 36     | 4    | first free page, 0 none                            |
// | 40     | 4    | free blocks                                        |
// | 44     | 3    | updated YY MM DD                                   |
// | 544    | 32 i | tag table entry i                                  |
//
// Tag table entry: 0 tag header page (4); 4 name (11, NUL padded); 15 key
// format; 16-18 a search tree of the names; 19 0x02; 20 key type C N D.
//
// Tag header, one block:
//
// | OFFSET | SIZE | MEANING                                              |
// |--------|------|------------------------------------------------------|
// | 0      | 4    | root page                                            |
// | 4      | 4    | pages the tag takes                                  |
// | 8      | 1    | key format: 0x08 descending, 0x10, 0x20 distinct, 0x40 unique |
// | 9      | 1    | key type                                             |
// | 12     | 2    | key length: character result length, numeric 12, date 8 |
// | 14     | 2    | most keys per node                                   |
// | 16     | 2    | 1 for date keys, else 0                              |
// | 18     | 2    | entry length = key length + 4, rounded up to 4       |
// | 20     | 1    | change counter                                       |
// | 23     | 1    | unique                                               |
// | 24     | 220  | key expression, NUL-terminated                       |
// | 245    | 1    | 1 = FOR present                                      |
// | 246    | 1    | 1 = the tag has keys                                 |
// | 248    | 4    | leftmost leaf page                                   |
// | 252    | 4    | rightmost leaf page                                  |
// | 762    | 220  | FOR expression, NUL-terminated                       |
//
// Node: key count (4); a block number the writer leaves (4); entries of
// entry length: record (leaf) or child page (interior), then the key. An
// interior node has one more child after its n entries, and each of its
// keys is its child's last key; in a leaf those 4 bytes are 0.
//
// Keys: character blank padded (machine order for the US and ANSI
// drivers); date an IEEE double (little-endian) of the Julian day; number
// 12 bytes of decimal digits: byte 0 = 52 + digits before the point, byte 1
// = 0x80 for a negative number + digit count x 4 + 1, bytes 2-11 two digits
// each, high nibble first. Numbers and dates order by value.
#include <cmath>
#include <cstdio>

#include "engine/indexes/format4common.hpp"

namespace {

constexpr uint32_t PAGE = 512;
constexpr uint32_t FILE_HEADER = 2048;

constexpr uint32_t BLOCK_PAGES = 20;
constexpr uint32_t BLOCK_BYTES = 22;
constexpr uint32_t TAG_SLOTS = 25;
constexpr uint32_t TABLE_ENTRY_LENGTH = 26;
constexpr uint32_t TAGS_USED = 28;
constexpr uint32_t LANGUAGE = 31;
constexpr uint32_t FILE_PAGES = 32;
constexpr uint32_t FREE_PAGE = 36;
constexpr uint32_t FREE_BLOCKS = 40;
constexpr uint32_t TAG_TABLE = 544;
constexpr uint32_t TAG_ENTRY = 32;

constexpr uint32_t ENTRY_HEADER_PAGE = 0;  // tag table entry
constexpr uint32_t ENTRY_NAME = 4;
constexpr uint32_t ENTRY_NAME_SIZE = 11;
constexpr uint32_t ENTRY_KEY_TYPE = 20;

constexpr uint32_t TAG_ROOT = 0;  // tag header
constexpr uint32_t TAG_PAGES = 4;
constexpr uint32_t TAG_FORMAT = 8;
constexpr uint32_t TAG_KEY_TYPE = 9;
constexpr uint32_t TAG_KEY_LENGTH = 12;
constexpr uint32_t TAG_MAX_KEYS = 14;
constexpr uint32_t TAG_ENTRY_LENGTH = 18;
constexpr uint32_t TAG_COUNTER = 20;
constexpr uint32_t TAG_UNIQUE = 23;
constexpr uint32_t TAG_EXPRESSION = 24;
constexpr uint32_t TAG_EXPRESSION_SIZE = 220;
constexpr uint32_t TAG_HAS_FILTER = 245;
constexpr uint32_t TAG_HAS_KEYS = 246;
constexpr uint32_t TAG_FIRST_LEAF = 248;
constexpr uint32_t TAG_LAST_LEAF = 252;
constexpr uint32_t TAG_FILTER = 762;
constexpr uint32_t TAG_FILTER_SIZE = 220;
constexpr uint32_t TAG_HEADER_USED = TAG_FILTER + TAG_FILTER_SIZE;

constexpr uint32_t NODE_COUNT = 0;  // node
constexpr uint32_t NODE_ENTRIES = 8;

constexpr uint8_t FORMAT_DESCENDING = 0x08;
constexpr uint8_t FORMAT_KNOWN = 0x08 | 0x10 | 0x20 | 0x40;
constexpr uint8_t FORMAT_UNIQUE = 0x40;

constexpr uint32_t NUMBER_LENGTH = 12;
constexpr uint32_t DATE_LENGTH = 8;

static_assert(TAG_TABLE + 47 * TAG_ENTRY == FILE_HEADER, "47 tag entries end the file header");
static_assert(TAG_EXPRESSION + TAG_EXPRESSION_SIZE < TAG_HAS_FILTER, "the key expression ends before the flags");

// What the reader keeps of each tag.
struct MDXTAG {
    uint32_t header_page;
    uint32_t header_copy;   // where the tag header's copy starts in INDEX4FILE::header
    uint16_t key_length;
    uint16_t entry_length;
    uint16_t max_keys;      // as the tag header says
    uint16_t node_keys;     // most keys a node gets when written (room for the last pointer)
    uint8_t type;           // C N D
    char refusal[48];       // the tag's refusal when it names a value
};

struct MDXDATA {
    uint32_t block_bytes;
    uint16_t block_pages;
};

int16_t mdx_open(INDEX4FILE *index, ENGINE4 *engine, const char *path) {
    int16_t rc = format4open(index, engine, path, INDEX4_MDX);
    if (rc < 0) return rc;
    uint8_t header[FILE_HEADER];
    if ((rc = format4read_header(index, header, FILE_HEADER, "shorter than its header")) != 0) return rc;
    uint16_t block_pages = get_le16(header + BLOCK_PAGES);
    uint32_t block_bytes = get_le16(header + BLOCK_BYTES);
    uint16_t used = get_le16(header + TAGS_USED);
    if (block_pages == 0 || block_pages > 64 || block_bytes != block_pages * PAGE || block_bytes < TAG_HEADER_USED)
        return format4refuse(index, "block size out of range");
    if (header[TABLE_ENTRY_LENGTH] != TAG_ENTRY || header[TAG_SLOTS] > 48)
        return format4refuse(index, "tag table of another layout");
    // A file whose last tag was deleted goes with it, so none is no file.
    if (used == 0 || used > 47 || used > header[TAG_SLOTS]) return format4refuse(index, "tag count out of range");
    uint32_t total = FILE_HEADER + uint32_t(used) * block_bytes;
    uint8_t *copy = static_cast<uint8_t *>(pool4heap_alloc_records(total));
    MDXDATA *data = static_cast<MDXDATA *>(pool4heap_alloc_records(sizeof(MDXDATA)));
    if (copy == nullptr || data == nullptr) {
        pool4heap_free(copy);
        pool4heap_free(data);
        format4close(index);
        return fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
    }
    memcpy(copy, header, FILE_HEADER);
    data->block_bytes = block_bytes;
    data->block_pages = block_pages;
    index->format_data = data;
    index->header = copy;
    index->header_length = total;
    index->structural = header[24] != 0;
    if (used > 0) {
        index->tags = static_cast<INDEX4TAG *>(pool4heap_alloc_records(sizeof(INDEX4TAG) * used));
        if (index->tags == nullptr) {
            format4close(index);
            return fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
        }
        index->tag_count = int16_t(used);
    }
    uint8_t driver = header[LANGUAGE];
    for (uint16_t i = 0; i < used; i++) {
        const uint8_t *entry = header + TAG_TABLE + i * TAG_ENTRY;
        INDEX4TAG *tag = &index->tags[i];
        MDXTAG *m = static_cast<MDXTAG *>(pool4heap_alloc_records(sizeof(MDXTAG)));
        if (m == nullptr) {
            format4close(index);
            return fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
        }
        tag->format_data = m;
        m->header_page = get_le32(entry + ENTRY_HEADER_PAGE);
        m->header_copy = FILE_HEADER + uint32_t(i) * block_bytes;
        if (m->header_page < FILE_HEADER / PAGE || uint64_t(m->header_page) * PAGE + block_bytes > index->length)
            return format4refuse(index, "tag header page out of range");
        uint8_t *th = copy + m->header_copy;
        if ((rc = disk4read_all(&index->file, m->header_page * PAGE, th, uint16_t(block_bytes))) != 0) {
            format4close(index);
            return rc < 0 ? rc : int16_t(-1);
        }
        format4text(tag->name, sizeof tag->name, entry + ENTRY_NAME, ENTRY_NAME_SIZE);
        if (!format4text(tag->expression, sizeof tag->expression, th + TAG_EXPRESSION, TAG_EXPRESSION_SIZE) ||
            tag->expression[0] == '\0')
            return format4refuse(index, "tag without a key expression");
        if (th[TAG_HAS_FILTER] &&
            !format4text(tag->filter, sizeof tag->filter, th + TAG_FILTER, TAG_FILTER_SIZE))
            return format4refuse(index, "FOR expression not terminated");
        m->key_length = get_le16(th + TAG_KEY_LENGTH);
        m->entry_length = get_le16(th + TAG_ENTRY_LENGTH);
        m->max_keys = get_le16(th + TAG_MAX_KEYS);
        m->type = th[TAG_KEY_TYPE] == 'F' ? 'N' : th[TAG_KEY_TYPE];
        if (m->key_length == 0 || m->entry_length < m->key_length + 4u ||
            NODE_ENTRIES + 2u * m->entry_length + 4u > block_bytes)
            return format4refuse(index, "key or entry length out of range");
        if (m->max_keys == 0 || NODE_ENTRIES + uint32_t(m->max_keys) * m->entry_length > block_bytes)
            return format4refuse(index, "keys per node out of range");
        uint32_t room = (block_bytes - NODE_ENTRIES - 4) / m->entry_length;
        m->node_keys = uint16_t(m->max_keys < room ? m->max_keys : room);
        tag->key_length = m->key_length;
        tag->key_type = m->type;
        uint8_t key_format = th[TAG_FORMAT];
        tag->descending = (key_format & FORMAT_DESCENDING) != 0;
        tag->unique = (key_format & FORMAT_UNIQUE) != 0 || th[TAG_UNIQUE] != 0;
        tag->header_offset = m->header_page * PAGE;
        tag->root = get_le32(th + TAG_ROOT);
        if (m->type != 'C' && m->type != 'N' && m->type != 'D')
            tag->refusal = "key type unknown";
        else if (entry[ENTRY_KEY_TYPE] != 0 && entry[ENTRY_KEY_TYPE] != th[TAG_KEY_TYPE])
            tag->refusal = "key types of the tag table and the tag header differ";
        else if ((key_format & ~FORMAT_KNOWN) != 0)
            tag->refusal = "unknown key format bits";
        else if ((m->type == 'N' && m->key_length != NUMBER_LENGTH) || (m->type == 'D' && m->key_length != DATE_LENGTH))
            tag->refusal = "key length of its type unknown";
        else if (m->type == 'C' && driver != 0x00 && driver != 0x1B && driver != 0x57) {
            // Its character order needs the driver's weight table.
            snprintf(m->refusal, sizeof m->refusal, "the collation of language driver 0x%02X", unsigned(driver));
            tag->refusal = m->refusal;
        }
        else if (m->node_keys < 2)
            tag->refusal = "key too long for its nodes";
    }
    return 0;
}

int16_t mdx_close(INDEX4FILE *index) { return format4close(index); }

struct WALK {
    INDEX4FILE *index;
    const MDXTAG *m;
    uint32_t block;
    int (*each)(const uint8_t *, int32_t, void *);
    void *context;
    uint32_t *where;
    uint32_t visits;
    uint32_t blocks;
    uint8_t *bytes;  // one block per depth
};

int16_t walk_node(WALK *w, uint32_t page, int depth) {
    if (page < FILE_HEADER / PAGE || uint64_t(page) * PAGE + w->block > w->index->length || depth >= 40 ||
        ++w->visits > w->blocks) {
        *w->where = page;
        return FAULT4_NOT_INDEX_FILE;
    }
    uint8_t *bytes = w->bytes + size_t(depth) * w->block;
    int16_t rc = disk4read_all(&w->index->file, page * PAGE, bytes, uint16_t(w->block));
    if (rc != 0) return rc < 0 ? rc : FAULT4_READING_FILE;
    uint32_t n = get_le32(bytes + NODE_COUNT);
    uint32_t e = w->m->entry_length;
    if (n > w->m->max_keys || NODE_ENTRIES + n * e > w->block) {
        *w->where = page;
        return FAULT4_NOT_INDEX_FILE;
    }
    // A leaf filled to the block's end has no room for the last pointer.
    uint32_t last = NODE_ENTRIES + n * e + 4 <= w->block ? get_le32(bytes + NODE_ENTRIES + n * e) : 0;
    bool leaf = last == 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t *entry = bytes + NODE_ENTRIES + i * e;
        uint32_t value = get_le32(entry);
        if (leaf) {
            int answer = w->each(entry + 4, int32_t(value), w->context);
            if (answer != 0) return int16_t(answer);
        } else if ((rc = walk_node(w, value, depth + 1)) != 0) {
            return rc;
        }
    }
    if (!leaf) return walk_node(w, last, depth + 1);
    return 0;
}

int16_t mdx_walk(INDEX4FILE *index, INDEX4TAG *tag, int (*each)(const uint8_t *, int32_t, void *), void *context,
                 uint32_t *where) {
    uint32_t ignored = 0;
    const MDXDATA *data = static_cast<const MDXDATA *>(index->format_data);
    WALK w = {index, static_cast<const MDXTAG *>(tag->format_data), data->block_bytes, each, context,
              where ? where : &ignored, 0, index->length / data->block_bytes, nullptr};
    if (tag->root == 0) return 0;  // a tag never given a key
    w.bytes = static_cast<uint8_t *>(pool4heap_alloc_records(size_t(w.block) * 41));
    if (w.bytes == nullptr) return fault4report(index->file.engine, FAULT4_OUT_OF_MEMORY, nullptr);
    int16_t rc = walk_node(&w, tag->root, 0);
    pool4heap_free(w.bytes);
    return rc;
}

// A number as 12 bytes of decimal digits (see the head of the file). 1 when
// it has no such form (not finite, or its exponent out of a byte's reach).
int16_t encode_number(double value, uint8_t *key) {
    memset(key, 0, NUMBER_LENGTH);
    if (!std::isfinite(value)) return 1;
    if (value == 0) {
        key[0] = 52;
        key[1] = 1;
        return 0;
    }
    char digits[16];
    int count = 0;
    double magnitude = std::fabs(value);
    if (magnitude < 1e15 && magnitude == std::floor(magnitude)) {
        // A whole number of up to 15 digits is exact: its own digits, as
        // the text below would give them, with the zeros that end it.
        char reversed[16];
        for (uint64_t n = uint64_t(magnitude); n > 0; n /= 10) reversed[count++] = char('0' + n % 10);
        for (int i = 0; i < count; i++) digits[i] = reversed[count - 1 - i];
        key[0] = uint8_t(52 + count);
        key[1] = uint8_t((value < 0 ? 0x80 : 0) | (count << 2) | 1);
        for (int i = 0; i < count; i++) key[2 + i / 2] |= uint8_t(i % 2 == 0 ? (digits[i] - '0') << 4 : digits[i] - '0');
        return 0;
    }
    char text[40];
    snprintf(text, sizeof text, "%.14e", magnitude);  // d.dddddddddddddde+XX
    for (const char *p = text; *p != 'e' && *p != '\0'; p++)
        if (*p >= '0' && *p <= '9') digits[count++] = *p;
    const char *e = strchr(text, 'e');
    if (e == nullptr) return 1;
    int exponent = atoi(e + 1);
    while (count > 1 && digits[count - 1] == '0') count--;
    int before_point = exponent + 1;
    // An integer keeps the zeros that end it as digits.
    if (before_point > count && before_point <= 20) count = before_point;
    if (count > 20) count = 20;
    if (52 + before_point < 0 || 52 + before_point > 255) return 1;
    key[0] = uint8_t(52 + before_point);
    key[1] = uint8_t((value < 0 ? 0x80 : 0) | (count << 2) | 1);
    for (int i = 0; i < count; i++) {
        int digit = i < 15 ? digits[i] - '0' : 0;
        key[2 + i / 2] |= uint8_t(i % 2 == 0 ? digit << 4 : digit);
    }
    return 0;
}

int compare_number_keys(const uint8_t *a, const uint8_t *b) {
    auto sign = [](const uint8_t *k) {
        for (uint32_t i = 2; i < NUMBER_LENGTH; i++)
            if (k[i] != 0) return (k[1] & 0x80) ? -1 : 1;
        return 0;
    };
    int sa = sign(a), sb = sign(b);
    if (sa != sb) return sa < sb ? -1 : 1;
    if (sa == 0) return 0;
    int order = 0;
    if (a[0] != b[0])
        order = a[0] < b[0] ? -1 : 1;
    else
        order = memcmp(a + 2, b + 2, NUMBER_LENGTH - 2);
    if (order != 0) order = order < 0 ? -1 : 1;
    return sa < 0 ? -order : order;
}

// The key type the file gives the tag (its tag header), whatever the
// evaluator later tells of the expression (the tag's key_type).
uint8_t file_type(const INDEX4TAG *tag) {
    const MDXTAG *m = tag != nullptr ? static_cast<const MDXTAG *>(tag->format_data) : nullptr;
    return m != nullptr ? m->type : 0;
}

int mdx_compare(const uint8_t *a, const uint8_t *b, uint16_t length, void *context) {
    const INDEX4TAG *tag = static_cast<const INDEX4TAG *>(context);
    uint8_t type = file_type(tag);
    if (type == 'N' && length == NUMBER_LENGTH) return compare_number_keys(a, b);
    if (type == 'D' && length == DATE_LENGTH) {
        double x = format4get_double(a), y = format4get_double(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    return memcmp(a, b, length);
}

// The bytes of a number key in compare_number_keys' order: a class byte
// (negative, zero, positive), then for a positive number the exponent
// byte and the digits as they are, for a negative one inverted.
void number_order(const uint8_t *key, uint16_t, uint8_t *order, void *) {
    bool zero = true;
    for (uint32_t i = 2; i < NUMBER_LENGTH; i++)
        if (key[i] != 0) zero = false;
    memset(order, 0, NUMBER_LENGTH);
    if (zero) {
        order[0] = 1;
        return;
    }
    bool negative = (key[1] & 0x80) != 0;
    uint8_t flip = negative ? 0xFF : 0x00;
    order[0] = negative ? 0 : 2;
    order[1] = uint8_t(key[0] ^ flip);
    for (uint32_t i = 2; i < NUMBER_LENGTH; i++) order[i] = uint8_t(key[i] ^ flip);
}

// The bytes of a date key (a double) in mdx_compare's order.
void date_order(const uint8_t *key, uint16_t, uint8_t *order, void *) {
    format4ordered_double(format4get_double(key), order);
}

// mdx_compare is memcmp but for numbers and dates.
uint16_t mdx_sort_order(const INDEX4TAG *tag, SORT4ORDER *order) {
    uint8_t type = file_type(tag);
    *order = nullptr;
    if (type == 'N' && tag->key_length == NUMBER_LENGTH) *order = number_order;
    if (type == 'D' && tag->key_length == DATE_LENGTH) *order = date_order;
    return tag->key_length;
}

int16_t mdx_encode(const INDEX4TAG *tag, const EXPR4VALUE *value, uint8_t *key) {
    switch (file_type(tag)) {
    case 'C': {
        if (value->type != EXPR4_CHARACTER) return 1;
        index4text_key(value, tag->key_length, key);
        return 0;
    }
    case 'N':
        if (value->type == EXPR4_NUMERIC) return encode_number(value->number, key);
        if (value->type == EXPR4_INTEGER) return encode_number(double(value->integer), key);
        return 1;
    case 'D':
        if (value->type != EXPR4_DATE) return 1;
        format4put_double(key, value->empty ? 0.0 : double(value->julian));
        return 0;
    default: return 1;
    }
}

int16_t write_node(void *context, uint16_t n, const uint8_t *keys, const uint32_t *records, const uint32_t *children,
                   uint32_t *address) {
    FORMAT4NODE *node = static_cast<FORMAT4NODE *>(context);
    const MDXTAG *m = static_cast<const MDXTAG *>(node->data);
    memset(node->bytes, 0, node->size);
    put_le32(node->bytes + NODE_COUNT, n);
    for (uint16_t i = 0; i < n; i++) {
        uint8_t *entry = node->bytes + NODE_ENTRIES + size_t(i) * m->entry_length;
        put_le32(entry, children ? children[i] : records[i]);
        memcpy(entry + 4, keys + size_t(i) * m->key_length, m->key_length);
    }
    if (children) put_le32(node->bytes + NODE_ENTRIES + size_t(n) * m->entry_length, children[n]);
    return format4append_node(node, PAGE, address);
}

int16_t mdx_write(INDEX4FILE *index, ENGINE4 *engine, const char *path,
                  int16_t (*next)(void *, int16_t, const uint8_t **, int32_t *), void *context,
                  uint32_t *keys_written) {
    const MDXDATA *data = static_cast<const MDXDATA *>(index->format_data);
    uint32_t block = data->block_bytes;
    uint32_t first_node = FILE_HEADER + uint32_t(index->tag_count) * block;
    FORMAT4WRITER writer;
    int16_t rc = format4create(&writer, engine, path, first_node);
    if (rc < 0) return rc;
    uint8_t *headers = static_cast<uint8_t *>(pool4heap_alloc_records(index->header_length));
    uint8_t *node = static_cast<uint8_t *>(pool4heap_alloc_records(block));
    uint8_t *last = static_cast<uint8_t *>(pool4heap_alloc_records(block));
    if (headers == nullptr || node == nullptr || last == nullptr) rc = fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
    else memcpy(headers, index->header, index->header_length);
    for (int16_t t = 0; rc >= 0 && t < index->tag_count; t++) {
        const INDEX4TAG *tag = &index->tags[t];
        const MDXTAG *m = static_cast<const MDXTAG *>(tag->format_data);
        FORMAT4NODE b = {&writer, m, node, block};
        TREE4SHAPE shape = {m->key_length, m->node_keys, m->node_keys, write_node, &b};
        uint32_t nodes_before = writer.next;
        FORMAT4TREE tree;
        if ((rc = format4tree(engine, &shape, 1, next, context, t, tag->unique, last, &tree)) < 0) break;
        uint32_t written = tree.written;
        if (keys_written) keys_written[t] = written;
        uint8_t *entry = headers + TAG_TABLE + uint32_t(t) * TAG_ENTRY;
        uint32_t header_page = (FILE_HEADER + uint32_t(t) * block) / PAGE;
        put_le32(entry + ENTRY_HEADER_PAGE, header_page);
        uint8_t *th = headers + m->header_copy;
        put_le32(th + TAG_ROOT, tree.root);
        put_le32(th + TAG_PAGES, (writer.next - nodes_before) / PAGE + data->block_pages);
        th[TAG_HAS_KEYS] = written > 0;
        put_le32(th + TAG_FIRST_LEAF, tree.first_leaf);
        put_le32(th + TAG_LAST_LEAF, tree.last_leaf);
        th[TAG_COUNTER] = uint8_t(th[TAG_COUNTER] + 1);  // as the .NTX header's counter
    }
    if (rc >= 0) {
        put_le32(headers + FILE_PAGES, writer.next / PAGE);
        put_le32(headers + FREE_PAGE, 0);
        put_le32(headers + FREE_BLOCKS, 0);
        rc = format4put(&writer, 0, headers, FILE_HEADER);
        for (int16_t t = 0; rc >= 0 && t < index->tag_count; t++) {
            const MDXTAG *m = static_cast<const MDXTAG *>(index->tags[t].format_data);
            rc = format4put(&writer, FILE_HEADER + uint32_t(t) * block, headers + m->header_copy, uint16_t(block));
        }
    }
    pool4heap_free(headers);
    pool4heap_free(node);
    pool4heap_free(last);
    return format4finish(&writer, rc);
}

}  // namespace

const INDEX4OPS INDEX4_MDX_OPS = {INDEX4_MDX, "MDX", mdx_open, mdx_close, mdx_walk, mdx_encode, mdx_compare, mdx_sort_order,
                                  mdx_write};
