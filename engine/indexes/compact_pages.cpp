// The compact pages of the FoxPro-family index files (.CDX tags and the
// compact .IDX): the tag header, the walk of a tag's tree in key order, the
// bottom-up builder, and the key encodings.
//
// Page, 512 bytes at a multiple of 512; pointers are byte offsets, FF FF FF
// FF none:
//
//   OFFSET SIZE ENDIAN MEANING
//   0      2    LE     attributes: bit 0 root, bit 1 leaf (bit 2 ignored)
//   2      2    LE     number of keys n
//   4      4    LE     left sibling
//   8      4    LE     right sibling
//   interior page, from 12: n entries of key length + 8 bytes, each its
//   child's last key: key (full length), record number (4, BE), child (4, BE)
//   compact leaf:
//   12     2    LE     free bytes between the entries and the key bytes
//   14     4    LE     record-number mask
//   18     1           duplicate-count mask
//   19     1           trailing-count mask
//   20     1           record-number bits R
//   21     1           duplicate-count bits D
//   22     1           trailing-count bits T
//   23     1           bytes per entry K (R + D + T = 8K)
//   24     K n         entries, each one LE integer v: record = v & mask,
//                      dup = (v >> R) & dup mask, trail = (v >> (R + D)) &
//                      trail mask; the key bytes packed downward from 511
//
// Key i is the first dup bytes of key i - 1, then key length - dup - trail
// new bytes, then trail fill bytes (blank for character keys, zero else).
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/indexes/fox4internal.hpp"

