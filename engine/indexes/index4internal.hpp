// What the index subsystem's files share and nothing outside the engine sees:
// the compiled key and FOR expressions, the bounded external sort of keys,
// the description of an index file and its tags that every format's reader
// fills, and the table of operations each format provides, through which the
// shared check and rebuild (index_build.cpp) drive every format alike.
//
// Conventions: results as in engine4.hpp (0 success, negative fault code);
// functions named *_refusal never report, they fill a refusal record the
// caller turns into a report naming the index, the tag and the word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/core/byte_order.hpp"
#include "engine/engine4.hpp"

// ------------------------------------------------------------ expressions

// Result types of an expression (the letters of the matching column types).
enum EXPR4TYPE : uint8_t {
    EXPR4_CHARACTER = 'C',
    EXPR4_NUMERIC = 'N',   // N, F and B columns, arithmetic, VAL
    EXPR4_DATE = 'D',
    EXPR4_LOGICAL = 'L',
    EXPR4_INTEGER = 'I',   // I columns (32-bit)
    EXPR4_CURRENCY = 'Y',  // Y columns: int64, value x 10000
    EXPR4_DATETIME = 'T',  // T columns: Julian day and milliseconds
};

// The value of an expression on one record. Only the members of its type
// are meaningful; the text is the evaluator's and stays valid until the
// next evaluation of the same compiled expression or its release (for an
// expression that is one character column, the text is the record's own
// bytes: valid while they are).
struct EXPR4VALUE {
    uint8_t type;          // EXPR4_...
    uint8_t logical;       // logical: 1 true, 0 false
    uint8_t empty;         // date, datetime: the column was blank (julian 0)
    uint32_t length;       // character: bytes at text
    const char *text;      // character: the bytes, not NUL-terminated
    double number;         // numeric: the value; date: the Julian day; datetime: day + fraction
    int64_t integer;       // integer: the value; currency: value x 10000
    int32_t julian;        // date, datetime: Julian day (2440588 = 1970-01-01), 0 when empty
    int32_t milliseconds;  // datetime: since midnight
};

// Why an expression was refused. word is the word of the source text the
// refusal is about (a function name, a column name, an operator), as
// written, cut to fit; reason is one of the short texts below.
struct EXPR4REFUSAL {
    int16_t code;       // FAULT4_UNRECOGNIZED_FUNCTION, FAULT4_DATA_NAME_NOT_LOCATED, ...
    uint16_t position;  // byte offset of word in the source
    char word[40];
    const char *reason; // "user function", "unknown name", "memo column", "another alias",
                        // "type mismatch", "parameter count", "syntax", "unterminated string",
                        // "too complex"
};

struct EXPR4;  // a compiled expression (expression.cpp)

// Compiles source against the columns of table: column names in any case,
// ALIAS.FIELD and ALIAS->FIELD for the table's own alias (its alias, or its
// base name with every character other than a letter, digit or _ made _),
// the operators and the functions the evaluator knows. Gives the compiled
// expression, or null with the refusal filled (nothing reported, nothing
// left allocated). Memo columns, user functions, other aliases and unknown
// names are refused, never guessed.
EXPR4 *expr4compile_refusal(TABLE4 *table, const char *source, EXPR4REFUSAL *refusal);
void expr4free(EXPR4 *expr);  // null does nothing
uint8_t expr4type(const EXPR4 *expr);        // EXPR4_...
// The natural length of the result: a character result's length on any
// record (TRIM gives the length of the untrimmed text), a column's width,
// STR's length, 8 for dates, 4 integer, 8 currency and datetime, 1 logical;
// for a numeric result that is not a column or STR, 8.
uint32_t expr4length(const EXPR4 *expr);
int16_t expr4decimals(const EXPR4 *expr);    // a numeric column's decimals, else 0
// The table's own columns the expression reads (each listed once), for the
// check that an index belongs to the table and for dBase IV's one-column
// tag flag. Gives the count; at most max numbers (1-based) written.
int16_t expr4columns(const EXPR4 *expr, int16_t *numbers, int16_t max);
// Evaluates on the table's current record buffer (deletion flag first).
// 0, or FAULT4_EVALUATION_OVERFLOW (a character result past 64 KiB),
// unreported. Never touches a file.
int16_t expr4evaluate(EXPR4 *expr, EXPR4VALUE *value);
// The same on the given record bytes (deletion flag first, the table's
// record length), for a pass over the data file read in large blocks.
int16_t expr4evaluate_record(EXPR4 *expr, const char *record, EXPR4VALUE *value);

