// What the memo module shares with the table module.
#pragma once

#include "engine/engine4.hpp"
#include "engine/tables/table4internal.hpp"

// The memo files' headers and entries, drawn once.
//
// .FPT header (.DCT too):              dBase IV .DBT header (dBase 7 too):
//   OFFSET SIZE MEANING                  OFFSET SIZE MEANING
//   0      4    next free block (BE)     0      4    next free block (LE)
//   4      2    0; kept as read          4      2    block size (some writers)
//   6      2    block size (BE)          16     4    00 00 02 01 (most writers)
//   8      504  0                        20     2    block size (0: 512)
// dBase III .DBT header: 0 4 next free block (LE); blocks of 512 bytes.
//
// .FPT entry at its block:             dBase IV .DBT entry at its block:
//   0      4    type (BE), 1 text        0      4    FF FF 08 00
//   4      4    text length (BE)         4      4    length with these 8 bytes (LE)
//   8      n    the text                 8      n    the text
// A dBase III entry is the raw text, ended by 0x1A 0x1A.
constexpr FIELD4 FPT_NEXT_FREE = {0, 4};
constexpr FIELD4 FPT_BLOCK_SIZE = {6, 2};
constexpr FIELD4 FPT_ENTRY_TYPE = {0, 4};
constexpr FIELD4 FPT_ENTRY_LENGTH = {4, 4};
constexpr uint32_t FPT_ENTRY_HEADER = 8;
constexpr FIELD4 DBT_NEXT_FREE = {0, 4};
constexpr FIELD4 DBT_BLOCK_SIZE_OLD = {4, 2};
constexpr FIELD4 DBT_IV_MARK = {16, 4};
constexpr FIELD4 DBT_BLOCK_SIZE = {20, 2};
constexpr FIELD4 DBT_ENTRY_LENGTH = {4, 4};
constexpr uint32_t MEMO_HEADER = 512;
constexpr uint8_t DBT_IV_ENTRY[4] = {0xFF, 0xFF, 0x08, 0x00};
constexpr uint8_t DBT_IV_MARK_BYTES[4] = {0x00, 0x00, 0x02, 0x01};
static_assert(FPT_ENTRY_LENGTH.offset + FPT_ENTRY_LENGTH.size == FPT_ENTRY_HEADER, "an entry header is 8 bytes");

// Gives back the memo text's own buffer (not the shared empty text).
void column4memo_release(MEMOTEXT4 *memo);