namespace {

// Reads a compact index tree by recursive descent from its root, and builds a new one in a single
// pass over sorted keys. A walk rebuilds each key from the one before it, so a leaf's entries must
// be taken in order. A build fills one leaf at a time and keeps one open page per interior level;
// a page goes to the sink once its right neighbour is settled, and its last key then moves up to
// the parent. fox4read_tag_header supplies the root and key length a walk needs, and fox4encode
// turns an expression value into key bytes.
constexpr int P_ATTRIBUTES = 0;
constexpr int P_COUNT = 2;
constexpr int P_LEFT = 4;
constexpr int P_RIGHT = 8;
constexpr int P_INTERIOR_ENTRIES = 12;
constexpr int P_FREE = 12;
constexpr int P_RECORD_MASK = 14;
constexpr int P_DUP_MASK = 18;
constexpr int P_TRAIL_MASK = 19;
constexpr int P_RECORD_BITS = 20;
constexpr int P_DUP_BITS = 21;
constexpr int P_TRAIL_BITS = 22;
constexpr int P_ENTRY_BYTES = 23;
constexpr int P_LEAF_ENTRIES = 24;
constexpr uint32_t LEAF_ROOM = FOX4_PAGE - P_LEAF_ENTRIES;          // 488
constexpr uint32_t INTERIOR_ROOM = FOX4_PAGE - P_INTERIOR_ENTRIES;  // 500

constexpr uint16_t ATTR_ROOT = 0x01;
constexpr uint16_t ATTR_LEAF = 0x02;

constexpr int DEPTH_LIMIT = 32;

// State shared by the whole recursion. The key buffer lives here because a leaf entry gives its
// leading bytes only as a count, so they must still be in place from the previous entry.
struct Walk {
    DISKFILE4 *file;
    uint32_t file_length;
    uint16_t key_length;
    uint8_t fill;
    // A nonzero answer stops the walk at once and becomes the result of fox4walk.
    int (*each)(const uint8_t *, int32_t, void *);
    void *context;
    uint32_t *where;
    uint32_t pages_left;  // pages the walk may still visit (a cycle ends it)
    uint8_t key[FOX4_MAX_KEY];
};

int16_t damaged(Walk &w, uint32_t offset) {
    if (w.where != nullptr) *w.where = offset;
    return FAULT4_NOT_INDEX_FILE;
}

// Visits one page and what lies below it. Interior pages recurse into their children from first to
// last and leaves feed the callback, which gives key order without the sibling pointers. A nonzero
// result unwinds the whole recursion unchanged.
int16_t walk_page(Walk &w, uint32_t offset, int depth) {
    // Two separate bounds: depth caps the recursion and the page buffers it puts on the stack,
    // while pages_left stops child pointers that lead back to a page already visited.
    if (depth > DEPTH_LIMIT || w.pages_left == 0) return damaged(w, offset);
    w.pages_left--;
    // The none pointer FF FF FF FF fails here too, being no multiple of 512. The sum is done in 64
    // bits because an offset close to 4 GB plus 512 would wrap to a small number and pass.
    if (offset % FOX4_PAGE != 0 || offset < FOX4_PAGE || uint64_t(offset) + FOX4_PAGE > w.file_length)
        return damaged(w, offset);
    uint8_t page[FOX4_PAGE];
    int16_t rc = disk4read_all(w.file, offset, page, FOX4_PAGE);
    if (rc < 0) return rc;
    if (rc != 0) return damaged(w, offset);
    uint16_t attributes = get_le16(page + P_ATTRIBUTES);
    uint16_t n = get_le16(page + P_COUNT);
    uint16_t kl = w.key_length;
    if (!(attributes & ATTR_LEAF)) {
        uint32_t entry = uint32_t(kl) + 8;
        // An interior page without entries counts as damage, unlike an empty leaf. The upper bound
        // keeps the entries inside the page: with key length 10 an entry takes 18 bytes, so 500 /
        // 18 = 27 fit.
        if (n == 0 || n > INTERIOR_ROOM / entry) return damaged(w, offset);
        for (uint16_t i = 0; i < n; i++) {
            const uint8_t *e = page + P_INTERIOR_ENTRIES + size_t(i) * entry;
            uint32_t child = get_be32(e + kl + 4);
            rc = walk_page(w, child, depth + 1);
            if (rc != 0) return rc;
        }
        return 0;
    }
    uint32_t record_mask = get_le32(page + P_RECORD_MASK);
    uint8_t dup_mask = page[P_DUP_MASK], trail_mask = page[P_TRAIL_MASK];
    uint8_t r_bits = page[P_RECORD_BITS], d_bits = page[P_DUP_BITS], t_bits = page[P_TRAIL_BITS];
    uint8_t k = page[P_ENTRY_BYTES];
    if (n == 0) return 0;
    if (k == 0 || k > 8 || uint32_t(r_bits) + d_bits + t_bits != 8u * k || r_bits > 32)
        return damaged(w, offset);
    if (uint32_t(k) * n > LEAF_ROOM) return damaged(w, offset);
    uint32_t key_end = FOX4_PAGE;
    uint32_t entries_end = P_LEAF_ENTRIES + uint32_t(k) * n;
    for (uint16_t i = 0; i < n; i++) {
        uint64_t v = 0;
        const uint8_t *e = page + P_LEAF_ENTRIES + size_t(i) * k;
        // The highest byte comes last, so the loop runs down. For key length 10 with K = 3, R =
        // 16, D = 4, T = 4 the bytes 07 00 25 give v = 0x250007: record 7, dup 5, trail 2, hence 3
        // new bytes.
        for (int b = k - 1; b >= 0; b--) v = (v << 8) | e[b];
        uint32_t recno = uint32_t(v) & record_mask;
        uint32_t dup = uint32_t(v >> r_bits) & dup_mask;
        uint32_t trail = uint32_t(v >> (r_bits + d_bits)) & trail_mask;
        // A leaf's first key has no predecessor on its page, so a nonzero dup would borrow bytes
        // from another leaf. The sum check keeps the unsigned subtraction below from wrapping.
        if (dup + trail > kl || (i == 0 && dup != 0)) return damaged(w, offset);
        uint32_t fresh = kl - dup - trail;
        // Tested before the subtraction: key bytes grow down, entries grow up, and the two may not
        // overlap.
        if (key_end < entries_end + fresh) return damaged(w, offset);
        key_end -= fresh;
        memcpy(w.key + dup, page + key_end, fresh);
        memset(w.key + dup + fresh, w.fill, trail);
        if (recno == 0 || recno > 0x7FFFFFFFu) return damaged(w, offset);
        int answer = w.each(w.key, int32_t(recno), w.context);
        if (answer != 0) return int16_t(answer);
    }
    return 0;
}

int bits_for(uint32_t value) { return value == 0 ? 0 : 32 - __builtin_clz(value); }

struct Widths {
    int k, r, d, t;
};

// The entry widths for a leaf whose largest record number is max_recno.
Widths widths_for(uint16_t key_length, uint32_t max_recno) {
    // Either count can reach the key length, so both get that many bits, and the record number
    // takes the rest of the whole bytes. Key length 10 and record 1000: 4 + 4 + 10 = 18 bits, so k
    // = 3 and r = 24 - 8 = 16.
    Widths w;
    w.d = bits_for(key_length);
    w.t = w.d;
    int rb = bits_for(max_recno);
    w.k = (w.d + w.t + rb + 7) / 8;
    w.r = 8 * w.k - w.d - w.t;
    if (w.r > 32) {
        // Bits past a 4-byte record mask go to the counts (kept under 8).
        int extra = w.r - 32;
        w.r = 32;
        // The trailing count grows first, up to 8 bits, and the duplicate count takes the
        // remainder. Key length 100 with a 27-bit record number: 41 bits, k = 6, r = 34, so extra
        // is 2 and both counts go from 7 to 8 bits.
        int to_t = extra < 8 - w.t ? extra : 8 - w.t;
        w.t += to_t;
        w.d += extra - to_t;
    }
    return w;
}

struct Level {
    bool open = false;
    uint32_t offset = 0;
    uint32_t left = FOX4_NONE;
    bool had_left = false;  // a page of this level was written before
    // interior
    uint8_t page[FOX4_PAGE];
    uint16_t count = 0;
    std::vector<uint8_t> last_key;
    int32_t last_recno = 0;
};

// Key bytes go straight into the leaf page, but record numbers and counts wait in arrays: the
// entry widths depend on the leaf's largest record number and are settled only in write_leaf.
struct Builder {
    uint16_t kl;
    uint8_t fill;
    int count_bits;                   // widths_for's duplicate and trailing bits together
    FOX4SINK sink;
    void *sink_context;
    uint32_t *next_offset;
    // leaf being filled: its key bytes packed downward from the page's end
    // as the keys come (zero elsewhere), the entries' fields beside it
    bool leaf_open = false;
    uint32_t leaf_offset = 0;
    uint32_t leaf_left = FOX4_NONE;
    uint8_t leaf[FOX4_PAGE];
    uint16_t n = 0;                   // keys in the leaf
    int32_t recnos[LEAF_ROOM];
    uint8_t dups[LEAF_ROOM], trails[LEAF_ROOM];
    uint8_t last_key[FOX4_MAX_KEY];   // the leaf's last key, whole
    uint32_t fresh_bytes = 0;
    uint32_t max_recno = 0;
    bool leaf_written = false;
    std::vector<Level> levels;        // interior levels, 0 = the leaves' parents
    bool failed_offsets = false;
};

// Reserves the next page by advancing the caller's counter. The limit keeps offsets below the
// value that means no page, and the 64-bit sum cannot wrap before the test.
int16_t allocate(Builder &b, uint32_t *offset) {
    if (uint64_t(*b.next_offset) + FOX4_PAGE > 0xFFFFFE00ull) {
        b.failed_offsets = true;
        return FAULT4_WRITING_FILE;
    }
    *offset = *b.next_offset;
    *b.next_offset += FOX4_PAGE;
    return 0;
}

uint32_t trailing_fill(const uint8_t *key, uint16_t kl, uint8_t fill) {
    uint32_t t = 0;
    while (t < kl && key[kl - 1 - t] == fill) t++;
    return t;
}

int16_t write_leaf(Builder &b, uint32_t right, bool root) {
    uint8_t *page = b.leaf;
    uint16_t n = b.n;
    Widths w = widths_for(b.kl, b.max_recno);
    put_le16(page + P_ATTRIBUTES, uint16_t(ATTR_LEAF | (root ? ATTR_ROOT : 0)));
    put_le16(page + P_COUNT, n);
    put_le32(page + P_LEFT, b.leaf_left);
    put_le32(page + P_RIGHT, right);
    // Relies on add_key having measured the leaf with the same entry width; a different width
    // there could make the free count wrap.
    uint32_t used = uint32_t(w.k) * n + b.fresh_bytes;
    put_le16(page + P_FREE, uint16_t(LEAF_ROOM - used));
    put_le32(page + P_RECORD_MASK, w.r >= 32 ? 0xFFFFFFFFu : (1u << w.r) - 1);
    page[P_DUP_MASK] = uint8_t((1u << w.d) - 1);
    page[P_TRAIL_MASK] = uint8_t((1u << w.t) - 1);
    page[P_RECORD_BITS] = uint8_t(w.r);
    page[P_DUP_BITS] = uint8_t(w.d);
    page[P_TRAIL_BITS] = uint8_t(w.t);
    page[P_ENTRY_BYTES] = uint8_t(w.k);
    for (uint16_t i = 0; i < n; i++) {
        uint64_t v = uint64_t(uint32_t(b.recnos[i])) | (uint64_t(b.dups[i]) << w.r) |
                     (uint64_t(b.trails[i]) << (w.r + w.d));
        uint8_t *e = page + P_LEAF_ENTRIES + size_t(i) * uint32_t(w.k);
        for (int j = 0; j < w.k; j++) e[j] = uint8_t(v >> (8 * j));
    }
    return b.sink(b.sink_context, b.leaf_offset, page);
}

int16_t add_interior(Builder &b, size_t level, const uint8_t *key, int32_t recno, uint32_t child);

int16_t write_interior(Builder &b, size_t level, uint32_t right, bool root) {
    Level &l = b.levels[level];
    put_le16(l.page + P_ATTRIBUTES, root ? ATTR_ROOT : 0);
    put_le16(l.page + P_COUNT, l.count);
    put_le32(l.page + P_LEFT, l.left);
    put_le32(l.page + P_RIGHT, right);
    return b.sink(b.sink_context, l.offset, l.page);
}

// Appends one child to a level's open page under the child's last key and record number. A full
// page is closed first and becomes a child one level up, so a single call can close a chain of
// pages and add a level at the top.
int16_t add_interior(Builder &b, size_t level, const uint8_t *key, int32_t recno, uint32_t child) {
    if (b.levels.size() <= level) b.levels.resize(level + 1);
    uint32_t entry = uint32_t(b.kl) + 8;
    uint32_t max = INTERIOR_ROOM / entry;
    if (b.levels[level].open && b.levels[level].count == max) {
        uint32_t next;
        int16_t rc = allocate(b, &next);
        if (rc < 0) return rc;
        rc = write_interior(b, level, next, false);
        if (rc < 0) return rc;
        Level &l = b.levels[level];
        // Copied out, and the level reset, before the recursion: that call may resize b.levels and
        // leave l dangling, which is why a new reference is taken further down.
        std::vector<uint8_t> last = l.last_key;
        int32_t last_recno = l.last_recno;
        uint32_t done = l.offset;
        l.left = done;
        l.had_left = true;
        l.offset = next;
        l.count = 0;
        memset(l.page, 0, sizeof l.page);
        rc = add_interior(b, level + 1, last.data(), last_recno, done);
        if (rc < 0) return rc;
    }
    Level &l = b.levels[level];
    if (!l.open) {
        int16_t rc = allocate(b, &l.offset);
        if (rc < 0) return rc;
        l.open = true;
        l.count = 0;
        memset(l.page, 0, sizeof l.page);
        l.last_key.assign(b.kl, 0);
    }
    uint8_t *e = l.page + P_INTERIOR_ENTRIES + size_t(l.count) * entry;
    memcpy(e, key, b.kl);
    put_be32(e + b.kl, uint32_t(recno));
    put_be32(e + b.kl + 4, child);
    l.count++;
    memcpy(l.last_key.data(), key, b.kl);
    l.last_recno = recno;
    return 0;
}

// Closes the full leaf and starts the next one.
int16_t next_leaf(Builder &b) {
    // The order matters. The successor is allocated first because write_leaf stores it as the
    // right link, and the state is cleared last because the parent's entry is made from last_key
    // and recnos[n - 1]. The leaf must hold at least one key.
    uint32_t next;
    int16_t rc = allocate(b, &next);
    if (rc < 0) return rc;
    rc = write_leaf(b, next, false);
    if (rc < 0) return rc;
    std::vector<uint8_t> last(b.last_key, b.last_key + b.kl);
    int32_t last_recno = b.recnos[b.n - 1];
    uint32_t done = b.leaf_offset;
    rc = add_interior(b, 0, last.data(), last_recno, done);
    if (rc < 0) return rc;
    b.leaf_written = true;
    b.leaf_left = done;
    b.leaf_offset = next;
    memset(b.leaf, 0, sizeof b.leaf);
    b.n = 0;
    b.fresh_bytes = 0;
    b.max_recno = 0;
    return 0;
}

int16_t add_key(Builder &b, const uint8_t *key, int32_t recno) {
    uint32_t trail = trailing_fill(key, b.kl, b.fill);
    for (int attempt = 0; attempt < 2; attempt++) {
        uint32_t n = b.n;
        uint32_t dup = 0;
        if (n > 0) {
            const uint8_t *prev = b.last_key;
            // The shared prefix may not reach into either key's trailing fill, so dup + trail
            // stays within kl. With key length 10, SMITH, SMITHSON and SMITHY have trail 5, 2, 4
            // and dup 0, 5, 5, and store 5 + 3 + 1 = 9 bytes instead of 30.
            uint32_t limit = b.kl - (trail > b.trails[n - 1] ? trail : b.trails[n - 1]);
            while (dup < limit && prev[dup] == key[dup]) dup++;
        }
        uint32_t fresh = b.kl - dup - trail;
        uint32_t max_recno = uint32_t(recno) > b.max_recno ? uint32_t(recno) : b.max_recno;
        uint32_t k = uint32_t(b.count_bits + bits_for(max_recno) + 7) / 8;  // widths_for(b.kl, max_recno).k
        // One larger record number can widen all entries, hence k * (n + 1) and not a running sum.
        // With key length 10, going from record 255 to 256 turns (8 + 8 + 7) / 8 = 2 bytes into (8
        // + 9 + 7) / 8 = 3 for the whole leaf.
        uint32_t need = k * (n + 1) + b.fresh_bytes + fresh;
        if (need <= LEAF_ROOM || n == 0) {
            b.fresh_bytes += fresh;
            memcpy(b.leaf + FOX4_PAGE - b.fresh_bytes, key + dup, fresh);
            memcpy(b.last_key, key, b.kl);
            b.recnos[n] = recno;
            b.dups[n] = uint8_t(dup);
            b.trails[n] = uint8_t(trail);
            b.n = uint16_t(n + 1);
            b.max_recno = max_recno;
            return 0;
        }
        int16_t rc = next_leaf(b);
        if (rc < 0) return rc;
    }
    return FAULT4_UNEXPECTED_RESULT;
}

}  // namespace