// 1 when an evaluation since the compile met UPPER or LOWER over a byte
// past 0x7F (which this evaluator leaves as it is; a writer's code page may
// not): the keys of such records are the self-check's to vouch for.
int expr4met_code_page(const EXPR4 *expr);

// Julian day of a proleptic Gregorian date, and back.
int32_t expr4julian(int32_t year, int32_t month, int32_t day);
void expr4calendar(int32_t julian, int32_t *year, int32_t *month, int32_t *day);

// ------------------------------------------------------------------ sort

// A bounded external sort of (key bytes, record number) pairs. Pairs are
// held in memory up to the budget, then sorted and written as a run to a
// work file through the disk layer (so the file services' faults reach it),
// and merged at the end. Order: compare (null: unsigned bytes), then
// ascending record number for equal keys; descending reverses the key
// order only.
struct SORT4;

// Compares two keys of the sort's key length: <0, 0, >0.
typedef int (*SORT4COMPARE)(const uint8_t *a, const uint8_t *b, uint16_t key_length, void *context);

constexpr size_t SORT4_DEFAULT_BUDGET = size_t(64) << 20;  // 64 MiB for pairs and run buffers

// Writes the order_length bytes whose unsigned byte order is a format's
// order of the key (equal bytes exactly where the format's comparison
// says equal), for a sort by bytes of keys that are not ordered by their
// own bytes (numbers, dates).
typedef void (*SORT4ORDER)(const uint8_t *key, uint16_t key_length, uint8_t *order, void *context);

// work_name: the work file to create (exclusively, under engine) when the
// pairs outgrow the budget; removed again by sort4free. Null (reported
// FAULT4_OUT_OF_MEMORY) when no memory is left.
SORT4 *sort4start(ENGINE4 *engine, const char *work_name, uint16_t key_length, size_t budget,
                  SORT4COMPARE compare, void *context, int descending);
// A sort by the bytes order writes for each key (order_length of them;
// at most 512), the keys carried beside them and given back as they came.
SORT4 *sort4start_ordered(ENGINE4 *engine, const char *work_name, uint16_t key_length, size_t budget,
                          SORT4ORDER order, uint16_t order_length, void *context, int descending);
int16_t sort4add(SORT4 *sort, const uint8_t *key, int32_t recno);  // 0 or negative (reported)
// sort4add in two steps, for a feed that evaluates keys on worker threads
// while one thread makes every file call: sort4room tells how many pairs
// sort4put may add without memory or a file call (0 after sort4finish);
// sort4make_room, called when it is 0, grows the arena or writes it out
// as a run (0 or negative, reported). sort4put and sort4order_held touch
// only the sort's own memory: distinct sorts may be driven by distinct
// threads.
uint32_t sort4room(const SORT4 *sort);
int16_t sort4make_room(SORT4 *sort);
void sort4put(SORT4 *sort, const uint8_t *key, int32_t recno);
// Sorts the pairs held in memory now (the CPU part of a run's write or of
// sort4finish, which then skip it). Reports nothing, calls no file.
void sort4order_held(SORT4 *sort);
// The same, only where the next sort4make_room writes a run.
void sort4prepare_room(SORT4 *sort);
// After the last add: sorts what is in memory and prepares the merge. 0 or
// negative (reported).
int16_t sort4finish(SORT4 *sort);
// The next pair in order: 0 with *key (valid until the next call) and
// *recno, 3 past the last, or negative (reported).
int16_t sort4next(SORT4 *sort, const uint8_t **key, int32_t *recno);
// After sort4finish: the pairs from the first again (0 or negative, reported).
int16_t sort4rewind(SORT4 *sort);
uint32_t sort4count(const SORT4 *sort);  // pairs added
uint32_t sort4runs(const SORT4 *sort);   // runs written to the work file (0: all in memory)
// Closes and removes the work file, frees everything. Null does nothing.
// Gives 0 or the negative code of the close or removal (reported).
int16_t sort4free(SORT4 *sort);

