// Opening of the index files; closing and writing of the .NDX, .NTX and
// .MDX files (see format4common.hpp).
#include "engine/indexes/format4common.hpp"

namespace {

// Has to fit uint16_t: 63 * 1024 is 64512, while 64 * 1024 would wrap to 0.
constexpr uint16_t WRITE_BUFFER = 63 * 1024;

}  // namespace

int16_t format4open(INDEX4FILE *index, ENGINE4 *engine, const char *path, uint8_t format) {
    memset(index, 0, sizeof *index);
    index->format = format;
    // The zeroing alone would leave handle 0, so -1 marks the file as not open before the open is
    // tried.
    index->file.handle = -1;
    u4copy_bounded(index->path, path, sizeof index->path);
    int16_t rc = disk4open(&index->file, engine, path, 1);
    // A positive result becomes a negative code too, so callers need only test for less than zero.
    if (rc != 0) {
        if (disk4is_open(&index->file)) disk4close(&index->file);
        // With open reports off the engine holds 70 and nothing was said.
        return rc < 0 ? rc : FAULT4_OPENING_FILE;
    }
    int32_t length = disk4length(&index->file);
    // A negative length is itself the error code and is passed on once the file is closed.
    if (length < 0) {
        disk4close(&index->file);
        return int16_t(length);
    }
    index->length = uint32_t(length);
    return 0;
}

// On failure the file stays open and a tag array already allocated stays attached to index, so the
// caller must run format4close, as format4single_tag does. Pointers already held in tags or header
// are overwritten without being freed.
int16_t format4hold(INDEX4FILE *index, int16_t count, const uint8_t *header, uint32_t header_length) {
    if (count > 0) {
        index->tags = static_cast<INDEX4TAG *>(pool4heap_alloc_records(sizeof(INDEX4TAG) * size_t(count)));
        if (index->tags == nullptr) return fault4report(index->file.engine, FAULT4_OUT_OF_MEMORY, nullptr);
        // Set only once the array exists, because format4close walks tag_count entries of it.
        index->tag_count = count;
    }
    if (header_length > 0) {
        index->header = static_cast<uint8_t *>(pool4heap_alloc_records(header_length));
        if (index->header == nullptr) return fault4report(index->file.engine, FAULT4_OUT_OF_MEMORY, nullptr);
        memcpy(index->header, header, header_length);
        index->header_length = header_length;
    }
    return 0;
}

// After a negative result the index is closed and its tags are freed, so a caller has nothing left
// to release and must not use them.
int16_t format4read_header(INDEX4FILE *index, uint8_t *header, uint32_t size, const char *too_short) {
    if (index->length < size) return format4refuse(index, too_short);
    int16_t rc = disk4read_all(&index->file, 0, header, size);
    if (rc != 0) {
        format4close(index);
        return rc < 0 ? rc : int16_t(-1);
    }
    return 0;
}

// tag must be an entry of index->tags, since format4close finds the copy only through that array.
// On failure the array is freed, so tag then points to released memory.
int16_t format4keep(INDEX4FILE *index, INDEX4TAG *tag, const void *data, size_t size) {
    ENGINE4 *engine = index->file.engine;
    void *held = pool4heap_alloc_records(size);
    if (held == nullptr) {
        format4close(index);
        return fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
    }
    memcpy(held, data, size);
    tag->format_data = held;
    return 0;
}

// Works on a partly opened index and may be run again, since the open check, the zero tag_count
// and the cleared pointers leave nothing to release twice. Each tag's format_data goes before the
// array that holds it. path, length and damage are not touched here.
int16_t format4close(INDEX4FILE *index) {
    int16_t rc = 0;
    if (disk4is_open(&index->file)) rc = disk4close(&index->file);
    for (int16_t i = 0; i < index->tag_count; i++) pool4heap_free(index->tags[i].format_data);
    pool4heap_free(index->tags);
    pool4heap_free(index->header);
    pool4heap_free(index->format_data);
    index->tags = nullptr;
    index->tag_count = 0;
    index->header = nullptr;
    index->header_length = 0;
    index->format_data = nullptr;
    return rc;
}

