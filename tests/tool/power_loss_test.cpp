// A whole repair stopped before its k-th file-service call, for every k of
// a clean run, in the in-memory file services: the process ends there, then
// either the system keeps what it was given (a killed process) or the power
// goes and only what a sync made durable stays (file bytes by a sync of the
// file, names by a sync of their folder). The pair then holds the old files
// or the repaired ones, or the journal is there, and the next run ends with
// status 0, the repaired pair and no journal left. A second stop in that
// next run, at every one of its calls, ends the same way a run later.
#include <set>

#include "memory_run.hpp"
#include "salvage_case.hpp"

namespace {

struct PowerCase {
    const char *what;
    bool memo_rebuilt;   // the memo file's next free block lies inside its entries
    bool in_folder;      // the table lies in a folder
    const char *tail;    // after the last whole record
    bool keep_old;       // --keep-old
};

const PowerCase power_cases[] = {
    {"data file repaired", false, false, "", false},
    {"data and memo file repaired", true, false, "", false},
    {"a partial record dropped, in a folder", true, true, "partial", false},
    {"junk past the records dropped", false, false, "\x1Ajunk", false},
    {"data and memo file, --keep-old", true, false, "x", true},
};

class PowerLoss : public InTempDir {
protected:
    void make(const PowerCase &pc) {
        pair_ = memory_table(pc.memo_rebuilt, pc.in_folder, &name_, pc.tail);
        store_ = pair_store(pair_);
        plan_ = MemoryPlan{};
        args_ = {name_};
        if (pc.keep_old) args_.push_back("--keep-old");
    }

    // The store after a run that ended well: the repaired pair, the old
    // files under their kept names when asked, nothing else.
    void expect_finished(const std::map<std::string, std::string> &files, const std::string &where) {
        EXPECT_EQ(pair_holds(pair_, files), PairHolds::new_pair) << where << ": " << names_of(files);
        EXPECT_TRUE(work_names(files).empty()) << where << ": " << names_of(files);
        for (const auto &f : files) {
            if (f.first == pair_.data_name || f.first == pair_.memo_name) continue;
            // Kept old files: NAME.old, NAME.old.2, ... each the old or an
            // earlier repaired file of its side.
            bool data_side = f.first.compare(0, pair_.data_name.size() + 4, pair_.data_name + ".old") == 0;
            bool memo_side = f.first.compare(0, pair_.memo_name.size() + 4, pair_.memo_name + ".old") == 0;
            EXPECT_TRUE(args_.size() > 1 && (data_side || memo_side)) << where << ": left " << f.first;
            if (data_side) {
                EXPECT_TRUE(f.second == pair_.old_data || f.second == pair_.new_data) << where << ": " << f.first;
            }
            if (memo_side) {
                EXPECT_TRUE(f.second == pair_.old_memo || f.second == pair_.new_memo) << where << ": " << f.first;
            }
        }
    }

    // The store a stop left: the old pair or the repaired one, or anything
    // between while the journal is there for the next run.
    void expect_whole(const std::map<std::string, std::string> &files, const std::string &where) {
        PairHolds holds = pair_holds(pair_, files);
        bool journal = files.count(journal_name(pair_)) == 1;
        EXPECT_TRUE(holds == PairHolds::old_pair || holds == PairHolds::new_pair || journal)
            << where << ": " << pair_holds_text(holds) << "; " << names_of(files);
    }

    // The next run, on the store a stop left, ends the repair.
    MemoryRun next_run(const std::string &store, const std::string &where) {
        MemoryRun r = run_in_memory(store, args_, plan_);
        EXPECT_EQ(r.status, 0) << where << ", the next run: " << r.row22;
        expect_finished(r.files(), where + ", the next run");
        expect_finished(r.files_after_loss(), where + ", the next run and a power loss");
        return r;
    }

