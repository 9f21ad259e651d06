// What the table module's files share and nothing outside the engine sees.
#pragma once

#include <cstring>

#include "engine/core/byte_order.hpp"
#include "engine/engine4.hpp"

// Lock bytes far past any data: the append byte, and record n's at + n.
constexpr uint32_t LOCK4_APPEND_OFFSET = 1000000000u;
// The whole lock range: the append byte and the byte of every record
// number up to the end of the 32-bit positions.
constexpr uint32_t LOCK4_RANGE_LENGTH = uint32_t(0x100000000ull - LOCK4_APPEND_OFFSET);
static_assert(uint64_t(LOCK4_APPEND_OFFSET) + LOCK4_RANGE_LENGTH == 0x100000000ull &&
                  uint64_t(LOCK4_APPEND_OFFSET) + uint64_t(INT32_MAX) < 0x100000000ull,
              "the whole lock range holds the byte of every record number");

// One field of a file's header: where it starts and how many bytes it takes.
struct FIELD4 {
    uint32_t offset;
    uint32_t size;
};

// The .DBF header, 32 bytes (every family but dBase II). The table keeps
// bytes 0-9 in memory, in file order (TABLE4::header).
//
//   OFFSET SIZE MEANING
//   0      1    version byte (bit 7: a memo file belongs to the table)
//   1      3    date of last update: year - 1900 (some writers: year mod 100), month, day
//   4      4    record count; in memory the count cache, -1 = compute
//   8      2    header length: bytes before record 1
//   10     2    record length, deletion flag included
//   14     1    incomplete-transaction flag
//   28     1    table flags: 0x01 index file, 0x02 memo (VFP), 0x04 container
//   29     1    code page
// The 32-byte column descriptors follow it, then the terminator 0x0D.
constexpr FIELD4 HEAD4_VERSION = {0, 1};
constexpr FIELD4 HEAD4_DATE = {1, 3};
constexpr FIELD4 HEAD4_COUNT = {4, 4};
constexpr FIELD4 HEAD4_LENGTH = {8, 2};
constexpr FIELD4 HEAD4_RECORD_LENGTH = {10, 2};
constexpr FIELD4 HEAD4_TRANSACTION = {14, 1};
constexpr FIELD4 HEAD4_FLAGS = {28, 1};
constexpr FIELD4 HEAD4_PRODUCTION_INDEX = {28, 2};  // the flags and code page bytes as one word
constexpr uint32_t HEAD4_SIZE = 32;
constexpr uint32_t HEAD4_KEPT = 10;  // bytes 0-9: the table's header copy
constexpr int HEADER4_VERSION = int(HEAD4_VERSION.offset);
constexpr int HEADER4_DATE = int(HEAD4_DATE.offset);
constexpr int HEADER4_COUNT = int(HEAD4_COUNT.offset);
constexpr int HEADER4_LENGTH = int(HEAD4_LENGTH.offset);
static_assert(HEAD4_LENGTH.offset + HEAD4_LENGTH.size == HEAD4_KEPT && HEAD4_FLAGS.offset + 2 <= HEAD4_SIZE,
              "the header copy ends with the header length; the flags lie inside the header");

// The dBase II header: 8 bytes, then 32 descriptors of 16 bytes, the
// terminator after the last one; records always start at 521.
//   OFFSET SIZE MEANING
//   0      1    version byte 0x02
//   1      2    record count
//   3      3    date of last update, MM DD YY
//   6      2    record length
constexpr FIELD4 DBASE2_COUNT = {1, 2};
constexpr FIELD4 DBASE2_DATE = {3, 3};
constexpr FIELD4 DBASE2_RECORD_LENGTH = {6, 2};

// A 32-byte column descriptor, from offset 32.
//   OFFSET SIZE MEANING
//   0      11   name, zero-padded
//   11     1    type letter
//   16     1    length, or its low byte
//   17     1    decimals, or the length's high byte
//   18     1    column flags (VFP)
constexpr FIELD4 DESC4_NAME = {0, 11};
constexpr FIELD4 DESC4_TYPE = {11, 1};
constexpr FIELD4 DESC4_LENGTH = {16, 1};
constexpr FIELD4 DESC4_DECIMALS = {17, 1};
constexpr FIELD4 DESC4_FLAGS = {18, 1};
constexpr uint32_t DESC4_SIZE = 32;
constexpr uint8_t DESC4_TERMINATOR = 0x0D;
constexpr uint8_t DATA4_END_MARKER = 0x1A;


inline int upper_ascii(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

// The type letters whose descriptor byte 17 is not the length's high byte:
// decimals for N and F, nothing for the others. Open reads by this rule and
// create writes by it, so a wide column of any other letter survives both.
inline bool type_has_one_byte_length(int type) {
    return type == 'N' || type == 'F' || type == 'L' || type == 'D' || column4type_is_memo(type);
}

inline int32_t table4count_cache(const TABLE4 *t) { return int32_t(get_le32(t->header + HEADER4_COUNT)); }
inline void table4set_count_cache(TABLE4 *t, int32_t count) {
    put_le32(t->header + HEADER4_COUNT, uint32_t(count));
}
// Where record 1 starts: the header length field, or for a table read by
// evidence the header length its family gives (dBase II has no such field).
inline uint32_t table4header_length(const TABLE4 *t) {
    return t->layout != nullptr ? t->layout->image_length : get_le16(t->header + HEADER4_LENGTH);
}
inline bool table4pending(const TABLE4 *t) { return t->engine->fault_code < 0; }

// The data file's name for a table name: at most 257 characters, the
// extension DBF when it has none, upper case.
constexpr int TABLE4_NAME_BUFFER = 258;
inline void table4data_file_name(char *buffer, const char *name) {
    u4copy_bounded(buffer, name, TABLE4_NAME_BUFFER);
    u4name_ext(buffer, TABLE4_NAME_BUFFER, "DBF", 0);
    conv4upper(buffer);
}

// Where record recno starts, in 64 bits: past 4 GiB for a record number
// that no 32-bit file position reaches.
uint64_t table4record_offset(TABLE4 *table, int32_t recno);
// 1 when the record's bytes (and extra bytes after them) lie within the
// 32-bit positions of a data file.
int table4record_fits(TABLE4 *table, int32_t recno, uint32_t extra);
// Open by evidence (table_family.cpp), and the pieces open shares with it.
TABLE4 *table4open_by_evidence(ENGINE4 *engine, const char *name);
TABLE4 *table4take(ENGINE4 *engine);  // a fresh TABLE4 from the engine's pool, or null (reported)
TABLE4 *table4fail(TABLE4 *table);    // closes a partly built table, gives null
// Family-aware header update of a table read by evidence (count and date).
int16_t table4family_header_update(TABLE4 *table);
// 1 when the column holds memo references in its table's family.
int table4column_holds_memo(TABLE4 *table, COLUMN4 *column);
int16_t table4read_record(TABLE4 *table, int32_t recno);
int16_t table4write_record(TABLE4 *table, int32_t recno);
int16_t table4write_data(TABLE4 *table, int32_t recno);
int16_t table4append_data(TABLE4 *table);
int16_t table4load_old(TABLE4 *table, int32_t recno);
int16_t table4read_into(TABLE4 *table, int32_t recno, char *buffer);
