// The .CDX compound index of the FoxPro family: a file header that is the
// tag directory (a tag whose keys are the tag names, upper case and blank
// padded to 10, and whose record numbers are the tags' header offsets), and
// one 1024-byte tag header per tag with its compact pages
// (compact_pages.cpp).
//
// Reading follows only what the directory and the roots reach; tags are
// kept in ascending header offset, their creation order. A rebuilt file is
// laid out as: the file header (0-1023, copied with root, free list and
// change counter rewritten), the directory pages, the tag headers in their old order
// (each copied with its root rewritten and the statistics cleared), then
// each tag's pages.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/indexes/format4common.hpp"
#include "engine/indexes/fox4internal.hpp"
#include "engine/tables/table4internal.hpp"

namespace {

// Opens, walks and rewrites compound indexes through the operations table at the end. Opening
// checks the file header, collects the tag directory, sorts it by header offset and reads each
// tag's header into one block that the tags point into. Writing needs that state: it copies the
// kept headers into a new file and pulls each tag's keys from the caller's callback. Since
// directory keys hold header offsets, which depend on the directory's own size, the directory is
// built in memory before the file is created.
constexpr uint16_t DIRECTORY_KEY = 10;
constexpr int DIRECTORY_TAG_LIMIT = 4096;

// Owns the raw headers. Each tag's format_data points into this vector, so it must not be resized
// once the tags are set up.
struct CdxData {
    std::vector<uint8_t> headers;  // tag_count x 1024 bytes, in tag order
};

struct DirectoryEntry {
    char name[DIRECTORY_KEY + 1];
    uint32_t offset;
};

// Strips the padding, so "CUST" followed by six blanks becomes "CUST"; the extra byte of name
// holds the terminator for a full ten letters. At the limit it returns 1 and adds nothing.
int collect_directory(const uint8_t *key, int32_t recno, void *context) {
    auto *entries = static_cast<std::vector<DirectoryEntry> *>(context);
    if (entries->size() >= DIRECTORY_TAG_LIMIT) return 1;
    DirectoryEntry e{};
    memcpy(e.name, key, DIRECTORY_KEY);
    size_t n = DIRECTORY_KEY;
    while (n > 0 && (e.name[n - 1] == ' ' || e.name[n - 1] == '\0')) n--;
    e.name[n] = '\0';
    e.offset = uint32_t(recno);
    entries->push_back(e);
    return 0;
}

// Closes the file and leaves the reason in damage without reporting a fault. Only the pointer is
// stored, so why must be lasting text such as a literal. Once cdx_open has allocated anything,
// release must be called as well.
int16_t not_index(INDEX4FILE *index, ENGINE4 *engine, const char *why) {
    disk4close(&index->file);
    (void)engine;
    index->damage = why;
    return FAULT4_NOT_INDEX_FILE;
}

// Deleting the CdxData also ends the headers that the tags point into, so tags go in the same
// call. The pointers are cleared so that a later cdx_close finds nothing to free twice.
void release(INDEX4FILE *index) {
    delete static_cast<CdxData *>(index->format_data);
    index->format_data = nullptr;
    pool4heap_free(index->tags);
    index->tags = nullptr;
    pool4heap_free(index->header);
    index->header = nullptr;
}

int16_t cdx_open(INDEX4FILE *index, ENGINE4 *engine, const char *path) {
    int16_t rc = format4open(index, engine, path, INDEX4_CDX);
    if (rc != 0) return rc;
    if (index->length < FOX4_TAG_HEADER + FOX4_PAGE) return not_index(index, engine, "shorter than a header and a page");
    uint8_t header[FOX4_TAG_HEADER];
    rc = disk4read_all(&index->file, 0, header, FOX4_TAG_HEADER);
    if (rc != 0) {
        disk4close(&index->file);
        return rc < 0 ? rc : fault4report(engine, FAULT4_READING_FILE, "File Name:", index->path, nullptr);
    }
    if (memcmp(header + FOX4_H_FOREIGN_MARK, "RCHB", 4) == 0) return not_index(index, engine, "a foreign compound layout");
    uint8_t options = header[FOX4_H_OPTIONS];
    // All three option bits must be set together; the mask ignores any others.
    if ((options & (FOX4_OPTION_DIRECTORY | FOX4_OPTION_COMPOUND | FOX4_OPTION_COMPACT)) !=
            (FOX4_OPTION_DIRECTORY | FOX4_OPTION_COMPOUND | FOX4_OPTION_COMPACT) ||
        get_le16(header + FOX4_H_KEY_LENGTH) != DIRECTORY_KEY || header[FOX4_H_SIGNATURE] != 0x01)
        return not_index(index, engine, "no tag directory");
    std::vector<DirectoryEntry> entries;
    uint32_t where = 0;
    rc = fox4walk(&index->file, index->length, get_le32(header + FOX4_H_ROOT), DIRECTORY_KEY, ' ',
                  collect_directory, &entries, &where);
    // A negative code other than FAULT4_NOT_INDEX_FILE is passed on as it is; any other nonzero
    // result means the directory itself is unsound.
    if (rc < 0 && rc != FAULT4_NOT_INDEX_FILE) {
        disk4close(&index->file);
        return rc;
    }
    if (rc != 0) return not_index(index, engine, "a damaged tag directory");
    // Sorting restores creation order and brings equal offsets side by side, which the duplicate
    // test below relies on.
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry &a, const DirectoryEntry &b) { return a.offset < b.offset; });
    auto *data = new CdxData;
    data->headers.resize(entries.size() * FOX4_TAG_HEADER);
    index->format_data = data;
    // One record more than needed, so that an empty directory does not ask for zero bytes.
    index->tags = static_cast<INDEX4TAG *>(pool4heap_alloc_records(sizeof(INDEX4TAG) * (entries.size() + 1)));
    index->header = static_cast<uint8_t *>(pool4heap_alloc_records(FOX4_TAG_HEADER));
    if (index->tags == nullptr || index->header == nullptr) {
        release(index);
        disk4close(&index->file);
        return fault4report(engine, FAULT4_OUT_OF_MEMORY, "File Name:", index->path, nullptr);
    }
    memcpy(index->header, header, FOX4_TAG_HEADER);
    index->header_length = FOX4_TAG_HEADER;
    for (size_t i = 0; i < entries.size(); i++) {
        INDEX4TAG *tag = &index->tags[i];
        memset(tag, 0, sizeof *tag);
        u4copy_bounded(tag->name, entries[i].name, sizeof tag->name);
        tag->header_offset = entries[i].offset;
        uint8_t *h = &data->headers[i * FOX4_TAG_HEADER];
        // A header must start on a page boundary, lie past the file header, end within the file
        // and differ from its neighbour. The sum is taken in 64 bits: offset 0xFFFFFE00 plus 1024
        // would wrap to 512 in 32 bits and pass.
        bool placed = entries[i].offset % FOX4_PAGE == 0 && entries[i].offset >= FOX4_TAG_HEADER &&
                      uint64_t(entries[i].offset) + FOX4_TAG_HEADER <= index->length &&
                      (i == 0 || entries[i].offset != entries[i - 1].offset);
        if (!placed) {
            release(index);
            return not_index(index, engine, "a tag header outside the file");
        }
        rc = disk4read_all(&index->file, entries[i].offset, h, FOX4_TAG_HEADER);
        if (rc != 0) {
            release(index);
            disk4close(&index->file);
            return rc < 0 ? rc : fault4report(engine, FAULT4_READING_FILE, "File Name:", index->path, nullptr);
        }
        if (!fox4read_tag_header(h, true, tag)) {
            release(index);
            return not_index(index, engine, "a damaged tag header");
        }
        // The raw header stays reachable from the tag, and cdx_write later copies the same bytes
        // by tag number.
        tag->format_data = h;
        index->tag_count++;
    }
    return 0;
}

