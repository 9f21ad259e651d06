// The memo file: a 512-byte header and entries of an 8-byte entry header
// followed by the text, over consecutive blocks. Every number is big-endian.
//
// Header, at byte 0:
//   OFFSET SIZE MEANING
//   0      4    next free block number
//   4      2    0 when created, kept as read when the next free block is rewritten
//   6      2    block size in bytes
//   8      504  0 when created; never read or written afterwards
// Entry, at byte block x block size:
//   0      4    entry type (1 for text)
//   4      4    length of the text in bytes
//   8      n    the text bytes, no terminator, no padding
//
// The next free block lives only in the file: every allocation reads it and
// writes the new value back at once, under the table's append lock, since
// other programs may allocate in the same file.
#include <cstring>

#include "engine/core/byte_order.hpp"
#include "engine/engine4.hpp"
#include "engine/memo/memo4internal.hpp"

namespace {

constexpr int NAME_BUFFER = 258;
constexpr uint32_t CREATED_LENGTH = 512;
constexpr uint32_t LONGEST_TEXT = 65534;


ENGINE4 *engine_of(MEMOFILE4 *memo) { return memo->file.engine; }

int16_t report_position(MEMOFILE4 *memo, int16_t code) {
    if (code == FAULT4_READING_FILE)
        return fault4report(engine_of(memo), code, "File Name:", memo->file.name, nullptr);
    return fault4report(engine_of(memo), code, memo->file.name, nullptr);
}

// Byte position of a block, or false when it does not fit 32 bits together
// with the bytes to be transferred there.
bool block_position(const MEMOFILE4 *memo, int32_t block, uint32_t extra, uint32_t *pos) {
    int64_t p = int64_t(block) * int64_t(memo->block_size);
    if (p < 0 || p + int64_t(extra) > int64_t(UINT32_MAX)) return false;
    *pos = uint32_t(p);
    return true;
}

int16_t write_entry(MEMOFILE4 *memo, int32_t block, const char *text, uint16_t length, uint32_t type) {
    uint32_t pos;
    if (!block_position(memo, block, 8u + length, &pos)) {
        if (engine_of(memo)->fault_code < 0) return -1;
        return report_position(memo, FAULT4_WRITING_FILE);
    }
    uint8_t header[8];
    put_be32(header + FPT_ENTRY_TYPE.offset, type);
    put_be32(header + FPT_ENTRY_LENGTH.offset, length);
    int16_t rc = disk4write(&memo->file, pos, header, sizeof header);
    if (rc != 0) return rc;
    return disk4write(&memo->file, pos + 8, text, length);
}

}  // namespace

int16_t m4file_create(MEMOFILE4 *memo, ENGINE4 *engine, TABLE4 *table, const char *name) {
    memo->table = table;
    memo->file.engine = engine;
    memo->file.handle = -1;
    int16_t block_size = engine->memo_block_size;
    auto *work = static_cast<uint8_t *>(pool4heap_alloc(block_size > 0 ? uint32_t(block_size) : 0));
    if (work == nullptr) {
        fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
        return -1;
    }
    memo->block_size = block_size;
    uint32_t first_free = block_size <= 512 ? 512u / uint32_t(block_size) : 1u;
    put_be32(work + FPT_NEXT_FREE.offset, first_free);
    put_be16(work + FPT_BLOCK_SIZE.offset, uint16_t(block_size));
    char file_name[NAME_BUFFER];
    u4copy_bounded(file_name, name, NAME_BUFFER);
    u4name_ext(file_name, NAME_BUFFER, "FPT", 1);
    disk4create(&memo->file, engine, file_name, 1);
    int16_t rc = disk4write(&memo->file, 0, work, 8);
    disk4set_length(&memo->file, CREATED_LENGTH);
    pool4heap_free(work);
    return rc;
}

int16_t m4file_open(MEMOFILE4 *memo, TABLE4 *table, const char *name) {
    memo->table = table;
    disk4open(&memo->file, table->engine, name, 1);
    uint8_t header[8];
    int16_t rc = disk4read_all(&memo->file, 0, header, sizeof header);
    if (rc == 0) memo->block_size = int16_t(get_be16(header + FPT_BLOCK_SIZE.offset));
    return rc;
}

