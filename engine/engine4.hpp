// The table engine as the tool sees it: records, fault codes and operations.
//
// Conventions (they hold for every operation below unless its comment says
// otherwise):
// - Results: 0 success; a negative fault code for a fault this call reported
//   on standard output (and stored in the engine's fault_code); -1 when a
//   fault was already pending, in which case nothing was done; positive codes
//   for outcomes that are not faults and are never reported: 3 past the last
//   record, 4 a move ran into the start of the table, 5 a record lies beyond
//   the end of the file, 50 a region held by another program while waiting is
//   off, 60 and 70 a create or open that failed with its report switched off.
// - Record numbers are 1-based signed 32-bit; file positions are unsigned
//   32-bit byte offsets; lengths and counts are 16-bit.
// - Records are plain structs owned by the caller or by an engine pool;
//   chains link records intrusively and never own them.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- chains

// The first member of every record kept in a chain.
struct CHAIN4LINK {
    CHAIN4LINK *next;  // the following link; the first link after the last one
    CHAIN4LINK *prev;  // the link before; the last link before the first one
};

// Circular doubly linked chain; all zero is an empty chain. It never owns
// what it links.
struct CHAIN4 {
    CHAIN4LINK *last;  // the link added last, null when empty; its next is the first
    int16_t count;     // links in the chain
};

// The first link, or null when the chain is empty.
CHAIN4LINK *chain4first(CHAIN4 *chain);
CHAIN4LINK *chain4next(CHAIN4 *chain, CHAIN4LINK *link);  // first for null, null after last
// The last link, or null when the chain is empty.
CHAIN4LINK *chain4last(CHAIN4 *chain);
// Links link (in no chain) after the last one.
void chain4add(CHAIN4 *chain, CHAIN4LINK *link);
// Links link (in no chain) right after anchor (null: before the first).
void chain4insert_after(CHAIN4 *chain, CHAIN4LINK *anchor, CHAIN4LINK *link);
void chain4remove(CHAIN4 *chain, CHAIN4LINK *link);  // null does nothing
CHAIN4LINK *chain4pop(CHAIN4 *chain);                 // the last link, unlinked; null when empty

// ----------------------------------------------------------------- pools

struct POOL4 {
    CHAIN4LINK link;  // membership in the process-wide used or spare chain
    CHAIN4 blocks;
    CHAIN4 free_units;
    int16_t first_count;
    uint16_t unit_size;
    int16_t growth_count;
    int16_t users;  // -1 for a private pool
};

// A shareable pool of unit_size is shared with an existing one; null when
// memory runs out. Nothing here reports a fault.
POOL4 *pool4create(int16_t first_count, uint16_t unit_size, int16_t growth_count, int private_pool);
void *pool4alloc(POOL4 *pool);  // zero-filled unit, or null
void pool4free(POOL4 *pool, void *unit);  // gives the unit back to its pool (never to the heap)
void pool4reset_all();          // empties the process-wide chains, frees nothing
// Zero-filled block of n bytes; null for 0, above 65535, or no memory.
void *pool4heap_alloc(uint32_t n);
// The same without the 65535-byte cap, for the engine's own arrays of
// records (column array, memo text array), whose size does not come from a
// file byte count but from a descriptor count the open has checked.
void *pool4heap_alloc_records(size_t n);
void pool4heap_free(void *block);  // null does nothing

// ---------------------------------------------------------- fault codes

constexpr int16_t FAULT4_CLOSING_FILE = -10;
constexpr int16_t FAULT4_CREATING_FILE = -20;
constexpr int16_t FAULT4_FILE_LENGTH = -30;
constexpr int16_t FAULT4_SETTING_FILE_LENGTH = -40;
constexpr int16_t FAULT4_LOCKING_FILE = -50;
constexpr int16_t FAULT4_OPENING_FILE = -60;
constexpr int16_t FAULT4_READING_FILE = -70;
constexpr int16_t FAULT4_REMOVING_FILE = -80;
constexpr int16_t FAULT4_RENAMING_FILE = -90;
constexpr int16_t FAULT4_SEEKING = -100;
constexpr int16_t FAULT4_UNLOCKING_FILE = -110;
constexpr int16_t FAULT4_WRITING_FILE = -120;
constexpr int16_t FAULT4_NOT_DATA_FILE = -200;
constexpr int16_t FAULT4_UNRECOGNIZED_FIELD_NAME = -210;
constexpr int16_t FAULT4_UNRECOGNIZED_FIELD_TYPE = -220;
constexpr int16_t FAULT4_RECORD_TOO_LARGE = -230;
constexpr int16_t FAULT4_TAG_ENTRY_MISSING = -300;
constexpr int16_t FAULT4_NOT_INDEX_FILE = -310;
constexpr int16_t FAULT4_TAG_NAME_NOT_FOUND = -330;
constexpr int16_t FAULT4_UNIQUE_KEY = -340;
constexpr int16_t FAULT4_COMMA_OR_BRACKET = -400;
constexpr int16_t FAULT4_EXPRESSION_INCOMPLETE = -410;
constexpr int16_t FAULT4_DATA_NAME_NOT_LOCATED = -420;
constexpr int16_t FAULT4_PARAMETER_COUNT = -430;
constexpr int16_t FAULT4_EVALUATION_OVERFLOW = -440;
constexpr int16_t FAULT4_RIGHT_BRACKET_MISSING = -450;
constexpr int16_t FAULT4_SUBEXPRESSION_TYPE = -460;
constexpr int16_t FAULT4_UNRECOGNIZED_FUNCTION = -470;
constexpr int16_t FAULT4_UNRECOGNIZED_OPERATOR = -480;
constexpr int16_t FAULT4_UNRECOGNIZED_VALUE = -490;
constexpr int16_t FAULT4_UNTERMINATED_STRING = -500;
constexpr int16_t FAULT4_UNEXPECTED_INFORMATION = -910;
constexpr int16_t FAULT4_OUT_OF_MEMORY = -920;
constexpr int16_t FAULT4_UNEXPECTED_PARAMETER = -930;
constexpr int16_t FAULT4_UNEXPECTED_RESULT = -950;

// ----------------------------------------------------------------- engine