int16_t format4refuse(INDEX4FILE *index, const char *why) {
    format4close(index);
    // Only the pointer is kept, so why must outlive the index; a string literal does.
    index->damage = why;
    return FAULT4_NOT_INDEX_FILE;
}

void format4single_name(INDEX4TAG *tag, const char *path) {
    char base[1024];
    u4copy_bounded(base, path, sizeof base);
    char name[1024];
    u4name_piece(name, sizeof name, base, 0, 0);
    u4copy_bounded(tag->name, name, sizeof tag->name);
}

// Ten bytes holding "NAME", two blanks and a NUL give "NAME" and 1; four bytes "NAME" with no NUL
// give "NAME" and 0. A text cut to fit dest still gives 1 if its NUL was found. dest_size must be
// at least 1, or the subtraction below wraps.
int format4text(char *dest, size_t dest_size, const uint8_t *from, size_t size) {
    size_t n = 0;
    while (n < size && from[n] != 0) n++;
    // Taken before the blanks are trimmed, since trimming lowers n and would make an unended text
    // look ended.
    int ended = n < size;
    while (n > 0 && from[n - 1] == ' ') n--;
    if (n >= dest_size) n = dest_size - 1;
    memcpy(dest, from, n);
    dest[n] = '\0';
    return ended;
}

int16_t format4open_single(INDEX4FILE *index, ENGINE4 *engine, const char *path, uint8_t format, uint8_t *header,
                           uint32_t size) {
    int16_t rc = format4open(index, engine, path, format);
    if (rc < 0) return rc;
    return format4read_header(index, header, size, "shorter than its header page");
}

// The expression's bytes must lie within the caller's header, as they are read without a check
// against size. On success *rc is 0, left by format4hold.
INDEX4TAG *format4single_tag(INDEX4FILE *index, const uint8_t *header, uint32_t size, uint32_t expression,
                             uint32_t expression_size, const char *path, int16_t *rc) {
    if ((*rc = format4hold(index, 1, header, size)) < 0) {
        format4close(index);
        return nullptr;
    }
    INDEX4TAG *tag = &index->tags[0];
    if (!format4text(tag->expression, sizeof tag->expression, header + expression, expression_size) ||
        tag->expression[0] == '\0') {
        *rc = format4refuse(index, "no key expression");
        return nullptr;
    }
    format4single_name(tag, path);
    return tag;
}

int16_t format4create(FORMAT4WRITER *writer, ENGINE4 *engine, const char *path, uint32_t start) {
    memset(writer, 0, sizeof *writer);
    writer->file.handle = -1;
    int16_t exclusive = engine->exclusive_create;
    // Forced on for this one create and put back before the result is looked at, so a failed
    // create does not leave the engine's setting changed.
    engine->exclusive_create = 1;
    int16_t rc = disk4create(&writer->file, engine, path, 1);
    engine->exclusive_create = exclusive;
    if (rc != 0) return rc < 0 ? rc : int16_t(-1);
    writer->buffer = static_cast<char *>(pool4heap_alloc(WRITE_BUFFER));
    // Without the buffer every page is one write.
    seq4init(&writer->seq, &writer->file, start, writer->buffer, writer->buffer ? WRITE_BUFFER : 0);
    // Kept in step with the sequential writer, which also begins at start; the bytes before start
    // are left for format4put.
    writer->next = start;
    return 0;
}

int16_t format4append(FORMAT4WRITER *writer, const void *bytes, uint16_t count) {
    int16_t rc = seq4write(&writer->seq, bytes, count);
    if (rc < 0) return rc;
    if (rc > 0) return -1;
    // Moved only after a complete write, so next still names the failed page's position after an
    // error.
    writer->next += count;
    return 0;
}

