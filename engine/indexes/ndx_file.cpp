// The single index of dBase III (.NDX): reading its header and keys, and
// writing it anew from sorted keys.
//
// Pages of 512 bytes numbered from the file start; page 0 is the header:
//
// | OFFSET | SIZE | MEANING                                                   |
// |--------|------|-----------------------------------------------------------|
// | 0      | 4    | root page                                                 |
// | 4      | 4    | pages in the file (= the next free page)                  |
// | 8      | 4    | zero                                                      |
// | 12     | 2    | key length                                                |
// | 14     | 2    | most keys a page holds (508 / entry length)               |
// | 16     | 2    | key type: 0 character, 1 numeric or date (double)         |
// | 18     | 2    | entry length: key length + 8, rounded up to 4             |
// | 20     | 3    | zero                                                      |
// | 23     | 1    | unique                                                    |
// | 24     | 488  | key expression, NUL-terminated (writers leave junk after) |
//
// A page: key count (4), then entries of entry length: child page (4),
// record (4), key. A leaf's children are 0. An interior page with n keys
// has n + 1 entries, the last a bare child; its records are 0 and each of
// its keys is the last key of that child's subtree. An interior page holds
// at most (most keys - 1) keys. All integers little-endian.
//
// Keys: character blank padded, machine order; numbers and dates (Julian
// day) as IEEE doubles, little-endian, ordered by value.
#include <cmath>

#include "engine/indexes/format4common.hpp"