struct ENGINE4 {
    CHAIN4 tables;             // open TABLE4s, in order of opening
    int16_t memo_block_size;   // for memo files created under this engine
    int16_t table_pool_growth; // TABLE4s in each further block of the table pool
    int16_t table_pool_first;  // TABLE4s in the table pool's first block
    int16_t report_read_fault; // set: a record read past the end of the file is reported (-70), not 5
    int16_t report_open_fault; // set: a failed open is reported (-60); clear: it gives 70 quietly
    int16_t report_create_fault;  // set: a failed create is reported (-20); clear: it gives 60 quietly
    int16_t lock_on_read;      // set: moving to a record locks it first
    int16_t exclusive_create;  // set: a create refuses a file that exists
    int16_t wait_for_lock;     // set: a region another program holds is retried once a second; clear: 50
    int16_t open_production_index;  // set: an index named by the header would be opened (never here)
    POOL4 *table_pool;         // where TABLE4s come from; made by the first open
    int16_t fault_code;  // 0, negative after a reported fault, or 60/70
    // Settings nothing in this system reads; set once by engine4init.
    int16_t unread_word;
    char date_format[19];
    uint16_t unread_sizes[3];
    int16_t unread_pool_counts[6];
    int16_t unread_flags[3];
    POOL4 *unread_pools[2];
    // Set: tables opened under this engine are read by the evidence of their
    // own bytes (every xBase family, see LAYOUT4) instead of the one layout
    // with its described checks. Clear by default.
    int16_t read_by_evidence;
    // Set: files are opened for reading only and their region locks are read
    // locks; nothing can be created under this engine. Clear by default.
    int16_t read_only;
    // The errno of the failed system call the next fault report is about
    // (0: none). The report writes its reason and clears it.
    int16_t last_errno;
    // Set: files are opened and created without following a symbolic link
    // in their last component (a link there is refused). Clear by default.
    int16_t no_follow;
    // Set: a table's memo file is opened so, whatever no_follow says (a
    // link under its name is refused). Clear by default.
    int16_t memo_no_follow;
};

// Zeroes the engine, empties the process-wide pool chains, checks the stack
// and sets the default settings (a stack too small is a severe fault).
void engine4init(ENGINE4 *engine);
// Closes every table in order of opening; 0, or a negative value when
// something failed (-1 when the engine's fault code is negative afterwards).
int16_t engine4close_all(ENGINE4 *engine);

// --------------------------------------------------------- fault reports

// Writes the report, waits for a key, stores code in the engine, gives code.
// The context texts follow the code and end with a null reference (pass
// nullptr alone for a report without context).
int16_t fault4report(ENGINE4 *engine, int16_t code, const char *first, ...);
[[noreturn]] void fault4severe(int16_t code, const char *first, ...);
int16_t fault4set(ENGINE4 *engine, int16_t code);  // gives the code held before
// Before a report about a failed file-service call: a negative result
// (-errno) becomes the reason the report gives. Gives result.
long fault4reason(ENGINE4 *engine, long result);
void fault4exit_test(ENGINE4 *engine);             // ends the process on a negative code
[[noreturn]] void fault4exit(ENGINE4 *engine);     // status = fault_code, 0 for null
void fault4write(const char *text);     // the text on standard output, unbuffered
void fault4describe(int16_t code);      // the code's number and message, as a report writes them
// The code's message ("Opening File"), or null for a code without one.
const char *fault4message(int16_t code);
// One fault as reported: the code, the context texts in order, the errno of
// the failed system call (0 when none failed), and whether it is severe.
struct FAULT4NOTICE {
    int16_t code;
    int reason;
    int severe;
    int count;
    const char *contexts[8];
};
// Has every fault report passed to hook before it is written; a hook that
// gives nonzero has said it its own way, and the console text (with its key
// wait) is left out. Null restores the console text alone.
void fault4set_hook(int (*hook)(const FAULT4NOTICE *notice));

// ------------------------------------------------------ names and texts

// Gives name the extension ext when it has none (force: in place of the one
// it has) and turns it to upper case. A name that does not fit size is a
// severe fault that ends the process.
void u4name_ext(char *name, int16_t size, const char *ext, int force);
// As u4name_ext, leaving every letter as it is.
void u4name_ext_kept(char *name, int16_t size, const char *ext, int force);
// The name's base part into result (upper case), with its directory and
// extension where asked; one that does not fit size is a severe fault.
void u4name_piece(char *result, uint16_t size, const char *name, int keep_path, int keep_ext);
// Copies src into dest of size bytes, cut to fit and zero-ended; the length copied.
int16_t u4copy_bounded(char *dest, const char *src, uint16_t size);
void u4stamp_today(uint8_t *dest);  // year - 1900, month, day

// ------------------------------------------------------------ conversions

int32_t conv4text_to_long(const char *chars, int16_t width);       // the number the width characters hold
void conv4long_to_text(int32_t value, char *dest, int16_t width);  // right-aligned in width characters
void conv4trim_blanks(char *buffer, int16_t size);                 // ends the text before trailing blanks
char *conv4upper(char *text);  // turns a to z into A to Z in place; gives text

// ------------------------------------------------------------ disk files

struct DISKFILE4 {
    const char *name;  // own copy when name_owned, else the caller's text
    ENGINE4 *engine;
    int32_t handle;    // -1 when closed
    uint8_t name_owned;
    // Read-ahead and write-behind buffer while the owning table is locked
    // whole (engine/files/block_io.cpp); null: every operation is one call.
    struct BLOCK4 *block;
};

// Opens the existing file the engine name maps onto (file4match_name), for
// reading and writing (reading only under a read_only engine), keeping the
// name (a copy when copy_name is set). 0; -60 reported (the open failed;
// file closed, handle -1), 70 quietly with report_open_fault off, -920
// without memory for the copy, -1 when a fault was pending.
int16_t disk4open(DISKFILE4 *file, ENGINE4 *engine, const char *name, int copy_name);
// As disk4open with a copy of the name, for a path already mapped: its
// reports and its name say shown.
int16_t disk4open_shown(DISKFILE4 *file, ENGINE4 *engine, const char *path, const char *shown);
// Creates the file the name maps onto (refusing one that exists when the
// engine's exclusive_create is set; else emptying it), as disk4open keeps
// names. 0; -20 reported, or 60 quietly with report_create_fault off (file
// closed); -1 when a fault was pending or the engine only reads.
int16_t disk4create(DISKFILE4 *file, ENGINE4 *engine, const char *name, int copy_name);
// Writes out the block buffer, closes the file and forgets its name (handle
// -1, the engine kept). 0; -1 when a fault is pending afterwards (a failed
// close is reported, -10). A closed file gives 0.
int16_t disk4close(DISKFILE4 *file);
int16_t disk4is_open(const DISKFILE4 *file);  // 1 while open
// Reads count bytes at pos. 0 when all arrived; else -70 reported (the
// buffer holds what arrived); -1 when a fault was pending.
int16_t disk4read_all(DISKFILE4 *file, uint32_t pos, void *buffer, uint16_t count);
// Reads up to count bytes at pos: the number that arrived (fewer at the end
// of the file). 0 and -70 reported when the read failed; 0 when a fault was
// pending.
uint16_t disk4read(DISKFILE4 *file, uint32_t pos, void *buffer, uint16_t count);
// Writes count bytes at pos (into the block buffer while there is one). 0;
// -120 reported when not all were written (some may have been); -1 when a
// fault was pending, with nothing written.
int16_t disk4write(DISKFILE4 *file, uint32_t pos, const void *buffer, uint16_t count);
// disk4read_all and disk4write for spans past 64 KiB (a pass over a data
// file in large blocks, a sort's runs, a writer's gathered pages): one
// file-service call where the block buffer is not in the way.
int16_t disk4read_span(DISKFILE4 *file, uint32_t pos, void *buffer, uint32_t count);
int16_t disk4write_span(DISKFILE4 *file, uint32_t pos, const void *buffer, uint32_t count);
// The file's length, the block buffer written out first; -1 when a fault
// was pending or the length cannot be had (-30 reported; 2 GiB or more).
int32_t disk4length(DISKFILE4 *file);
// Cuts or extends (with zero bytes) the file to length. 0; -40 reported;
// -1 when a fault was pending.
int16_t disk4set_length(DISKFILE4 *file, uint32_t length);
// Locks the byte region (a read lock under a read_only engine), waiting
// while another program holds it if the engine's wait_for_lock is set. 0
// (also where the file system has no locks); 50 held and waiting off; -50
// reported; -1 when a fault was pending.
int16_t disk4lock(DISKFILE4 *file, uint32_t pos, uint32_t length);
// Unlocks the region. 0; -110 reported; -1 when a fault was pending.
int16_t disk4unlock(DISKFILE4 *file, uint32_t pos, uint32_t length);
// Writes out what the file's write-behind buffer holds and makes the file's
// bytes durable (the services' sync). 0, -1 (pending) or -120.
int16_t disk4sync(DISKFILE4 *file);
// Gives the file a block buffer: reads are then served from blocks read
// ahead and writes collected into blocks written behind, until
// disk4buffer_end. The buffer is written out before a close, a sync, a
// length query, a length change and a read of the region it holds; a failed
// block write is reported once, by the call that met it, and its bytes are
// dropped. Without memory for the buffer the file stays unbuffered. 0.
int16_t disk4buffer_start(DISKFILE4 *file);
// Writes out and releases the file's block buffer. 0, -1 or -120.
int16_t disk4buffer_end(DISKFILE4 *file);

