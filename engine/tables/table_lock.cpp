// Record and append locks: one byte each, far past the data, so readers of
// the data bytes are never blocked. A table holds at most one record lock,
// and taking a record lock gives up the append lock.
//
// The whole-table lock covers the append byte and every record byte in one
// region. While it is held, record and append locks are implied (no call,
// nothing listed), the record-count cache stays valid because no program
// following the convention can append, and the table's files move their
// bytes through block buffers.
#include "engine/engine4.hpp"
#include "engine/tables/table4internal.hpp"

int16_t table4is_record_locked(TABLE4 *table, int32_t recno) {
    if (table == nullptr || table4pending(table)) return -1;
    if (table->file_locked) return 1;
    for (int i = 0; i < table->locks_held; i++)
        if (table->locks[i] == recno) return 1;
    return 0;
}

int16_t table4lock_record(TABLE4 *table, int32_t recno) {
    if (table4is_record_locked(table, recno) == 1) return 0;
    table4unlock_append(table);
    table4unlock_records(table);
    int16_t rc = disk4lock(&table->data, LOCK4_APPEND_OFFSET + uint32_t(recno), 1);
    if (rc != 0) return rc;
    table->locks[0] = recno;
    table->locks_held = 1;
    return 0;
}

int16_t table4lock_append(TABLE4 *table) {
    if (table == nullptr) return -1;
    if (table->append_locked || table->file_locked) return 0;
    int16_t rc = disk4lock(&table->data, LOCK4_APPEND_OFFSET, 1);
    if (rc != 0) return rc;
    table->append_locked = 1;
    return 0;
}

int16_t table4unlock_append(TABLE4 *table) {
    if (table == nullptr) return -1;
    if (table->append_locked) {
        if (disk4unlock(&table->data, LOCK4_APPEND_OFFSET, 1) < 0) return -1;
        table->append_locked = 0;
        table4set_count_cache(table, -1);
    }
    return table4pending(table) ? -1 : 0;
}

int16_t table4unlock_records(TABLE4 *table) {
    if (table == nullptr || table4pending(table)) return -1;
    table->old_recno = -1;
    table->old_copy = 0;
    while (table->locks_held > 0) {
        int32_t recno = table->locks[table->locks_held - 1];
        if (disk4unlock(&table->data, LOCK4_APPEND_OFFSET + uint32_t(recno), 1) < 0) return -1;
        table->locks_held--;
    }
    return 0;
}

int16_t table4lock_all(TABLE4 *table) {
    if (table == nullptr || table4pending(table)) return -1;
    if (table->file_locked) return 0;
    int16_t rc = disk4lock(&table->data, LOCK4_APPEND_OFFSET, LOCK4_RANGE_LENGTH);
    if (rc != 0) return rc;
    // The record and append bytes held so far lie inside the region, which
    // now holds them as one lock; releasing them one by one would cut holes
    // into it.
    table->locks_held = 0;
    table->append_locked = 0;
    table->file_locked = 1;
    table4set_count_cache(table, -1);
    if (table4reccount(table) < 0) return -1;
    disk4buffer_start(&table->data);
    if (disk4is_open(&table->memo_file.file)) disk4buffer_start(&table->memo_file.file);
    return 0;
}

int16_t table4sync(TABLE4 *table) {
    if (table == nullptr) return -1;
    int16_t rc = table4flush_record(table);
    if (rc != 0) return rc;
    rc = disk4sync(&table->data);
    if (rc != 0) return rc;
    if (disk4is_open(&table->memo_file.file)) return disk4sync(&table->memo_file.file);
    return 0;
}

int16_t table4unlock_all(TABLE4 *table) {
    int16_t rc = table4flush_record(table);
    if (rc != 0) return rc;
    if (table->file_locked) {
        // The buffers are written out while the region still guards them.
        disk4buffer_end(&table->data);
        disk4buffer_end(&table->memo_file.file);
        if (disk4unlock(&table->data, LOCK4_APPEND_OFFSET, LOCK4_RANGE_LENGTH) == 0) {
            table->file_locked = 0;
            table4set_count_cache(table, -1);
        }
    }
    table4unlock_append(table);
    table4unlock_records(table);
    return table4pending(table) ? -1 : 0;
}

// The same region on a data file opened on its own, before its table is:
// the lock every run of the tool and every program of the lock convention
// takes to hold the table whole.
int16_t table4lock_data_file(DISKFILE4 *data) { return disk4lock(data, LOCK4_APPEND_OFFSET, LOCK4_RANGE_LENGTH); }

int16_t table4unlock_data_file(DISKFILE4 *data) {
    return disk4unlock(data, LOCK4_APPEND_OFFSET, LOCK4_RANGE_LENGTH);
}

// The byte just before the lock range, on a data file opened on its own:
// a run of the repair tool holds it from before it opens the table to its
// end, so that no run reads a table another run is changing. Programs of
// the lock convention never lock it.
int16_t table4lock_repair(DISKFILE4 *data) { return disk4lock(data, LOCK4_APPEND_OFFSET - 1, 1); }
