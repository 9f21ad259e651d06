// The salvage run: open the damaged table by the evidence of its own bytes
// without trusting its header, create $T1 from its header with the repairs,
// copy every whole record the data file holds byte for byte (deletion flag
// and memo references included) while every memo reference is resolved in
// the memo file, close, and put the copy in place of the damaged data file.
//
// The damaged table is never left worse than it was:
// 1. Nothing is created or deleted before the damaged table has opened and
//    an interrupted earlier replacement of it was finished or undone.
// 2. The memo file stays as it is: the copy's references are the old ones,
//    so the old memo file serves the repaired data file. Only a memo file
//    whose header's next free block lies inside its entries is copied with
//    that one field set past them, every entry at its block, so either data
//    file reads either memo file.
// 3. A reference the run cannot resolve (not in the table's encoding, with
//    no memo file or one it cannot open, into the memo header, past the memo
//    file's end) is found by a pass over every record before anything is
//    created or removed, and ends the run with the table as it was and no
//    work file made. The copy checks each reference again (the table is
//    locked whole only from the copy on); a reference that fails only then
//    ends the run before anything is replaced.
// 4. After any fault the old files stay exactly as they were, the $T1 files
//    stay for inspection, and the process ends with the fault code. Only a
//    copy that reached the damaged table's end of file replaces it (see
//    replace_table.cpp).
// 5. Both tables are locked whole for the copy ($T1 from its creation, the
//    damaged table from before its first record is read until its
//    replacement is done): a program following the lock convention waits
//    instead of changing a record that was already copied. Held whole, both
//    tables move their records in large blocks and keep their counts.
// 6. A table that needs no repair (the copy would differ in its date alone)
//    stays as it is, date included; the run's copy is removed again.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/platform4.hpp"
#include "tool/tblmend.hpp"

namespace {

void show_progress(TABLE4 *source, int32_t recno, bool check) {
    int32_t count = table4reccount(source);
    screen4goto(1, 22);
    screen4printf("%s Record: %10ld out of %ld", check ? "Checking" : "Salvaging", long(recno), long(count));
}

[[noreturn]] void end_with(int16_t code) { process4exit(code < 0 ? code : 1); }

void show_unchanged(const char *name, bool partial_copy = true) {
    screen4goto(1, 22);
    screen4clear_eol();
    screen4printf(partial_copy ? "%s left unchanged; the partial copy is in $T1.DBF" : "%s left unchanged", name);
}

// A fault before the copy began: the table was only read.
[[noreturn]] void end_unchanged(const char *name, int16_t code) {
    show_unchanged(name, false);
    end_with(code);
}

// Every memo reference of the table resolved, the table locked whole for
// the pass and let go after it (the run then waits for other processes to
// close it). 0, or the fault (reported).
int16_t check_carried(TABLE4 *source) {
    const LAYOUT4 *layout = table4layout(source);
    if (layout->memo_extension[0] == '\0') return 0;  // no memo columns
    MEMOCHECK4 totals = {};
    int16_t rc = table4lock_all(source);
    if (rc == 0) rc = table4top(source);
    if (rc == 3) rc = 0;
    while (rc == 0 && table4eof(source) == 0) {
        rc = table4memo_check(source, &totals);
        if (rc == 0) rc = table4skip(source, 1);
        if (rc == 3) rc = 0;
    }
    int16_t unlocked = table4unlock_all(source);
    if (rc == 0) rc = unlocked;
    return rc < 0 ? rc : rc > 0 ? int16_t(-1) : int16_t(0);
}

double seconds_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// What open found, into the report.
void report_found(const LAYOUT4 *layout, REPORT4 *report) {
    report->claimed_records = layout->claimed_count;
    report->partial_bytes = layout->partial_bytes;
    report->date_fixed = layout->date_valid ? 0 : 1;
    memcpy(report->old_date, layout->found_date, 3);
    report->old_version = layout->found_version;
    report->new_version = layout->image[0];
    report->version_fixed = layout->found_version != layout->image[0];
    report->record_length_fixed = layout->record_length_fixed;
    report->flags_fixed = layout->flags_fixed;
    report->header_length_fixed = layout->header_length_fixed;
    report->old_header_length = layout->stated_header_length;
    report->new_header_length = uint16_t(layout->image_length);
    report->terminator_fixed = layout->terminator_fixed;
    report->damaged_record = layout->damaged_record;
    report->damaged_flag = layout->damaged_flag;
    report->stale_bytes = layout->stale_bytes;
}

// Where the repaired (with --check: the checked) table is, unless the
// replacement said so itself.
void report_where(const REPLACE4 *plan, bool memo_replaced, REPORT4 *report) {
    if (report->repaired_data[0] != '\0') return;
    snprintf(report->repaired_data, sizeof report->repaired_data, "%s", plan->shown_data);
    const char *memo = plan->old_memo[0] != '\0' || memo_replaced ? plan->shown_memo : "";
    snprintf(report->repaired_memo, sizeof report->repaired_memo, "%s", memo);
}

}  // namespace