struct SEQWRITE4 {
    DISKFILE4 *file;    // the file written to
    uint32_t position;  // where the bytes now in the buffer will go
    char *buffer;       // null: every write goes straight to the file
    uint16_t buffer_size;  // bytes the buffer holds
    uint16_t load_size;    // bytes gathered before a write
    uint16_t room;         // bytes the buffer can still take
};

// Sets the writer up to write file from start through the caller's buffer
// of size bytes (null or 0: unbuffered).
void seq4init(SEQWRITE4 *writer, DISKFILE4 *file, uint32_t start, char *buffer, uint16_t size);
// Appends count bytes at the writer's place. 0, or disk4write's result.
int16_t seq4write(SEQWRITE4 *writer, const void *bytes, uint16_t count);
// Writes what the buffer holds. 0, or disk4write's result.
int16_t seq4flush(SEQWRITE4 *writer);

// ------------------------------------------------------------- memo file

struct TABLE4;
struct COLUMN4;

struct MEMOFILE4 {
    DISKFILE4 file;      // the open memo file
    int16_t block_size;  // bytes per block, from the header (or the engine's, for a new file)
    TABLE4 *table;  // none for the file table creation makes and closes
};

// Creates the memo file name (extension FPT) with an empty header of the
// engine's memo_block_size, 512 bytes long. 0; negative (reported) with the
// file as far as it was made.
int16_t m4file_create(MEMOFILE4 *memo, ENGINE4 *engine, TABLE4 *table, const char *name);
// Opens the memo file name for table and reads its block size from its
// header. 0; negative (reported: -60 the open, -70 a header shorter than 8
// bytes), the file then left open for table close to close.
int16_t m4file_open(MEMOFILE4 *memo, TABLE4 *table, const char *name);
// count: in, the capacity of *text (0 when it is not the caller's buffer);
// out, the length read. *text may be replaced by a larger buffer.
int16_t m4file_read(MEMOFILE4 *memo, int32_t block, char **text, uint16_t *count);
// As m4file_read, also giving the entry's type (bytes 0-3) when type is set.
int16_t m4file_read_typed(MEMOFILE4 *memo, int32_t block, char **text, uint16_t *count,
                          uint32_t *type);
// Stores the text: over the entry at *block where it is large enough, else
// at the next free block (the header's next free block moved on under the
// table's append lock); *block gets where it went (0 for an empty text).
// 0; -1 or a negative fault code (reported) with *block unchanged; or the
// positive result of a refused lock.
int16_t m4file_write(MEMOFILE4 *memo, int32_t *block, const char *text, uint16_t length);
// As m4file_write, storing the given entry type instead of 1.
int16_t m4file_write_typed(MEMOFILE4 *memo, int32_t *block, const char *text, uint16_t length,
                           uint32_t type);

// ---------------------------------------------------------- memo columns

struct MEMOTEXT4 {
    int16_t changed;      // assigned since it was read: written with the record
    int16_t must_reread;  // the text held is not the current record's
    char *text;  // own buffer, the shared empty text, or none before first use
    uint16_t length;      // bytes of the text
    uint16_t capacity;    // bytes the own buffer holds before its zero byte (0: not own)
    COLUMN4 *column;      // the memo column it belongs to
    uint32_t entry_type;  // entry type read or to be written; 1 for text
};

// ---------------------------------------------------------------- tables

// The xBase families a table is read as when its engine reads by evidence.
enum FAMILY4 : uint8_t {
    FAMILY4_UNDECIDED = 0,  // 32-byte descriptors, dBase III, IV or FoxPro: the memo file decides
    FAMILY4_DBASE2 = 1,   // 8-byte header, 16-byte descriptors, records at 521
    FAMILY4_DBASE3,       // 32-byte descriptors; .DBT of the dBase III layout
    FAMILY4_DBASE4,       // 32-byte descriptors; .DBT of the dBase IV layout
    FAMILY4_DBASE7,       // 68-byte header, 48-byte descriptors; .DBT (IV entries)
    FAMILY4_FOXPRO,       // 32-byte descriptors; .FPT, 10-digit references
    FAMILY4_VFP,          // 32-byte descriptors and a 263-byte backlink; .FPT/.DCT, 4-byte references
};

// Memo file formats.
enum MEMOFORMAT4 : uint8_t { MEMO4_NONE = 0, MEMO4_FPT, MEMO4_DBT3, MEMO4_DBT4 };