    std::string name_;
    TablePair pair_;
    std::string store_;
    MemoryPlan plan_;
    std::vector<std::string> args_;
};

// Per call of a traced run (from 1), whether it can change the store.
std::vector<bool> changing_calls(const std::string &trace) {
    std::vector<bool> out(1, false);
    const std::set<std::string> quiet = {"read", "length", "lock", "unlock", "status", "resolve",
                                         "list_dir", "same_file", "close", "file_status"};
    size_t at = 0;
    while (at < trace.size()) {
        size_t end = trace.find('\n', at);
        std::string line = trace.substr(at, end - at);
        size_t a = line.find(' ') + 1, b = line.find(' ', a);
        out.push_back(quiet.count(line.substr(a, b == std::string::npos ? std::string::npos : b - a)) == 0);
        at = end + 1;
    }
    return out;
}

TEST_F(PowerLoss, EveryCallOfARepairInterrupted) {
    long points = 0, distinct = 0;
    for (const PowerCase &pc : power_cases) {
        SCOPED_TRACE(pc.what);
        make(pc);
        MemoryPlan tracing = plan_;
        tracing.trace = true;
        MemoryRun clean = run_in_memory(store_, args_, tracing);
        ASSERT_EQ(clean.status, 0) << clean.row22;
        expect_finished(clean.files(), "clean run");
        expect_finished(clean.files_after_loss(), "clean run and a power loss");
        ASSERT_GT(clean.calls, 20);
        std::vector<bool> changes = changing_calls(clean.trace);
        for (long k = 1; k <= clean.calls; k++) {
            points++;
            // A stop after a call that changes nothing leaves what the stop
            // before it left: that store was checked already.
            if (k > 1 && !changes[size_t(k - 1)]) continue;
            distinct++;
            MemoryPlan stop = plan_;
            stop.stop_at = k;
            MemoryRun r = run_in_memory(store_, args_, stop);
            ASSERT_TRUE(r.stopped) << "call " << k;
            std::string at = "stopped before call " + std::to_string(k);
            expect_whole(r.files(), at);
            expect_whole(r.files_after_loss(), at + " and a power loss");
            next_run(r.image, at);
            next_run(r.after_loss, at + " and a power loss");
        }
    }
    RecordProperty("crash_points", int(points));
    RecordProperty("distinct_stores", int(distinct));
}

// A run stopped while its journal is there, and its next run stopped too
// while it finishes it: the run after ends the repair.
TEST_F(PowerLoss, RecoveryInterruptedInTurn) {
    long points = 0;
    std::set<std::string> seen;
    for (const PowerCase &pc : power_cases) {
        // A process forked under the sanitizers costs some ten times more:
        // there the case with the most steps stands for all.
        if (sanitized && !(pc.memo_rebuilt && pc.in_folder)) continue;
        SCOPED_TRACE(pc.what);
        make(pc);
        MemoryPlan tracing = plan_;
        tracing.trace = true;
        MemoryRun clean = run_in_memory(store_, args_, tracing);
        ASSERT_EQ(clean.status, 0);
        std::vector<bool> first_changes = changing_calls(clean.trace);
        for (long k = 1; k <= clean.calls; k++) {
            if (k > 1 && !first_changes[size_t(k - 1)]) continue;
            MemoryPlan stop = plan_;
            stop.stop_at = k;
            MemoryRun first = run_in_memory(store_, args_, stop);
            for (const std::string *store : {&first.image, &first.after_loss}) {
                // Only stops that leave a journal make the next run recover;
                // a store met before is not run again.
                if (memory_files(*store).count(journal_name(pair_)) == 0) continue;
                if (!seen.insert(*store).second) continue;
                MemoryPlan traced = plan_;
                traced.trace = true;
                MemoryRun second_clean = run_in_memory(*store, args_, traced);
                std::vector<bool> changes = changing_calls(second_clean.trace);
                for (long j = 1; j <= second_clean.calls; j++) {
                    // A stop after a call that changes nothing leaves what
                    // the stop before it left.
                    if (j > 1 && !changes[size_t(j - 1)]) continue;
                    MemoryPlan again = plan_;
                    again.stop_at = j;
                    MemoryRun second = run_in_memory(*store, args_, again);
                    std::string at = "stopped before call " + std::to_string(k) + (store == &first.image ? "" : " (power loss)") +
                                     ", then before call " + std::to_string(j) + " of the next run";
                    expect_whole(second.files(), at);
                    expect_whole(second.files_after_loss(), at + " and a power loss");
                    next_run(second.image, at);
                    next_run(second.after_loss, at + " and a power loss");
                    points++;
                }
            }
        }
    }
    RecordProperty("crash_points", int(points));
}

}  // namespace