// Says no in two ways: false when the header cannot be read as a tag, true with tag->refusal set
// when it can be read but uses something not handled here. A caller has to look at both.
bool fox4read_tag_header(const uint8_t *h, bool compound, INDEX4TAG *tag) {
    tag->refusal = nullptr;
    tag->root = get_le32(h + FOX4_H_ROOT);
    tag->key_length = get_le16(h + FOX4_H_KEY_LENGTH);
    uint8_t options = h[FOX4_H_OPTIONS];
    tag->unique = (options & FOX4_OPTION_UNIQUE) ? 1 : 0;
    tag->candidate = (options & FOX4_OPTION_CANDIDATE) ? 1 : 0;
    uint16_t order = get_le16(h + FOX4_H_ORDER);
    tag->descending = order == 1 ? 1 : 0;
    memset(tag->collation, 0, sizeof tag->collation);
    bool named = false;
    for (int i = 0; i < FOX4_H_COLLATION_SIZE; i++) {
        uint8_t c = h[FOX4_H_COLLATION + i];
        if (c != 0) named = true;
        tag->collation[i] = (c >= 0x20 && c < 0x7F) ? char(c) : (c == 0 ? '\0' : '?');
    }
    uint16_t key_off = get_le16(h + FOX4_H_KEY_OFFSET), key_len = get_le16(h + FOX4_H_KEY_EXPR_LENGTH);
    uint16_t for_off = get_le16(h + FOX4_H_FOR_OFFSET), for_len = get_le16(h + FOX4_H_FOR_LENGTH);
    tag->expression[0] = '\0';
    tag->filter[0] = '\0';
    if (key_len < 2 || uint32_t(key_off) + key_len > FOX4_H_POOL_SIZE) return false;
    const char *pool = reinterpret_cast<const char *>(h + FOX4_H_POOL);
    size_t n = strnlen(pool + key_off, key_len);
    if (n == 0) return false;
    memcpy(tag->expression, pool + key_off, n);
    tag->expression[n] = '\0';
    if (for_len > 1) {
        if (uint32_t(for_off) + for_len > FOX4_H_POOL_SIZE) return false;
        n = strnlen(pool + for_off, for_len);
        memcpy(tag->filter, pool + for_off, n);
        tag->filter[n] = '\0';
    }
    if (tag->key_length == 0 || tag->key_length > FOX4_MAX_KEY) return false;
    uint8_t known = FOX4_OPTION_UNIQUE | FOX4_OPTION_CANDIDATE | FOX4_OPTION_FOR | FOX4_OPTION_COMPACT |
                    (compound ? FOX4_OPTION_COMPOUND : 0);
    // The first match picks the wording, so the flags with a reason of their own come before the
    // catch-all for unknown bits.
    if (options & FOX4_OPTION_NULLABLE) tag->refusal = "a key over a nullable column";
    else if (options & FOX4_OPTION_BIT_VECTOR) tag->refusal = "a bit-vector tag";
    else if (options & ~known) tag->refusal = "unknown tag options";
    else if (!(options & FOX4_OPTION_COMPACT)) tag->refusal = "not a compact tag";
    else if (compound && !(options & FOX4_OPTION_COMPOUND)) tag->refusal = "not a compound tag";
    else if (h[FOX4_H_SIGNATURE] != 0x01) tag->refusal = "unknown signature";
    else if (order > 1) tag->refusal = "unknown key order";
    // "MACHINE" names the machine order itself; the self-check still
    // requires the old keys in byte order.
    else if (named && strcmp(tag->collation, "MACHINE") != 0) tag->refusal = "collation";
    else if (((options & FOX4_OPTION_FOR) != 0) != (tag->filter[0] != '\0')) tag->refusal = "FOR flag and FOR expression disagree";
    return true;
}