int16_t cdx_close(INDEX4FILE *index) {
    release(index);
    int16_t rc = 0;
    if (disk4is_open(&index->file)) rc = disk4close(&index->file);
    return rc;
}

int16_t cdx_walk(INDEX4FILE *index, INDEX4TAG *tag, int (*each)(const uint8_t *, int32_t, void *), void *context,
                 uint32_t *where) {
    // Must agree with fill_of, which cdx_write uses: blanks for character keys and for type 0,
    // zero bytes for the rest.
    uint8_t fill = tag->key_type == 'C' || tag->key_type == 0 ? ' ' : 0;
    return fox4walk(&index->file, index->length, tag->root, tag->key_length, fill, each, context, where);
}

struct WriteTarget {
    DISKFILE4 out;
};

int16_t sink_to_file(void *context, uint32_t offset, const uint8_t *page) {
    return disk4write(static_cast<DISKFILE4 *>(context), offset, page, uint16_t(FOX4_PAGE));
}

// Pages held in memory, where bytes[0] stands for file offset base.
struct MemoryPages {
    uint32_t base;
    std::vector<uint8_t> bytes;
};

// Grows the block to hold the page, so pages may arrive in any order and a gap reads as zeros. The
// offset must not lie below base, or the unsigned difference becomes huge.
int16_t sink_to_memory(void *context, uint32_t offset, const uint8_t *page) {
    auto *m = static_cast<MemoryPages *>(context);
    size_t at = size_t(offset - m->base);
    if (m->bytes.size() < at + FOX4_PAGE) m->bytes.resize(at + FOX4_PAGE);
    memcpy(&m->bytes[at], page, FOX4_PAGE);
    return 0;
}

