// The salvage run: open the damaged table by the evidence of its own bytes
// without trusting its header, resolve every memo reference in the memo
// file, plan the few bytes a repair changes and make them where they are,
// under a journal (repair_journal.cpp).
//
// The damaged table is never left worse than it was:
// 1. Nothing is created, changed or removed before an interrupted earlier
//    repair of the table was finished (its journal) and the table opened.
//    An intent record of an older version (NAME.$T1RPL) stops the run with
//    nothing changed: the user looks at it first.
// 2. Records and memo texts stay where they are, byte for byte. A repair
//    changes the header area (count, date, version byte, record length,
//    byte 14 and the index bit of byte 28), the end-of-file marker after
//    the last whole record, the length of the data file (a partial record
//    or junk past the records dropped), and only where the memo file's next
//    free block lies inside its entries, that one field.
// 3. Where the table has memo columns every record is read once with the
//    table locked whole and every reference judged against the memo file
//    (memo_evidence.cpp) before anything is written; a reference the run
//    cannot prove ends the run with the table as it was and every such
//    reference named. With --salvage such references are blanked as part
//    of the plan and listed in NAME.rejected (written before the repair,
//    removed when the table stays as it was); a memo header whose block
//    size its entries contradict is mended with them; a memo file that is
//    not there leaves the references as they are. A table without memo
//    columns has no record read at all: its records are counted from the
//    file's length.
// 4. The table is locked whole from the plan to the end of the repair, so
//    that a program following the lock convention waits, and a second run
//    on the table waits for the first one and then finds nothing to repair.
// 5. A table that needs no repair (it would differ in its date alone) stays
//    as it is, date included.
// 6. The table keeps its inode: its mode, owner, group, extended
//    attributes, hard links and the descriptors other programs hold stay
//    as they were. A symbolic link stays a link; the file it leads to is
//    repaired. Every file is opened without following a link from there on,
//    without blocking, and refused unless it is a plain file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/platform4.hpp"
#include "tool/tblmend.hpp"

