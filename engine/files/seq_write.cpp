// The sequential writer: bytes collected in the caller's buffer reach the
// file in large pieces whose positions, after the first, fall on 1024-byte
// boundaries.
#include <cstring>

#include "engine/engine4.hpp"

void seq4init(SEQWRITE4 *writer, DISKFILE4 *file, uint32_t start, char *buffer, uint16_t size) {
    memset(writer, 0, sizeof *writer);
    writer->file = file;
    writer->position = start;
    writer->buffer = buffer;
    writer->buffer_size = uint16_t(size & ~uint16_t(0x3FF));
    uint16_t first = uint16_t(writer->buffer_size - (start % 1024));
    if (writer->buffer_size == 0) first = 0;
    writer->load_size = writer->room = first;
}

int16_t seq4flush(SEQWRITE4 *writer) {
    if (writer->file->engine->fault_code < 0) return -1;
    if (writer->buffer == nullptr) return 0;
    uint16_t n = uint16_t(writer->load_size - writer->room);
    int16_t rc = disk4write(writer->file, writer->position, writer->buffer, n);
    if (rc != 0) return rc < 0 ? rc : -1;
    writer->position += n;
    writer->load_size = writer->room = writer->buffer_size;
    return 0;
}

int16_t seq4write(SEQWRITE4 *writer, const void *bytes, uint16_t count) {
    const char *p = static_cast<const char *>(bytes);
    for (;;) {
        if (writer->file->engine->fault_code < 0) return -1;
        if (writer->buffer == nullptr) {
            int16_t rc = disk4write(writer->file, writer->position, p, count);
            writer->position += count;
            return rc;
        }
        // A buffer of less than 1024 bytes rounds down to no room at all;
        // such a writer writes straight through instead of looping.
        if (writer->buffer_size == 0) {
            int16_t rc = disk4write(writer->file, writer->position, p, count);
            if (rc == 0) writer->position += count;
            return rc;
        }
        if (writer->room == 0 && seq4flush(writer) < 0) return -1;
        if (writer->room >= count) {
            memcpy(writer->buffer + (writer->load_size - writer->room), p, count);
            writer->room = uint16_t(writer->room - count);
            return 0;
        }
        uint16_t part = writer->room;
        memcpy(writer->buffer + (writer->load_size - writer->room), p, part);
        writer->room = 0;
        p += part;
        count = uint16_t(count - part);
    }
}