struct DirectorySource {
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> keys;  // name key, header offset
    size_t at;
};

// Returns 3 once the keys are used up. The key pointer refers into the source, which must stay
// unchanged while the build runs.
int16_t directory_next(void *context, const uint8_t **key, int32_t *recno) {
    auto *d = static_cast<DirectorySource *>(context);
    if (d->at >= d->keys.size()) return 3;
    *key = d->keys[d->at].first.data();
    *recno = int32_t(d->keys[d->at].second);
    d->at++;
    return 0;
}

// Binds a tag number to the caller's callback, because fox4build's own callback has no argument
// for it.
struct TagSource {
    int16_t (*next)(void *, int16_t, const uint8_t **, int32_t *);
    void *context;
    int16_t tag;
};

int16_t tag_next(void *context, const uint8_t **key, int32_t *recno) {
    auto *t = static_cast<TagSource *>(context);
    return t->next(t->context, t->tag, key, recno);
}

uint8_t fill_of(const INDEX4TAG *tag) { return tag->key_type == 'C' || tag->key_type == 0 ? ' ' : 0; }

int16_t cdx_write(INDEX4FILE *index, ENGINE4 *engine, const char *path,
                  int16_t (*next)(void *, int16_t, const uint8_t **, int32_t *), void *context,
                  uint32_t *keys_written) {
    auto *data = static_cast<CdxData *>(index->format_data);
    int16_t tags = index->tag_count;
    // The directory: names upper case, blank padded, in machine order. Its
    // pages' count depends on the header offsets it holds: settle it.
    MemoryPages directory;
    uint32_t directory_root = 0;
    uint32_t directory_pages = 1;
    // Starts from a guess of one page and repeats with the count actually used until both agree.
    // With one page, the third tag's header (i = 2) is placed at 1024 + FOX4_PAGE + 2048; a second
    // page would move every header by FOX4_PAGE and so change the keys.
    for (int attempt = 0; attempt < 8; attempt++) {
        DirectorySource source{};
        for (int16_t i = 0; i < tags; i++) {
            std::vector<uint8_t> key(DIRECTORY_KEY, ' ');
            const char *name = index->tags[i].name;
            for (size_t j = 0; j < DIRECTORY_KEY && name[j] != '\0'; j++) key[j] = uint8_t(upper_ascii((unsigned char)name[j]));
            source.keys.emplace_back(key, FOX4_TAG_HEADER + directory_pages * FOX4_PAGE + uint32_t(i) * FOX4_TAG_HEADER);
        }
        // Compares names as unsigned bytes, with the header offset deciding between equal names.
        std::sort(source.keys.begin(), source.keys.end());
        directory.base = FOX4_TAG_HEADER;
        directory.bytes.clear();
        uint32_t next_offset = FOX4_TAG_HEADER;
        uint32_t count = 0;
        int16_t rc = fox4build(DIRECTORY_KEY, ' ', 0, directory_next, &source, sink_to_memory, &directory,
                               &next_offset, &directory_root, &count);
        if (rc < 0) return fault4report(engine, FAULT4_WRITING_FILE, "File Name:", path, nullptr);
        uint32_t used = (next_offset - FOX4_TAG_HEADER) / FOX4_PAGE;
        if (used == directory_pages) break;
        directory_pages = used;
    }
    DISKFILE4 out;
    int16_t rc = disk4create(&out, engine, path, 1);
    if (rc != 0) return rc < 0 ? rc : FAULT4_CREATING_FILE;
    disk4buffer_start(&out);
    uint8_t header[FOX4_TAG_HEADER];
    // Works on a copy, so the header kept in memory still describes the file that was opened.
    memcpy(header, index->header, FOX4_TAG_HEADER);
    put_le32(header + FOX4_H_ROOT, directory_root);
    put_le32(header + FOX4_H_FREE, 0);
    // The change counter moves on: a program that holds the file open and
    // keeps its pages compares it to know they are no longer current.
    put_be32(header + FOX4_H_COUNTER, get_be32(header + FOX4_H_COUNTER) + 1);
    rc = disk4write(&out, 0, header, uint16_t(FOX4_TAG_HEADER));
    if (rc == 0 && !directory.bytes.empty())
        rc = disk4write(&out, FOX4_TAG_HEADER, directory.bytes.data(), uint16_t(directory.bytes.size()));
    // The first page after the space reserved for all tag headers; each build moves it on, so
    // tags' pages follow one another.
    uint32_t next_offset = FOX4_TAG_HEADER + directory_pages * FOX4_PAGE + uint32_t(tags) * FOX4_TAG_HEADER;
    for (int16_t i = 0; rc == 0 && i < tags; i++) {
        INDEX4TAG *tag = &index->tags[i];
        TagSource source{next, context, i};
        uint32_t root = 0;
        // The pages go out before the tag's header because the root is known only when the build
        // ends. keys_written needs one element per tag.
        rc = fox4build(tag->key_length, fill_of(tag), tag->unique, tag_next, &source, sink_to_file, &out,
                       &next_offset, &root, &keys_written[i]);
        if (rc < 0) {
            // No second report when the engine already holds a fault, nor for -1, which the disk
            // layer also returns while a fault is pending.
            if (rc != -1 && engine->fault_code >= 0) fault4report(engine, rc, "File Name:", path, nullptr);
            break;
        }
        uint8_t h[FOX4_TAG_HEADER];
        memcpy(h, &data->headers[size_t(i) * FOX4_TAG_HEADER], FOX4_TAG_HEADER);
        put_le32(h + FOX4_H_ROOT, root);
        put_le32(h + FOX4_H_FREE, 0);
        memset(h + FOX4_H_STATISTICS, 0, FOX4_H_STATISTICS_SIZE);
        rc = disk4write(&out, FOX4_TAG_HEADER + directory_pages * FOX4_PAGE + uint32_t(i) * FOX4_TAG_HEADER, h,
                        uint16_t(FOX4_TAG_HEADER));
    }
    // Closed after a failed build too; a negative result from the build then takes precedence over
    // that of the close.
    int16_t closed = disk4close(&out);
    if (rc < 0) return rc;
    return closed;
}

}  // namespace

const INDEX4OPS INDEX4_CDX_OPS = {INDEX4_CDX, "CDX", cdx_open, cdx_close, cdx_walk, fox4encode, nullptr, nullptr,
                                  cdx_write};
