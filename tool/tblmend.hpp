// The salvage tool's own pieces: the entry, the salvage run, the report of
// what a run found and did, and the replacement of the damaged table's files
// by the repaired copy.
#pragma once

#include "engine/engine4.hpp"

// The whole program; ends the process (it never returns).
[[noreturn]] void tblmend_main(int argc, char **argv);

// Exit statuses of the tool's own (the others are fault codes' low bytes).
constexpr int TBLMEND_STATUS_USAGE = 2;         // unknown option
constexpr int TBLMEND_STATUS_NEEDS_REPAIR = 3;  // --check: the table needs a repair

struct SALVAGE4OPTIONS {
    int check;     // --check: read and check everything, create/change/remove nothing
    int keep_old;  // --keep-old: the damaged files stay beside the repaired ones
    int reindex;   // --reindex: rebuild the index files of a table whose header needs no repair
};

constexpr int REPORT4_PATH = 1024;
constexpr int REPORT4_INDEX_LINES = 64;   // index lines kept; more are counted
constexpr int REPORT4_INDEX_LINE = 400;

// What a run found and what it did (or, with --check, would do).
struct REPORT4 {
    int64_t claimed_records;    // the header's record count
    int32_t records;            // whole records found (and carried)
    int32_t deleted_records;    // of those, marked deleted
    uint32_t partial_bytes;     // bytes of a trailing partial record dropped
    int date_fixed;             // the header's date was impossible
    uint8_t old_date[3];        // as found (year byte, month, day)
    int version_fixed;          // the version byte was changed
    uint8_t old_version;
    uint8_t new_version;
    int eof_marker_added;       // the data file had no end-of-file marker
    int record_length_fixed;    // header bytes 10-11 rewritten to the widths
    int flags_fixed;            // index flag (byte 28) or transaction byte (14) cleared
    int header_length_fixed;    // header bytes 8-9 set to where the terminator puts the records
    uint16_t old_header_length; // as found
    uint16_t new_header_length;
    int terminator_fixed;       // the byte after the last descriptor set back to 0x0D
    int32_t damaged_record;     // the one record whose first byte is no deletion flag (carried as it is), 0: none
    uint8_t damaged_flag;       // that byte
    uint32_t stale_bytes;       // bytes after the end-of-file marker (not records; a repair leaves them out)
    uint32_t memo_texts;        // memo texts carried (referenced entries)
    uint64_t memo_bytes;        // their bytes
    int memo_header_fixed;      // the memo file's next free block was set past its entries
    char repaired_data[REPORT4_PATH];  // where the repaired table is
    char repaired_memo[REPORT4_PATH];  // its memo file, or empty
    char kept_data[REPORT4_PATH];      // --keep-old: the damaged data file's name, or empty
    char kept_memo[REPORT4_PATH];      // --keep-old: the damaged memo file's name, or empty
    char left_copy[REPORT4_PATH];      // after a failed replacement: the complete repaired data file left
    char left_copy_memo[REPORT4_PATH]; // and its memo file, or empty
    char recovered[256];               // what an interrupted earlier run left and what was done, or empty
    double seconds;             // time the run took
    int changed;                // anything a repair changes (0: the table needs no repair)
    // The index files: one line per index file and tag checked or rebuilt.
    char index_lines[REPORT4_INDEX_LINES][REPORT4_INDEX_LINE];
    int index_line_count;       // lines kept
    int index_lines_dropped;    // lines past the ones kept
    int index_findings;         // stale, unreadable, missing or unattached index files and tags
    int index_refused;          // tags or files that cannot be rebuilt
    int reindex;                // --reindex: 1 asked; 2 the index files were rebuilt and put in place
};

// Copies the table 'name' (as typed) into $T1 and puts the copy in its
// place (with options->check: only reads and checks); fills report and
// returns when the run succeeded, otherwise ends the process with the fault.
void salvage4run(const char *name, ENGINE4 *source, ENGINE4 *target, const SALVAGE4OPTIONS *options,
                 REPORT4 *report);

struct REPLACE4;

// The index check of a table read by a check run: one report line per
// index file and tag (named as the plan shows files), findings counted.
// 0, or a negative fault code (reported).
int16_t index4run_check(TABLE4 *table, const REPLACE4 *plan, REPORT4 *report);
// --reindex of a table whose header needs no repair: the table opened
// under engine and locked whole, every index file found rebuilt into a work
// file beside it and put in its place by a rename (each file old or new),
// the folder synced. 0, 1 when a tag or file is refused (nothing changed),
// or a negative fault code (reported; the work files removed).
int16_t index4run_reindex(ENGINE4 *engine, const char *name, const REPLACE4 *plan, REPORT4 *report);

// Writes the report lines after the closing message ("would repair" with --check).
void report4print(const REPORT4 *report, int check);

// Which files a run replaces, worked out before the copy starts.
struct REPLACE4 {
    char old_data[1024];       // the damaged data file on disk (absolute, a link's target)
    char old_memo[1024];       // its memo file (absolute, a link's target), or empty
    char new_memo_name[1024];  // name for a memo file the old table lacked
    char dir[1024];            // directory holding the damaged table's files
    char shown_dir[1024];      // that directory as the user named it ("." when none)
    char shown_data[1024];     // the data file as the user named it (the link, where one)
    char shown_memo[1024];     // its memo file so, or the name a new one gets, or empty
    int new_has_memo;
};

// At the start of every run, before the table is opened: finds an
// interrupted replacement of this table, finishes or undoes it and says on
// row 22 what it did (with check set it only tells, into report->recovered).
// 0, or a negative fault code already reported.
int16_t replace4recover(ENGINE4 *engine, const char *name, int check, REPORT4 *report);
// Fills plan for the table 'name' (as typed) whose memo file has the given
// extension (null: the table has no memo file); 0, or -1 when a name does
// not fit.
int replace4plan(REPLACE4 *plan, ENGINE4 *engine, const char *name, const char *memo_extension);
// A file of the table's folder named as the user named the table (a bare
// name, or under the folder as typed); a file elsewhere keeps its path.
void replace4shown(const REPLACE4 *plan, const char *path, char *shown, size_t size);
// Claims the work files for this run for the life of the process: refuses
// (reported, negative) a table whose own files are work files and work files
// of another live run; removes a dead run's leftovers.
int16_t work4claim(ENGINE4 *engine, const REPLACE4 *plan);
// Waits, retried once a second with row 22 naming the process, while another
// process has the data or memo file open. 0, or a negative fault code.
int16_t replace4wait_unused(ENGINE4 *engine, const REPLACE4 *plan);
// Puts $T1.DBF (and, when new_memo is set, $T1.FPT) in place of the old
// files. On failure reports through the engine and gives the negative fault
// code, with the damaged table's files as they were (or, when even the
// rollback failed, says exactly which file holds what).
int16_t replace4commit(const REPLACE4 *plan, ENGINE4 *engine, int new_memo, int keep_old, REPORT4 *report);
