// Memo references of a table read by evidence, resolved one record at a
// time in the table's own memo file format without taking the texts into
// memory: the check of a table whose memo file is missing, which refuses
// it at its first reference (memo_evidence.cpp reads a memo file that is
// there).
//
// References in records: width 10, a block number in ASCII digits
// (right-aligned, blank = none, 0 = none); width 4, a little-endian uint32
// (0 = none).
//
// .FPT (FoxPro 2, VFP; .DCT of a database container), big-endian numbers:
//   header  0 4 next free block   6 2 block size
//   entry   0 4 type              4 4 text length (entry header excluded)
// dBase III .DBT: 512-byte blocks; header 0 4 next free block (LE); an entry
//   is raw text from its block's start ended by 0x1A 0x1A (both kept).
// dBase IV .DBT (also dBase 7): header 0 4 next free block (LE), 20 2 block
//   size (0 = 512); entry FF FF 08 00, then 4 bytes (LE) of length
//   including that 8-byte entry header.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/engine4.hpp"
#include "engine/memo/memo4internal.hpp"
#include "engine/tables/table4internal.hpp"

namespace {

constexpr uint32_t SCAN = 4096;

int16_t report_past_end(TABLE4 *table) {
    return fault4report(table->engine, FAULT4_READING_FILE, "File Name:", table->memo_file.file.name, nullptr);
}

int16_t report_entry(TABLE4 *table, const char *what) {
    return fault4report(table->engine, FAULT4_UNEXPECTED_INFORMATION, table->memo_file.file.name, what, nullptr);
}

const char *base_name(const char *path) {
    const char *base = path;
    for (const char *p = path; *p != '\0'; p++)
        if (*p == '/') base = p + 1;
    return base;
}

bool dbt4_entry(const uint8_t *h) { return memcmp(h, DBT_IV_ENTRY, sizeof DBT_IV_ENTRY) == 0; }

// End (file position after it) of a dBase III entry starting at pos: after
// the first 0x1A 0x1A, else after the first 0x1A, else the end of the file.
// A scan that finds no pair up to the end is remembered, so that the texts
// of a file ended by single markers are not each scanned to its end.
int64_t dbt3_end(TABLE4 *table, uint32_t pos) {
    DISKFILE4 *f = &table->memo_file.file;
    LAYOUT4 *layout = table->layout;
    uint32_t length = layout->memo_length;
    uint32_t pairless = layout->memo_pairless_from != 0 ? layout->memo_pairless_from : length;
    uint8_t window[SCAN + 1];
    int64_t first_marker = -1;
    uint8_t previous = 0;
    for (uint32_t at = pos; at < length;) {
        // Past the pairless part only the first marker is still wanted.
        if (first_marker >= 0 && at >= pairless && previous != 0x1A) return first_marker;
        uint32_t n = length - at < SCAN ? length - at : SCAN;
        if (disk4read_all(f, at, window, uint16_t(n)) != 0) return -1;
        for (uint32_t i = 0; i < n; i++) {
            if (window[i] == 0x1A) {
                if (previous == 0x1A && at + i > pos) return int64_t(at) + i + 1;
                if (first_marker < 0) {
                    first_marker = int64_t(at) + i + 1;
                    if (at + i >= pairless) return first_marker;
                }
            }
            previous = window[i];
        }
        at += n;
    }
    if (pos < pairless) layout->memo_pairless_from = pos > 0 ? pos : 1;
    return first_marker >= 0 ? first_marker : int64_t(length);
}

}  // namespace

int16_t table4memo_check(TABLE4 *table, MEMOCHECK4 *totals) {
    if (table == nullptr || table4pending(table)) return -1;
    LAYOUT4 *layout = table->layout;
    if (layout == nullptr) return 0;
    for (int i = 0; i < table->column_count; i++) {
        COLUMN4 *column = &table->columns[i];
        if (!table4column_holds_memo(table, column)) continue;
        const uint8_t *place = reinterpret_cast<const uint8_t *>(table->record) + column->offset;
        int64_t block = memo4reference_block(place, column->length);
        if (block == 0) continue;
        if (block < 0)
            return fault4report(table->engine, FAULT4_UNEXPECTED_INFORMATION, table->data.name,
                                "Memo reference not in the table's encoding", nullptr);
        if (!layout->memo_file_found) {
            char name[TABLE4_NAME_BUFFER];
            u4copy_bounded(name, table->data.name, sizeof name);
            u4name_ext(name, TABLE4_NAME_BUFFER, layout->memo_extension, 1);
            if (layout->memo_extension_guessed) {
                // Either extension would have been its memo file: both are named.
                char other[TABLE4_NAME_BUFFER];
                u4copy_bounded(other, name, sizeof other);
                u4name_ext(other, TABLE4_NAME_BUFFER, "DBT", 1);
                char both[2 * TABLE4_NAME_BUFFER + 8];
                snprintf(both, sizeof both, "%s or %s", name, base_name(other));
                fault4reason(table->engine, -ENOENT);
                return fault4report(table->engine, FAULT4_OPENING_FILE, "File Name:", both, nullptr);
            }
            // Open looked for it and found none, or found it and could not open it.
            fault4reason(table->engine, layout->memo_open_errno != 0 ? -layout->memo_open_errno : -ENOENT);
            return fault4report(table->engine, FAULT4_OPENING_FILE, "File Name:", name, nullptr);
        }
        if (layout->memo_block_size == 0) return report_entry(table, "Memo block size 0");
        if (uint64_t(block) < layout->memo_first_block) return report_entry(table, "Memo reference into the memo header");
        uint64_t pos = uint64_t(block) * layout->memo_block_size;
        // An entry header takes 8 bytes; a dBase III text has none and may
        // be shorter than that at the end of the file.
        uint64_t least = layout->memo_format == MEMO4_DBT3 ? 1 : 8;
        if (pos + least > layout->memo_length) return report_past_end(table);
        uint8_t h[8];
        if (layout->memo_format != MEMO4_DBT3 && disk4read_all(&table->memo_file.file, uint32_t(pos), h, 8) != 0)
            return -1;
        uint64_t end;
        uint64_t text;
        if (layout->memo_format == MEMO4_FPT) {
            text = get_be32(h + FPT_ENTRY_LENGTH.offset);
            end = pos + 8 + text;
        } else if (layout->memo_format == MEMO4_DBT4) {
            if (!dbt4_entry(h)) return report_entry(table, "Memo reference to no entry");
            uint32_t entry = get_le32(h + DBT_ENTRY_LENGTH.offset);
            if (entry < 8) return report_entry(table, "Memo entry length below its header");
            text = entry - 8;
            end = pos + entry;
        } else {
            int64_t e = dbt3_end(table, uint32_t(pos));
            if (e < 0) return -1;
            end = uint64_t(e);
            text = end - pos;
        }
        if (end > layout->memo_length) return report_past_end(table);
        totals->texts++;
        totals->bytes += text;
        uint64_t end_block = (end + layout->memo_block_size - 1) / layout->memo_block_size;
        if (end_block > totals->end_block) totals->end_block = uint32_t(end_block);
    }
    return 0;
}
