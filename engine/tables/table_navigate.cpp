// Record navigation in physical order. The record count always comes from
// the data file's length; the header's count is never used.
#include <cstring>

#include "engine/engine4.hpp"
#include "engine/tables/table4internal.hpp"

// Turns record numbers counted from 1 into byte positions and moves a table between its records.
// Moves run through table4go, which flushes the record buffer, locks if asked, reads, and
// refreshes the old-record copy. table4top and table4skip first try it quietly and count the
// records only when that try fails. Here 0 means a record was read, 3 the end, 4 the beginning, 5
// an unreported failed read, and a negative value a failure; recno, eof and bof hold the shared
// position.
uint64_t table4record_offset(TABLE4 *table, int32_t recno) {
    return uint64_t(table4header_length(table)) + uint64_t(int64_t(recno) - 1) * uint64_t(table->record_length);
}

// The sum is made in 64 bits so it cannot wrap before the comparison. With a header of 97 and
// records of 50, record 3 starts at 197 and ends at 247. Appends pass 1 as extra for the
// end-of-file marker.
int table4record_fits(TABLE4 *table, int32_t recno, uint32_t extra) {
    if (recno < 1) return 0;
    return table4record_offset(table, recno) + table->record_length + extra <= uint64_t(UINT32_MAX) ? 1 : 0;
}

int32_t table4reccount(TABLE4 *table) {
    if (table == nullptr || table4pending(table)) return -1;
    int32_t cached = table4count_cache(table);
    if (cached >= 0) return cached;
    int32_t length = disk4length(&table->data);
    if (length < 0) return -1;
    // The division drops a partial record and the end-of-file marker: a length of 248 with a
    // header of 97 and records of 50 gives 151 / 50 = 3.
    int32_t count = (length - int32_t(table4header_length(table))) / int32_t(table->record_length);
    if (count < 0) count = 0;  // a file shorter than its header holds no record
    // Read by evidence: trailing slots of 0x1A padding are not records.
    if (table->layout != nullptr && table->layout->padding_slots > 0) {
        // For a file shorter than its header this unsigned subtraction wraps, so whole differs
        // from the count already forced to 0 and no padding is taken off.
        int32_t whole = int32_t((uint32_t(length) - table4header_length(table)) / table->record_length);
        if (count == whole) count -= int32_t(table->layout->padding_slots);
    }
    // Without one of these locks another process may append, so a count is kept only while one is
    // held.
    if (table->append_locked || table->file_locked) table4set_count_cache(table, count);
    return count;
}

int32_t table4recno(TABLE4 *table) { return table == nullptr ? -1 : table->recno; }

// A bare truth test on the result would take the failure value -1 for the end of the file.
int16_t table4eof(TABLE4 *table) {
    if (table == nullptr || table4pending(table)) return -1;
    return table->eof;
}

int16_t table4bof(TABLE4 *table) {
    if (table == nullptr || table4pending(table)) return -1;
    return table->bof;
}

int16_t table4column_count(TABLE4 *table) {
    if (table == nullptr || table4pending(table)) return -1;
    return table->column_count;
}

// Moves recno only after a full-length read. After a short one recno still names the earlier
// record, though the buffer may hold new bytes.
int16_t table4read_record(TABLE4 *table, int32_t recno) {
    // Read by evidence, padding slots past the last record read as the end.
    if (table->layout != nullptr && table->layout->padding_slots > 0 && recno > table4reccount(table)) {
        if (table->engine->report_read_fault && !table4pending(table))
            return fault4report(table->engine, FAULT4_READING_FILE, table->data.name, nullptr);
        return 5;
    }
    // A record no 32-bit position reaches lies beyond the end of the file.
    uint16_t n = 0;
    if (table4record_fits(table, recno, 0))
        n = disk4read(&table->data, uint32_t(table4record_offset(table, recno)), table->record, table->record_length);
    if (n == table->record_length) {
        table->recno = recno;
        return 0;
    }
    if (table->engine->report_read_fault && !table4pending(table))
        return fault4report(table->engine, FAULT4_READING_FILE, table->data.name, nullptr);
    return 5;
}

