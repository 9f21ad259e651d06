// Helpers shared by the tests: small table fixtures built byte by byte,
// file helpers, captured standard output, child processes, and a file
// services table that fails a chosen call.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine4.hpp"
#include "platform/platform4.hpp"

using Bytes = std::string;

Bytes read_file(const std::string &path);
void write_file(const std::string &path, const Bytes &bytes);
bool file_exists(const std::string &path);

// A column of a fixture table.
struct Col {
    std::string name;
    char type;
    int length;
    int decimals = 0;
};

// Options of a fixture data file; the defaults are what a sound table has.
struct DbfShape {
    uint8_t version = 0x03;
    uint8_t date[3] = {124, 5, 17};
    int64_t count = -1;         // header count; -1 writes the true count
    int header_length = -1;     // -1: 32 * (columns + 1) + 1
    int record_length = -1;     // -1: 1 + sum of lengths
    bool terminator = true;
    bool end_marker = true;
    Bytes trailer;              // bytes between the terminator and the records
};

// Builds a data file; each record is given whole, deletion byte first.
Bytes dbf_bytes(const std::vector<Col> &cols, const std::vector<Bytes> &records, const DbfShape &shape = {});
// A record from column values, each blank-padded to its width.
Bytes record_of(const std::vector<Col> &cols, const std::vector<Bytes> &values, char deleted = ' ');
// A memo file of the given block size holding texts at consecutive blocks;
// refs receives each text's block number as the ten characters of a record.
struct MemoEntry {
    Bytes text;
    uint32_t type = 1;
};
Bytes fpt_bytes(int block_size, const std::vector<MemoEntry> &entries, std::vector<Bytes> *refs);
Bytes ref_of(int32_t block);  // ten characters, right-aligned

// Equal bytes, or a short message with the sizes and the first difference.
::testing::AssertionResult same_bytes(const Bytes &actual, const Bytes &expected);

uint16_t le16(const Bytes &b, size_t at);
uint32_t le32(const Bytes &b, size_t at);
uint32_t be32(const Bytes &b, size_t at);

// Today's local date as a header stamps it (year - 1900, month, day),
// from the C library's clock, not the engine's.
void local_today(uint8_t *stamp);

// True when another process could not take the byte at of the file right
// now. A probe that cannot open the file or ask about the lock fails the
// running test (and answers false): it tells nothing of the lock.
bool byte_is_held(const char *path, off_t at);

// Runs fn with descriptor 1 sent to a file and gives what was written.
Bytes capture_stdout(const std::function<void()> &fn);

struct ChildResult {
    int status = -1;   // exit status, or 128 + signal
    Bytes output;      // standard output
    Bytes errors;      // standard error, when RunSetup::capture_errors
};
// Runs fn in a child process (standard input /dev/null); the child ends
// through fn or with status 0 after it.
ChildResult run_child(const std::function<void()> &fn);
// Runs the built tblmend with the given arguments in the current directory.
ChildResult run_tblmend(const std::vector<std::string> &args);
std::string tblmend_path();
// How run_tblmend_with runs the tool.
struct RunSetup {
    std::vector<std::pair<std::string, std::string>> env;  // set for the run
    std::vector<std::string> unset;                        // removed for the run
    bool capture_errors = false;  // standard error into ChildResult::errors
    bool as_nobody = false;       // run by root: as user and group 65534, so file modes bind
};
ChildResult run_tblmend_with(const std::vector<std::string> &args, const RunSetup &setup);

// A run on a pseudo-terminal of the given size. Standard input and output
// are the terminal or, when not, /dev/null and a file. A key is typed only
// when the terminal shows "Press a key"; a run still going after the time
// limit is killed and gives status -1.
struct TtyRun {
    int columns = 80;
    int rows = 25;
    bool input_terminal = true;
    bool output_terminal = true;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset;
    int keys = 0;       // keys to type, one for each "Press a key" shown
    int seconds = 10;   // time limit
};
struct TtyResult {
    int status = -1;
    Bytes terminal;     // what the terminal received
    Bytes output;       // standard output when it was a file
    int keys_typed = 0;
};
TtyResult run_tblmend_tty(const std::vector<std::string> &args, const TtyRun &run);
// The output with the time a run took ("Time taken: 0.01 seconds") as
// "Time taken: T seconds", and the date a repair writes as TODAY, so that
// whole outputs compare exactly.
Bytes timeless(const Bytes &output);

// Every test that touches files runs in a fresh directory of its own.
class InTempDir : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Makes a fresh folder inside the test's folder and moves into it.
    void enter_fresh_folder(const std::string &name);
    std::string dir_;
    std::string previous_;
};

// An engine initialised with its defaults.
ENGINE4 fresh_engine();

// Built with the address sanitizer: a process forked there costs some ten
// times more, so the longest sweeps run a sample of their cases.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// File services that forward to the real ones and fail a chosen call.
enum class FsOp {
    any, open, close, read, write, length, set_length, lock, unlock, sync, remove, rename, link, list_dir, sync_dir,
    status, resolve, same_file, file_status, clone, user
};
struct FaultPlan {
    FsOp op = FsOp::any;  // which calls are counted
    long fail_at = 0;     // the n-th counted call fails (0: none)
    int error = 5;        // errno given (EIO)
    bool fail_all_after = false;  // every later counted call fails too
    long calls = 0;       // counted calls so far
    long failed = 0;      // calls failed
};
extern FaultPlan fault_plan;
// Every write that passed through the failing services: position, count.
struct WriteRecord {
    uint32_t pos;
    uint32_t count;
};
extern std::vector<WriteRecord> write_log;
const FILE4SERVICES *fault_services();
// Installs the failing services for the scope of the object.
struct FaultScope {
    explicit FaultScope(FaultPlan plan);
    ~FaultScope();
};
// Rebuilds the index files found for table into paths (index4rebuild, no
// notes) with the failing services of plan installed and standard output
// captured; *failed: the calls the plan failed. What index4rebuild gave.
int16_t rebuild_failing(TABLE4 *table, const INDEX4FOUND *found, const char *const *paths, FaultPlan plan,
                        long *failed);
