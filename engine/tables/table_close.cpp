// Table close: runs to the end whatever fails, and leaves the last fault.
#include "engine/engine4.hpp"
#include "engine/memo/memo4internal.hpp"
#include "engine/tables/table4internal.hpp"

// Sets aside the fault pending on entry so that the flush starts with a clear code, then flushes,
// unlocks, closes and frees in that order. A failing step replaces the saved result, which is put
// back into the engine at the end and also returned; a null table gives -1.
int16_t table4close(TABLE4 *table) {
    if (table == nullptr) return -1;
    ENGINE4 *engine = table->engine;
    int16_t result = fault4set(engine, 0);
    int16_t saved_wait = engine->wait_for_lock;
    engine->wait_for_lock = 1;

    bool open = disk4is_open(&table->data) != 0;
    if (open) {
        if (table4flush(table) < 0) result = fault4set(engine, 0);
        if (table->header_changed) {
            // The header is rewritten under the append lock, which the unlock below releases.
            table4lock_append(table);
            if (table4header_update(table, 1, 1) < 0) result = fault4set(engine, 0);
        }
        if (table4unlock_all(table) < 0) result = fault4set(engine, 0);
        chain4remove(&engine->tables, &table->link);
    }
    if (disk4close(&table->data) < 0) result = fault4set(engine, 0);
    pool4heap_free(table->record);
    pool4heap_free(table->old_buffer);
    pool4heap_free(table->columns);
    if (table->memos != nullptr) {
        for (int i = 0; i < table->memo_count; i++) column4memo_release(&table->memos[i]);
        pool4heap_free(table->memos);
    }
    if (disk4is_open(&table->memo_file.file) && disk4close(&table->memo_file.file) < 0)
        result = fault4set(engine, 0);
    if (table->lock_capacity > 1) pool4heap_free(table->locks);
    if (table->layout != nullptr) {
        pool4heap_free(table->layout->image);
        pool4heap_free(table->layout);
        table->layout = nullptr;
    }
    engine->wait_for_lock = saved_wait;
    // The table goes back to its pool last, because the steps above still read its fields.
    pool4free(engine->table_pool, table);
    fault4set(engine, result);
    return result;
}