// What open found in a table read by evidence, and what a faithful copy of
// it must change. Owned by the TABLE4 (released by close).
struct LAYOUT4 {
    uint8_t family;            // FAMILY4_...
    uint8_t memo_format;       // MEMO4_...: the memo file the table's references point into
    uint8_t memo_binary_refs;  // references are 4-byte little-endian block numbers
    uint8_t memo_file_found;   // the memo file is open (memo_file)
    int16_t memo_open_errno;   // without memo_file_found: the memo file is there but its open failed so (errno)
    uint8_t memo_extension_guessed;  // no memo file, and neither the family nor the version byte names its extension
    char memo_extension[4];    // "FPT", "DBT", "DCT" (empty without memo columns)
    uint8_t *image;            // header area [0, header length) with the repairs applied
    uint32_t image_length;     // the header length: where record 1 starts
    uint32_t file_length;      // data file length at open
    int64_t claimed_count;     // the header's record count
    uint8_t found_version;     // byte 0 as found
    uint8_t found_date[3];     // date bytes as found (year byte, month, day)
    uint8_t date_valid;        // month 1-12 and day 1-31
    uint8_t date_mod100;       // the table writes its year as year mod 100, not year - 1900
    uint8_t record_length_fixed;  // the header's record length was replaced by the widths
    uint8_t flags_fixed;       // byte 14 or the index bit of byte 28 was cleared
    uint8_t end_marker;        // a 0x1A begins the slot right after the last record
    uint32_t partial_bytes;    // without end_marker: the bytes of a partial record after the last whole one
    uint32_t padding_slots;    // whole slots from the end-of-file marker on: not records
    uint8_t header_length_fixed;  // the header's header length was replaced by the one the terminator gives
    uint8_t terminator_fixed;  // the byte after the last descriptor was not the terminator; 0x0D restored
    uint16_t stated_header_length;  // header bytes 8-9 as found
    uint16_t stated_record_length;  // header bytes 10-11 as found
    int32_t records;           // records found: the whole slots before the end-of-file marker
    int32_t damaged_record;    // the one record whose first byte is no deletion flag (carried as it is); 0: none
    uint8_t damaged_flag;      // that record's first byte
    uint32_t stale_bytes;      // bytes after the end-of-file marker (not records; a copy leaves them out)
    uint32_t memo_block_size;  // bytes per memo block
    uint32_t memo_first_block; // first block past the memo header
    uint32_t memo_next_free;   // the memo header's next free block
    uint8_t memo_next_free_be; // the memo header stores it big-endian
    uint32_t memo_length;      // memo file length at open
    uint32_t memo_pairless_from;  // dBase III: no 0x1A 0x1A from here to the memo file's end (0: not known)
};

// Totals of the memo references resolved so far (table4memo_check).
struct MEMOCHECK4 {
    uint32_t texts;            // non-empty references resolved
    uint64_t bytes;            // their text bytes
    uint32_t end_block;        // first block past every referenced entry
};

// The memo file read by evidence (memo_evidence.cpp): every memo reference
// of every record, each judged against the memo file, and the entries no
// record refers to that read whole by their headers.
enum MEMOREASON4 : uint8_t {
    MEMO4_PROVEN = 0,          // the entry reads whole where the reference points
    MEMO4_NOT_A_BLOCK,         // the reference's bytes are no block number
    MEMO4_NO_MEMO_FILE,        // the table's memo file is missing or cannot be opened
    MEMO4_NO_BLOCK_SIZE,       // no block size reads the memo file's entries
    MEMO4_INTO_HEADER,         // the block lies in the memo header
    MEMO4_PAST_END,            // the block lies past the memo file's end
    MEMO4_NO_ENTRY,            // no entry header at the block (dBase IV)
    MEMO4_BAD_TYPE,            // an entry type that no writer uses (.FPT)
    MEMO4_SHORT_LENGTH,        // an entry length below its own header (dBase IV)
    MEMO4_RUNS_PAST_END,       // the entry's length runs past the memo file's end
    MEMO4_NO_END_MARKER,       // a dBase III text with no 0x1A before the file's end
    MEMO4_RUNS_INTO,           // the entry runs into the entry another reference points at
    MEMO4_INSIDE,              // the block lies inside the entry another reference points at
    MEMO4_SHARED,              // another reference points at the same entry
};

// One non-empty memo reference; kept small, as every reference of the
// table is held at once. Its record is not kept: the references come in
// record order, and the records of those a message names are found again
// (MEMODETAIL4), as are their bytes.
struct MEMOREF4 {
    uint32_t block;      // the block it names (0 for MEMO4_NOT_A_BLOCK)
    int16_t column;      // index into the table's columns
    uint8_t reason;      // MEMOREASON4
    uint8_t raw_length;  // 10 or 4
};
static_assert(sizeof(MEMOREF4) == 8, "a memo reference is held in 8 bytes");

// What the message of a reference that cannot be proven names besides it.
struct MEMODETAIL4 {
    uint32_t ref;        // index of the reference
    uint32_t other;      // RUNS_INTO, INSIDE, SHARED: index of the other reference
    uint32_t value;      // BAD_TYPE: the type; SHORT_LENGTH, RUNS_*: the entry's length
    int32_t record;      // the reference's record (1-based)
    int32_t other_record;  // the other reference's record
};

struct MEMOCARVED4 {
    uint32_t block;      // where the entry starts
    uint32_t length;     // its text bytes (a dBase III text: up to its end marker)
    uint32_t type;       // .FPT entry type; 1 otherwise
};

constexpr uint32_t MEMO4_CHUNK = 4096;  // references a chunk holds

struct MEMOEVIDENCE4 {
    MEMOREF4 **chunks;           // the references, in record order, then column order (memo4ref)
    uint32_t chunk_count;
    uint32_t chunk_capacity;
    uint32_t ref_count;
    uint32_t *order;             // the references with a block, by block (memo4evidence_judge)
    uint32_t order_count;
    uint32_t order_capacity;
    MEMODETAIL4 *details;        // of the references not proven, in reference order
    uint32_t detail_count;
    uint32_t detail_capacity;
    MEMOCARVED4 *carved;         // in block order
    uint32_t carved_count;
    uint32_t carved_capacity;
    uint8_t memo_found;          // the memo file is open
    uint8_t format;              // MEMO4_...: the layout the entries show
    uint8_t format_by_bytes;     // differs from what the file's name and the table say
    uint8_t block_size_recovered;// the header's block size does not read the entries; block_size does
    uint8_t next_free_be;        // the header keeps its next free block big-endian
    uint32_t header_block_size;  // as the header gives it (0 for a dBase III file: always 512)
    uint32_t block_size;         // the one the entries are read with (0: none found)
    uint32_t first_block;        // first block past the memo header
    uint32_t header_next_free;   // as the header gives it
    uint32_t memo_length;        // bytes in the memo file
    uint32_t blocks;             // blocks the memo file holds, a last partial one counted
    uint32_t end_block;          // first block past every proven (and carved) entry
    uint32_t texts;              // proven references
    uint64_t bytes;              // their text bytes
    uint32_t set_aside;          // references not proven
    char memo_name[260];         // the memo file's own name, for messages
};

struct COLUMN4 {
    char name[11];  // first, so the record's address is the name's; at most 10 characters, zero-ended
    uint16_t length;   // bytes the column takes in the record
    int16_t decimals;  // decimals of N and F columns, else 0
    int16_t type;      // the type letter, upper case
    uint16_t offset;   // where its first byte is in the record (the deletion flag is byte 0)
    TABLE4 *owner;     // the table it belongs to
    MEMOTEXT4 *memo;  // set for memo columns (M, G, P) only
};

