// The record buffer: flush before every move, record writes at their place,
// appends with the end-of-file marker in the same write, and the header
// update that close makes for a table that was written to.
#include <cstring>

#include "engine/engine4.hpp"
#include "engine/tables/table4internal.hpp"

namespace {

// Carries changes from a table's single record buffer to its data file. table4flush_record runs
// before moves and appends; for a changed record it calls table4write_record, which flushes memo
// texts before table4write_data stores the record. New records go through table4append_start and
// table4append, or through table4append_record when the bytes are ready, and both ways end in
// table4append_data. record_changed marks a buffer still to be written, and header_changed a
// header that table4header_update has yet to rewrite.
constexpr char END_OF_FILE = 0x1A;

void reset_memos(TABLE4 *table) {
    for (int i = 0; i < table->memo_count; i++) column4memo_reset(table->memos[i].column);
}

}  // namespace

int16_t table4flush_record(TABLE4 *table) {
    if (table == nullptr || table4pending(table)) return -1;
    // Here the buffer belongs to no stored record: it is an append begun but not finished (recno
    // 0) or the blanks at the end. Its changes are dropped.
    if (table->recno < 1 || table->eof) {
        reset_memos(table);
        table->record_changed = 0;
        return 0;
    }
    if (table->record_changed) {
        int16_t rc = table4write_record(table, table->recno);
        if (rc != 0) return rc;
    }
    reset_memos(table);
    // Forgetting the old record number makes table4load_old read the stored record again.
    table->old_recno = -1;
    return 0;
}

int16_t table4flush(TABLE4 *table) { return table4flush_record(table); }

int16_t table4write_record(TABLE4 *table, int32_t recno) {
    if (table4pending(table)) return -1;
    int16_t rc;
    if (table->memo_count > 0) {
        rc = table4memo_refs_load(table);
        if (rc != 0) return rc;
    }
    table->eof = 0;
    table->bof = 0;
    table->record_changed = 0;
    rc = table4lock_record(table, recno);
    if (rc != 0) return rc;
    int16_t memo_result = 0;
    // A negative memo result stops before the record is written. A positive one does not: the
    // record is still stored, and the last positive result is returned.
    for (int i = 0; i < table->memo_count; i++) {
        rc = column4memo_flush(table->memos[i].column);
        if (rc < 0) return -1;
        if (rc > 0) memo_result = rc;
    }
    if (table4write_data(table, recno) < 0) return -1;
    return memo_result;
}

int16_t table4write_data(TABLE4 *table, int32_t recno) {
    // Takes the lock itself, so it can also be called without table4write_record.
    int16_t rc = table4lock_record(table, recno);
    if (rc != 0) return rc;
    table->record_changed = 0;
    table->header_changed = 1;
    if (!table4record_fits(table, recno, 0))
        return fault4report(table->engine, FAULT4_WRITING_FILE, table->data.name, nullptr);
    return disk4write(&table->data, uint32_t(table4record_offset(table, recno)), table->record, table->record_length);
}

int16_t table4append_blank(TABLE4 *table) {
    int16_t rc = table4flush_record(table);
    if (rc != 0) return rc;
    rc = table4append_start(table, 0);
    if (rc != 0) return rc;
    // The blanks must follow table4append_start, which assigns 0 to the memo columns in this same
    // buffer.
    memset(table->record, ' ', table->record_length);
    return table4append(table);
}

int16_t table4append_start(TABLE4 *table, int copy_memos) {
    int16_t rc = table4flush_record(table);
    if (rc != 0) return rc;
    // Without a current record there are no memo texts to copy.
    if (table->recno < 1) copy_memos = 0;
    if (copy_memos && table->memo_count > 0) {
        rc = table4lock_record(table, table->recno);
        if (rc != 0) return rc;
        // The caller's record stays in the record buffer; the stored one
        // comes into the old buffer, and its memo texts into the columns.
        table4read_into(table, table->recno, table->old_buffer);
        // The columns work on table->record, so it points at the stored record while the memo
        // texts are read. It is put back before the fault test, so no return leaves the two
        // buffers swapped.
        char *saved = table->record;
        table->record = table->old_buffer;
        for (int i = 0; i < table->memo_count; i++) column4memo_read(table->memos[i].column);
        table->record = saved;
        if (table4pending(table)) return -1;
    }
    // The new record must not share memo blocks with the one it was copied from; table4append
    // stores a new reference for each text that is not empty.
    for (int i = 0; i < table->memo_count; i++) column4assign_long(table->memos[i].column, 0);
    // Zero marks an append in progress, so a flush from here on drops the buffer instead of
    // writing over the source record.
    table->recno = 0;
    return 0;
}