// ---------------------------------------------------------- threads
//
// Worker threads of a rebuild (work_threads.cpp). Their jobs touch only
// memory of their own: every file call and report stays on the calling
// thread. Where a thread cannot be started, fewer do the work.

constexpr size_t INDEX4_TEAM_MAX = 16;

// wanted, bounded by the processors and INDEX4_TEAM_MAX; at least 1.
size_t index4threads(size_t wanted);

// A team of up to workers threads waiting for jobs; null when no thread
// could be started (or fewer than 2 were asked for): the caller runs the
// jobs itself.
struct INDEX4TEAM;
INDEX4TEAM *index4team_start(size_t workers);
size_t index4team_size(const INDEX4TEAM *team);  // threads started; 0 for null
// Starts job(context, w) on each worker w (0 to size - 1) and returns at once.
void index4team_post(INDEX4TEAM *team, void (*job)(void *context, size_t worker), void *context);
void index4team_wait(INDEX4TEAM *team);  // until every worker finished the posted job
void index4team_end(INDEX4TEAM *team);   // stops and joins the threads; null does nothing

// Runs job(context, i) for every i below count on up to threads threads
// (the calling one among them), and waits for all.
void index4parallel(size_t count, size_t threads, void (*job)(void *context, size_t i), void *context);

// -------------------------------------------------------- index files

// Index file formats.
enum INDEX4FORMAT : uint8_t {
    INDEX4_CDX = 1,  // compound, FoxPro family (structural when named like the table)
    INDEX4_IDX,      // single, FoxPro family, compact or not
    INDEX4_MDX,      // multiple, dBase IV and later (production when flagged)
    INDEX4_NDX,      // single, dBase III
    INDEX4_NTX,      // single, Clipper-compatible family
};

// The .MDX header byte that is 1 in a table's production file.
constexpr uint32_t MDX4_PRODUCTION_FLAG = 24;
constexpr int INDEX4_EXPRESSION_SIZE = 512;  // longest expression text kept, NUL included
constexpr int INDEX4_TAG_NAME_SIZE = 34;     // dBase 7 names are 32 long

// One tag as its index file defines it (a single index has one tag, named
// like the file). Filled by the format's open from the header pages alone,
// so it is there even when the key pages are damaged.
struct INDEX4TAG {
    char name[INDEX4_TAG_NAME_SIZE];       // as stored, trailing blanks and NULs cut
    char expression[INDEX4_EXPRESSION_SIZE];
    char filter[INDEX4_EXPRESSION_SIZE];   // FOR expression; empty for none
    uint16_t key_length;                   // stored key length
    uint8_t key_type;                      // the format's key type letter (C N D L I T), 0 unknown
    uint8_t unique;
    uint8_t candidate;
    uint8_t descending;
    char collation[9];                     // named collation, empty for machine order
    uint32_t header_offset;                // where the tag's header starts in the file
    uint32_t root;                         // root page (format's own unit)
    // Set by the format's open when the tag cannot be rebuilt whatever the
    // table holds (unknown flag bits, a named collation, a foreign layout):
    // the reason, e.g. "collation GENERAL"; null when none.
    const char *refusal;
    void *format_data;                     // the format's own per-tag record, or null
};