namespace {

constexpr int MOST_PLANS = 8;
constexpr uint8_t END_MARKER = 0x1A;

void show_progress(TABLE4 *table, int32_t recno) {
    int32_t count = table4reccount(table);
    screen4goto(1, 22);
    screen4printf("Checking Record: %10ld out of %ld", long(recno), long(count));
}

void show(const char *text) {
    screen4goto(1, 22);
    screen4clear_eol();
    screen4goto(1, 22);
    screen4write(text);
}

[[noreturn]] void end_with(int16_t code) { process4exit(code < 0 ? code : 1); }

// A fault with the table as it was: row 22 says so.
[[noreturn]] void end_unchanged(ENGINE4 *engine, const char *name) {
    int16_t code = engine->fault_code;
    fault4set(engine, 0);
    engine4close_all(engine);
    screen4goto(1, 22);
    screen4clear_eol();
    screen4printf("%s left unchanged", name);
    end_with(code < 0 ? code : int16_t(-1));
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
    report->eof_marker_added = layout->end_marker ? 0 : 1;
    report->header_length_fixed = layout->header_length_fixed;
    report->old_header_length = layout->stated_header_length;
    report->new_header_length = uint16_t(layout->image_length);
    report->terminator_fixed = layout->terminator_fixed;
    report->damaged_record = layout->damaged_record;
    report->damaged_flag = layout->damaged_flag;
    report->stale_bytes = layout->stale_bytes;
    report->opened = 1;
    report->family = layout->family;
    memcpy(report->new_header, layout->image, layout->image_length < 32 ? layout->image_length : 32);
}

void report_changed(REPORT4 *report) {
    report->changed = report->claimed_records != report->records || report->partial_bytes != 0 ||
                      report->date_fixed || report->version_fixed || report->eof_marker_added ||
                      report->record_length_fixed || report->flags_fixed || report->memo_header_fixed ||
                      report->header_length_fixed || report->terminator_fixed || report->block_size_fixed ||
                      report->set_aside != 0;
}

// The memo references as the run reads and judges them.
struct MemoRun {
    bool salvage;          // --salvage
    bool has_memo;         // the table has memo columns
    bool missing_refused;  // its memo file is not open and is not carried as missing
    MEMOEVIDENCE4 *evidence;
    MEMOCHECK4 totals;     // the references resolved where the memo file is refused
};

// The reading of the memo references, kept where a run that ends the
// process on a fault still reaches it: a later run in the same process
// (the tests') gives back what an earlier one left.
MEMOEVIDENCE4 memo_reading;

// 1 when no memo file of the table's name is there under either extension
// (0 also when that cannot be told).
bool memo_absent(TABLE4 *table, const LAYOUT4 *layout) {
    const char *exts[] = {layout->memo_extension, "FPT", "DBT"};
    for (const char *ext : exts) {
        char name[1024];
        snprintf(name, sizeof name, "%s", table->data.name);
        u4name_ext(name, sizeof name, ext, 1);
        if (file4name_exists(name) != 0) return false;
    }
    return true;
}

// What the memo file read by evidence adds to the report.
void report_memo(const MemoRun *memo, REPORT4 *report) {
    if (!memo->has_memo || memo->missing_refused) {
        report->memo_texts = memo->totals.texts;
        report->memo_bytes = memo->totals.bytes;
        return;
    }
    const MEMOEVIDENCE4 *evidence = memo->evidence;
    report->memo_texts = evidence->texts;
    report->memo_bytes = evidence->bytes;
    snprintf(report->memo_name, sizeof report->memo_name, "%s", evidence->memo_name);
    if (evidence->memo_found && evidence->format_by_bytes) report->memo_read_as = evidence->format;
    if (evidence->memo_found && evidence->block_size_recovered) {
        report->block_size_fixed = 1;
        report->old_block_size = evidence->header_block_size;
        report->new_block_size = evidence->block_size;
    }
    report->memo_header_fixed = memo4evidence_header_wrong(evidence) &&
                                memo4evidence_next_free(evidence) != evidence->header_next_free;
    if (!memo->salvage) return;
    for (uint32_t i = 0; i < evidence->ref_count; i++) {
        uint8_t reason = memo4ref(evidence, i)->reason;
        if (reason == MEMO4_NO_MEMO_FILE) report->kept_unresolved++;
        else if (reason != MEMO4_PROVEN) report->set_aside++;
    }
    report->carved = evidence->carved_count;
}

bool memo_repair_of(const MemoRun *memo) {
    return memo->has_memo && !memo->missing_refused && memo4evidence_header_wrong(memo->evidence) != 0;
}

// The path of the memo file the table opened: the one beside the data file
// in its letter case (of two that differ only in case, the other is another
// table's). 0, or -1.
int memo_path_of(TABLE4 *table, const TABLE4FILES *files, bool have_files, char *path, size_t size) {
    if (have_files) return table4files_memo(files, table4layout(table)->memo_extension, path, size);
    return file4match_name(table->memo_file.file.name, path, size);
}

// Where the repaired (with --check: the checked) table is.
void report_where(const TABLE4FILES *files, bool have_files, TABLE4 *table, const char *name, REPORT4 *report) {
    if (!have_files) {
        snprintf(report->repaired_data, sizeof report->repaired_data, "%s", name);
        return;
    }
    snprintf(report->repaired_data, sizeof report->repaired_data, "%s", files->shown_data);
    if (disk4is_open(&table->memo_file.file) && table->memo_file.file.name != nullptr) {
        char path[TOOL4_PATH];
        if (memo_path_of(table, files, have_files, path, sizeof path) == 0)
            table4files_shown(files, path, report->repaired_memo, sizeof report->repaired_memo);
    }
}

// Reads every record once: memo references resolved into totals, deleted
// records counted, the progress row painted. 0, or the fault (reported).
int16_t read_records(TABLE4 *table, MemoRun *memo, REPORT4 *report) {
    int16_t rc = table4top(table);
    if (rc == 3) rc = 0;
    int32_t last = 0;
    bool first = true;
    while (rc == 0 && table4eof(table) == 0) {
        // The progress row is painted for the first record and then only
        // when the screen will show it.
        if (first || screen4repaint_due()) show_progress(table, table4recno(table));
        first = false;
        if (memo->missing_refused)
            rc = table4memo_check(table, &memo->totals);
        else if (memo->has_memo)
            rc = memo4evidence_add(table, memo->evidence);
        if (rc != 0) break;
        if (table4deletion_flag(table) == '*') report->deleted_records++;
        last = table4recno(table);
        rc = table4skip(table, 1);
        if (rc == 3) rc = 0;
    }
    if (last > 0 && rc == 0) show_progress(table, last);
    if (rc == 0 && table4eof(table) != 1) rc = -1;
    // Every reference judged: without --salvage (and with it, where the
    // bytes are no memo references at all) what cannot be proven refuses
    // the table, every such reference named.
    if (rc == 0 && memo->has_memo && !memo->missing_refused) {
        MEMOEVIDENCE4 *evidence = memo->evidence;
        rc = memo4evidence_judge(table, evidence);
        if (rc == 0 && memo4needs_salvage(evidence) && (!memo->salvage || memo4not_references(evidence)))
            rc = memo4refuse(table, evidence);
        if (rc == 0 && memo->salvage) rc = memo4evidence_carve(table, evidence);
    }
    return rc < 0 ? rc : rc > 0 ? int16_t(-1) : int16_t(0);
}

// The header area as the repair leaves it: the repairs open found, the
// count of whole records and today's date.
int16_t repaired_header(TABLE4 *table, int32_t records, uint8_t *header) {
    const LAYOUT4 *layout = table4layout(table);
    memcpy(header, layout->image, layout->image_length);
    uint8_t today[3];
    u4stamp_today(today);
    if (layout->family == FAMILY4_DBASE2) {
        // The count at 1-2 and the date MM DD YY at 3-5.
        if (records > 65535) return fault4report(table->engine, FAULT4_WRITING_FILE, table->data.name, nullptr);
        header[1] = uint8_t(records);
        header[2] = uint8_t(records >> 8);
        header[3] = today[1];
        header[4] = today[2];
        header[5] = uint8_t((today[0] + 1900) % 100);
        return 0;
    }
    memcpy(header + 1, today, 3);
    if (layout->date_mod100) header[1] = uint8_t((header[1] + 1900) % 100);
    for (int i = 0; i < 4; i++) header[4 + i] = uint8_t(uint32_t(records) >> (8 * i));
    return 0;
}

// The plan (invariant 2): every change into journal, the marker first, the
// memo file's field next, the header last. 0 or negative (reported).
int16_t plan_repair(TABLE4 *table, int32_t records, const MemoRun *memo, bool memo_repair, bool keep_index,
                    uint8_t *head, JOURNAL4 *journal) {
    ENGINE4 *engine = table->engine;
    const LAYOUT4 *layout = table4layout(table);
    const FILE4SERVICES *fs = file4services();
    memset(journal, 0, sizeof *journal);
    journal->file_count = memo_repair ? 2 : 1;
    journal->files[0] = &table->data;
    journal->files[1] = &table->memo_file.file;
    for (int i = 0; i < journal->file_count; i++) {
        int rc = fs->file_status(journal->files[i]->handle, &journal->identity[i]);
        if (rc != 0) {
            fault4reason(engine, rc);
            return fault4report(engine, FAULT4_FILE_LENGTH, journal->files[i]->name, nullptr);
        }
        journal->new_length[i] = uint32_t(journal->identity[i].size);
    }
    uint32_t old_length = uint32_t(journal->identity[0].size);
    // The records were counted from the length the open saw. A program that
    // takes no locks may have appended since: planned from here, its records
    // would be journaled as the dropped tail and cut off. Plan again from a
    // fresh open instead.
    if (journal->identity[0].size != layout->file_length) return JOURNAL4_REPLAN;
    uint32_t header_length = layout->image_length;
    uint64_t records_end = uint64_t(header_length) + uint64_t(records) * table->record_length;
    if (records_end + 1 > uint64_t(INT32_MAX)) return fault4report(engine, FAULT4_FILE_LENGTH, table->data.name, nullptr);
    journal->new_length[0] = uint32_t(records_end) + 1;
    journal->tail_length = old_length > journal->new_length[0] ? old_length - journal->new_length[0] : 0;

    // The end-of-file marker after the last whole record.
    uint8_t marker = 0;
    uint32_t marker_old = records_end < old_length ? 1 : 0;
    if (marker_old && disk4read_all(&table->data, uint32_t(records_end), &marker, 1) != 0) return -1;
    if (marker_old == 0 || marker != END_MARKER) {
        int16_t rc = journal4add(engine, journal, 0, uint32_t(records_end), &marker, marker_old, &END_MARKER, 1);
        if (rc != 0) return rc;
    }

    // The memo header: its next free block past every proven entry, and a
    // block size recovered from the entries.
    const MEMOEVIDENCE4 *evidence = memo->evidence;
    if (memo_repair) {
        uint8_t old_field[32] = {}, field[32] = {};
        uint32_t span = memo4evidence_header_span(evidence);
        uint32_t present = evidence->memo_length < span ? evidence->memo_length : span;
        if (disk4read_all(&table->memo_file.file, 0, old_field, uint16_t(present)) != 0) return -1;
        memcpy(field, old_field, span);
        memo4evidence_patch_header(evidence, field);
        int16_t rc = journal4add(engine, journal, 1, 0, old_field, present, field, span);
        if (rc != 0) return rc;
    }

    // --salvage: each reference that cannot be proven blanked where the
    // record holds it (spaces, or zero bytes in a 4-byte column); one into
    // a missing memo file stays.
    if (memo->salvage && memo->has_memo && !memo->missing_refused) {
        for (uint32_t i = 0; i < evidence->ref_count; i++) {
            const MEMOREF4 *ref = memo4ref(evidence, i);
            if (ref->reason == MEMO4_PROVEN || ref->reason == MEMO4_NO_MEMO_FILE) continue;
            if (journal->change_count >= JOURNAL4_MOST_CHANGES - 2) {
                char what[120];
                snprintf(what, sizeof what, "More than %d memo references to set aside in one run", JOURNAL4_MOST_BLANKED);
                return fault4report(engine, FAULT4_UNEXPECTED_INFORMATION, "File Name:", table->data.name, what,
                                    nullptr);
            }
            COLUMN4 *column = column4by_number(table, int16_t(ref->column + 1));
            int32_t record = memo4evidence_record(evidence, i);
            uint8_t raw[10], blank[10];
            if (column == nullptr || record < 1 || memo4evidence_raw(table, evidence, i, raw) != 0) return -1;
            memset(blank, column->length == 4 ? 0 : ' ', sizeof blank);
            uint64_t at = uint64_t(header_length) + uint64_t(record - 1) * table->record_length + column->offset;
            int16_t rc = journal4add(engine, journal, 0, uint32_t(at), raw, ref->raw_length, blank, ref->raw_length);
            if (rc != 0) return rc;
        }
    }

    // The header area: the span from its first to its last changed byte.
    auto *now = static_cast<uint8_t *>(pool4heap_alloc_records(header_length));
    auto *wanted = static_cast<uint8_t *>(pool4heap_alloc_records(header_length));
    int16_t rc = now == nullptr || wanted == nullptr ? fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr) : 0;
    uint32_t present = old_length < header_length ? old_length : header_length;
    if (rc == 0 && disk4read_all(&table->data, 0, now, uint16_t(present)) != 0) rc = -1;
    if (rc == 0) rc = repaired_header(table, records, wanted);
    // A structural index rebuilt with the repair stays attached.
    if (rc == 0 && keep_index && header_length > 28) wanted[28] = uint8_t(wanted[28] | 0x01);
    if (rc == 0 && head != nullptr) {
        memset(head, 0, 32);
        memcpy(head, wanted, header_length < 32 ? header_length : 32);
    }
    if (rc == 0) {
        uint32_t first = header_length, last = 0;
        for (uint32_t i = 0; i < header_length; i++) {
            if (i < present && now[i] == wanted[i]) continue;
            if (first == header_length) first = i;
            last = i;
        }
        if (first < header_length) {
            uint32_t old_part = present > first ? (present < last + 1 ? present : last + 1) - first : 0;
            rc = journal4add(engine, journal, 0, first, now + first, old_part, wanted + first, last + 1 - first);
        }
    }
    pool4heap_free(now);
    pool4heap_free(wanted);
    return rc;
}