int16_t table4go(TABLE4 *table, int32_t recno) {
    if (table == nullptr || table4pending(table)) return -1;
    // The flush must come first because the read overwrites the buffer; if it fails, the position
    // stays as it was.
    int16_t rc = table4flush_record(table);
    if (rc != 0) return rc;
    if (table->engine->lock_on_read) {
        rc = table4lock_record(table, recno);
        if (rc != 0) return rc;
    }
    rc = table4read_record(table, recno);
    if (rc != 0) return rc;
    table->eof = 0;
    table->bof = 0;
    // The old copy is taken only under a record lock. Otherwise old_copy is cleared, so an earlier
    // copy is not taken for this record's.
    if (table4is_record_locked(table, recno) == 1) {
        memcpy(table->old_buffer, table->record, table->record_length);
        table->old_recno = recno;
        table->old_copy = 1;
    } else {
        table->old_copy = 0;
    }
    return 0;
}

int16_t table4go_eof(TABLE4 *table) {
    if (table == nullptr) return -1;
    int16_t rc = table4flush_record(table);
    if (rc != 0) return rc;
    int32_t count = table4reccount(table);
    if (count < 0) return -1;
    table->recno = count + 1;
    // With eof set, a later table4flush_record drops this blank buffer instead of writing it.
    table->eof = 1;
    if (table->recno == 1) table->bof = 1;
    memset(table->record, ' ', table->record_length);
    return 3;
}

namespace {

// A move that is only a probe: stepping off the end is not reported.
int16_t go_quietly(TABLE4 *table, int32_t recno) {
    ENGINE4 *engine = table->engine;
    // The switch belongs to the whole engine, so its earlier value is put back, not a fixed 1.
    int16_t saved = engine->report_read_fault;
    engine->report_read_fault = 0;
    int16_t rc = table4go(table, recno);
    engine->report_read_fault = saved;
    return rc;
}

}  // namespace

int16_t table4top(TABLE4 *table) {
    if (table == nullptr || table4pending(table)) return -1;
    int16_t rc = go_quietly(table, 1);
    if (rc <= 0) return rc;
    int32_t count = table4reccount(table);
    // The table is not empty, or its count failed, so the move is repeated with the caller's
    // reporting setting to bring out the fault.
    if (count != 0) return table4go(table, 1);
    table->bof = 1;
    return table4go_eof(table);
}

int16_t table4skip(TABLE4 *table, int32_t n) {
    if (table == nullptr) return -1;
    int32_t current = table->recno;
    if (current < 1) {
        fault4report(table->engine, FAULT4_UNEXPECTED_INFORMATION,
                     "Skip must be made from valid record number", nullptr);
        return -1;
    }
    if (table4pending(table)) return -1;
    // A target past the largest record number is past the end of the file
    // (a move backwards from a valid record cannot go below INT32_MIN).
    int64_t wide = int64_t(current) + int64_t(n);
    int32_t target = wide > INT32_MAX ? INT32_MAX : int32_t(wide);
    table->bof = 0;
    if (target >= 1) {
        int16_t rc = go_quietly(table, target);
        // A negative result falls through: with a fault pending, table4reccount gives -1 and the
        // skip ends in -1.
        if (rc == 0 || (rc > 0 && rc != 5)) return rc;
    }
    int32_t count = table4reccount(table);
    if (count >= 1 && target <= count) {
        if (target >= 1) return table4go(table, target);
        // From record 3 of 10, a skip of -5 has target -2 and lands on record 1 with bof set.
        // table4go clears eof, so the earlier value is saved and put back.
        int16_t eof = table->eof;
        int16_t rc = table4go(table, 1);
        if (rc != 0) return rc;
        table->bof = 1;
        table->eof = eof;
        return 4;
    }
    if (count >= 1) {
        if (n < 0) {
            table->bof = 1;
            return 4;
        }
        return table4go_eof(table);
    }
    if (count == 0) {
        int16_t rc = table4go_eof(table);
        if (rc != 3) return rc;
        table->bof = 1;
        if (n < 0) return 4;
        return table4go_eof(table);
    }
    return -1;
}
