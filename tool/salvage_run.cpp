// The salvage run: open the damaged table without trusting its header,
// create $T1 with the same columns, copy every record the data file holds
// byte for byte with its memo texts and deletion flag, close both tables,
// and put the copy in place of the damaged files.
//
// The damaged table is never left worse than it was:
// 1. Nothing is created or deleted before the damaged table has opened.
// 2. The copy is checked record by record; after any fault in the copy or
//    in the closes the old files stay exactly as they were, the $T1 files
//    stay for inspection, and the process ends with the fault code.
// 3. Only a copy that reached the damaged table's end of file replaces it,
//    and the replacement is synced and renamed over the old names (see
//    replace_table.cpp), never deleted first.
#include <cstdio>
#include <cstring>

#include "platform/platform4.hpp"
#include "tool/tblmend.hpp"

namespace {

// Room for every column the engine accepts and the end marker.
constexpr int MOST_COLUMNS = 2046;
COLUMN4SPEC columns_wanted[MOST_COLUMNS + 1];

void show_progress(TABLE4 *source, int32_t recno) {
    int32_t count = table4reccount(source);
    screen4goto(1, 22);
    screen4printf("Salvaging Record: %10ld out of %ld", long(recno), long(count));
}

[[noreturn]] void end_with(int16_t code) { process4exit(code < 0 ? code : 1); }

// Copies the source's current record into the target's current record.
int16_t copy_record(TABLE4 *source, TABLE4 *target, int16_t columns) {
    table4assign_deletion_flag(target, table4deletion_flag(source));
    for (int16_t j = 1; j <= columns; j++) {
        COLUMN4 *from = column4by_number(source, j);
        COLUMN4 *to = column4by_number(target, j);
        if (from == nullptr || to == nullptr) return -1;
        int16_t type = column4type(from);
        if (column4type_is_memo(type)) {
            const char *text = column4memo_text(from);
            if (text == nullptr) return -1;
            int16_t rc = column4memo_assign_typed(to, text, column4memo_length(from), column4memo_type(from));
            if (rc != 0) return rc;
        } else if (type == 'L' && column4length(from) == 1) {
            column4assign_char(to, column4char(from));
        } else {
            // Every other column by its stored characters, over its whole
            // width: zero bytes and all.
            column4assign_n(to, column4place(from), uint16_t(column4length(from)));
        }
    }
    return 0;
}

void show_unchanged(const char *name) {
    screen4goto(1, 22);
    screen4clear_eol();
    screen4printf("%s left unchanged; the partial copy is in $T1.DBF", name);
}

}  // namespace

void salvage4run(const char *name, ENGINE4 *source_engine, ENGINE4 *target_engine, const SALVAGE4OPTIONS *options,
                 REPORT4 *report) {
    (void)options;
    if (replace4recover(source_engine, name, options->check, report) < 0) end_with(source_engine->fault_code);
    TABLE4 *source = table4open(source_engine, name);
    fault4exit_test(source_engine);
    if (source == nullptr) end_with(source_engine->fault_code);

    // A memo file whose block size is 0 or negative reads every text as
    // empty: replacing it would lose the texts it still holds.
    if (disk4is_open(&source->memo_file.file) && source->memo_file.block_size <= 0) {
        fault4report(source_engine, FAULT4_UNEXPECTED_INFORMATION, source->memo_file.file.name, nullptr);
        fault4exit(source_engine);
    }

    screen4goto(1, 22);
    screen4printf("Gathering Field Information for %s", name);
    int16_t columns = 0;
    bool has_memo = false;
    for (int16_t j = 1; j <= table4column_count(source); j++) {
        COLUMN4 *column = column4by_number(source, j);
        columns_wanted[j - 1].name = column4name(column);
        columns_wanted[j - 1].type = char(column4type(column));
        columns_wanted[j - 1].length = uint16_t(column4length(column));
        columns_wanted[j - 1].decimals = column4decimals(column);
        if (column4type_is_memo(column4type(column))) has_memo = true;
        columns = j;
    }
    columns_wanted[columns] = COLUMN4SPEC{};

    REPLACE4 plan;
    if (replace4plan(&plan, name, has_memo ? "FPT" : nullptr) != 0) {
        fault4report(source_engine, FAULT4_UNEXPECTED_RESULT, "Cannot name the repaired files for", name, nullptr);
        fault4exit(source_engine);
    }

    if (work4claim(target_engine, &plan) < 0) end_with(target_engine->fault_code);
    if (replace4wait_unused(source_engine, &plan) < 0) end_with(source_engine->fault_code);

    screen4goto(1, 22);
    screen4clear_eol();
    screen4goto(1, 22);
    screen4write("Creating Temporary File");

    TABLE4 *target = table4create(target_engine, "$T1", columns_wanted, nullptr);
    fault4exit_test(target_engine);
    if (target == nullptr) end_with(target_engine->fault_code);

    int16_t failure = 0;
    int32_t last = 0;
    int16_t rc = table4top(source);
    if (rc != 0 && rc != 3) failure = rc < 0 ? rc : int16_t(-1);
    bool first = true;
    while (failure == 0 && table4eof(source) == 0) {
        // Painting the progress row costs a length query of the damaged
        // file; it is done for the first record (which also meets a file
        // too long for 32-bit positions before anything is copied) and then
        // only when the screen will show it.
        if (first || screen4repaint_due()) show_progress(source, table4recno(source));
        first = false;
        rc = table4append_blank(target);
        if (rc == 0) rc = copy_record(source, target, columns);
        if (rc != 0) {
            failure = rc;
            break;
        }
        last = table4recno(source);
        rc = table4skip(source, 1);
        if (rc != 0 && rc != 3) failure = rc;
    }
    if (last > 0 && failure == 0) show_progress(source, last);
    bool complete = failure == 0 && table4eof(source) == 1;

    engine4close_all(source_engine);
    engine4close_all(target_engine);
    if (source_engine->fault_code < 0 || target_engine->fault_code < 0 || !complete) {
        show_unchanged(name);
        if (source_engine->fault_code < 0) end_with(source_engine->fault_code);
        if (target_engine->fault_code < 0) end_with(target_engine->fault_code);
        end_with(failure);
    }

    int16_t committed = replace4commit(&plan, target_engine, has_memo ? 1 : 0, options->keep_old, report);
    if (committed < 0) {
        screen4goto(1, 22);
        screen4clear_eol();
        screen4printf("%s left unchanged: it was not replaced", name);
        end_with(committed);
    }
}
