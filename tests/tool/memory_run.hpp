// Whole runs of the tool over the in-memory file services, each in a child
// process: the store goes in as an image and comes back as one, with the
// exit status and what rows 22 and 23 of the screen said. Between the tool
// and the store sits a layer that counts every file-service call and can
// stop the process before the k-th one (a crash there), fail chosen calls,
// refuse every link (a file system without second names), and refuse a
// rename between folders (across file systems).
#pragma once

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "../support/support.hpp"

struct MemoryPlan {
    long stop_at = 0;           // the process ends before this call (0: never)
    bool links_refused = false; // every link fails with EPERM
    bool across = false;        // a rename from one folder to another fails with EXDEV
    // Failing calls: those of kind fail_op (FsOp::any: every call) whose
    // number among them is in fail_calls fail with fail_error.
    FsOp fail_op = FsOp::any;
    std::vector<long> fail_calls;
    long fail_from = 0;         // and every one from this number on (0: none)
    int fail_error = EIO;
    bool trace = false;         // MemoryRun::trace lists the calls
};

struct MemoryRun {
    bool stopped = false;  // ended before call stop_at
    int status = -1;       // exit status in eight bits, when not stopped
    long calls = 0;        // file-service calls made
    long counted = 0;      // calls of kind fail_op made
    long failed = 0;       // calls failed by the plan
    long read_bytes = 0;   // bytes the reads gave
    std::string row22, row23, row24;
    std::string trace;       // "number kind path...", a line per call (MemoryPlan::trace)
    std::string image;       // the store as the process left it
    std::string after_loss;  // the store after a power loss then
    // The store the image holds: every name and its bytes.
    std::map<std::string, std::string> files() const;
    std::map<std::string, std::string> files_after_loss() const;
};

// The store as an image: these files, all of them durable.
std::string memory_store(const std::map<std::string, std::string> &files);
std::map<std::string, std::string> memory_files(const std::string &image);
// Runs tblmend with args over the store; the child ends through the tool's
// exit routine, or before call plan.stop_at.
MemoryRun run_in_memory(const std::string &image, const std::vector<std::string> &args, const MemoryPlan &plan);

// A table's pair of files before and after its repair.
struct TablePair {
    std::string data_name, memo_name;
    Bytes old_data, old_memo, new_data, new_memo;
};
// What the pair's names hold in a store.
enum class PairHolds { old_pair, new_pair, mixed, broken };
PairHolds pair_holds(const TablePair &pair, const std::map<std::string, std::string> &files);
const char *pair_holds_text(PairHolds holds);
// The names of a store that are work files of a run ($T1 anywhere in them:
// the journal).
std::vector<std::string> work_names(const std::map<std::string, std::string> &files);
// The store's names, one string.
std::string names_of(const std::map<std::string, std::string> &files);

// The damaged table of these tests (three records with memo texts, its
// count wrong), written in the current directory to take its bytes: the
// pair before and after its repair, and the name to type. With
// memo_rebuilt the memo file's next free block lies inside its entries, so
// the repair changes the memo file too; in_folder puts the table in "data";
// tail follows the last whole record (a partial record, junk), and the
// repair drops it.
TablePair memory_table(bool memo_rebuilt, bool in_folder, std::string *name, const std::string &tail = "");
// The store of the pair's old files, where the runs of these tests start.
std::string pair_store(const TablePair &pair);
// A table's journal in a store.
inline std::string journal_name(const TablePair &pair) { return pair.data_name + ".$T1JNL"; }
