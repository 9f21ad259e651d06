// The salvage tool's own pieces: the entry, the salvage run, the report of
// what a run found and did, and the repair made in place under a journal.
#pragma once

#include "engine/engine4.hpp"

// The whole program; ends the process (it never returns).
[[noreturn]] void tblmend_main(int argc, char **argv);

// Exit statuses of the tool's own (the others are fault codes' low bytes).
constexpr int TBLMEND_STATUS_USAGE = 2;         // unknown option
constexpr int TBLMEND_STATUS_NEEDS_REPAIR = 3;  // --check: the table needs a repair
constexpr int TBLMEND_STATUS_SET_ASIDE = 4;     // --salvage: repaired, but memo references were set aside
constexpr int TBLMEND_STATUS_BUSY = 5;  // another program kept the table locked past --wait (or --no-wait)

struct SALVAGE4OPTIONS {
    int check;     // --check: read and check everything, create/change/remove nothing
    int keep_old;  // --keep-old: a copy of each damaged file stays beside the repaired one
    int reindex;   // --reindex: rebuild the index files of a table whose header needs no repair
    int detach_index;  // --detach-index: repair a table whose structural index cannot be rebuilt, index detached
    int salvage;   // --salvage: repair what can be proven, set aside the memo references that cannot
};

constexpr int REPORT4_PATH = 1024;
constexpr int REPORT4_INDEX_LINES = 64;   // index lines kept; more are counted
constexpr int REPORT4_INDEX_LINE = 400;

// What a run found and what it did (or, with --check, would do).
struct REPORT4 {
    int64_t claimed_records;    // the header's record count
    int32_t records;            // whole records found (and carried)
    int32_t deleted_records;    // of those, marked deleted (counted where the run reads the records)
    uint32_t partial_bytes;     // bytes of a trailing partial record dropped
    int date_fixed;             // the header's date was impossible
    uint8_t old_date[3];        // as found (year byte, month, day)
    int version_fixed;          // the version byte was changed
    uint8_t old_version;
    uint8_t new_version;
    int eof_marker_added;       // the data file had no end-of-file marker
    int record_length_fixed;    // header bytes 10-11 rewritten to the widths
    int flags_fixed;            // index flag (byte 28) or transaction byte (14) cleared
    int index_flag_kept;        // ... of which the index flag stays (its index rebuilt or attached again)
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
    char recovered[256];               // an interrupted repair found and what was done, or empty
    uint32_t set_aside;         // --salvage: memo references blanked and listed
    uint32_t carved;            // --salvage: entries no record refers to, listed
    uint32_t kept_unresolved;   // --salvage: references kept as they are (their memo file is missing)
    int block_size_fixed;       // the memo header's block size was replaced by the one its entries show
    uint32_t old_block_size;
    uint32_t new_block_size;
    int memo_read_as;           // the memo file's entries are of another layout than its name says (MEMO4_...)
    char memo_name[260];        // the memo file's own name, for the lines above
    char rejected[REPORT4_PATH];       // where the set-aside references are listed, or empty
    double seconds;             // time the run took
    int changed;                // anything a repair changes (0: the table needs no repair)
    int opened;                 // the table opened: family and new_header are known
    uint8_t family;             // FAMILY4_... of the table
    uint8_t new_header[32];     // the header's first bytes as the repair writes them
    uint8_t new_date[3];        // the repaired file's date bytes, when new_date_known
    int new_date_known;
    // The index files: one line per index file and tag checked or rebuilt.
    char index_lines[REPORT4_INDEX_LINES][REPORT4_INDEX_LINE];
    int index_line_count;       // lines kept
    int index_lines_dropped;    // lines past the ones kept
    int index_findings;         // stale, unreadable, missing or unattached index files and tags
    int index_refused;          // tags or files that cannot be rebuilt
    int reindex;                // --reindex: 1 asked; 2 the index files were rebuilt and put in place
    // A repair refused by an index file it cannot rebuild: every file as it
    // was; the advice says so and what the user can do (lines ending "\n").
    int index_refusal;
    char index_advice[2048];
};

// Repairs the table 'name' (as typed) where its bytes are (with
// options->check: only reads and checks); fills report and returns when
// the run succeeded, otherwise ends the process with the fault.
void salvage4run(const char *name, ENGINE4 *engine, const SALVAGE4OPTIONS *options, REPORT4 *report);

// Takes a lock through attempt (which gives 0, 50 while another program
// holds it, or a reported fault), waiting while it is held: row 22 says so
// at once and every second, naming the process that has the file at path
// open. Past the bound set by lock4set_wait the run ends untouched with
// TBLMEND_STATUS_BUSY. Gives attempt's 0 or fault.
int16_t lock4wait(ENGINE4 *engine, const char *shown, const char *path, int16_t (*attempt)(void *context),
                  void *context);