// --check: every record read and checked, nothing changed.
void check_run(TABLE4 *table, const TABLE4FILES *files, bool have_files, const char *name, MemoRun *memo,
               REPORT4 *report, bool options_detach_index) {
    ENGINE4 *engine = table->engine;
    screen4goto(1, 22);
    screen4clear_eol();
    // A structural index beside the table keeps its flag through a repair
    // (the repair rebuilds it): the flag alone is no damage. Read before the
    // table is locked whole (its block buffers then serve the records).
    INDEX4FOUND structural = {};
    bool flag_kept = false;
    if (have_files && index4find(table, &structural) == 0 && structural.structural_bit && structural.count > 0 &&
        !options_detach_index) {
        report->index_flag_kept = 1;
        uint8_t transaction = 0;
        flag_kept = disk4read_all(&table->data, 14, &transaction, 1) == 0 && transaction == 0;
    }
    int16_t rc = have_files ? lock4wait(engine, files->shown_data, files->data, [](void *t) {
        return table4lock_all(static_cast<TABLE4 *>(t));
    }, table) : table4lock_all(table);
    if (rc > 0) rc = -1;
    if (rc == 0) rc = read_records(table, memo, report);
    if (rc != 0) {
        engine4close_all(engine);
        end_with(engine->fault_code < 0 ? engine->fault_code : rc);
    }
    report->records = table4reccount(table);
    report_memo(memo, report);
    if (flag_kept) report->flags_fixed = 0;
    report_changed(report);
    report_where(files, have_files, table, name, report);
    if (have_files && index4run_check(table, files, report) < 0) {
        engine4close_all(engine);
        end_with(engine->fault_code < 0 ? engine->fault_code : int16_t(-1));
    }
    engine4close_all(engine);
    if (engine->fault_code < 0) end_with(engine->fault_code);
}