void salvage4run(const char *name, ENGINE4 *source_engine, ENGINE4 *target_engine, const SALVAGE4OPTIONS *options,
                 REPORT4 *report) {
    double start = seconds_now();
    if (options->reindex) report->reindex = 1;
    // --reindex reads the table as a check does; it rebuilds the indexes
    // only of a table whose header needs no repair.
    bool check = options->check != 0 || options->reindex != 0;
    if (replace4recover(source_engine, name, options->check, report) < 0) end_with(source_engine->fault_code);

    source_engine->read_by_evidence = 1;
    source_engine->read_only = check ? 1 : 0;  // a check opens, locks and changes nothing for writing
    TABLE4 *source = table4open(source_engine, name);
    fault4exit_test(source_engine);
    if (source == nullptr) end_with(source_engine->fault_code);
    const LAYOUT4 *layout = table4layout(source);
    report_found(layout, report);

    screen4goto(1, 22);
    screen4printf("Gathering Field Information for %s", name);

    REPLACE4 plan;
    if (replace4plan(&plan, source_engine, name, layout->memo_file_found ? layout->memo_extension : nullptr) != 0) {
        // A file that cannot be resolved was reported already (a link to nowhere).
        if (source_engine->fault_code >= 0)
            fault4report(source_engine, FAULT4_UNEXPECTED_RESULT, "Cannot name the repaired files for", name, nullptr);
        fault4exit(source_engine);
    }

    TABLE4 *target = nullptr;
    if (!check) {
        if (check_carried(source) < 0) {
            engine4close_all(source_engine);
            end_with(source_engine->fault_code);
        }
        process4private_files();
        if (work4claim(target_engine, &plan) < 0) end_unchanged(name, target_engine->fault_code);
        if (replace4wait_unused(source_engine, &plan) < 0) end_unchanged(name, source_engine->fault_code);
        screen4goto(1, 22);
        screen4clear_eol();
        screen4goto(1, 22);
        screen4write("Creating Temporary File");
        target = table4create_copy(target_engine, "$T1", source);
        if (target_engine->fault_code < 0 || target == nullptr) end_unchanged(name, target_engine->fault_code);
    } else {
        screen4goto(1, 22);
        screen4clear_eol();
    }

    MEMOCHECK4 totals = {};
    int16_t failure = 0;
    int32_t last = 0;
    int16_t rc = target != nullptr ? table4lock_all(target) : 0;
    if (rc == 0) rc = table4lock_all(source);
    if (rc != 0) failure = rc < 0 ? rc : int16_t(-1);
    if (failure == 0) {
        rc = table4top(source);
        if (rc != 0 && rc != 3) failure = rc < 0 ? rc : int16_t(-1);
    }
    bool first = true;
    while (failure == 0 && table4eof(source) == 0) {
        // The progress row is painted for the first record and then only
        // when the screen will show it (its count comes from the cache of
        // the table locked whole).
        if (first || screen4repaint_due()) show_progress(source, table4recno(source), check);
        first = false;
        rc = table4memo_check(source, &totals);
        if (rc == 0 && target != nullptr) rc = table4append_record(target, table4record_bytes(source));
        if (rc != 0) {
            failure = rc;
            break;
        }
        if (table4deletion_flag(source) != ' ') report->deleted_records++;
        last = table4recno(source);
        rc = table4skip(source, 1);
        if (rc != 0 && rc != 3) failure = rc;
    }
    if (last > 0 && failure == 0) show_progress(source, last, check);
    bool complete = failure == 0 && table4eof(source) == 1;
    report->records = last;
    report->memo_texts = totals.texts;
    report->memo_bytes = totals.bytes;
    report->eof_marker_added = layout->end_marker ? 0 : 1;
    bool memo_repair = complete && table4memo_needs_repair(source, &totals) != 0;
    report->memo_header_fixed = memo_repair ? 1 : 0;
    report->changed = report->claimed_records != report->records || report->partial_bytes != 0 ||
                      report->date_fixed || report->version_fixed || report->eof_marker_added ||
                      report->record_length_fixed || report->flags_fixed || report->memo_header_fixed ||
                      report->header_length_fixed || report->terminator_fixed;
    if (memo_repair && !check && source_engine->fault_code >= 0)
        m4file_copy_repaired(source, target_engine, "$T1", &totals);

    if (check) {
        if (complete && source_engine->fault_code >= 0 && !options->reindex && index4run_check(source, &plan, report) < 0)
            failure = source_engine->fault_code < 0 ? source_engine->fault_code : int16_t(-1);
        engine4close_all(source_engine);
        if (source_engine->fault_code < 0 || !complete || failure != 0)
            end_with(source_engine->fault_code < 0 ? source_engine->fault_code : failure);
        // What --reindex cannot build over: a record count or record length
        // other programs read differently from what the data file holds. The
        // rest a repair would change (date, version, flags, a trailing
        // partial record, the end marker) leaves the records' places alone.
        bool records_differ = report->claimed_records != report->records || report->record_length_fixed;
        if (options->reindex && !records_differ) {
            process4private_files();
            if (work4claim(target_engine, &plan) < 0) end_unchanged(name, target_engine->fault_code);
            int16_t rebuilt = index4run_reindex(target_engine, name, &plan, report);
            if (rebuilt < 0) end_unchanged(name, rebuilt);
            if (rebuilt == 0 && report->index_refused == 0) report->reindex = 2;
        }
        report_where(&plan, false, report);
        report->seconds = seconds_now() - start;
        return;
    }

    engine4close_all(target_engine);
    if (source_engine->fault_code < 0 || target_engine->fault_code < 0 || !complete) {
        engine4close_all(source_engine);
        show_unchanged(name);
        if (source_engine->fault_code < 0) end_with(source_engine->fault_code);
        if (target_engine->fault_code < 0) end_with(target_engine->fault_code);
        end_with(failure);
    }

    if (!report->changed) {
        engine4close_all(source_engine);
        char copy[1024];
        if (file4match_name("$T1.DBF", copy, sizeof copy) == 0) disk4remove(target_engine, copy);
        if (target_engine->fault_code < 0) end_with(target_engine->fault_code);
        report_where(&plan, false, report);
        report->seconds = seconds_now() - start;
        return;
    }

    int16_t committed = replace4commit(&plan, target_engine, memo_repair ? 1 : 0, options->keep_old, report);
    engine4close_all(source_engine);
    if (committed < 0) end_with(committed);
    report_where(&plan, memo_repair, report);
    report->seconds = seconds_now() - start;
}