// The bound of that wait in seconds; -1 (the default): none; 0: no wait.
void lock4set_wait(int seconds);

// Writes the report lines after the closing message ("would repair" with --check).
void report4print(const REPORT4 *report, int check);

constexpr size_t TOOL4_PATH = 1024;

// The table's files as the run finds them before it opens them.
struct TABLE4FILES {
    char open_name[TOOL4_PATH];   // the name the table is opened by (as typed)
    char open_data[TOOL4_PATH];   // its data file so (a link is followed)
    char data[TOOL4_PATH];        // the data file, absolute, links resolved
    char dir[TOOL4_PATH];         // its folder: where the journal and the kept copies go
    char journal[TOOL4_PATH];     // the journal: data + ".$T1JNL"
    char old_record[TOOL4_PATH];  // an older version's intent record: data + ".$T1RPL"
    char shown_data[TOOL4_PATH];  // the data file as the user named it
    char shown_dir[TOOL4_PATH];   // its folder so ("." when none)
    char shown_journal[TOOL4_PATH];     // the journal so (beside the data file as shown)
    char shown_old_record[TOOL4_PATH];  // the intent record so
};

// Fills files for the table 'name': 0; 1 when there is no data file (the
// open reports it); negative (reported).
int16_t table4files_find(ENGINE4 *engine, const char *name, TABLE4FILES *files);
// The data file opened (identity opened) is the one under the table's name,
// and where that name is a symbolic link, one to follow: the user's own, the
// folder owner's, or in a folder nobody else may write. 0, or negative
// (reported).
int16_t table4files_trusted(ENGINE4 *engine, const TABLE4FILES *files, const FILE4STATUS *opened);
// The memo file with the extension ext beside the data file, as the engine
// finds it: the data file's name in the letter case of the data file's own
// extension. 0 (path names it), or -1 when there is none or two files differ
// only in letter case.
int table4files_memo(const TABLE4FILES *files, const char *ext, char *path, size_t size);
// A file of the table's folder named as the user named the table (a bare
// name, or under the folder as typed); a file elsewhere keeps its path.
void table4files_shown(const TABLE4FILES *files, const char *path, char *shown, size_t size);

// A repair: every change it makes, planned before any is made.
// A repair changes at most the end-of-file marker, the memo header and the
// header area, and with --salvage blanks up to JOURNAL4_MOST_BLANKED memo
// references.
constexpr int JOURNAL4_MOST_BLANKED = 1024;
constexpr int JOURNAL4_MOST_CHANGES = 4 + JOURNAL4_MOST_BLANKED;
constexpr int16_t JOURNAL4_REPLAN = 1;  // the table changed after the plan: plan again
constexpr int16_t JOURNAL4_LEFT = -2;   // internal: a journal that could not be removed again

struct JOURNAL4CHANGE {
    uint8_t file;          // 0 the data file, 1 the memo file
    uint8_t owned;         // the bytes are the plan's own (journal4release frees them)
    uint32_t offset;
    uint32_t length;       // bytes written
    uint32_t old_length;   // of them, those the file held before (the rest lay past its end)
    uint8_t *old_bytes;    // old_length bytes
    uint8_t *new_bytes;    // length bytes
};

struct JOURNAL4 {
    int file_count;            // 1: the data file; 2: and the memo file
    DISKFILE4 *files[2];       // open for writing
    FILE4STATUS identity[2];   // as planned from: device, inode, size, modification time
    uint32_t new_length[2];
    int change_count;
    JOURNAL4CHANGE changes[JOURNAL4_MOST_CHANGES];  // in the order they are made, the header last
    uint32_t tail_length;      // bytes the data file loses past new_length[0]
    int started;               // journal4repair: the first change was under way (the journal stays)
    int left;                  // journal4repair: nothing changed, but the journal could not be removed
};

// Adds a change to the plan (bytes copied). 0 or negative (reported).
int16_t journal4add(ENGINE4 *engine, JOURNAL4 *journal, uint8_t file, uint32_t offset, const uint8_t *old_bytes,
                    uint32_t old_length, const uint8_t *new_bytes, uint32_t length);