struct COLUMN4SPEC {
    const char *name;  // none ends the array
    char type;         // the type letter
    uint16_t length;   // the width
    int16_t decimals;  // decimals of N and F columns
};

struct TABLE4 {
    CHAIN4LINK link;      // first: membership in the engine's tables chain
    uint8_t header[10];   // header bytes 0-9; bytes 4-7 are the count cache
    char *old_buffer;     // record_length + 1 bytes: the record as read, before changes
    char *record;         // record_length + 1 bytes: the current record, deletion flag first
    uint16_t record_length;  // bytes per record, deletion flag included
    int16_t record_changed;  // the record buffer differs from the file's record
    int32_t recno;           // the current record number, -1 for none
    int32_t old_recno;       // the record the old buffer holds, -1 for none
    DISKFILE4 data;          // the open data file
    char alias[11];          // the data file's base name, upper case
    uint8_t old_copy;        // the old buffer holds the current record's bytes as read
    ENGINE4 *engine;         // the engine the table was opened under
    uint16_t production_index;  // header bytes 28-29 as read
    COLUMN4 *columns;        // column_count columns in record order
    int16_t column_count;
    MEMOTEXT4 *memos;        // memo_count memo texts, one per memo column in order
    int16_t memo_count;
    int32_t lock_slot;       // room for one record lock without an allocation
    int32_t *locks;          // record numbers locked: lock_slot or an allocated array
    int16_t lock_capacity;   // room in locks
    int16_t locks_held;      // record locks held
    int16_t file_locked;  // the whole lock range is held (table4lock_all)
    int16_t append_locked;   // the append byte is locked
    int16_t header_changed;  // the count or date must be written at close
    CHAIN4 indexes;  // always empty in this system
    int16_t bof;             // a move ran into the start of the table
    int16_t eof;             // the position is past the last record
    MEMOFILE4 memo_file;     // the memo file; its handle -1 when the table has none
    // Read by evidence only (null/zero otherwise): the family layout, the
    // header area as found with the repairs a copy needs, what open found.
    LAYOUT4 *layout;
};

// Open, create, close.
//
// Opens the table name (extension DBF added when it has none) under engine:
// read by the evidence of its own bytes when the engine's read_by_evidence
// is set (what was found: table4layout), else by its header and
// descriptors, the header's record count never trusted. Gives the table,
// positioned before its first record, its memo file open where it has one;
// null on failure, the fault reported and left in the engine's fault_code
// (70 for a quiet open failure), nothing of the table left open.
TABLE4 *table4open(ENGINE4 *engine, const char *name);
// Creates the table name with the columns wanted (and an empty memo file
// where a memo column is asked for) and opens it. Null on failure
// (reported), the files made so far left.
TABLE4 *table4create(ENGINE4 *engine, const char *name, const COLUMN4SPEC *columns_wanted, const void *tags);
// Writes the current record and a changed header (count and date), releases
// the locks, closes the files and gives the table back to its pool. 0, or
// the last fault (the table is closed all the same).
int16_t table4close(TABLE4 *table);

// Navigation. Every move writes a changed current record first (and locks
// the record it reads where the engine's lock_on_read is set).
//
// The record count from the data file's length (whole records after the
// header, up to the end-of-file marker for a table read by evidence); -1
// when a fault is pending or the length cannot be had.
int32_t table4reccount(TABLE4 *table);
int32_t table4recno(TABLE4 *table);         // the current record, -1 for none
int16_t table4eof(TABLE4 *table);           // 1 past the last record; -1 when a fault is pending
int16_t table4bof(TABLE4 *table);           // 1 after a move into the start; -1 when a fault is pending
int16_t table4column_count(TABLE4 *table);  // -1 when a fault is pending
// Reads the first record. 0; 3 when there is none (then at the end); a
// negative code on failure, the position unchanged.
int16_t table4top(TABLE4 *table);
// Reads record recno. 0; 5 when it lies beyond the end of the file (-70
// reported instead where report_read_fault is set); negative on failure,
// the position unchanged.
int16_t table4go(TABLE4 *table, int32_t recno);
// Moves past the last record (the buffer blank, eof set). 3, or negative.
int16_t table4go_eof(TABLE4 *table);
// Moves n records on (back for n < 0) and reads the record reached. 0; 3
// when the move runs past the last record (then at the end); 4 when it runs
// into the start (then at record 1, bof set); negative on failure, the
// position unchanged (-910 reported for a skip from no record).
int16_t table4skip(TABLE4 *table, int32_t n);

// Record buffer, write and append.
//
// Writes the current record and its changed memo texts when it changed. 0,
// a negative code, or a refused lock's positive result (the record still
// changed).
int16_t table4flush_record(TABLE4 *table);
// table4flush_record, then a changed header. 0 or the first failure.
int16_t table4flush(TABLE4 *table);
// Appends a record of spaces (and the end-of-file marker) under the append
// lock and makes it current. 0, or the failure with the table as it was.
int16_t table4append_blank(TABLE4 *table);
// Readies the record buffer for table4append (copy_memos: the current
// memo texts go with it). 0 or negative.
int16_t table4append_start(TABLE4 *table, int copy_memos);
// Appends the record buffer as a new last record under the append lock. 0,
// or the failure with the table as it was.
int16_t table4append(TABLE4 *table);
// Writes today's date (stamp_date) and the record count (store_count) into
// the header. 0 or negative.
int16_t table4header_update(TABLE4 *table, int stamp_date, int store_count);
// The deletion byte of the current record, and its assignment (which marks
// the record changed like a column assignment).
char table4deletion_flag(TABLE4 *table);
void table4assign_deletion_flag(TABLE4 *table, char flag);  // ' ' live, '*' deleted

// Reading by evidence (the engine's read_by_evidence) and the faithful copy.
// What open found in a table read by evidence; null for any other table.
const LAYOUT4 *table4layout(TABLE4 *table);
// The current record's bytes, deletion flag first, record_length long.
const char *table4record_bytes(TABLE4 *table);
// Appends the given record bytes exactly as they are (memo references
// included) after the last whole record, with the end-of-file marker after
// it. 0, or the nonzero result of the lock or the write.
int16_t table4append_record(TABLE4 *table, const char *bytes);
// Resolves every memo reference of the current record in the memo file
// (entry within the file, past the memo header, of the family's entry
// shape) and adds the texts to totals. 0, or a negative fault code
// (reported, naming the file): a reference not in the table's encoding, a
// reference with no memo file, into the memo header, or past its end.
int16_t table4memo_check(TABLE4 *table, MEMOCHECK4 *totals);

// Reference i of the evidence.
inline MEMOREF4 *memo4ref(const MEMOEVIDENCE4 *evidence, uint32_t i) {
    return &evidence->chunks[i / MEMO4_CHUNK][i % MEMO4_CHUNK];
}

