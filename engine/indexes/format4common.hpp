// What the readers and writers of the index files share: the opening of an
// INDEX4FILE (every format), its closing, the report of bytes that are not the
// format's and the writing of a new file page by page, a tag's tree built
// from its sorted keys (.NDX, .NTX, .MDX).
#pragma once

#include <cstring>

#include "engine/indexes/index4internal.hpp"
#include "engine/indexes/tree4build.hpp"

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
// Opens path, a file of one tag whose header is its first size bytes, and
// reads that header (a shorter file refused "shorter than its header
// page"). 0, or what format4open or format4read_header gave.
int16_t format4open_single(INDEX4FILE *index, ENGINE4 *engine, const char *path, uint8_t format, uint8_t *header,
                           uint32_t size);
// Holds the one tag of such a file with a copy of its header, the tag's key
// expression from the header's expression_size bytes at expression and its
// name from path. The tag; or null with the file closed and *rc
// FAULT4_OUT_OF_MEMORY (reported) or the refusal of an expression not ended
// within its bytes or empty.
INDEX4TAG *format4single_tag(INDEX4FILE *index, const uint8_t *header, uint32_t size, uint32_t expression,
                             uint32_t expression_size, const char *path, int16_t *rc);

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
// Flushes and closes (the caller syncs the file once it has sealed it).
// Gives rc when it is negative, else the flush's or close's result.
int16_t format4finish(FORMAT4WRITER *writer, int16_t rc);

// What a format's node writer (TREE4SHAPE::write_node) is given as its
// context: the writer the nodes go through, the format's data of the tag
// being written (its format_data) and room for one node of size bytes.
struct FORMAT4NODE {
    FORMAT4WRITER *writer;
    const void *data;
    uint8_t *bytes;
    uint32_t size;
};

// Appends the node's bytes at writer->next; *address: where they went, in
// units of unit bytes (1: a byte offset). 0 or negative.
int16_t format4append_node(FORMAT4NODE *node, uint32_t unit, uint32_t *address);

// One tag's tree as tree4finish left it.
struct FORMAT4TREE {
    uint32_t root;        // the address its write_node gave the root
    uint32_t first_leaf;  // leftmost and rightmost leaf
    uint32_t last_leaf;
    uint32_t written;     // keys written (also on a failure: those so far)
};

// Builds tag's tree on shape (copy_keys_only as tree4start) from the keys
// next gives for it, of equal keys only the first when unique (last: room
// for a key). 0, or negative: the build's memory short (-1, reported), a
// node write's code or what next gave.
int16_t format4tree(ENGINE4 *engine, const TREE4SHAPE *shape, int copy_keys_only,
                    int16_t (*next)(void *, int16_t, const uint8_t **, int32_t *), void *context, int16_t tag,
                    bool unique, uint8_t *last, FORMAT4TREE *tree);

// The writing of a file of one tag whose header is its first page (.NDX,
// .NTX): the file created at path, the tree's nodes appended after the
// header page through shape.write_node (its context a FORMAT4NODE of page
// bytes whose data is data; shape.context is not used), then the header
// of index, with what finish_header sets in it for the new tree (root as
// write_node gave it, end: the file's length in bytes), written in place.
// keys_written[0]: the keys written. 0 or negative (reported).
int16_t format4write_single(INDEX4FILE *index, ENGINE4 *engine, const char *path, uint32_t page, TREE4SHAPE shape,
                            int copy_keys_only, const void *data,
                            void (*finish_header)(uint8_t *header, uint32_t root, uint32_t end),
                            int16_t (*next)(void *, int16_t, const uint8_t **, int32_t *), void *context,
                            uint32_t *keys_written);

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

// 8 bytes whose unsigned byte order is the order of the doubles as < and >
// see them: -0 as +0, a NaN (which no rebuild's key holds) as 0.
inline void format4ordered_double(double v, uint8_t *out) {
    if (v == 0 || v != v) v = 0;
    uint64_t bits;
    memcpy(&bits, &v, 8);
    bits = (bits & 0x8000000000000000ull) ? ~bits : bits ^ 0x8000000000000000ull;
    for (int i = 0; i < 8; i++) out[i] = uint8_t(bits >> (56 - 8 * i));
}
