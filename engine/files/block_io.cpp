// Block buffers of the disk file layer: while a table is locked whole no
// other program following the lock convention can change its records, so
// its files are read ahead and written behind in large blocks instead of
// one call per record.
//
// One buffer per file holds the bytes of one file region [start, start +
// fill). Clean, it is a copy of the file's bytes (read ahead); dirty, it is
// newer than the file (written behind) and reaches the file as one write.
// - A read inside a clean region is served from it; any other read refills
//   the buffer from the read's position. A read of a region that overlaps
//   dirty bytes writes them out first; a read elsewhere goes to the file.
// - A write that starts inside or right after a dirty region and fits the
//   buffer joins it (an append overwriting the end-of-file marker of the one
//   before is the common case); any other write first writes the region out.
//   A write drops a clean region.
// - A failed block write is reported once, by the call that met it, with
//   the file's name; the buffer's bytes are dropped so that nothing reports
//   the same fault again.
// Requests larger than the buffer go straight to the file.
#include "engine/files/block4internal.hpp"

#include <cstring>

struct BLOCK4 {
    char *bytes;
    uint32_t capacity;
    uint32_t start;  // file position of bytes[0]
    uint32_t fill;   // bytes held
    uint8_t dirty;   // the held bytes are newer than the file's
};

namespace {

// Large enough that a table of 100-byte records costs one call per 2,600
// records, small enough that the buffers of both tables of a run stay far
// below a megabyte each.
constexpr uint32_t BLOCK4_SIZE = 256 * 1024;

const char *shown_name(const DISKFILE4 *file) {
    return file->name != nullptr ? file->name : "Unknown Name";
}

bool overlaps(const BLOCK4 *block, uint32_t pos, uint32_t count) {
    uint64_t end = uint64_t(pos) + count;
    uint64_t held_end = uint64_t(block->start) + block->fill;
    return block->fill > 0 && pos < held_end && end > block->start;
}

long direct_read(DISKFILE4 *file, uint32_t pos, void *buffer, uint32_t count) {
    long n = file4services()->read_at(file->handle, pos, buffer, count);
    if (n < 0) {
        fault4reason(file->engine, n);
        return fault4report(file->engine, FAULT4_READING_FILE, "File Name:", shown_name(file), nullptr);
    }
    return n;
}

}  // namespace

int16_t disk4buffer_start(DISKFILE4 *file) {
    if (file->block != nullptr || file->handle < 0) return 0;
    auto *block = static_cast<BLOCK4 *>(pool4heap_alloc_records(sizeof(BLOCK4)));
    char *bytes = static_cast<char *>(pool4heap_alloc_records(BLOCK4_SIZE));
    if (block == nullptr || bytes == nullptr) {
        // Unbuffered is slower, not wrong.
        pool4heap_free(block);
        pool4heap_free(bytes);
        return 0;
    }
    block->bytes = bytes;
    block->capacity = BLOCK4_SIZE;
    file->block = block;
    return 0;
}

int16_t block4flush(DISKFILE4 *file) {
    BLOCK4 *block = file->block;
    if (block == nullptr || !block->dirty) return 0;
    uint32_t fill = block->fill;
    block->dirty = 0;
    block->fill = 0;
    if (fill == 0) return 0;
    long n = file4services()->write_at(file->handle, block->start, block->bytes, fill);
    if (n != long(fill)) {
        fault4reason(file->engine, n);
        return fault4report(file->engine, FAULT4_WRITING_FILE, shown_name(file), nullptr);
    }
    // What was written is still a faithful copy of the file's bytes.
    block->fill = fill;
    return 0;
}

void block4drop(DISKFILE4 *file) {
    if (file->block != nullptr && !file->block->dirty) file->block->fill = 0;
}

void block4release(DISKFILE4 *file) {
    if (file->block == nullptr) return;
    pool4heap_free(file->block->bytes);
    pool4heap_free(file->block);
    file->block = nullptr;
}

int16_t disk4buffer_end(DISKFILE4 *file) {
    int16_t rc = 0;
    if (file->block != nullptr && file->block->dirty) {
        if (file->engine->fault_code < 0) {
            rc = -1;
        } else {
            rc = block4flush(file);
        }
    }
    block4release(file);
    return rc;
}

long block4read(DISKFILE4 *file, uint32_t pos, void *buffer, uint32_t count) {
    BLOCK4 *block = file->block;
    if (block->dirty) {
        if (!overlaps(block, pos, count)) return direct_read(file, pos, buffer, count);
        int16_t rc = block4flush(file);
        if (rc != 0) return rc;
    }
    if (count > block->capacity) return direct_read(file, pos, buffer, count);
    uint64_t end = uint64_t(pos) + count;
    if (block->fill == 0 || pos < block->start || end > uint64_t(block->start) + block->fill) {
        block->fill = 0;
        long n = direct_read(file, pos, block->bytes, block->capacity);
        if (n < 0) return n;
        block->start = pos;
        block->fill = uint32_t(n);
    }
    uint32_t at = pos - block->start;
    uint32_t n = block->fill - at < count ? block->fill - at : count;
    memcpy(buffer, block->bytes + at, n);
    return long(n);
}

int16_t block4write(DISKFILE4 *file, uint32_t pos, const void *buffer, uint32_t count) {
    BLOCK4 *block = file->block;
    if (!block->dirty) block->fill = 0;
    uint64_t end = uint64_t(pos) + count;
    bool joins = block->dirty && pos >= block->start && pos <= uint64_t(block->start) + block->fill &&
                 end <= uint64_t(block->start) + block->capacity;
    if (!joins) {
        int16_t rc = block4flush(file);
        if (rc != 0) return rc;
        block->fill = 0;
        if (count > block->capacity) {
            long n = file4services()->write_at(file->handle, pos, buffer, count);
            if (n != long(count)) {
                fault4reason(file->engine, n);
                return fault4report(file->engine, FAULT4_WRITING_FILE, shown_name(file), nullptr);
            }
            return 0;
        }
        block->start = pos;
        block->dirty = 1;
    }
    uint32_t at = pos - block->start;
    memcpy(block->bytes + at, buffer, count);
    if (at + count > block->fill) block->fill = at + count;
    return 0;
}
