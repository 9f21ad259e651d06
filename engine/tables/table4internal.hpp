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

// Header bytes 0-9 as the table keeps them, in file order.
//
//   OFFSET SIZE MEANING
//   0      1    version byte (bit 7: a memo file belongs to the table)
//   1      3    date of last update: year - 1900, month, day
//   4      4    record count; in memory the count cache, -1 = compute
//   8      2    header length: bytes before record 1
constexpr int HEADER4_VERSION = 0;
constexpr int HEADER4_DATE = 1;
constexpr int HEADER4_COUNT = 4;
constexpr int HEADER4_LENGTH = 8;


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