// The memo file read by evidence. memo4evidence_add takes the current
// record's memo references (empty ones are left out); memo4evidence_judge
// then decides the memo file's layout and block size by what the referenced
// blocks hold (whatever the extension says: .FPT, dBase III or dBase IV),
// and judges every reference (reason, other). memo4evidence_carve lists the
// entries no proven reference covers that read whole by their headers.
// 0, or a negative fault code (reported: out of memory, a failed read).
int16_t memo4evidence_add(TABLE4 *table, MEMOEVIDENCE4 *evidence);
int16_t memo4evidence_judge(TABLE4 *table, MEMOEVIDENCE4 *evidence);
int16_t memo4evidence_carve(TABLE4 *table, MEMOEVIDENCE4 *evidence);
void memo4evidence_free(MEMOEVIDENCE4 *evidence);
// For a table whose memo file is missing and whose references are kept as
// they are: the version byte stays as found when it announces a memo file,
// so that the kept references still belong to one (open would give the
// copy the family's byte for a table without a memo file).
void table4keep_memo_version(TABLE4 *table);
// 1 when the column holds memo references as the table's family writes
// them (memo4evidence_add takes these).
int memo4column_holds_reference(TABLE4 *table, COLUMN4 *column);
// The block a reference of width bytes names: 0 none, -1 not a block
// number (width 10: ASCII digits between blanks; width 4: little-endian).
int64_t memo4reference_block(const uint8_t *place, uint32_t width);
// The bytes of reference i (one that cannot be proven) as the data file
// holds them (raw_length of them), and its record. 0, or a negative fault
// code (reported).
int16_t memo4evidence_raw(TABLE4 *table, const MEMOEVIDENCE4 *evidence, uint32_t i, uint8_t *raw);
int32_t memo4evidence_record(const MEMOEVIDENCE4 *evidence, uint32_t i);
// What is wrong with one reference, as one line: "record 17, NOTES: block
// 412 is past the end of CUST.FPT (409 blocks)".
void memo4evidence_line(TABLE4 *table, const MEMOEVIDENCE4 *evidence, uint32_t ref, char *line, size_t size);
// The next free block the memo header must hold: past every proven and
// carved entry, and set back to the file's end where it points far past it.
uint32_t memo4evidence_next_free(const MEMOEVIDENCE4 *evidence);
// 1 when the memo header must change for the proven entries: its next free
// block lies inside them, or its block size was recovered.
int memo4evidence_header_wrong(const MEMOEVIDENCE4 *evidence);
// The bytes of the memo header a repair rewrites: how many from the start
// (the next free block; with a recovered block size, up to and with it).
uint32_t memo4evidence_header_span(const MEMOEVIDENCE4 *evidence);
// Puts into header (the file's first memo4evidence_header_span bytes, as
// read) the next free block (memo4evidence_next_free) in the byte order of
// the layout the entries show (big-endian in a .FPT, little-endian in a
// .DBT) and a recovered block size.
void memo4evidence_patch_header(const MEMOEVIDENCE4 *evidence, uint8_t *header);

// Locking.
int16_t table4lock_record(TABLE4 *table, int32_t recno);
// Locks the append byte (implied while the table is locked whole). 0, 50,
// or negative (disk4lock).
int16_t table4lock_append(TABLE4 *table);
// 1 when the table holds the record's lock, 0 when not, -1 when a fault is pending.
int16_t table4is_record_locked(TABLE4 *table, int32_t recno);
// Releases the append byte (the count cache then forgotten). 0, or -1.
int16_t table4unlock_append(TABLE4 *table);
// Releases every record lock. 0, or -1 with the locks not yet released kept.
int16_t table4unlock_records(TABLE4 *table);
// Writes the current record, writes out the block buffers, and releases
// the whole-table lock, the append byte and the record locks. 0, or the
// first failure.
int16_t table4unlock_all(TABLE4 *table);
// Locks the whole lock range of the data file (the append byte and every
// record byte) in one region, waiting as any lock waits; sets the file-lock
// flag. While it is held, record and append locks are implied and cost no
// call, the record-count cache stays valid, and the data and memo files
// move their bytes through block buffers. table4unlock_all writes those
// out and releases it. 0, 50, or a negative code.
int16_t table4lock_all(TABLE4 *table);
// Writes the current record and the block buffers of the data and memo
// file, and makes both files durable. 0 or a negative code.
int16_t table4sync(TABLE4 *table);
// Locks (and releases) the region table4lock_all locks on a data file
// opened on its own with disk4open, waiting as any lock waits. 0, 50, or
// a negative code.
int16_t table4lock_data_file(DISKFILE4 *data);
int16_t table4unlock_data_file(DISKFILE4 *data);
// Locks, on a data file opened on its own, the byte just before that
// region: runs of the repair tool hold it from before they open the table
// to their end, one run at a time. 0, 50, or a negative code.
int16_t table4lock_repair(DISKFILE4 *data);

// --------------------------------------------------------------- indexes
//
// The index files of a table (engine/indexes/): found beside it, checked
// against its records, rebuilt from their own tag definitions. Every tag's
// keys are recomputed from the records (deleted ones included, as the
// formats index them; FOR conditions applied), sorted within a fixed memory
// budget, and compared with or written as the format's pages.

// What a note of the index check or rebuild is about.
enum INDEX4NOTEKIND : uint8_t {
    INDEX4_NOTE_CURRENT = 1,    // a tag agrees with the records (keys: its keys)
    INDEX4_NOTE_STALE,          // a tag disagrees; text says how
    INDEX4_NOTE_REBUILT,        // a tag was rebuilt (keys: the keys written)
    INDEX4_NOTE_REFUSED,        // a tag or file cannot be rebuilt; text says why
    INDEX4_NOTE_UNREADABLE,     // an index file cannot be read as its format; text says why
    INDEX4_NOTE_MISSING,        // the structural bit is set and no index file is beside the table
    INDEX4_NOTE_UNATTACHED,     // a structural-named index file beside a table whose bit is clear
    INDEX4_NOTE_UNCHECKED,      // a tag's old keys could not be compared (damaged pages); text says why
};

struct INDEX4NOTE {
    uint8_t kind;            // INDEX4_NOTE_...
    const char *file;        // the index file's path
    const char *tag;         // the tag's name; null for a note about the file
    const char *expression;  // the tag's key expression (null for a file note)
    const char *filter;      // its FOR expression, empty for none
    uint32_t keys;
    const char *text;        // what was found, or empty
};

typedef void (*INDEX4NOTEFN)(void *context, const INDEX4NOTE *note);

constexpr int INDEX4_FILES_MAX = 8;

// One index file of a table.
struct INDEX4PLACE {
    char path[1024];     // the file as it is on disk
    uint8_t format;      // 1 .CDX, 2 .IDX, 3 .MDX, 4 .NDX, 5 .NTX
    uint8_t structural;  // the table's structural .CDX (.DCX) or production .MDX (bit 0 of byte 28)
};