int16_t m4file_read(MEMOFILE4 *memo, int32_t block, char **text, uint16_t *count) {
    return m4file_read_typed(memo, block, text, count, nullptr);
}

int16_t m4file_read_typed(MEMOFILE4 *memo, int32_t block, char **text, uint16_t *count, uint32_t *type) {
    if (block <= 0) {
        *count = 0;
        return 0;
    }
    uint32_t pos;
    if (!block_position(memo, block, 8, &pos)) {
        if (engine_of(memo)->fault_code < 0) return -1;
        report_position(memo, FAULT4_READING_FILE);
        return -1;
    }
    uint8_t header[8];
    if (disk4read_all(&memo->file, pos, header, sizeof header) != 0) return -1;
    uint32_t length = get_be32(header + FPT_ENTRY_LENGTH.offset);
    if (length > LONGEST_TEXT)
        return fault4report(engine_of(memo), FAULT4_UNEXPECTED_INFORMATION, "m4file_read()", nullptr);
    if (uint64_t(pos) + 8 + length > UINT32_MAX) {
        report_position(memo, FAULT4_READING_FILE);
        return -1;
    }
    if (*count < length) {
        if (*count != 0) pool4heap_free(*text);
        *text = static_cast<char *>(pool4heap_alloc(length + 1));
        if (*text == nullptr) return fault4report(engine_of(memo), FAULT4_OUT_OF_MEMORY, nullptr);
    }
    *count = uint16_t(length);
    if (type != nullptr) *type = get_be32(header + FPT_ENTRY_TYPE.offset);
    if (length == 0) return 0;  // an empty entry: nothing more to read, maybe no buffer to read into
    return disk4read_all(&memo->file, pos + 8, *text, uint16_t(length));
}

int16_t m4file_write(MEMOFILE4 *memo, int32_t *block, const char *text, uint16_t length) {
    return m4file_write_typed(memo, block, text, length, 1);
}

int16_t m4file_write_typed(MEMOFILE4 *memo, int32_t *block, const char *text, uint16_t length,
                           uint32_t type) {
    if (length == 0) {
        *block = 0;
        return 0;
    }
    ENGINE4 *engine = engine_of(memo);
    if (engine->fault_code < 0) return -1;
    if (memo->block_size <= 0)
        return fault4report(engine, FAULT4_UNEXPECTED_INFORMATION, memo->file.name, nullptr);
    uint32_t size = uint32_t(memo->block_size);
    uint32_t needed = (uint32_t(length) + 8 + size - 1) / size;
    if (*block > 0) {
        uint32_t pos;
        if (!block_position(memo, *block, 8, &pos)) {
            report_position(memo, FAULT4_READING_FILE);
            return -1;
        }
        uint8_t header[8];
        if (disk4read_all(&memo->file, pos, header, sizeof header) != 0) return -1;
        uint32_t old_length = get_be32(header + FPT_ENTRY_LENGTH.offset);
        uint32_t held = uint32_t((uint64_t(old_length) + size - 1) / size);
        if (held != needed && memo->table != nullptr) {
            int16_t rc = table4lock_append(memo->table);
            if (rc != 0) return rc;
        }
        if (held >= needed) return write_entry(memo, *block, text, length, type) < 0 ? -1 : 0;
    }
    // A new place at the next free block. The header is read and rewritten
    // under the append lock, so no other program allocates the same blocks.
    if (memo->table != nullptr) {
        int16_t rc = table4lock_append(memo->table);
        if (rc != 0) return rc;
    }
    uint8_t header[8];
    uint16_t n = disk4read(&memo->file, 0, header, sizeof header);
    if (engine->fault_code < 0) return -1;
    if (n < sizeof header)
        return fault4report(engine, FAULT4_READING_FILE, "File Name:", memo->file.name, nullptr);
    uint32_t next_free = get_be32(header + FPT_NEXT_FREE.offset);
    if (uint64_t(next_free) + needed > UINT32_MAX / size || next_free > uint32_t(INT32_MAX))
        return report_position(memo, FAULT4_WRITING_FILE);
    *block = int32_t(next_free);
    put_be32(header + FPT_NEXT_FREE.offset, next_free + needed);
    disk4write(&memo->file, 0, header, sizeof header);
    return write_entry(memo, *block, text, length, type) < 0 ? -1 : 0;
}
