// What the readers and writers of the index files share: the opening of an
// INDEX4FILE (every format), its closing, the report of bytes that are not the
// format's and the writing of a new file page by page (.NDX, .NTX, .MDX).
#pragma once

#include <cstring>

#include "engine/indexes/index4internal.hpp"

// Opens path into *index (zeroed first) with the file's length. 0, or
// negative with nothing held: reported, or FAULT4_OPENING_FILE unreported
// when the engine's open reports are off (its fault code then 70).
int16_t format4open(INDEX4FILE *index, ENGINE4 *engine, const char *path, uint8_t format);
// Allocates the tag array (count zeroed entries) and a copy of header
// bytes. 0 or FAULT4_OUT_OF_MEMORY (reported).
int16_t format4hold(INDEX4FILE *index, int16_t count, const uint8_t *header, uint32_t header_length);
// The file is not of its format: closes and frees it, keeps why in its
// damage and gives FAULT4_NOT_INDEX_FILE, unreported.
int16_t format4refuse(INDEX4FILE *index, const char *why);
// Reads the file's first size bytes into header: refuses the file (why
// too_short) when it is shorter; on a failed read closes it. 0, or what
// format4refuse or the read gave.
int16_t format4read_header(INDEX4FILE *index, uint8_t *header, uint32_t size, const char *too_short);
// Keeps a heap copy of the format's size bytes at data as tag's
// format_data; without memory closes the index. 0 or FAULT4_OUT_OF_MEMORY
// (reported).
int16_t format4keep(INDEX4FILE *index, INDEX4TAG *tag, const void *data, size_t size);
// Closes the file and frees the tags (and their format_data), the header
// and the file's format_data. 0 or the close's negative code.
int16_t format4close(INDEX4FILE *index);
// The tag name of a single index: its file's base name, upper case.
void format4single_name(INDEX4TAG *tag, const char *path);
// Copies a NUL-terminated text of at most size bytes from a header, the
// trailing blanks cut. 1 when a NUL ends it within size, else 0.
int format4text(char *dest, size_t dest_size, const uint8_t *from, size_t size);

// A new index file written through a sequential writer: the pages in the
// order they are finished, the header pages written last in place.
struct FORMAT4WRITER {
    DISKFILE4 file;
    SEQWRITE4 seq;
    char *buffer;        // the sequential writer's, or null (one write per page)
    uint32_t next;       // next free position (bytes)
};

// Creates path exclusively under engine; the pages go from start on.
int16_t format4create(FORMAT4WRITER *writer, ENGINE4 *engine, const char *path, uint32_t start);
// Appends one page at writer->next (which must be where the writer is).
int16_t format4append(FORMAT4WRITER *writer, const void *bytes, uint16_t count);
// Writes bytes at pos after the pages (header, tag headers).
int16_t format4put(FORMAT4WRITER *writer, uint32_t pos, const void *bytes, uint16_t count);
// Flushes and closes (ok: after a successful write; the file then synced).
// Gives rc when it is negative, else the flush's, sync's or close's result.
int16_t format4finish(FORMAT4WRITER *writer, int16_t rc);

// Numeric keys of the dBase family: IEEE double, little-endian.
inline void format4put_double(uint8_t *p, double v) {
    if (v == 0) v = 0;  // -0 stored as +0
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; i++) p[i] = uint8_t(bits >> (8 * i));
}
inline double format4get_double(const uint8_t *p) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; i++) bits |= uint64_t(p[i]) << (8 * i);
    double v;
    memcpy(&v, &bits, sizeof v);
    return v;
}