struct INDEX4FOUND {
    int16_t count;                          // index files found that belong to the table
    INDEX4PLACE files[INDEX4_FILES_MAX];
    uint8_t structural_bit;                 // header byte 28 bit 0 is set
    uint8_t structural_missing;             // ... and no structural file is beside the table
    uint8_t unattached;                     // a .CDX (.DCX) named like the table although the bit is clear
    char unattached_path[1024];             // that file
    int16_t left_out;                       // single files of the table past INDEX4_FILES_MAX
    char left_out_path[1024];               // the first of them
};

// Finds the index files of the open table: with bit 0 of header byte 28
// set, the .CDX (FoxPro family) or .MDX (dBase IV and later) named like the
// table in its folder, any letter case (a database container NAME.DBC: its
// .DCX, of the .CDX layout); with it clear, a .CDX (.DCX) named like the
// table is noted as unattached (not listed). 0, or negative when the
// folder cannot be read (reported). The single .NDX and .NTX files are
// added by index4find_single.
int16_t index4find(TABLE4 *table, INDEX4FOUND *found);

// Lists the unattached file of found first, as the structural .CDX it is
// named for, when it reads as one (its tag definitions; the caller sets the
// header's flag once it is rebuilt): 1; 0 when there is none, it is not an
// index file, the table is of the dBase IV or later family (whose flag
// means a production .MDX) or there is no room; negative when it cannot be
// read (reported).
int16_t index4list_unattached(TABLE4 *table, INDEX4FOUND *found);

// Adds to found the single index files beside the open table that belong
// to it: each .NDX (dBase III), .NTX (Clipper family), and standalone .IDX
// or .CDX not named like the table (FoxPro family), any letter case, whose
// key and FOR expressions compile against the table's columns (an .NTX
// naming another alias does not), in name order, while found has room
// (those past it counted in left_out, the first named). A file that cannot
// be opened or read as its format is no evidence for any table and is
// skipped. 0, or negative when the folder or a file cannot be read
// (reported).
int16_t index4find_single(TABLE4 *table, INDEX4FOUND *found);

// Compares every tag of every listed index file with the table's records,
// noting each tag current or stale and each file that cannot be read, the
// missing and the unattached structural file. *findings counts the notes
// that are not CURRENT. Changes nothing. 0 or negative (a fault reported).
int16_t index4check(TABLE4 *table, const INDEX4FOUND *found, INDEX4NOTEFN note, void *context, int32_t *findings);

// Rebuilds every listed index file from the table's records into the new
// file work_paths[i] (created exclusively beside it), each in its old
// layout: tags in their order, flags, key lengths, page size, header bytes
// kept. Every tag is first compiled and checked (refusals named, nothing
// written), then its keys recomputed and, where the old file's keys can be
// read, compared with them: a tag whose old keys are out of order, or
// most of whose old keys disagree with the records, is refused as an
// encoding or collation this engine cannot reproduce. Gives 0 when every
// file was written (each tag noted REBUILT), 1 when a tag or file was
// refused (noted; no file written), negative on a fault (reported; the
// work files it created are removed). The work files are written and
// closed, not synced: the caller makes them durable once it has sealed them.
int16_t index4rebuild(TABLE4 *table, const INDEX4FOUND *found, const char *const *work_paths, INDEX4NOTEFN note,
                      void *context);

// The sort work files of a check or rebuild: NAME.$T1S000 to NAME.$T1S999
// beside a table its engine may write (NAME the data file without its
// extension), else tblmend-PID-NNN.sort in $TMPDIR or /tmp; each is removed
// again by the call that made it. A killed run leaves them behind:
// index4remove_sort_files removes those beside the table (-80 reported).
constexpr int INDEX4_SORT_NAMES = 1000;
int16_t index4remove_sort_files(TABLE4 *table);

// ---------------------------------------------------------------- columns

// True for the types whose column holds a memo block reference.
int column4type_is_memo(int type);

COLUMN4 *column4by_number(TABLE4 *table, int16_t n);  // none for n outside 1..column count
// The column's record members (COLUMN4).
const char *column4name(COLUMN4 *column);
int16_t column4type(COLUMN4 *column);
uint16_t column4length(COLUMN4 *column);  // widths up to 65534
int16_t column4decimals(COLUMN4 *column);
// The column's bytes in the current record buffer (not zero-ended).
char *column4place(COLUMN4 *column);
// The same, the record then marked changed.
char *column4place_for_change(COLUMN4 *column);
int16_t column4char(COLUMN4 *column);                          // its first byte
void column4assign_char(COLUMN4 *column, int16_t character);  // that byte, then spaces
void column4blank(COLUMN4 *column);                           // spaces
// A copy of its bytes (at most 256), zero-ended, in storage the next call reuses.
char *column4text(COLUMN4 *column);
// The text, cut to the width or padded with spaces (the record marked changed).
void column4assign(COLUMN4 *column, const char *text);
void column4assign_n(COLUMN4 *column, const char *bytes, uint16_t count);
int32_t column4long(COLUMN4 *column);                   // its bytes as a number
void column4assign_long(COLUMN4 *column, int32_t value);  // right-aligned

// A memo column's text (read from the memo file when not yet read for the
// current record); another column's bytes as column4text. Null when the
// read failed (reported).
const char *column4memo_text(COLUMN4 *column);
// Length of the text column4memo_text gave last (zero bytes included).
uint16_t column4memo_length(COLUMN4 *column);
// Entry type of the text held (1 unless read from an entry of another type).
uint32_t column4memo_type(COLUMN4 *column);
// Sets the memo text held for the current record (written to the memo file
// when the record is). 0; -920 without memory; -1 when a fault is pending.
int16_t column4memo_assign(COLUMN4 *column, const char *text);
int16_t column4memo_assign_n(COLUMN4 *column, const char *bytes, uint16_t length);
int16_t column4memo_assign_typed(COLUMN4 *column, const char *bytes, uint16_t length,
                                 uint32_t type);
// Reads the current record's text of the column (none before the first
// record). 0 or negative.
int16_t column4memo_load(COLUMN4 *column);
// Reads the text the column's reference names into its memo text. 0 or negative.
int16_t column4memo_read(COLUMN4 *column);
void column4memo_reset(COLUMN4 *column);  // forgets the text: read again when asked for
// Writes the text when it changed (column4memo_write). 0 or the failure.
int16_t column4memo_flush(COLUMN4 *column);
// Stores the text in the memo file and its block in the column. 0, a lock's
// positive result, or negative.
int16_t column4memo_write(COLUMN4 *column);
// Locks the current record and reads the memo references it holds on disk
// into the old buffer, once per record. 0 or the failure.
int16_t table4memo_refs_load(TABLE4 *table);