// The key length is checked before a page is read because walk_page copies keys into a buffer of
// FOX4_MAX_KEY bytes.
int16_t fox4walk(DISKFILE4 *file, uint32_t file_length, uint32_t root, uint16_t key_length, uint8_t fill,
                 int (*each)(const uint8_t *key, int32_t recno, void *context), void *context, uint32_t *where) {
    if (key_length == 0 || key_length > FOX4_MAX_KEY) {
        if (where != nullptr) *where = root;
        return FAULT4_NOT_INDEX_FILE;
    }
    Walk w{};
    w.file = file;
    w.file_length = file_length;
    w.key_length = key_length;
    w.fill = fill;
    w.each = each;
    w.context = context;
    w.where = where;
    w.pages_left = file_length / FOX4_PAGE;
    return walk_page(w, root, 0);
}

// The source must deliver keys in ascending order, as nothing here sorts or checks them. A
// negative code from it aborts the build and is returned; 3 ends the input. *root is set only on
// success, and *keys counts the keys stored, not those skipped as duplicates.
int16_t fox4build(uint16_t key_length, uint8_t fill, int unique, FOX4SOURCE source, void *source_context,
                  FOX4SINK sink, void *sink_context, uint32_t *next_offset, uint32_t *root, uint32_t *keys) {
    Builder b;
    b.kl = key_length;
    b.fill = fill;
    b.count_bits = 2 * bits_for(key_length);
    memset(b.leaf, 0, sizeof b.leaf);
    b.sink = sink;
    b.sink_context = sink_context;
    b.next_offset = next_offset;
    *keys = 0;
    int16_t rc = allocate(b, &b.leaf_offset);
    if (rc < 0) return rc;
    std::vector<uint8_t> previous;
    for (;;) {
        const uint8_t *key;
        int32_t recno;
        rc = source(source_context, &key, &recno);
        if (rc < 0) return rc;
        if (rc == 3) break;
        // Of a run of equal keys the first is kept with its record number. Looking at one previous
        // key is enough because equal keys are adjacent in sorted input.
        if (unique && !previous.empty() && memcmp(previous.data(), key, key_length) == 0) continue;
        if (unique) previous.assign(key, key + key_length);
        rc = add_key(b, key, recno);
        if (rc < 0) return rc;
        (*keys)++;
    }
    // The last leaf, then each interior level's last page, bottom up; the
    // first level with a single page is the root.
    bool leaf_root = b.levels.empty();
    // With no level above, this leaf is the whole tree; an empty source ends here too, as a root
    // leaf with n = 0.
    rc = write_leaf(b, FOX4_NONE, leaf_root);
    if (rc < 0) return rc;
    if (leaf_root) {
        *root = b.leaf_offset;
        return 0;
    }
    {
        // A level exists only after next_leaf has run, and add_key stores a key right after that,
        // so n is at least 1 and recnos[n - 1] is valid.
        std::vector<uint8_t> last(b.last_key, b.last_key + b.kl);
        rc = add_interior(b, 0, last.data(), b.recnos[b.n - 1], b.leaf_offset);
        if (rc < 0) return rc;
    }
    // The size is read anew on each round, since add_interior can add a level while the loop runs.
    for (size_t level = 0; level < b.levels.size(); level++) {
        Level &l = b.levels[level];
        bool top = level + 1 == b.levels.size() && !l.had_left;
        if (top) {
            rc = write_interior(b, level, FOX4_NONE, true);
            if (rc < 0) return rc;
            *root = l.offset;
            return 0;
        }
        rc = write_interior(b, level, FOX4_NONE, false);
        if (rc < 0) return rc;
        std::vector<uint8_t> last = b.levels[level].last_key;
        rc = add_interior(b, level + 1, last.data(), b.levels[level].last_recno, b.levels[level].offset);
        if (rc < 0) return rc;
    }
    return FAULT4_UNEXPECTED_RESULT;
}

