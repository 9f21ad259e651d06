// The command around the repair: its options, the tables its operands name,
// the run of one table with its report in the form asked for, and the run
// of many tables (one child process each, their reports printed whole).
#pragma once

#include <string>
#include <vector>

#include "tool/tblmend.hpp"

// Statuses of a run of several tables: bits, or-ed together.
constexpr int TBLMEND_MASK_UNREPAIRED = 4;   // a table left unrepaired (refused, needs repair, busy) or with
                                             // memo references set aside by --salvage
constexpr int TBLMEND_MASK_OPERATIONAL = 8;  // a table could not be worked on (a system call failed...)
constexpr int TBLMEND_MASK_USAGE = 16;       // a usage error

// Writes all of text to fd (standard output, standard error, a pipe),
// again where a signal cut a write short; a failing write ends it, as the
// command has nowhere left to tell that.
void command4write_all(int fd, const std::string &text);

struct COMMAND4 {
    SALVAGE4OPTIONS salvage;
    int quiet;       // -q: only faults and the summary
    int verbose;     // -v: every header value before and after
    int json;        // --json: one JSON object per table on standard output
    int recursive;   // -r: folders are walked down
    int jobs;        // -j N: tables worked on at once (1 when not given)
    int wait_seconds;  // --wait: the longest wait for another process (-1: no bound, 0: --no-wait)
    const char *output_dir;  // -o DIR, or null
    std::vector<std::string> operands;
};

// Reads the options; ends the process for --help, --version and a usage
// error (status 2, or 16 with several operands).
void command4parse(int argc, char **argv, COMMAND4 *command);

// One table an operand names: the name the engine opens it by (NAME without
// a .dbf suffix, or the whole file name where the own name holds other
// points or the suffix is .dbc), and the operand as given or the path found.
struct TABLE4NAME {
    std::string name;    // as the engine takes it
    std::string shown;   // for messages: as the user gave it, or the path found in a folder
    int refused;         // the name carries another suffix: refused as the single run refuses it
};

// The tables of every operand in order; a folder gives its tables in byte
// order of their names (with recursive, its folders' too). *folders tells
// whether any operand was a folder. Operand faults (a folder that cannot be
// read) are written to standard error and counted in *faults.
std::vector<TABLE4NAME> names4expand(const COMMAND4 *command, int *folders, int *faults);

// The result of one table, for the summary and the status of many.
// set_aside: repaired by --salvage with memo references blanked and listed, or
// kept pointing into a missing memo file.
enum class Outcome4 : char {
    clean = 'c',
    repaired = 'r',
    set_aside = 's',
    needs_repair = 'n',
    refused = 'x',
    busy = 'b',
    failed = 'f'
};

struct RUN4 {
    const COMMAND4 *command;
    TABLE4NAME table;
    int banner;        // the title row is painted
    int result_fd;     // where the outcome goes as the process ends (-1: nowhere)
};

// Runs one table in this process and ends it with the single table's status.
[[noreturn]] void table4run(const RUN4 *run);

// Runs every table, command->jobs at once, each in a child process; prints
// the reports one after another in the tables' order, then the summary line.
// Gives the status of many.
int batch4run(const COMMAND4 *command, const std::vector<TABLE4NAME> &tables, int operand_faults);

// The JSON object of one table's run, one line with its newline.
struct FAULT4SEEN {
    int16_t code;
    int reason;
    int severe;
    std::vector<std::string> contexts;
};
std::string json4table(const RUN4 *run, const REPORT4 *report, Outcome4 outcome, const FAULT4SEEN *fault,
                       const uint8_t *old_header, int old_known, const uint8_t *new_header, int new_known,
                       const std::vector<std::string> &lines);

// The report lines of a run (as report4print writes them), one by one.
void report4lines(const REPORT4 *report, int check, void (*each)(const char *line, void *context), void *context);

// Header values decoded for -v and --json.
struct HEADER4VALUES {
    unsigned version;
    unsigned year, month, day;  // the date bytes as stored, the year by header4year
    int64_t records;
    unsigned header_length;
    unsigned record_length;
    unsigned transaction;       // byte 14
    unsigned encrypted;         // byte 15
    unsigned table_flags;       // byte 28
    unsigned code_page;         // byte 29
};
HEADER4VALUES header4decode(const uint8_t *bytes, uint8_t family);
// The year a header's year byte stands for: 1900 + byte from 80 on, else
// 2000 + byte (the year-mod-100 habit of many writers).
unsigned header4year(uint8_t byte);

// The one-line form of a fault: "tblmend: NAME: cannot open: REASON (fault -60)".
std::string fault4line(const std::string &shown, const FAULT4SEEN *fault);
