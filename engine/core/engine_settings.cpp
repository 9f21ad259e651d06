// The engine settings record: initialisation and closing every open table.
#include <cstring>

#include "engine/engine4.hpp"
#include "platform/platform4.hpp"

// Gives an engine its default settings and closes the tables opened under it. engine4init has to
// run before tables are opened, because it zeroes the tables chain and resets pool chains shared
// by the whole process.
void engine4init(ENGINE4 *engine) {
    memset(engine, 0, sizeof *engine);
    pool4reset_all();
    if (process4stack_length() < 5000)
        fault4severe(FAULT4_UNEXPECTED_RESULT, "Stack length variable _stklen below minimum.", nullptr);
    engine->memo_block_size = 1024;
    engine->table_pool_growth = 5;
    engine->table_pool_first = 5;
    engine->report_read_fault = 1;
    engine->report_open_fault = 1;
    engine->report_create_fault = 1;
    engine->lock_on_read = 1;
    engine->exclusive_create = 1;
    engine->wait_for_lock = 1;
    engine->open_production_index = 1;
    engine->unread_word = 25;
    u4copy_bounded(engine->date_format, "MM/DD/YY", sizeof engine->date_format);
    engine->unread_sizes[0] = 61440;
    engine->unread_sizes[1] = 4096;
    engine->unread_sizes[2] = 16384;
    const int16_t counts[6] = {10, 5, 10, 10, 5, 10};
    memcpy(engine->unread_pool_counts, counts, sizeof counts);
    for (int16_t &flag : engine->unread_flags) flag = 1;
}

int16_t engine4close_all(ENGINE4 *engine) {
    int16_t result = 0;
    CHAIN4LINK *link = chain4first(&engine->tables);
    while (link != nullptr) {
        // Taken before the close, which gives the table's record, and the link in it, back to the
        // pool.
        CHAIN4LINK *next = chain4next(&engine->tables, link);
        int16_t rc = table4close(reinterpret_cast<TABLE4 *>(link));
        // The walk goes on after a failure so that the remaining tables are closed too; a later
        // failure replaces an earlier one.
        if (rc < 0) result = rc;
        link = next;
    }
    return engine->fault_code < 0 ? -1 : result;
}