// Goes straight to the file, past the sequential writer's buffer, and moves neither that writer
// nor next.
int16_t format4put(FORMAT4WRITER *writer, uint32_t pos, const void *bytes, uint16_t count) {
    return disk4write(&writer->file, pos, bytes, count);
}

int16_t format4finish(FORMAT4WRITER *writer, int16_t rc) {
    // The flush must precede both the close and the release of the buffer, and is skipped once
    // something has failed. The file is closed and the buffer freed in either case, and an earlier
    // error is not replaced by the close's.
    if (rc >= 0) rc = seq4flush(&writer->seq);
    if (disk4is_open(&writer->file)) {
        int16_t closed = disk4close(&writer->file);
        if (rc >= 0) rc = closed;
    }
    pool4heap_free(writer->buffer);
    writer->buffer = nullptr;
    return rc;
}

// The address is taken first because the append moves next: at next 1024 a unit of 512 gives 2 and
// a unit of 1 gives 1024. next should be a multiple of unit, as the division drops a remainder,
// and size must fit 16 bits.
int16_t format4append_node(FORMAT4NODE *node, uint32_t unit, uint32_t *address) {
    *address = node->writer->next / unit;
    return format4append(node->writer, node->bytes, uint16_t(node->size));
}

int16_t format4tree(ENGINE4 *engine, const TREE4SHAPE *shape, int copy_keys_only,
                    int16_t (*next)(void *, int16_t, const uint8_t **, int32_t *), void *context, int16_t tag,
                    bool unique, uint8_t *last, FORMAT4TREE *tree) {
    memset(tree, 0, sizeof *tree);
    TREE4BUILD *build = tree4start(engine, shape, copy_keys_only);
    if (build == nullptr) return -1;
    int16_t rc = tree4add_all(build, next, context, tag, shape->key_length, unique, last, &tree->written);
    uint16_t levels = 0;
    // 3 means the keys ran out normally; only then are the open nodes finished and the root known.
    if (rc == 3) rc = tree4finish(build, &tree->root, &levels);
    // The leaves are asked for before tree4free ends the build.
    tree->first_leaf = tree4first_leaf(build);
    tree->last_leaf = tree4last_leaf(build);
    tree4free(build);
    return rc < 0 ? rc : int16_t(0);
}

// The header goes last because the root and the file's length are known only after the tree is
// written. page must fit 16 bits. keys_written is left untouched when the create or the node's
// allocation fails.
int16_t format4write_single(INDEX4FILE *index, ENGINE4 *engine, const char *path, uint32_t page, TREE4SHAPE shape,
                            int copy_keys_only, const void *data,
                            void (*finish_header)(uint8_t *header, uint32_t root, uint32_t end),
                            int16_t (*next)(void *, int16_t, const uint8_t **, int32_t *), void *context,
                            uint32_t *keys_written) {
    FORMAT4WRITER writer;
    int16_t rc = format4create(&writer, engine, path, page);
    if (rc < 0) return rc;
    // One node, then room for the last key added (a unique tag's check).
    uint8_t *bytes = static_cast<uint8_t *>(pool4heap_alloc_records(page + uint32_t(shape.key_length)));
    if (bytes == nullptr) return format4finish(&writer, fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr));
    FORMAT4NODE node = {&writer, data, bytes, page};
    // shape was passed by value, so the caller's own shape keeps its context.
    shape.context = &node;
    FORMAT4TREE tree;
    rc = format4tree(engine, &shape, copy_keys_only, next, context, 0, index->tags[0].unique, bytes + page, &tree);
    if (rc >= 0) {
        // The node's room holds the new header.
        uint32_t kept = index->header_length < page ? index->header_length : page;
        memset(bytes, 0, page);
        memcpy(bytes, index->header, kept);
        finish_header(bytes, tree.root, writer.next);
        rc = format4put(&writer, 0, bytes, uint16_t(page));
    }
    pool4heap_free(bytes);
    if (keys_written) keys_written[0] = tree.written;
    return format4finish(&writer, rc);
}