// The files the table opened are the run's own and plain: the data file
// the run holds, and a memo file that lies under its name beside it (not a
// symbolic link, nor swapped for one meanwhile). Else reported, and the run
// ends with the table as it was.
void check_own_files(TABLE4 *table, const TABLE4FILES *files, const FILE4STATUS &run_identity, const char *name) {
    ENGINE4 *engine = table->engine;
    const FILE4SERVICES *fs = file4services();
    const LAYOUT4 *layout = table4layout(table);
    FILE4STATUS st;
    int got = fs->file_status(table->data.handle, &st);
    if (got != 0 || st.device != run_identity.device || st.inode != run_identity.inode) {
        if (got != 0) fault4reason(engine, got);
        fault4report(engine, FAULT4_OPENING_FILE, "File Name:", files->shown_data,
                     got != 0 ? nullptr : "Another file took the table's name while it was opened.", nullptr);
        end_unchanged(engine, name);
    }
    char memo_name[TOOL4_PATH] = "";
    if (layout->memo_extension[0] != '\0') {
        u4copy_bounded(memo_name, table->data.name, sizeof memo_name);
        u4name_ext(memo_name, int16_t(sizeof memo_name), layout->memo_extension, 1);
    }
    if (layout->memo_open_errno == -FILE4_NOT_REGULAR || layout->memo_open_errno == ELOOP) {
        fault4report(engine, FAULT4_OPENING_FILE, "File Name:", memo_name,
                     layout->memo_open_errno == ELOOP
                         ? "A symbolic link: a memo file is opened only as a plain file beside its table."
                         : "Not a plain file (a FIFO, device or socket): it is not opened.",
                     nullptr);
        end_unchanged(engine, name);
    }
    if (!disk4is_open(&table->memo_file.file)) return;
    char path[TOOL4_PATH];
    FILE4STATUS named, open_memo;
    bool own = memo_path_of(table, files, true, path, sizeof path) == 0 && fs->status(path, &named) == 0 &&
               fs->file_status(table->memo_file.file.handle, &open_memo) == 0 && !named.link &&
               named.device == open_memo.device && named.inode == open_memo.inode;
    if (!own) {
        fault4report(engine, FAULT4_OPENING_FILE, "File Name:", memo_name,
                     "A symbolic link: a memo file is opened only as a plain file beside its table.", nullptr);
        end_unchanged(engine, name);
    }
}

