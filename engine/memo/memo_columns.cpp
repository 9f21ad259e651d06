// Memo columns: the text of the current record held in memory, read from
// the memo file on first request, assigned without touching any file, and
// written to the memo file only when its record is written.
#include <cstring>

#include "engine/engine4.hpp"
#include "engine/memo/memo4internal.hpp"
#include "engine/tables/table4internal.hpp"

namespace {

// The text of every MEMOTEXT4 without a buffer of its own.
char shared_empty_text[1] = {'\0'};

TABLE4 *table_of(COLUMN4 *column) { return column->owner; }
// A negative fault_code on the engine makes every assignment below return -1 before it touches the
// column.
bool pending(COLUMN4 *column) { return table_of(column)->engine->fault_code < 0; }

// After a read or an assignment: the text ends with a zero byte, or is the
// shared empty text when there is no own buffer.
void settle_text(MEMOTEXT4 *memo) {
    // Capacity leaves out the zero byte: column4memo_assign_typed allocates capacity + 1, so
    // text[length] is inside that buffer even when length equals capacity.
    if (memo->capacity != 0)
        memo->text[memo->length] = '\0';
    else
        memo->text = shared_empty_text;
}

}  // namespace

void column4memo_release(MEMOTEXT4 *memo) {
    // The shared empty text is static storage and must never reach the pool.
    if (memo->text != nullptr && memo->text != shared_empty_text) pool4heap_free(memo->text);
    memo->text = nullptr;
    memo->capacity = 0;
}

const char *column4memo_text(COLUMN4 *column) {
    MEMOTEXT4 *memo = column->memo;
    if (memo == nullptr) return column4text(column);
    if (memo->must_reread) {
        if (column4memo_load(column) != 0) return nullptr;
        // Cleared only after a successful load, so a failed read returns null and is tried again
        // on the next call.
        memo->must_reread = 0;
    }
    return memo->text;
}

// Does not load anything: after column4memo_reset it gives 0 until column4memo_text has read the
// text.
uint16_t column4memo_length(COLUMN4 *column) {
    MEMOTEXT4 *memo = column->memo;
    if (memo == nullptr) return uint16_t(column->length < 256 ? column->length : 256);
    return memo->length;
}

uint32_t column4memo_type(COLUMN4 *column) {
    return column->memo == nullptr ? 1 : column->memo->entry_type;
}

int16_t column4memo_load(COLUMN4 *column) {
    MEMOTEXT4 *memo = column->memo;
    memo->changed = 0;
    TABLE4 *table = table_of(column);
    if (table->recno < 0) {
        memo->length = 0;
        settle_text(memo);
        return 0;
    }
    // The block number is taken from the record buffer, so the references must be in place before
    // column4memo_read looks there.
    int16_t rc = table4memo_refs_load(table);
    if (rc != 0) return rc;
    return column4memo_read(column) != 0 ? -1 : 0;
}

int16_t column4memo_read(COLUMN4 *column) {
    MEMOTEXT4 *memo = column->memo;
    TABLE4 *table = table_of(column);
    // Length goes in as the room in the buffer and comes back as the length of the text: with
    // capacity 100, a text of 250 raises capacity to 250, one of 40 leaves it at 100.
    memo->length = memo->capacity;
    int32_t block = column4long(column);
    uint32_t type = 1;
    int16_t rc = m4file_read_typed(&table->memo_file, block, &memo->text, &memo->length, &type);
    if (rc == FAULT4_OUT_OF_MEMORY) {  // the larger buffer could not be had
        memo->text = shared_empty_text;
        memo->length = 0;
        memo->capacity = 0;
        return rc;
    }
    if (rc == 0) memo->entry_type = type;  // stays 1 when no entry was read
    // Must precede the reset of length below, or a buffer that grew before a failed read would
    // keep its old, smaller capacity.
    if (memo->length > memo->capacity) memo->capacity = memo->length;
    if (rc != 0) memo->length = 0;  // nothing was read: no text, whatever the buffer holds
    settle_text(memo);
    return rc;
}