namespace {

constexpr uint32_t PAGE = 512;

constexpr uint32_t ROOT = 0;
constexpr uint32_t PAGES = 4;
constexpr uint32_t KEY_LENGTH = 12;
constexpr uint32_t MAX_KEYS = 14;
constexpr uint32_t KEY_TYPE = 16;
constexpr uint32_t ENTRY_LENGTH = 18;
constexpr uint32_t UNIQUE = 23;
constexpr uint32_t EXPRESSION = 24;
constexpr uint32_t EXPRESSION_SIZE = PAGE - EXPRESSION;

constexpr uint32_t PAGE_COUNT = 0;  // in a page
constexpr uint32_t PAGE_ENTRIES = 4;
constexpr uint32_t ENTRY_CHILD = 0;
constexpr uint32_t ENTRY_RECORD = 4;
constexpr uint32_t ENTRY_KEY = 8;

static_assert(EXPRESSION + EXPRESSION_SIZE == PAGE, "the header is one page");

// What the reader keeps of the header.
struct NDXDATA {
    uint32_t root;
    uint32_t pages;
    uint16_t key_length;
    uint16_t max_keys;
    uint16_t entry_length;
    uint8_t numeric;
};

const NDXDATA *data_of(const INDEX4FILE *index) { return static_cast<const NDXDATA *>(index->tags[0].format_data); }

int16_t ndx_open(INDEX4FILE *index, ENGINE4 *engine, const char *path) {
    uint8_t header[PAGE];
    int16_t rc = format4open_single(index, engine, path, INDEX4_NDX, header, PAGE);
    if (rc != 0) return rc;
    NDXDATA d = {};
    d.root = get_le32(header + ROOT);
    d.pages = get_le32(header + PAGES);
    d.key_length = get_le16(header + KEY_LENGTH);
    d.max_keys = get_le16(header + MAX_KEYS);
    d.entry_length = get_le16(header + ENTRY_LENGTH);
    uint16_t key_type = get_le16(header + KEY_TYPE);
    if (d.key_length == 0 || d.entry_length < d.key_length + 8u || d.entry_length > PAGE - PAGE_ENTRIES)
        return format4refuse(index, "key or entry length out of range");
    if (d.max_keys == 0 || d.max_keys > (PAGE - PAGE_ENTRIES) / d.entry_length)
        return format4refuse(index, "keys per page out of range");
    if (key_type > 1) return format4refuse(index, "unknown key type");
    if (key_type == 1 && d.key_length != 8) return format4refuse(index, "numeric key not 8 bytes");
    if (d.root == 0 || d.pages < 2 || d.root >= d.pages) return format4refuse(index, "root page out of range");
    d.numeric = uint8_t(key_type);
    INDEX4TAG *tag = format4single_tag(index, header, PAGE, EXPRESSION, EXPRESSION_SIZE, path, &rc);
    if (tag == nullptr) return rc;
    tag->key_length = d.key_length;
    tag->key_type = d.numeric ? 'N' : 'C';
    tag->unique = header[UNIQUE] != 0;
    tag->header_offset = 0;
    tag->root = d.root;
    // Interior pages must hold two keys, and the last two pages of a level
    // share what is left, so a page must hold three.
    if (d.max_keys < 3) tag->refusal = "key too long for its pages";
    return format4keep(index, tag, &d, sizeof d);
}

int16_t ndx_close(INDEX4FILE *index) { return format4close(index); }

struct WALK {
    INDEX4FILE *index;
    const NDXDATA *d;
    int (*each)(const uint8_t *, int32_t, void *);
    void *context;
    uint32_t *where;
    uint32_t visits;
    uint32_t last_page;  // pages that lie within the file
};

int16_t walk_page(WALK *w, uint32_t page, int depth) {
    if (page == 0 || page > w->last_page || depth > 40 || ++w->visits > w->last_page) {
        *w->where = page;
        return FAULT4_NOT_INDEX_FILE;
    }
    uint8_t bytes[PAGE];
    int16_t rc = disk4read_all(&w->index->file, page * PAGE, bytes, PAGE);
    if (rc != 0) return rc < 0 ? rc : FAULT4_READING_FILE;
    uint32_t n = get_le32(bytes + PAGE_COUNT);
    const uint8_t *entries = bytes + PAGE_ENTRIES;
    uint32_t e = w->d->entry_length;
    bool leaf = n == 0 || get_le32(entries + ENTRY_CHILD) == 0;
    uint32_t slots = leaf ? n : n + 1;
    if (n > w->d->max_keys || PAGE_ENTRIES + slots * e > PAGE) {
        *w->where = page;
        return FAULT4_NOT_INDEX_FILE;
    }
    for (uint32_t i = 0; i < slots; i++) {
        const uint8_t *entry = entries + i * e;
        uint32_t child = get_le32(entry + ENTRY_CHILD);
        if (leaf) {
            if (child != 0) {
                *w->where = page;
                return FAULT4_NOT_INDEX_FILE;
            }
            int answer = w->each(entry + ENTRY_KEY, int32_t(get_le32(entry + ENTRY_RECORD)), w->context);
            if (answer != 0) return int16_t(answer);
        } else {
            if ((rc = walk_page(w, child, depth + 1)) != 0) return rc;
        }
    }
    return 0;
}

int16_t ndx_walk(INDEX4FILE *index, INDEX4TAG *, int (*each)(const uint8_t *, int32_t, void *), void *context,
                 uint32_t *where) {
    uint32_t ignored = 0;
    WALK w = {index, data_of(index), each, context, where ? where : &ignored, 0, 0};
    uint32_t in_file = index->length / PAGE;
    w.last_page = (w.d->pages < in_file ? w.d->pages : in_file);
    if (w.last_page > 0) w.last_page--;
    return walk_page(&w, w.d->root, 0);
}

// The file's own key type decides, whatever the evaluator later tells of
// the expression (the tag's key_type).
bool numeric_tag(const INDEX4TAG *tag) {
    const NDXDATA *d = static_cast<const NDXDATA *>(tag->format_data);
    return d != nullptr && d->numeric;
}

int16_t ndx_encode(const INDEX4TAG *tag, const EXPR4VALUE *value, uint8_t *key) {
    if (!numeric_tag(tag)) {
        if (value->type != EXPR4_CHARACTER) return 1;
        index4text_key(value, tag->key_length, key);
        return 0;
    }
    switch (value->type) {
    case EXPR4_NUMERIC:
        // Not a number has no place in the order.
        if (!std::isfinite(value->number)) return 1;
        format4put_double(key, value->number);
        return 0;
    case EXPR4_INTEGER: format4put_double(key, double(value->integer)); return 0;
    case EXPR4_DATE: format4put_double(key, value->empty ? 0.0 : double(value->julian)); return 0;
    default: return 1;
    }
}

int compare_numbers(const uint8_t *a, const uint8_t *b, uint16_t, void *) {
    double x = format4get_double(a), y = format4get_double(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

int16_t write_node(void *context, uint16_t n, const uint8_t *keys, const uint32_t *records, const uint32_t *children,
                   uint32_t *address) {
    FORMAT4NODE *node = static_cast<FORMAT4NODE *>(context);
    const NDXDATA *d = static_cast<const NDXDATA *>(node->data);
    uint8_t *page = node->bytes;
    memset(page, 0, PAGE);
    put_le32(page + PAGE_COUNT, n);
    uint8_t *entries = page + PAGE_ENTRIES;
    for (uint16_t i = 0; i < n; i++) {
        uint8_t *entry = entries + size_t(i) * d->entry_length;
        put_le32(entry + ENTRY_CHILD, children ? children[i] : 0);
        put_le32(entry + ENTRY_RECORD, children ? 0 : records[i]);
        memcpy(entry + ENTRY_KEY, keys + size_t(i) * d->key_length, d->key_length);
    }
    if (children) put_le32(entries + size_t(n) * d->entry_length + ENTRY_CHILD, children[n]);
    return format4append_node(node, PAGE, address);
}

// The header of a written file: its root and its pages.
void finish_header(uint8_t *header, uint32_t root, uint32_t end) {
    put_le32(header + ROOT, root);
    put_le32(header + PAGES, end / PAGE);
}

int16_t ndx_write(INDEX4FILE *index, ENGINE4 *engine, const char *path,
                  int16_t (*next)(void *, int16_t, const uint8_t **, int32_t *), void *context,
                  uint32_t *keys_written) {
    const NDXDATA *d = data_of(index);
    // An interior page keeps its last entry for the bare child.
    TREE4SHAPE shape = {d->key_length, d->max_keys, uint16_t(d->max_keys - 1), write_node, nullptr};
    return format4write_single(index, engine, path, PAGE, shape, 1, d, finish_header, next, context, keys_written);
}

}  // namespace

// The order of a tag's keys (context: its INDEX4TAG): numbers and dates by
// the value of their doubles, characters by their bytes.
static int ndx_compare(const uint8_t *a, const uint8_t *b, uint16_t length, void *context) {
    const INDEX4TAG *tag = static_cast<const INDEX4TAG *>(context);
    if (tag != nullptr && numeric_tag(tag) && length == 8) return compare_numbers(a, b, length, context);
    return memcmp(a, b, length);
}

// ndx_compare is memcmp but for numbers (doubles), ordered by the bytes
// format4ordered_double writes.
static void ndx_number_order(const uint8_t *key, uint16_t, uint8_t *order, void *) {
    format4ordered_double(format4get_double(key), order);
}

static uint16_t ndx_sort_order(const INDEX4TAG *tag, SORT4ORDER *order) {
    *order = numeric_tag(tag) && tag->key_length == 8 ? ndx_number_order : nullptr;
    return tag->key_length;
}

const INDEX4OPS INDEX4_NDX_OPS = {INDEX4_NDX, "NDX", ndx_open, ndx_close, ndx_walk, ndx_encode, ndx_compare,
                                  ndx_sort_order, ndx_write};