int16_t table4append(TABLE4 *table) {
    // The lock comes before the count is taken, so that another process cannot append between
    // counting and writing.
    int16_t rc = table4lock_append(table);
    if (rc != 0) return rc;
    for (int i = 0; i < table->memo_count; i++) {
        MEMOTEXT4 *memo = &table->memos[i];
        memo->changed = 0;
        if (memo->length != 0) {
            int32_t block = 0;
            // Memo texts are written before the record, so a failure here leaves no new record
            // pointing at a missing text.
            rc = m4file_write_typed(&table->memo_file, &block, memo->text, memo->length, memo->entry_type);
            if (rc != 0) return rc;
            column4assign_long(memo->column, block);
        }
    }
    table->eof = 0;
    table->bof = 0;
    table->record_changed = 0;
    table->recno = table4reccount(table) + 1;
    return table4append_data(table);
}

int16_t table4append_data(TABLE4 *table) {
    int32_t count = table4reccount(table);
    if (count < 0) return -1;
    table->header_changed = 1;
    // The first test keeps count + 1 from overflowing; the 1 passed as extra makes room for the
    // marker.
    if (count == INT32_MAX || !table4record_fits(table, count + 1, 1))
        return fault4report(table->engine, FAULT4_WRITING_FILE, table->data.name, nullptr);
    // The new record overwrites the old marker. With a header of 97 and 3 records of 50, record 4
    // starts at 247, where the marker stood, and the new marker lands at 297.
    table->record[table->record_length] = END_OF_FILE;
    int16_t rc = disk4write(&table->data, uint32_t(table4record_offset(table, count + 1)), table->record,
                            uint16_t(table->record_length + 1));
    if (rc == 0) {
        table->recno = count + 1;
        table->record_changed = 0;
        if (table->append_locked || table->file_locked) table4set_count_cache(table, count + 1);
    }
    // Runs after a failed write too, so the buffer is zero-terminated again either way.
    table->record[table->record_length] = '\0';
    return rc;
}

// Reads without touching the position or the record buffer: 0 for a full record, 5 for one not
// fully there, -1 with a fault pending.
int16_t table4read_into(TABLE4 *table, int32_t recno, char *buffer) {
    if (!table4record_fits(table, recno, 0)) return table4pending(table) ? -1 : 5;
    uint16_t n = disk4read(&table->data, uint32_t(table4record_offset(table, recno)), buffer, table->record_length);
    if (table4pending(table)) return -1;
    return n == table->record_length ? 0 : 5;
}

int16_t table4load_old(TABLE4 *table, int32_t recno) {
    if (recno < 1) {
        memset(table->old_buffer, ' ', table->record_length);
        table->old_recno = recno;
        return 0;
    }
    if (table->old_recno == recno) return 0;
    // Cleared during the read, so a failure cannot leave the buffer labelled with a record it does
    // not hold.
    table->old_recno = -1;
    int16_t rc = table4read_into(table, recno, table->old_buffer);
    if (rc < 0) return -1;
    if (rc == 5) memset(table->old_buffer, ' ', table->record_length);
    table->old_recno = recno;
    return 0;
}

int16_t table4header_update(TABLE4 *table, int stamp_date, int store_count) {
    if (table == nullptr) return -1;
    if (table->layout != nullptr && table->layout->family == FAMILY4_DBASE2) return table4family_header_update(table);
    uint32_t pos = 0;
    uint16_t length = HEAD4_KEPT;
    if (stamp_date) {
        u4stamp_today(table->header + HEADER4_DATE);
        // The year byte becomes a two-digit year: 125 gives 2025 % 100 = 25.
        if (table->layout != nullptr && table->layout->date_mod100)
            table->header[HEADER4_DATE] = uint8_t((table->header[HEADER4_DATE] + 1900) % 100);
    } else {
        // Without a new date the write starts at the count, so the date in the file stays
        // untouched.
        pos = HEAD4_COUNT.offset;
        length = uint16_t(HEAD4_KEPT - HEAD4_COUNT.offset);
    }
    // Dropping the cached count forces table4reccount to measure the file again.
    table4set_count_cache(table, -1);
    if (store_count) {
        int32_t count = table4reccount(table);
        table4set_count_cache(table, count);
    } else {
        length = uint16_t(length - 6);
    }
    if (disk4write(&table->data, pos, table->header + pos, length) != 0) return -1;
    table->header_changed = 0;
    return 0;
}

// The caller supplies at least record_length bytes, deletion flag included. Memo references are
// stored as given and no memo text is written.
int16_t table4append_record(TABLE4 *table, const char *bytes) {
    if (table == nullptr || table4pending(table)) return -1;
    int16_t rc = table4flush_record(table);
    if (rc != 0) return rc;
    rc = table4lock_append(table);
    if (rc != 0) return rc;
    memcpy(table->record, bytes, table->record_length);
    table->eof = 0;
    table->bof = 0;
    table->record_changed = 0;
    table->recno = table4reccount(table) + 1;
    return table4append_data(table);
}

// This is the live buffer, not a copy: the next move or append changes its contents.
const char *table4record_bytes(TABLE4 *table) { return table->record; }

char table4deletion_flag(TABLE4 *table) { return table->record[0]; }

void table4assign_deletion_flag(TABLE4 *table, char flag) {
    table->record[0] = flag;
    // Only the buffer changes here; the flag reaches the file with the next flush.
    table->record_changed = 1;
}