int16_t column4memo_assign(COLUMN4 *column, const char *text) {
    if (text == nullptr || pending(column)) return -1;
    size_t n = strlen(text);
    // Longer text is cut to what a uint16_t length can hold: 70000 bytes become 65535.
    return column4memo_assign_n(column, text, n > 0xFFFF ? 0xFFFF : uint16_t(n));
}

int16_t column4memo_assign_n(COLUMN4 *column, const char *bytes, uint16_t length) {
    return column4memo_assign_typed(column, bytes, length, 1);
}

int16_t column4memo_assign_typed(COLUMN4 *column, const char *bytes, uint16_t length, uint32_t type) {
    if (pending(column)) return -1;
    MEMOTEXT4 *memo = column->memo;
    if (memo == nullptr) {
        column4assign_n(column, bytes, length);
        return 0;
    }
    if (memo->capacity < length) {
        // The old text is about to be replaced, so it is freed without being copied; with capacity
        // 0 the pointer is not an own buffer.
        if (memo->capacity != 0) pool4heap_free(memo->text);
        memo->capacity = length;
        memo->text = static_cast<char *>(pool4heap_alloc(uint32_t(length) + 1));
        if (memo->text == nullptr) {
            memo->capacity = 0;
            memo->text = shared_empty_text;
            // The previous text is already freed, so the next column4memo_text has to fetch it
            // from the file again.
            memo->must_reread = 1;
            return fault4report(table_of(column)->engine, FAULT4_OUT_OF_MEMORY, nullptr);
        }
    }
    memo->length = length;
    settle_text(memo);
    memo->must_reread = 0;
    memo->changed = 1;
    memo->entry_type = type;
    table_of(column)->record_changed = 1;
    // For a memo column, bytes may be null when length is 0.
    if (length > 0) memmove(memo->text, bytes, length);
    return 0;
}

void column4memo_reset(COLUMN4 *column) {
    MEMOTEXT4 *memo = column->memo;
    if (memo == nullptr) return;
    memo->length = 0;
    // The buffer and its capacity stay, ready for the next load to reuse.
    memo->must_reread = 1;
}

int16_t column4memo_flush(COLUMN4 *column) {
    MEMOTEXT4 *memo = column->memo;
    if (memo != nullptr && memo->changed) return column4memo_write(column);
    return 0;
}

int16_t column4memo_write(COLUMN4 *column) {
    MEMOTEXT4 *memo = column->memo;
    TABLE4 *table = table_of(column);
    int16_t rc = table4memo_refs_load(table);
    if (rc != 0) return rc;
    int32_t old_block = column4long(column);
    int32_t new_block = old_block;
    rc = m4file_write_typed(&table->memo_file, &new_block, memo->text, memo->length, memo->entry_type);
    if (rc != 0) return rc;
    // The record is touched only when the write moved the text to another block.
    if (new_block != old_block) column4assign_long(column, new_block);
    // Reached only after a successful write, so a failed one leaves the text marked for the next
    // flush.
    memo->changed = 0;
    return 0;
}

// Puts the stored memo references back into the record buffer, once while old_copy is set; later
// calls return at once, so a new block number assigned by column4memo_write is not overwritten by
// the old one.
int16_t table4memo_refs_load(TABLE4 *table) {
    if (table->old_copy) return 0;
    if (table->recno > 0) {
        int16_t rc = table4lock_record(table, table->recno);
        if (rc != 0) return rc;
    }
    if (table4load_old(table, table->recno) < 0) return -1;
    for (int i = 0; i < table->memo_count; i++) {
        COLUMN4 *column = table->memos[i].column;
        // A reference takes at most 10 bytes; a 4-byte column copies just its 4.
        uint16_t n = column->length < 10 ? column->length : 10;
        memcpy(table->record + column->offset, table->old_buffer + column->offset, n);
    }
    table->old_copy = 1;
    return 0;
}