// An index file read by its format: what the check and the rebuild need.
struct INDEX4FILE {
    uint8_t format;          // INDEX4_...
    uint8_t structural;      // the table's structural .CDX / production .MDX
    char path[1024];         // the file's path as the engine names it
    DISKFILE4 file;          // open while the INDEX4FILE is
    uint32_t length;         // file length at open
    int16_t tag_count;
    INDEX4TAG *tags;         // tag_count entries, in the file's tag order
    uint8_t *header;         // the format's header bytes kept for the rebuild, or null
    uint32_t header_length;
    void *format_data;       // the format's own record, or null
    const char *damage;      // after a FAULT4_NOT_INDEX_FILE open: why, e.g. "a damaged tag directory"
};

// Operations of one format. Each reports the disk layer's faults; bytes
// that are not this format give FAULT4_NOT_INDEX_FILE unreported, with the
// reason in the INDEX4FILE's damage (the check notes it and goes on).
struct INDEX4OPS {
    uint8_t format;
    const char *extension;  // "CDX", "IDX", ...
    // Opens path and reads its header and tag definitions into *index
    // (zeroed first). 0, or negative with the file closed and nothing held
    // (FAULT4_NOT_INDEX_FILE unreported, index->damage set).
    int16_t (*open)(INDEX4FILE *index, ENGINE4 *engine, const char *path);
    // Closes the file and frees what open allocated.
    int16_t (*close)(INDEX4FILE *index);
    // Walks the tag's keys in stored order from its root, calling each with
    // the stored key bytes (key_length) and record number; a nonzero answer
    // of each stops the walk and is given back. 0, the answer, or
    // FAULT4_NOT_INDEX_FILE (unreported, *where set to the page) on a page
    // that cannot be read as the format says.
    int16_t (*walk)(INDEX4FILE *index, INDEX4TAG *tag,
                    int (*each)(const uint8_t *key, int32_t recno, void *context), void *context,
                    uint32_t *where);
    // Encodes the value of the tag's key expression as the format stores
    // it, into key (key_length bytes). 0, or 1 when the value's type is not
    // one the tag's key type can hold (the caller refuses the tag).
    int16_t (*encode)(const INDEX4TAG *tag, const EXPR4VALUE *value, uint8_t *key);
    // The order the format's pages keep for this tag (null: unsigned bytes);
    // its context is the INDEX4TAG the keys belong to.
    SORT4COMPARE compare;
    // How the sort may order this tag's keys by bytes where compare is
    // not null: the key length when compare is the keys' own byte order (a
    // character tag), with *order left null; the length of the bytes
    // *order writes (SORT4ORDER, its context the tag) for keys that have
    // an order of their own; 0 for neither (the sort calls compare). Null:
    // always 0.
    uint16_t (*sort_order)(const INDEX4TAG *tag, SORT4ORDER *order);
    // Writes a new index file at path (created exclusively), the header
    // bytes of index copied, the tags in index's order, each from its
    // sorted pairs: next(context, tag number, &key, &recno) gives 0, 3 past
    // the tag's last pair, or negative. Unique tags get only the first pair
    // of each key (the writer drops the others). keys_written[i] tells the
    // keys of tag i. 0 or negative (reported); a failed write leaves the
    // partial file for the caller to remove. The file is not synced (its
    // caller seals and syncs it).
    int16_t (*write)(INDEX4FILE *index, ENGINE4 *engine, const char *path,
                     int16_t (*next)(void *context, int16_t tag, const uint8_t **key, int32_t *recno),
                     void *context, uint32_t *keys_written);
};

// The formats known to the engine, by format number; null for none.
const INDEX4OPS *index4ops(uint8_t format);
extern const INDEX4OPS INDEX4_CDX_OPS;
extern const INDEX4OPS INDEX4_IDX_OPS;
extern const INDEX4OPS INDEX4_MDX_OPS;
extern const INDEX4OPS INDEX4_NDX_OPS;
extern const INDEX4OPS INDEX4_NTX_OPS;

// A character key: the value's text cut or blank-padded to key_length bytes.
inline void index4text_key(const EXPR4VALUE *value, uint32_t key_length, uint8_t *key) {
    uint32_t n = value->length < key_length ? value->length : key_length;
    memcpy(key, value->text, n);
    memset(key + n, ' ', key_length - n);
}