// ---------------------------------------------------------- file services
//
// Every system call of the engine goes through this table, so that tests can
// replace one operation and fail it. Paths are real file-system paths (the
// engine maps its DOS-style names onto them first, see file4match_name).
// Every operation gives 0 (or a count) on success and -errno on failure.

// How open opens (its second argument).
constexpr int FILE4_OPEN = 0;       // an existing file, for reading and writing
constexpr int FILE4_CREATE = 1;     // a new file (or an emptied one unless exclusive)
constexpr int FILE4_OPEN_READ = 2;  // an existing file, for reading only
// Its third argument: a set of these (0: none).
constexpr int FILE4_EXCLUSIVE = 1;  // with FILE4_CREATE: refused when the name exists
constexpr int FILE4_NO_FOLLOW = 2;  // a symbolic link as the last component is refused
// With FILE4_CREATE: made with the permission bits 0600 (a folder's default
// ACL then grants nobody else anything either), not 0666 under the mask.
constexpr int FILE4_PRIVATE = 4;
// Every open is refused with -EISDIR for a directory and FILE4_NOT_REGULAR
// for any other file that is not a plain file (a FIFO, a device, a socket),
// without blocking on it: the engine reads and writes plain files only.
constexpr int FILE4_NOT_REGULAR = -6;  // -ENXIO

// What stat(2) tells of a file.
struct FILE4STATUS {
    uint64_t device;
    uint64_t inode;
    uint32_t mode;   // permission bits (07777)
    uint32_t owner;
    uint32_t group;
    uint32_t links;
    int64_t size;
    uint8_t regular; // a plain file (not a directory or device)
    uint8_t link;    // status: the name itself is a symbolic link (what it leads to is described)
    uint32_t link_owner;   // status, for a link: the owner of the link itself
    int64_t changed_sec;   // the last change of the file's bytes (modification time)
    int64_t changed_nsec;
};

struct FILE4SERVICES {
    int (*open)(const char *path, int how, int exclusive);  // descriptor; how is FILE4_...
    int (*close)(int fd);
    long (*read_at)(int fd, uint32_t pos, void *buffer, uint32_t count);
    long (*write_at)(int fd, uint32_t pos, const void *buffer, uint32_t count);
    int64_t (*length)(int fd);
    int (*set_length)(int fd, uint32_t length);
    int (*lock)(int fd, uint32_t pos, uint32_t length);    // -EAGAIN when held
    int (*unlock)(int fd, uint32_t pos, uint32_t length);
    int (*sync)(int fd);
    int (*remove)(const char *path);
    int (*rename)(const char *from, const char *to);
    int (*link)(const char *existing, const char *new_name);  // a second name
    // Calls each(name, context) for every entry of the directory; a nonzero
    // answer of each stops the walk.
    int (*list_dir)(const char *dir, int (*each)(const char *name, void *context), void *context);
    int (*sync_dir)(const char *dir);
    // A read lock, for a descriptor opened with FILE4_OPEN_READ.
    int (*lock_shared)(int fd, uint32_t pos, uint32_t length);  // -EAGAIN when held
    // 1 when path names the very file fd is open on (device and inode), 0
    // when it names another file or nothing.
    int (*same_file)(int fd, const char *path);

    // What the file system holds under a path (symbolic links followed).
    int (*status)(const char *path, FILE4STATUS *status);
    // The path with every symbolic link, "." and ".." resolved (absolute).
    int (*resolve)(const char *path, char *resolved, size_t size);
    // What the file open on fd is (fstat(2)); link is 0.
    int (*file_status)(int fd, FILE4STATUS *status);
    // Makes the file open on to share the bytes of the one open on from (a
    // reflink clone); -EOPNOTSUPP, -EXDEV, -EINVAL where the file system
    // cannot, and nothing was changed then.
    int (*clone)(int from, int to);
    // The user the process acts as (its effective user id).
    int64_t (*user)();
};

const FILE4SERVICES *file4services();  // the table in use
// Installs a table (null restores the real one); gives the one it replaces.
const FILE4SERVICES *file4services_set(const FILE4SERVICES *services);
const FILE4SERVICES *file4services_posix();  // the operating system's own

// Maps an engine name (either separator, any letter case) onto the file
// system: every component matched without regard to case (an exact match
// wins, else the first in byte order). A missing last component keeps its
// letters as given. Gives 0, or -1 when the result does not fit or a
// directory on the way cannot be read.
int file4match_name(const char *name, char *path, size_t size);
// As file4match_name, giving -errno instead of -1: -ENAMETOOLONG, or the
// error of the directory listing that failed.
int file4match_reason(const char *name, char *path, size_t size);
// As file4match_name, telling also whether the file exists: 1 when it does
// (path names it), 0 when it does not, -1 when the name cannot be mapped.
int file4match_existing(const char *name, char *path, size_t size);
// 1 when a file matching the name exists, 0 when none does, -1 when that
// cannot be told (a directory on the way cannot be read).
int file4name_exists(const char *name);
// As file4match_existing, telling also whether the match is in doubt: 2 when
// another entry of the directory matches the last component as well as the
// one in path (twin names it, in the same directory), else twin is empty.
int file4match_unique(const char *name, char *path, size_t size, char *twin, size_t twin_size);
// The memo file of the data file at data_path (a mapped path) with the
// extension ext: its name is the data file's with the extension replaced,
// in the letter case of the data file's own extension, and that name is
// matched as file4match_unique matches. 1, 2 (twin), 0 (path holds the
// name), -1.
int file4match_memo(const char *data_path, const char *ext, char *path, size_t size, char *twin, size_t twin_size);

// ------------------------------------------------------------ disk names
//
// Operations on files by name, with the disk layer's discipline: nothing is
// done while the engine holds a negative fault code (-1); a failure is
// reported once through fault4report with the file names and gives the
// negative code; the positive codes are quiet outcomes the caller expects.

// Syncs a directory's entries (-120). A file system that cannot sync a
// directory (EINVAL) counts as done.
int16_t disk4sync_dir(ENGINE4 *engine, const char *dir);
// Removes the named file (-80).
int16_t disk4remove(ENGINE4 *engine, const char *path);
// What is under path (-60 when it cannot be told); *exists is 0 and the
// result 0 when nothing is (exists may be null: then a missing file is -60).
int16_t disk4status(ENGINE4 *engine, const char *path, FILE4STATUS *status, int *exists);
// The absolute path with every symbolic link resolved (-60).
int16_t disk4resolve(ENGINE4 *engine, const char *path, char *resolved, size_t size);

// Records kept in chains begin with their link; a column's name is the
// column record's own address.
static_assert(offsetof(TABLE4, link) == 0, "a TABLE4 sits in its engine's chain by its first member");
static_assert(offsetof(POOL4, link) == 0, "a POOL4 sits in the process-wide chains by its first member");
static_assert(offsetof(COLUMN4, name) == 0, "column4name gives the column record's address");
static_assert(sizeof(TABLE4::header) == 10, "the header copy is header bytes 0-9");