namespace {

// IEEE double, big-endian, ordered: >= 0 the top bit flipped, < 0 every bit
// inverted; -0 as +0.
void ordered_double(double v, uint8_t *key) {
    // Drops the sign of -0, whose bits would sort it apart from 0. 1.0 is 3F F0 00 ... and becomes
    // BF F0 00 ..., 0 becomes 80 00 ..., -1.0 is BF F0 00 ... and becomes 40 0F FF ..., so byte
    // order is numeric order.
    if (v == 0) v = 0;
    uint64_t bits;
    memcpy(&bits, &v, 8);
    bits = (bits & 0x8000000000000000ull) ? ~bits : bits ^ 0x8000000000000000ull;
    for (int i = 0; i < 8; i++) key[i] = uint8_t(bits >> (56 - 8 * i));
}

}  // namespace

// Returns 0 with the key written, or 1 when the value's type and the tag's key length do not go
// together. An integer takes 4 or 8 bytes, the 8-byte form matching a numeric key of the same
// value.
int16_t fox4encode(const INDEX4TAG *tag, const EXPR4VALUE *value, uint8_t *key) {
    uint16_t kl = tag->key_length;
    switch (value->type) {
    case EXPR4_CHARACTER: {
        index4text_key(value, kl, key);
        return 0;
    }
    case EXPR4_INTEGER:
        if (kl == 4) {
            // Flipping the sign bit turns signed order into byte order: -1 becomes 7F FF FF FF and
            // 1 becomes 80 00 00 01.
            put_be32(key, uint32_t(int32_t(value->integer)) ^ 0x80000000u);
            return 0;
        }
        if (kl != 8) return 1;
        ordered_double(double(value->integer), key);
        return 0;
    case EXPR4_NUMERIC:
        if (kl != 8 || !std::isfinite(value->number)) return 1;
        ordered_double(value->number, key);
        return 0;
    case EXPR4_DATE:
        if (kl != 8) return 1;
        ordered_double(value->empty ? 0.0 : double(value->julian), key);
        return 0;
    case EXPR4_DATETIME:
        if (kl != 8) return 1;
        // The time is a fraction of the day: noon adds 43200000 / 86400000 = 0.5.
        ordered_double(value->empty ? 0.0 : double(value->julian) + double(value->milliseconds) / 86400000.0, key);
        return 0;
    case EXPR4_LOGICAL:
        if (kl != 1) return 1;
        key[0] = value->logical ? 'T' : 'F';
        return 0;
    default: return 1;  // currency: no verified encoding
    }
}
