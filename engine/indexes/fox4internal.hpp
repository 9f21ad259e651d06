// What the FoxPro-family index files (.CDX compound, .IDX single) share:
// the tag header, the compact pages and their walk, the bottom-up page
// builder, and the key encodings.
#pragma once

#include "engine/indexes/index4internal.hpp"

constexpr uint32_t FOX4_PAGE = 512;
constexpr uint32_t FOX4_NONE = 0xFFFFFFFFu;
constexpr uint16_t FOX4_MAX_KEY = 240;

// Tag header, 1024 bytes; a .CDX file's header at 0 is its tag directory's.
//
//   OFFSET SIZE ENDIAN MEANING
//   0      4    LE     root page offset
//   4      4    LE     first free page (file header only; 0 or -1 none)
//   8      4    BE     change counter (file header only)
//   12     2    LE     key length (directory 10; at most 240)
//   14     1           options (FOX4_OPTION_...)
//   15     1           signature 0x01
//   16     20          statistics of some writers (a rebuild writes zeros)
//   36     458         zero
//   494    8           collation name, NUL padded; all zero = machine order
//   502    2    LE     0 ascending, 1 descending
//   504    2    LE     FOR expression offset in the pool
//   506    2    LE     FOR expression length with its NUL; 1 = none
//   508    2    LE     key expression offset in the pool
//   510    2    LE     key expression length with its NUL
//   512    512         pool: the expressions' texts
constexpr uint32_t FOX4_TAG_HEADER = 1024;
constexpr int FOX4_H_ROOT = 0;
constexpr int FOX4_H_FREE = 4;
constexpr int FOX4_H_COUNTER = 8;
constexpr int FOX4_H_KEY_LENGTH = 12;
constexpr int FOX4_H_OPTIONS = 14;
constexpr int FOX4_H_SIGNATURE = 15;
constexpr int FOX4_H_STATISTICS = 16;
constexpr int FOX4_H_STATISTICS_SIZE = 20;
constexpr int FOX4_H_FOREIGN_MARK = 20;  // "RCHB": one runtime's own layout
constexpr int FOX4_H_COLLATION = 494;
constexpr int FOX4_H_COLLATION_SIZE = 8;
constexpr int FOX4_H_ORDER = 502;
constexpr int FOX4_H_FOR_OFFSET = 504;
constexpr int FOX4_H_FOR_LENGTH = 506;
constexpr int FOX4_H_KEY_OFFSET = 508;
constexpr int FOX4_H_KEY_EXPR_LENGTH = 510;
constexpr int FOX4_H_POOL = 512;
constexpr int FOX4_H_POOL_SIZE = 512;

constexpr uint8_t FOX4_OPTION_UNIQUE = 0x01;
constexpr uint8_t FOX4_OPTION_NULLABLE = 0x02;
constexpr uint8_t FOX4_OPTION_CANDIDATE = 0x04;
constexpr uint8_t FOX4_OPTION_FOR = 0x08;
constexpr uint8_t FOX4_OPTION_BIT_VECTOR = 0x10;
constexpr uint8_t FOX4_OPTION_COMPACT = 0x20;
constexpr uint8_t FOX4_OPTION_COMPOUND = 0x40;
constexpr uint8_t FOX4_OPTION_DIRECTORY = 0x80;

// Reads one tag's definition from its 1024 header bytes into tag (name
// not touched). compound: the header is a .CDX tag's (0x40 expected), else
// a compact .IDX's. Sets tag->refusal for what no rebuild may write.
// False when the bytes are not a tag header at all.
bool fox4read_tag_header(const uint8_t *h, bool compound, INDEX4TAG *tag);

// Walks the keys of the compact-page tree at root in order (see
// INDEX4OPS::walk); fill is the trailing byte of compressed keys.
int16_t fox4walk(DISKFILE4 *file, uint32_t file_length, uint32_t root, uint16_t key_length, uint8_t fill,
                 int (*each)(const uint8_t *key, int32_t recno, void *context), void *context, uint32_t *where);

// Where built pages go: sink(context, offset, page bytes) gives 0 or negative.
typedef int16_t (*FOX4SINK)(void *context, uint32_t offset, const uint8_t *page);
typedef int16_t (*FOX4SOURCE)(void *context, const uint8_t **key, int32_t *recno);

// Builds a tag's compact pages bottom-up from pairs in their stored order
// (source gives 0, 3 past the last, or negative), pages allocated at
// *next_offset on, which it advances. unique: only the first pair of each
// key. Gives the root's offset and the keys written. 0 or negative.
int16_t fox4build(uint16_t key_length, uint8_t fill, int unique, FOX4SOURCE source, void *source_context,
                  FOX4SINK sink, void *sink_context, uint32_t *next_offset, uint32_t *root, uint32_t *keys);

// The FoxPro-family key encodings (INDEX4OPS::encode).
int16_t fox4encode(const INDEX4TAG *tag, const EXPR4VALUE *value, uint8_t *key);