void journal4release(JOURNAL4 *journal);
// Before the table is opened, with its data file open on run_file (and the
// run's lock held on it): finishes the journal a dead run left, or removes
// one cut short (with check set it only tells, into report->recovered). 0,
// or negative (reported; nothing was changed).
int16_t journal4recover(ENGINE4 *engine, const TABLE4FILES *files, DISKFILE4 *run_file, int check, REPORT4 *report);
// With the table locked whole and the plan made: writes the journal, makes
// the changes, removes the journal. 0; JOURNAL4_REPLAN (nothing changed,
// the table changed meanwhile); negative (reported; row 22 says whether
// the table is as it was or the next run finishes the repair).
int16_t journal4repair(ENGINE4 *engine, const TABLE4FILES *files, JOURNAL4 *journal, REPORT4 *report);
// An intent record an older version left beside the table (its data file
// open with the identity 'table'): 0 when there is none; 1 when its
// replacement was finished, 2 when undone (acted on only where every file
// it names is this user's plain file in the table's folder with the
// recorded inode); negative when it is reported and left (nothing changed).
int16_t journal4old_record(ENGINE4 *engine, const TABLE4FILES *files, const FILE4STATUS *table);
// --keep-old: a copy of the file open on 'file' (path 'path') as
// path.old, or path.old.2, ... (never over a file, never through a link;
// a clone where the file system offers it, else a synced copy), into kept.
// It is made as path.$T1KEEP and named when whole. 0 or negative
// (reported; a partial copy is removed).
int16_t journal4keep_copy(ENGINE4 *engine, DISKFILE4 *file, const char *path, const char *dir, char *kept,
                          size_t size);
// Removes the copies a dead run left under path.$T1KEEP for each of the
// paths (only plain files of this user's). 0.
int16_t journal4remove_leftover_copies(ENGINE4 *engine, const char *const *paths, int count);

// The index check of a table read by a check run: one report line per
// index file and tag (named as files shows them), findings counted. 0, or a
// negative fault code (reported).
int16_t index4run_check(TABLE4 *table, const TABLE4FILES *files, REPORT4 *report);
// --reindex of a table whose header needs no repair, open and locked whole
// by the run: every index file found rebuilt into a complete work copy
// beside it, then written over it in place (index4put_in_place); with
// reattach, also the .CDX (.DCX) named like the table whose header's index
// flag is clear, and once it is in place the flag set (one byte, synced).
// 0, 1 when a tag or file is refused (nothing changed), or a negative
// fault code (reported).
int16_t index4run_reindex(TABLE4 *table, const TABLE4FILES *files, int reattach, REPORT4 *report);
// The first half of --reindex, also run by a repair for the table's index
// files: rebuilt into complete, sealed work copies for the data file whose
// first 32 bytes will be head; nothing written over an index file yet
// (index4finish_left_copies does that). Without repair every index file
// found is rebuilt; with repair the structural index only when
// with_structural, and each single file (.NDX, .NTX, standalone .IDX/.CDX)
// only when it disagrees with the table's records as the repair leaves
// them (a current one is named current and left as it is). reattach: null,
// or *reattach 1 to rebuild the unattached .CDX (.DCX) named like the table
// as well; set to 1 when its copy is sealed (the caller then sets the
// flag), else 0. 0, 1 refused (noted, no copy left; advice, when given,
// then holds the lines that say the table is left as it was and what the
// user can do), or negative (reported, no copy left). *copies, when given,
// tells the sealed copies made (0: nothing to put in place).
int16_t index4run_prepare(TABLE4 *table, const TABLE4FILES *files, const uint8_t *head, int repair,
                          int with_structural, int *reattach, REPORT4 *report, char *advice, size_t advice_size,
                          int *copies);
// Before the table is opened by a run that may write: each work copy a
// killed --reindex left beside the data file (NAME.$T1IXn) is written over
// the index file it names again when it is whole and this user's, else
// removed. 0 or negative (reported).
int16_t index4finish_left_copies(ENGINE4 *engine, const TABLE4FILES *files);
// The report line on the unattached index file at path: re-attached (its
// flag set), or left unattached (a tag or file refused).
void index4run_note_reattached(const TABLE4FILES *files, const char *path, int reattached, REPORT4 *report);
// --detach-index: the report line that the structural index was detached.
void index4run_note_detached(const TABLE4FILES *files, const char *path, REPORT4 *report);
// The memo file read by evidence, as the run uses it (memo_salvage.cpp).
//
// 1 when the evidence shows something only --salvage may do: a reference
// that cannot be proven, or a memo header whose block size must be
// replaced.
int memo4needs_salvage(const MEMOEVIDENCE4 *evidence);
// 1 when more of the references are no block numbers at all than are
// proven: then the bytes are not memo references (the columns do not lie
// where the header puts them) and --salvage, too, refuses the table
// rather than blank them.
int memo4not_references(const MEMOEVIDENCE4 *evidence);
// Refuses the table for what memo4needs_salvage found: one fault report
// (-910) naming each reference that cannot be proven and why, at most 20
// lines and then the count, or the memo header's block size. Gives the code.
int16_t memo4refuse(TABLE4 *table, const MEMOEVIDENCE4 *evidence);
// Writes NAME.rejected beside the table's data file (never over an
// existing file: NAME.rejected.1 and so on): one line for each reference
// set aside (record, column, why, its bytes) and for each entry carved.
// The name used goes into path. 0, or a negative fault code (reported).
int16_t memo4write_rejected(ENGINE4 *engine, const TABLE4FILES *files, TABLE4 *table, const MEMOEVIDENCE4 *evidence,
                            char *path, size_t size);