// Opens the table's data file on its own and takes the run's lock on it
// (waiting for another run); its identity into identity. Ends the process
// on a fault.
void hold_table(ENGINE4 *engine, const TABLE4FILES *files, DISKFILE4 *file, FILE4STATUS *identity) {
    if (disk4open(file, engine, files->open_data, 1) != 0) end_with(engine->fault_code);
    int16_t rc = lock4wait(engine, files->shown_data, files->data, [](void *f) {
        return table4lock_repair(static_cast<DISKFILE4 *>(f));
    }, file);
    if (rc > 0) rc = fault4report(engine, FAULT4_LOCKING_FILE, files->shown_data, nullptr);
    if (rc != 0) end_with(engine->fault_code);
    int got = file4services()->file_status(file->handle, identity);
    if (got != 0) {
        fault4reason(engine, got);
        fault4report(engine, FAULT4_OPENING_FILE, "File Name:", files->shown_data, nullptr);
        end_with(engine->fault_code);
    }
    if (table4files_trusted(engine, files, identity) != 0) end_with(engine->fault_code);
}

}  // namespace

void salvage4run(const char *name, ENGINE4 *engine, const SALVAGE4OPTIONS *options, REPORT4 *report) {
    double start = seconds_now();
    bool check = options->check != 0;
    TABLE4FILES files;
    int16_t found = table4files_find(engine, name, &files);
    if (found < 0) end_with(engine->fault_code);
    bool have_files = found == 0;
    if (!check) process4private_files();  // the journal and kept copies: 0600
    engine->read_only = check ? 1 : 0;  // a check opens, locks and changes nothing for writing
    engine->memo_no_follow = 1;         // a memo file is never reached through a link
    // The run's own hold on the table, for the life of the process: one run
    // at a time opens, plans and repairs it (a second one waits here).
    static DISKFILE4 run_file;
    FILE4STATUS run_identity = {};
    if (have_files) {
        hold_table(engine, &files, &run_file, &run_identity);
        int16_t older = check ? int16_t(0) : journal4old_record(engine, &files, &run_identity);
        if (older < 0) end_unchanged(engine, name);
        if (older > 0) {
            // The older version's renames were finished or undone: the name
            // holds another file now, held anew.
            snprintf(report->recovered, sizeof report->recovered,
                     older == 1 ? "Finished the interrupted repair of %.200s" : "Undid the interrupted repair of %.200s; it is as it was",
                     files.shown_data);
            disk4close(&run_file);
            hold_table(engine, &files, &run_file, &run_identity);
        }
        FILE4STATUS record;
        if (check && file4services()->status(files.old_record, &record) != -ENOENT) {
            snprintf(report->recovered, sizeof report->recovered,
                     "An older version's record of an interrupted repair was found; a run without --check looks at it");
        }
        if (journal4recover(engine, &files, &run_file, options->check, report) < 0) {
            // Row 22 says so where the journal's changes were under way.
            if (report->recovered[0] == '\0') end_unchanged(engine, name);
            end_with(engine->fault_code);
        }
        // After the journal: a rebuilt index is put in place only over the
        // data file its copy was made for (the repair finished).
        if (!check && index4finish_left_copies(engine, &files) < 0) end_with(engine->fault_code);
    }
    const char *open_name = name;
    char recovered[sizeof report->recovered];
    memcpy(recovered, report->recovered, sizeof recovered);

    for (int plan = 0;; plan++) {
        memset(report, 0, sizeof *report);
        memcpy(report->recovered, recovered, sizeof recovered);
        engine->read_by_evidence = 1;
        TABLE4 *table = table4open(engine, open_name);
        fault4exit_test(engine);
        if (table == nullptr) end_with(engine->fault_code);
        const LAYOUT4 *layout = table4layout(table);
        if (have_files) check_own_files(table, &files, run_identity, name);
        // With --salvage a memo file that is not there is carried as
        // missing: the references are kept, and with them the version byte
        // that says the table has one. A memo file that is there but could
        // not be opened, or whose absence cannot be told, refuses the table
        // as without it.
        memo4evidence_free(&memo_reading);
        MemoRun memo = {};
        memo.salvage = options->salvage != 0;
        memo.has_memo = layout->memo_extension[0] != '\0';
        bool memo_missing = memo.salvage && memo.has_memo && !layout->memo_file_found &&
                            layout->memo_open_errno == 0 && memo_absent(table, layout);
        if (memo_missing) table4keep_memo_version(table);
        memo.missing_refused = memo.has_memo && !layout->memo_file_found && !memo_missing;
        memo.evidence = &memo_reading;
        report_found(layout, report);
        screen4goto(1, 22);
        screen4printf("Gathering Field Information for %s", name);

        if (check) {
            check_run(table, &files, have_files, name, &memo, report, options->detach_index != 0);
            report->seconds = seconds_now() - start;
            return;
        }

        // The structural index, found before the table is locked whole (its
        // block buffers then serve the plan's reads).
        INDEX4FOUND structural = {};
        bool attached = false;
        // A .CDX (.DCX) named like the table whose flag is clear (an older
        // version of this tool cleared it with a repair): rebuilt with the
        // repair and attached again; where a tag cannot be rebuilt, the
        // repair leaves it unattached, as it found it, and says so.
        bool reattach = false;
        uint8_t transaction = 0;
        if (have_files && !options->reindex) {
            if (index4find(table, &structural) < 0) end_unchanged(engine, name);
            attached = structural.structural_bit && structural.count > 0;
            if (!structural.structural_bit && !options->detach_index) {
                int16_t listed = index4list_unattached(table, &structural);
                if (listed < 0) end_unchanged(engine, name);
                reattach = listed == 1;
            }
            if (attached && disk4read_all(&table->data, 14, &transaction, 1) != 0) end_unchanged(engine, name);
        }
        // The plan, with the table locked whole until the repair is made.
        int16_t rc = lock4wait(engine, files.shown_data, files.data, [](void *t) {
            return table4lock_all(static_cast<TABLE4 *>(t));
        }, table);
        if (rc > 0) rc = fault4report(engine, FAULT4_LOCKING_FILE, table->data.name, nullptr);
        if (rc != 0) end_unchanged(engine, name);
        // The memo file's own path (links resolved), and the copies a dead
        // run of --keep-old left half made.
        char memo_path[TOOL4_PATH] = "";
        if (disk4is_open(&table->memo_file.file)) {
            char matched[TOOL4_PATH];
            if (memo_path_of(table, &files, have_files, matched, sizeof matched) != 0)
                fault4report(engine, FAULT4_OPENING_FILE, "File Name:", table->memo_file.file.name, nullptr);
            else if (disk4resolve(engine, matched, memo_path, sizeof memo_path) != 0)
                memo_path[0] = '\0';
            if (engine->fault_code < 0) end_unchanged(engine, name);
        }
        const char *own_paths[] = {files.data, memo_path};
        journal4remove_leftover_copies(engine, own_paths, 2);
        if (memo.has_memo) {
            screen4goto(1, 22);
            screen4clear_eol();
            if (read_records(table, &memo, report) != 0) end_unchanged(engine, name);
        }
        int32_t records = table4reccount(table);
        if (records < 0) end_unchanged(engine, name);
        report->records = records;
        report_memo(&memo, report);
        bool memo_repair = memo_repair_of(&memo);
        // A structural index beside the table is rebuilt with the repair and
        // stays attached (bit 0 of byte 28 kept), unless --detach-index.
        bool keep_index = (attached && !options->detach_index) || reattach;
        if (attached && keep_index && transaction == 0) report->flags_fixed = 0;  // byte 28 and 14 stay
        report->index_flag_kept = keep_index ? 1 : 0;
        if (attached && options->detach_index) index4run_note_detached(&files, structural.files[0].path, report);
        report_changed(report);
        report_where(&files, have_files, table, name, report);
        // The list of what was set aside (and of the entries no record
        // refers to), beside the table before the repair is made.
        bool listed = memo.salvage && (report->set_aside != 0 || report->carved != 0);
        if (options->reindex) {
            // What --reindex cannot build over: a record count or record
            // length other programs read differently from what the data file
            // holds. The rest a repair would change (date, version, flags, a
            // trailing partial record, the end marker) leaves the records'
            // places alone, and --reindex changes none of it.
            report->reindex = 1;
            bool records_differ = report->claimed_records != report->records || report->record_length_fixed;
            if (!records_differ && have_files) {
                int16_t rebuilt = index4run_reindex(table, &files, options->detach_index == 0, report);
                if (rebuilt < 0) end_with(engine->fault_code < 0 ? engine->fault_code : rebuilt);
                if (rebuilt == 0 && report->index_refused == 0) report->reindex = 2;
            }
            engine4close_all(engine);
            if (engine->fault_code < 0) end_with(engine->fault_code);
            report->seconds = seconds_now() - start;
            return;
        }
        if (!report->changed) {
            if (listed && memo4write_rejected(engine, &files, table, &memo_reading, report->rejected,
                                              sizeof report->rejected) != 0)
                end_unchanged(engine, name);
            engine4close_all(engine);
            if (engine->fault_code < 0) end_with(engine->fault_code);
            report->seconds = seconds_now() - start;
            return;
        }

        static JOURNAL4 journal;  // large with the blanked references: not on the stack
        uint8_t head[32];
        rc = plan_repair(table, records, &memo, memo_repair, keep_index, head, &journal);
        if (rc == JOURNAL4_REPLAN && plan + 1 < MOST_PLANS) {
            // The table grew between the open and the plan.
            journal4release(&journal);
            engine4close_all(engine);
            if (engine->fault_code < 0) end_with(engine->fault_code);
            continue;
        }
        if (rc == JOURNAL4_REPLAN)
            rc = fault4report(engine, FAULT4_UNEXPECTED_INFORMATION, "File Name:", table->data.name,
                              "Another program keeps changing the table while it is repaired.", nullptr);
        if (rc != 0) {
            journal4release(&journal);
            end_unchanged(engine, name);
        }
        int index_copies = 0;
        if (have_files) {
            // The structural index (unless detached) and the single files
            // the repaired records disagree with, rebuilt for the repaired
            // table and sealed beside it before anything changes; put in
            // place once the repair is made.
            int attaching = reattach ? 1 : 0;
            rc = index4run_prepare(table, &files, head, 1, keep_index ? 1 : 0, reattach ? &attaching : nullptr, report,
                                   report->index_advice, sizeof report->index_advice, &index_copies);
            if (reattach && rc == 0 && attaching == 0) {
                // Not attached after all (the lines say why): the repair goes
                // on without it, planned anew with the flag clear as it was
                // (the copies of the other files are sealed for that header).
                keep_index = false;
                journal4release(&journal);
                rc = plan_repair(table, records, &memo, memo_repair, false, head, &journal);
                if (rc == JOURNAL4_REPLAN)
                    rc = fault4report(engine, FAULT4_UNEXPECTED_INFORMATION, "File Name:", table->data.name,
                                      "Another program keeps changing the table while it is repaired.", nullptr);
                if (rc != 0) {
                    journal4release(&journal);
                    end_unchanged(engine, name);
                }
            } else if (rc == 0 && reattach) {
                index4run_note_reattached(&files, structural.unattached_path, 1, report);
            }
            if (rc != 0) {
                journal4release(&journal);
                if (rc < 0) end_unchanged(engine, name);
                // An index file that cannot be rebuilt: the table stays as
                // it is, and the report says which file, why and what to do.
                engine4close_all(engine);
                fault4set(engine, 0);
                report->index_refusal = 1;
                report->seconds = seconds_now() - start;
                return;
            }
        }
        if (listed &&
            memo4write_rejected(engine, &files, table, &memo_reading, report->rejected, sizeof report->rejected) != 0) {
            journal4release(&journal);
            end_unchanged(engine, name);
        }
        if (options->keep_old) {
            char kept[TOOL4_PATH];
            rc = journal4keep_copy(engine, &table->data, files.data, files.dir, kept, sizeof kept);
            if (rc == 0) table4files_shown(&files, kept, report->kept_data, sizeof report->kept_data);
            if (rc == 0 && memo_repair) {
                // The memo file's own folder (beside a link to the data file
                // it is not the data file's).
                char memo_dir[TOOL4_PATH];
                snprintf(memo_dir, sizeof memo_dir, "%s", memo_path);
                char *slash = strrchr(memo_dir, '/');
                if (slash != nullptr) *(slash == memo_dir ? slash + 1 : slash) = '\0';
                rc = journal4keep_copy(engine, &table->memo_file.file, memo_path, slash != nullptr ? memo_dir : ".",
                                       kept, sizeof kept);
                if (rc == 0) table4files_shown(&files, kept, report->kept_memo, sizeof report->kept_memo);
            }
            if (rc != 0) {
                journal4release(&journal);
                if (report->rejected[0] != '\0') file4services()->remove(report->rejected);
                end_unchanged(engine, name);
            }
        }
        show("Writing the repair");
        rc = journal4repair(engine, &files, &journal, report);
        journal4release(&journal);
        if (rc == JOURNAL4_REPLAN && plan + 1 < MOST_PLANS) {
            // A program that takes no locks changed the table meanwhile.
            if (report->rejected[0] != '\0') file4services()->remove(report->rejected);
            engine4close_all(engine);
            if (engine->fault_code < 0) end_with(engine->fault_code);
            continue;
        }
        if (rc == JOURNAL4_REPLAN)
            fault4report(engine, FAULT4_UNEXPECTED_INFORMATION, "File Name:", table->data.name,
                         "Another program keeps changing the table while it is repaired.", nullptr);
        if (rc != 0 && !journal.started && journal.left) {
            // Unchanged, but the journal stays: the next run finishes the
            // repair by it.
            int16_t code = engine->fault_code;
            fault4set(engine, 0);
            engine4close_all(engine);
            screen4goto(1, 22);
            screen4clear_eol();
            screen4printf("The next run finishes the repair of %s (its journal stays)", name);
            end_with(code < 0 ? code : int16_t(-1));
        }
        if (rc != 0 && !journal.started) {
            if (report->rejected[0] != '\0') file4services()->remove(report->rejected);
            end_unchanged(engine, name);
        }
        if (rc != 0) {
            // Row 22 says the next run finishes the repair.
            int16_t code = engine->fault_code;
            fault4set(engine, 0);
            engine4close_all(engine);
            end_with(code < 0 ? code : int16_t(-1));
        }
        // Repaired and durable; the rebuilt index goes in place (a fault
        // leaves its copy, which the next run puts in place).
        if (index_copies > 0 && index4finish_left_copies(engine, &files) < 0) {
            int16_t code = engine->fault_code;
            fault4set(engine, 0);
            engine4close_all(engine);
            end_with(code < 0 ? code : int16_t(-1));
        }
        // A close that fails now (reported) changes nothing of that.
        engine4close_all(engine);
        fault4set(engine, 0);
        report->seconds = seconds_now() - start;
        return;
    }
}
