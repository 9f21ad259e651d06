// The .IDX single index of the FoxPro family, in its two layouts.
//
// Compact (options 0x20 without 0x40): one 1024-byte tag header at 0 as a
// .CDX tag's (fox4internal.hpp), compact pages after it (compact_pages.cpp).
//
// Non-compact (no 0x20): a 512-byte header and 512-byte pages of fixed
// entries.
//
//   OFFSET SIZE ENDIAN MEANING (header)
//   0      4    LE     root page offset
//   4      4    LE     first free page, -1 none
//   8      4    LE     end-of-file offset
//   12     2    LE     key length
//   14     1           options: 0x01 unique, 0x08 FOR
//   15     1           signature
//   16     220         key expression, NUL-terminated
//   236    276         FOR expression, NUL-terminated
//
//   page: 0 attributes (2, bit 0 root, bit 1 leaf), 2 number of keys (2),
//   4 left sibling (4), 8 right sibling (4), then from 12 entries of key
//   length + 4: the key, then 4 bytes BE, the record number in a leaf or
//   the child offset in an interior page (the child's last key).
//
// The tag is named like the file.
#include <cstring>
#include <vector>

#include "engine/indexes/format4common.hpp"
#include "engine/indexes/fox4internal.hpp"
#include "engine/tables/table4internal.hpp"

