// A whole repair stopped before its k-th file-service call, for every k of
// a clean run, in the in-memory file services: the process ends there, then
// either the system keeps what it was given (a killed process) or the power
// goes and only what a sync made durable stays (file bytes by a sync of the
// file, names by a sync of their folder). Each name of the pair then holds
// the whole old file or the whole repaired one, and the next run ends with
// status 0, the repaired pair and no work file left. A second stop in that
// next run, at every one of its calls, ends the same way a run later.
#include "memory_run.hpp"
#include "salvage_case.hpp"

namespace {

struct PowerCase {
    const char *what;
    bool memo_rebuilt;   // the memo file's next free block lies inside its entries
    bool links_refused;  // second names are synced copies
    bool across;         // the table lies in a folder of another file system
    bool keep_old;       // --keep-old
};

const PowerCase power_cases[] = {
    {"data file replaced", false, false, false, false},
    {"data and memo file replaced", true, false, false, false},
    {"data and memo file, links refused", true, true, false, false},
    {"data and memo file across file systems", true, false, true, false},
    {"data and memo file across file systems, links refused", true, true, true, false},
    {"data and memo file, --keep-old", true, false, false, true},
};

// Big-endian next free block of a memo file, set inside its entries.
void put_next_free(Bytes &memo, uint32_t block) {
    for (int i = 0; i < 4; i++) memo[size_t(i)] = char((block >> (24 - 8 * i)) & 0xFF);
}

class PowerLoss : public InTempDir {
protected:
    void make(const PowerCase &pc) {
        case_.cols = {{"NAME", 'C', 12}, {"N", 'N', 6, 1}, {"NOTES", 'M', 10}};
        case_.rows = {{"one", "   1.5", "first memo"}, {"two", "  -2.0", ""}, {"three", "  33.3", Bytes(700, 'm')}};
        case_.shape.version = 0xF5;
        case_.shape.count = 1;
        case_.lower_names = true;
        if (pc.across) case_.dir = "data";
        name_ = write_damaged(case_);
        pair_.data_name = data_path(case_);
        pair_.memo_name = memo_path(case_);
        pair_.old_data = read_file(data_path(case_));
        pair_.old_memo = read_file(memo_path(case_));
        if (pc.memo_rebuilt) put_next_free(pair_.old_memo, 8);
        pair_.new_data = expected_data(case_);
        pair_.new_memo = expected_memo(case_);
        ASSERT_EQ(pc.memo_rebuilt, pair_.old_memo != pair_.new_memo);
        store_ = memory_store({{pair_.data_name, pair_.old_data}, {pair_.memo_name, pair_.old_memo}});
        plan_ = MemoryPlan{};
        plan_.links_refused = pc.links_refused;
        plan_.across = pc.across;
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

    // The store a stop left: every name holds a whole old or repaired file;
    // a repaired file beside an old one only while the intent record names
    // them for the next run.
    void expect_whole(const std::map<std::string, std::string> &files, const std::string &where) {
        PairHolds holds = pair_holds(pair_, files);
        bool record = files.count(pair_.data_name + ".$T1RPL") == 1;
        EXPECT_TRUE(holds == PairHolds::old_pair || holds == PairHolds::new_pair ||
                    (holds == PairHolds::mixed && record))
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

    SalvageCase case_;
    std::string name_;
    TablePair pair_;
    std::string store_;
    MemoryPlan plan_;
    std::vector<std::string> args_;
};

TEST_F(PowerLoss, EveryCallOfARepairInterrupted) {
    long points = 0;
    for (const PowerCase &pc : power_cases) {
        SCOPED_TRACE(pc.what);
        make(pc);
        MemoryRun clean = run_in_memory(store_, args_, plan_);
        ASSERT_EQ(clean.status, 0) << clean.row22;
        expect_finished(clean.files(), "clean run");
        expect_finished(clean.files_after_loss(), "clean run and a power loss");
        ASSERT_GT(clean.calls, 40);
        for (long k = 1; k <= clean.calls; k++) {
            MemoryPlan stop = plan_;
            stop.stop_at = k;
            MemoryRun r = run_in_memory(store_, args_, stop);
            ASSERT_TRUE(r.stopped) << "call " << k;
            std::string at = "stopped before call " + std::to_string(k);
            expect_whole(r.files(), at);
            expect_whole(r.files_after_loss(), at + " and a power loss");
            next_run(r.image, at);
            next_run(r.after_loss, at + " and a power loss");
            points++;
        }
    }
    RecordProperty("crash_points", int(points));
}

// A run stopped while the pair is being replaced, and its next run stopped
// too while it finishes or undoes that: the run after ends the repair.
TEST_F(PowerLoss, RecoveryInterruptedInTurn) {
    long points = 0;
    for (const PowerCase &pc : power_cases) {
        SCOPED_TRACE(pc.what);
        make(pc);
        MemoryRun clean = run_in_memory(store_, args_, plan_);
        ASSERT_EQ(clean.status, 0);
        for (long k = 1; k <= clean.calls; k++) {
            MemoryPlan stop = plan_;
            stop.stop_at = k;
            MemoryRun first = run_in_memory(store_, args_, stop);
            for (const std::string *store : {&first.image, &first.after_loss}) {
                // Only stops that leave an intent record make the next run recover.
                if (memory_files(*store).count(pair_.data_name + ".$T1RPL") == 0) continue;
                MemoryRun second_clean = run_in_memory(*store, args_, plan_);
                for (long j = 1; j <= second_clean.calls; j++) {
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