namespace {

constexpr int N_ROOT = 0;
constexpr int N_FREE = 4;
constexpr int N_END = 8;
constexpr int N_KEY_LENGTH = 12;
constexpr int N_OPTIONS = 14;
constexpr int N_KEY_EXPRESSION = 16;
constexpr int N_KEY_EXPRESSION_SIZE = 220;
constexpr int N_FOR_EXPRESSION = 236;
constexpr int N_FOR_EXPRESSION_SIZE = 276;
constexpr uint32_t N_HEADER = 512;
constexpr uint32_t N_ENTRIES = 12;
// 500 bytes for entries of key length + 4: a 10-byte key gives 35 entries a page, and the longest
// allowed, 240, still gives 2, so each interior level can be smaller than the one below.
constexpr uint32_t N_ROOM = FOX4_PAGE - N_ENTRIES;
constexpr int DEPTH_LIMIT = 32;

// Made with new and released with delete, unlike the heap blocks of the other index files. The
// header has room for the compact layout's 1024 bytes; a non-compact file counts only the first
// 512 as its header.
struct IdxData {
    bool compact;
    uint8_t header[FOX4_TAG_HEADER];
};

// Releases what idx_open has built so far, so it must run before index->header is pointed into
// IdxData, as it does not clear that pointer. why is kept as a pointer and must outlive the index.
int16_t not_index(INDEX4FILE *index, ENGINE4 *engine, const char *why) {
    disk4close(&index->file);
    delete static_cast<IdxData *>(index->format_data);
    index->format_data = nullptr;
    pool4heap_free(index->tags);
    index->tags = nullptr;
    (void)engine;
    index->damage = why;
    return FAULT4_NOT_INDEX_FILE;
}

// Stops at the first dot after the last slash, so "data/cust.old.idx" gives "CUST". The n + 1 test
// keeps one byte for the NUL, so longer names are cut.
void name_from_path(const char *path, char *name, size_t size) {
    const char *base = strrchr(path, '/');
    base = base != nullptr ? base + 1 : path;
    size_t n = 0;
    while (base[n] != '\0' && base[n] != '.' && n + 1 < size) {
        name[n] = char(upper_ascii((unsigned char)base[n]));
        n++;
    }
    name[n] = '\0';
}

int16_t idx_open(INDEX4FILE *index, ENGINE4 *engine, const char *path) {
    int16_t rc = format4open(index, engine, path, INDEX4_IDX);
    if (rc != 0) return rc;
    auto *data = new IdxData{};
    index->format_data = data;
    index->tags = static_cast<INDEX4TAG *>(pool4heap_alloc_records(sizeof(INDEX4TAG)));
    if (index->tags == nullptr) return not_index(index, engine, "out of memory");
    INDEX4TAG *tag = &index->tags[0];
    if (index->length < N_HEADER + FOX4_PAGE) return not_index(index, engine, "shorter than a header and a page");
    // A non-compact file may be as short as 1024 bytes, where only 512 are read; from 1536 on,
    // 1024 are read because the layout is not known until the options byte is seen.
    uint32_t want = index->length >= FOX4_TAG_HEADER + FOX4_PAGE ? FOX4_TAG_HEADER : N_HEADER;
    rc = disk4read_all(&index->file, 0, data->header, uint16_t(want));
    if (rc != 0) {
        if (rc < 0) {
            disk4close(&index->file);
            return rc;
        }
        return not_index(index, engine, "cut short");
    }
    uint8_t options = data->header[N_OPTIONS];
    name_from_path(path, tag->name, sizeof tag->name);
    if (options & FOX4_OPTION_COMPACT) {
        // Fewer than 1024 bytes read means there is no room for a compact header and one page. The
        // compound bit belongs to a .CDX tag.
        if (want != FOX4_TAG_HEADER || (options & FOX4_OPTION_COMPOUND))
            return not_index(index, engine, "no compact single-index header");
        data->compact = true;
        if (!fox4read_tag_header(data->header, false, tag)) return not_index(index, engine, "a damaged tag header");
        tag->header_offset = 0;
    } else {
        data->compact = false;
        tag->root = get_le32(data->header + N_ROOT);
        tag->key_length = get_le16(data->header + N_KEY_LENGTH);
        tag->header_offset = 0;
        tag->unique = (options & FOX4_OPTION_UNIQUE) ? 1 : 0;
        const char *h = reinterpret_cast<const char *>(data->header);
        size_t n = strnlen(h + N_KEY_EXPRESSION, N_KEY_EXPRESSION_SIZE);
        // n equal to the field's size means no NUL was found. The key length limits also keep the
        // entries-per-page division in plain_page and plain_add at 2 or more.
        if (n == 0 || n == size_t(N_KEY_EXPRESSION_SIZE) || tag->key_length == 0 || tag->key_length > FOX4_MAX_KEY)
            return not_index(index, engine, "a damaged header");
        memcpy(tag->expression, h + N_KEY_EXPRESSION, n);
        tag->expression[n] = '\0';
        n = strnlen(h + N_FOR_EXPRESSION, N_FOR_EXPRESSION_SIZE);
        if (n == size_t(N_FOR_EXPRESSION_SIZE)) return not_index(index, engine, "a damaged header");
        memcpy(tag->filter, h + N_FOR_EXPRESSION, n);
        tag->filter[n] = '\0';
        // These set a refusal but do not fail the open, so the tag can still be walked. The
        // compact bit cannot be set here, but the compound bit can, and counts as unknown.
        if (options & ~(FOX4_OPTION_UNIQUE | FOX4_OPTION_FOR)) tag->refusal = "unknown tag options";
        else if (((options & FOX4_OPTION_FOR) != 0) != (tag->filter[0] != '\0'))
            tag->refusal = "FOR flag and FOR expression disagree";
    }
    // Points into IdxData and is not a block of its own, so it lives exactly as long as
    // format_data.
    index->header = data->header;
    index->header_length = data->compact ? FOX4_TAG_HEADER : N_HEADER;
    index->tag_count = 1;
    return 0;
}

// Takes the place of format4close for this format: that would free the header and format_data as
// heap blocks, though the one lies inside the other and IdxData came from new.
int16_t idx_close(INDEX4FILE *index) {
    delete static_cast<IdxData *>(index->format_data);
    index->format_data = nullptr;
    index->header = nullptr;
    pool4heap_free(index->tags);
    index->tags = nullptr;
    int16_t rc = 0;
    if (disk4is_open(&index->file)) rc = disk4close(&index->file);
    return rc;
}

// State shared by all levels of one non-compact walk. pages_left starts at the file's length in
// pages, enough to visit each page once, so a damaged tree whose pages point back at each other
// runs out instead of looping.
struct PlainWalk {
    INDEX4FILE *index;
    uint16_t kl;
    int (*each)(const uint8_t *, int32_t, void *);
    void *context;
    uint32_t *where;
    uint32_t pages_left;
};

// where may be null; otherwise it gets the offset of the page that failed its check.
int16_t plain_damaged(PlainWalk &w, uint32_t offset) {
    if (w.where != nullptr) *w.where = offset;
    return FAULT4_NOT_INDEX_FILE;
}

// Goes down depth first, so the leaves' keys come in stored order; the sibling links and the
// interior keys are not used. Each level holds its page on the stack, at most 33 of them. The key
// given to each lies in that page and must be copied if it is needed after the call.
int16_t plain_page(PlainWalk &w, uint32_t offset, int depth) {
    if (depth > DEPTH_LIMIT || w.pages_left == 0) return plain_damaged(w, offset);
    w.pages_left--;
    // Child offsets come unchecked from the file. The sum is done in 64 bits because an offset of
    // 0xFFFFFE00 plus 512 would wrap to 0 in 32 bits and pass.
    if (offset % FOX4_PAGE != 0 || offset < N_HEADER || uint64_t(offset) + FOX4_PAGE > w.index->length)
        return plain_damaged(w, offset);
    uint8_t page[FOX4_PAGE];
    int16_t rc = disk4read_all(&w.index->file, offset, page, FOX4_PAGE);
    if (rc < 0) return rc;
    if (rc != 0) return plain_damaged(w, offset);
    uint16_t attributes = get_le16(page);
    uint16_t n = get_le16(page + 2);
    uint32_t entry = uint32_t(w.kl) + 4;
    // Checked before the loop, so that no entry is read past the end of the page.
    if (n > N_ROOM / entry) return plain_damaged(w, offset);
    bool leaf = (attributes & 0x02) != 0;
    // A leaf without keys is valid, being what idx_write makes for an empty tag; an interior page
    // must lead somewhere.
    if (!leaf && n == 0) return plain_damaged(w, offset);
    for (uint16_t i = 0; i < n; i++) {
        const uint8_t *e = page + N_ENTRIES + size_t(i) * entry;
        uint32_t v = get_be32(e + w.kl);
        if (leaf) {
            // Record numbers start at 1 and are handed on as int32_t, which the upper limit
            // protects.
            if (v == 0 || v > 0x7FFFFFFFu) return plain_damaged(w, offset);
            int answer = w.each(e, int32_t(v), w.context);
            // A nonzero answer ends the whole walk: each level above returns it at once.
            if (answer != 0) return int16_t(answer);
        } else {
            rc = plain_page(w, v, depth + 1);
            if (rc != 0) return rc;
        }
    }
    return 0;
}

int16_t idx_walk(INDEX4FILE *index, INDEX4TAG *tag, int (*each)(const uint8_t *, int32_t, void *), void *context,
                 uint32_t *where) {
    auto *data = static_cast<IdxData *>(index->format_data);
    // Type 0, not set, is taken as character. Only the compact walk needs the fill; non-compact
    // pages hold their keys in full.
    uint8_t fill = tag->key_type == 'C' || tag->key_type == 0 ? ' ' : 0;
    if (data->compact) return fox4walk(&index->file, index->length, tag->root, tag->key_length, fill, each, context, where);
    PlainWalk w{index, tag->key_length, each, context, where, index->length / FOX4_PAGE};
    return plain_page(w, tag->root, 0);
}

// The one page being filled at a level, reused for the next page once written. page is not
// initialised here and is cleared when the level is opened. last_key is what the parent's entry
// for this page will hold. had_left tells that an earlier page of the level is already written.
struct PlainLevel {
    uint32_t offset = 0;
    uint32_t left = FOX4_NONE;
    bool had_left = false;
    bool open = false;
    uint16_t count = 0;
    uint8_t page[FOX4_PAGE];
    std::vector<uint8_t> last_key;
};

struct PlainBuilder {
    DISKFILE4 *out;
    uint16_t kl;
    uint32_t next_offset;
    std::vector<PlainLevel> levels;  // 0 = leaves
};

// Fills in the page's first 12 bytes just before writing, since the right sibling and the root bit
// are known only then. A single leaf that is also the root gets attributes 0x03.
int16_t plain_write(PlainBuilder &b, size_t level, uint32_t right, bool root) {
    PlainLevel &l = b.levels[level];
    put_le16(l.page, uint16_t((level == 0 ? 0x02 : 0) | (root ? 0x01 : 0)));
    put_le16(l.page + 2, l.count);
    put_le32(l.page + 4, l.left);
    put_le32(l.page + 8, right);
    return disk4write(b.out, l.offset, l.page, uint16_t(FOX4_PAGE));
}

// Keys must come in stored order. A full page is written only when one more key arrives, because
// it has to name its right sibling. With 10-byte keys the 36th makes the leaf at 512 go out with
// 1024 as its right sibling; the level goes on at 1024, and the parent opens at 1536 with the 35th
// key and offset 512.
int16_t plain_add(PlainBuilder &b, size_t level, const uint8_t *key, uint32_t value) {
    if (b.levels.size() <= level) b.levels.resize(level + 1);
    uint32_t entry = uint32_t(b.kl) + 4;
    if (b.levels[level].open && b.levels[level].count == N_ROOM / entry) {
        uint32_t next = b.next_offset;
        b.next_offset += FOX4_PAGE;
        int16_t rc = plain_write(b, level, next, false);
        if (rc < 0) return rc;
        PlainLevel &l = b.levels[level];
        // A copy, because the call for the level above may resize levels. For the same reason l is
        // not used after that call but fetched again below.
        std::vector<uint8_t> last = l.last_key;
        uint32_t done = l.offset;
        // The page just written becomes the left sibling of the one now begun in the same
        // PlainLevel.
        l.left = done;
        l.had_left = true;
        l.offset = next;
        l.count = 0;
        memset(l.page, 0, sizeof l.page);
        rc = plain_add(b, level + 1, last.data(), done);
        if (rc < 0) return rc;
    }
    PlainLevel &l = b.levels[level];
    if (!l.open) {
        l.open = true;
        l.offset = b.next_offset;
        b.next_offset += FOX4_PAGE;
        memset(l.page, 0, sizeof l.page);
        l.last_key.assign(b.kl, 0);
    }
    uint8_t *e = l.page + N_ENTRIES + size_t(l.count) * entry;
    memcpy(e, key, b.kl);
    put_be32(e + b.kl, value);
    l.count++;
    memcpy(l.last_key.data(), key, b.kl);
    return 0;
}

// Writes the pages first and the header last, when the root is known. Expressions, options and key
// length are carried over from the header read at open.
int16_t idx_write(INDEX4FILE *index, ENGINE4 *engine, const char *path,
                  int16_t (*next)(void *, int16_t, const uint8_t **, int32_t *), void *context,
                  uint32_t *keys_written) {
    auto *data = static_cast<IdxData *>(index->format_data);
    INDEX4TAG *tag = &index->tags[0];
    DISKFILE4 out;
    int16_t rc = disk4create(&out, engine, path, 1);
    if (rc != 0) return rc < 0 ? rc : FAULT4_CREATING_FILE;
    disk4buffer_start(&out);
    uint8_t header[FOX4_TAG_HEADER];
    memcpy(header, data->header, sizeof header);
    uint32_t root = 0;
    keys_written[0] = 0;
    if (data->compact) {
        struct Source {
            int16_t (*next)(void *, int16_t, const uint8_t **, int32_t *);
            void *context;
        } source{next, context};
        auto from = [](void *c, const uint8_t **key, int32_t *recno) -> int16_t {
            auto *s = static_cast<Source *>(c);
            return s->next(s->context, 0, key, recno);
        };
        auto to = [](void *c, uint32_t offset, const uint8_t *page) -> int16_t {
            return disk4write(static_cast<DISKFILE4 *>(c), offset, page, uint16_t(FOX4_PAGE));
        };
        // The first page goes right behind the 1024-byte header.
        uint32_t next_offset = FOX4_TAG_HEADER;
        rc = fox4build(tag->key_length, tag->key_type == 'C' ? ' ' : 0, tag->unique, from, &source, to, &out,
                       &next_offset, &root, &keys_written[0]);
        if (rc < 0 && rc != -1 && engine->fault_code >= 0) fault4report(engine, rc, "File Name:", path, nullptr);
        if (rc == 0) {
            put_le32(header + FOX4_H_ROOT, root);
            put_le32(header + FOX4_H_FREE, 0);
            memset(header + FOX4_H_STATISTICS, 0, FOX4_H_STATISTICS_SIZE);
            rc = disk4write(&out, 0, header, uint16_t(FOX4_TAG_HEADER));
        }
    } else {
        PlainBuilder b{&out, tag->key_length, N_HEADER, {}};
        std::vector<uint8_t> previous;
        for (;;) {
            const uint8_t *key;
            int32_t recno;
            rc = next(context, 0, &key, &recno);
            if (rc != 0) break;
            // The keys come sorted, so comparing with the last one kept is enough: A for record 5,
            // A for record 9, then B keeps 5 and B, and counts 2. previous is a copy, so it does
            // not depend on the source keeping its key in place.
            if (tag->unique && !previous.empty() && memcmp(previous.data(), key, tag->key_length) == 0) continue;
            if (tag->unique) previous.assign(key, key + tag->key_length);
            rc = plain_add(b, 0, key, uint32_t(recno));
            if (rc < 0) break;
            keys_written[0]++;
        }
        // 3 is the end of the keys; a negative code skips both the closing of the levels and the
        // header.
        if (rc == 3) {
            rc = 0;
            // Without keys the tree is still one page: an empty leaf at 512, which the loop below
            // writes as the root.
            if (b.levels.empty()) {
                b.levels.resize(1);
                b.levels[0].open = true;
                b.levels[0].offset = b.next_offset;
                b.next_offset += FOX4_PAGE;
                memset(b.levels[0].page, 0, FOX4_PAGE);
            }
            // Closes the open page of each level from the leaves up, each as the rightmost of its
            // level. The size is read again on each pass because plain_add may add a level. After
            // 36 keys of 10 bytes the leaf at 1024 is written and entered in the parent at 1536,
            // which then is the top and the root.
            for (size_t level = 0; rc == 0 && level < b.levels.size(); level++) {
                bool top = level + 1 == b.levels.size() && !b.levels[level].had_left;
                rc = plain_write(b, level, FOX4_NONE, top);
                if (rc < 0) break;
                if (top) {
                    root = b.levels[level].offset;
                    break;
                }
                std::vector<uint8_t> last = b.levels[level].last_key;
                rc = plain_add(b, level + 1, last.data(), b.levels[level].offset);
            }
        }
        if (rc == 0) {
            put_le32(header + N_ROOT, root);
            put_le32(header + N_FREE, FOX4_NONE);
            // Pages are handed out without gaps, so the next free offset is the file's length:
            // 2048 in that example.
            put_le32(header + N_END, b.next_offset);
            rc = disk4write(&out, 0, header, uint16_t(N_HEADER));
        }
    }
    // The file is closed after a failure too, and the earlier error is returned rather than the
    // close's result.
    int16_t closed = disk4close(&out);
    if (rc < 0) return rc;
    return closed;
}

}  // namespace

// The functions above are local to this file, so they are reached from outside only through this
// table.
const INDEX4OPS INDEX4_IDX_OPS = {INDEX4_IDX, "IDX", idx_open, idx_close, idx_walk, fox4encode, nullptr, nullptr,
                                  idx_write};
