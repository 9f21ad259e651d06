// Whole repairs in memory with failing calls: the N-th call of any kind
// fails with EIO, for N = 1, 2, ... until a run meets no failure, once and
// then from the N-th call on. Each run's status and row 22 tell the true
// end state:
// - status 0: the repaired pair, a power loss after it included;
// - row 22 saying the next run finishes the repair: the journal is there
//   (the failure fell among the changes and undoing them failed too);
// - else the files as the run found them, or the old pair with row 22
//   saying the table was left unchanged (its changes undone), or, for a
//   recovering run that finished the journal and failed after, the
//   repaired pair; no journal in either.
// The next run without failures then ends with the repaired pair and
// nothing else. And the recovering run itself meets failures: after every
// stop of a first run that leaves its journal, each call of the next run
// failing once and from there on; then a clean run ends the repair.
#include <cstring>
#include <set>

#include "memory_run.hpp"

namespace {

struct FaultCase {
    const char *what;
    bool memo_rebuilt;
    bool in_folder;
    const char *tail;
};

const FaultCase fault_cases[] = {
    {"data file", false, false, ""},
    {"data and memo file, a partial record", true, false, "partial"},
    {"data and memo file in a folder, junk past the records", true, true, "\x1Ajunk"},
};

class CombinedFaults : public InTempDir {
protected:
    void make(const FaultCase &fc) {
        pair_ = memory_table(fc.memo_rebuilt, fc.in_folder, &name_, fc.tail);
        store_ = pair_store(pair_);
    }

    // The end a failing run says, checked against its store, and the next
    // clean run's end.
    void expect_told(const std::string &input, const MemoryRun &r, const std::string &where) {
        std::map<std::string, std::string> files = r.files();
        PairHolds holds = pair_holds(pair_, files);
        bool journal = files.count(journal_name(pair_)) == 1;
        const std::string row = r.row22;
        if (r.status == 0) {
            EXPECT_EQ(holds, PairHolds::new_pair) << where << ", status 0: " << names_of(files);
            EXPECT_EQ(pair_holds(pair_, r.files_after_loss()), PairHolds::new_pair) << where << ", status 0, power loss";
            // A finished journal that could not be removed stays beside
            // the repaired pair (the report says so); the next run removes it.
            EXPECT_EQ(files.size(), journal ? 3u : 2u) << where << ", status 0: " << names_of(files) << ": " << row;
            outcomes_[journal ? "repaired, its journal stays" : "repaired"]++;
        } else if (row.find("The next run finishes the repair") != std::string::npos) {
            // Failed among the changes and could not undo them, or could
            // not remove a journal that changed nothing yet.
            EXPECT_TRUE(journal) << where << ": row 22 names a journal that is not there: " << row;
            // After a power loss the journal, or the old pair where the
            // journal never became durable.
            std::map<std::string, std::string> lost = r.files_after_loss();
            EXPECT_TRUE(lost.count(journal_name(pair_)) == 1 || pair_holds(pair_, lost) == PairHolds::old_pair)
                << where << ", power loss: " << row;
            outcomes_["journal kept for the next run"]++;
        } else if (files == memory_files(input)) {
            // Ended before it changed anything: a first run's fault before
            // its plan, or a recovering run's before the journal's changes.
            outcomes_["as it was"]++;
        } else {
            // A first run undid its changes; a recovering run finished the
            // journal and failed after it.
            EXPECT_TRUE(holds == PairHolds::old_pair || holds == PairHolds::new_pair)
                << where << ", status " << r.status << ": " << row << " " << names_of(files);
            EXPECT_EQ(pair_holds(pair_, r.files_after_loss()), holds)
                << where << ", status " << r.status << ", power loss: " << row;
            // Only a finished journal may stay (its removal failed too).
            EXPECT_TRUE(!journal || holds == PairHolds::new_pair) << where << ", status " << r.status << ": " << row;
            // A fault before any change reports itself (a recovering run
            // that removed a journal cut short, then failed to open the table).
            EXPECT_TRUE(holds == PairHolds::new_pair || row.find("left unchanged") != std::string::npos ||
                        files.size() == 2)
                << where << ", status " << r.status << ", row 22: " << row << " / " << r.row23 << " / " << names_of(files)
                << " / " << pair_holds_text(holds) << " / input " << names_of(memory_files(input));
            outcomes_[holds == PairHolds::new_pair ? "recovered, then failed" : "unchanged"]++;
        }
        expect_next_run_repairs(r.image, where);
    }

    void expect_next_run_repairs(const std::string &store, const std::string &where) {
        MemoryRun next = run_in_memory(store, {name_}, MemoryPlan{});
        std::map<std::string, std::string> after = next.files();
        EXPECT_EQ(next.status, 0) << where << ", the next run: " << next.row22;
        EXPECT_EQ(pair_holds(pair_, after), PairHolds::new_pair) << where << ", the next run: " << names_of(after);
        EXPECT_EQ(after.size(), 2u) << where << ", the next run left: " << names_of(after);
    }

    // Runs on store with plans made by plan_for(n), n = 1, 2, ... until a
    // run meets no failure; gives the number of runs.
    template <class Plan> long sweep(const std::string &store, const std::string &what, Plan plan_for) {
        for (long n = 1; n < 5000; n++) {
            MemoryRun r = run_in_memory(store, {name_}, plan_for(n));
            if (r.failed == 0) {
                EXPECT_EQ(r.status, 0) << what << ": no failure met";
                expect_told(store, r, what + ", clean");
                return n;
            }
            expect_told(store, r, what + " from call " + std::to_string(n));
        }
        ADD_FAILURE() << what << ": every run met a failure";
        return 0;
    }

    long sweep_both(const std::string &store, const std::string &what) {
        long runs = sweep(store, what + ", one failing call", [](long n) {
            MemoryPlan p;
            p.fail_calls = {n};
            return p;
        });
        return runs + sweep(store, what + ", every call failing", [](long n) {
            MemoryPlan p;
            p.fail_from = n;
            return p;
        });
    }

    void record() {
        std::string shown;
        for (const auto &o : outcomes_) shown += o.first + ": " + std::to_string(o.second) + "; ";
        RecordProperty("outcomes", shown);
    }

    TablePair pair_;
    std::string name_, store_;
    std::map<std::string, long> outcomes_;
};

TEST_F(CombinedFaults, EveryCallFailingOnceAndFromThereOn) {
    long runs = 0;
    for (const FaultCase &fc : fault_cases) {
        SCOPED_TRACE(fc.what);
        make(fc);
        runs += sweep_both(store_, fc.what);
    }
    EXPECT_GT(runs, 100);
    EXPECT_GT(outcomes_["journal kept for the next run"], 0);
    EXPECT_GT(outcomes_["as it was"], 0);
    record();
    RecordProperty("runs", int(runs));
}

// The recovering run meets the failures: for every stop of a first run
// that leaves its journal (killed, or a power loss after it), each call of
// the next run fails once and from there on.
TEST_F(CombinedFaults, RecoveringRunFailing) {
    long runs = 0, journals = 0;
    std::set<std::string> seen;
    for (const FaultCase &fc : fault_cases) {
        // A process forked under the sanitizers costs some ten times more:
        // there the case with the most steps stands for all.
        if (sanitized && !(fc.memo_rebuilt && fc.in_folder)) continue;
        SCOPED_TRACE(fc.what);
        make(fc);
        MemoryRun clean = run_in_memory(store_, {name_}, MemoryPlan{});
        ASSERT_EQ(clean.status, 0) << clean.row22;
        for (long k = 1; k <= clean.calls; k++) {
            MemoryPlan stop;
            stop.stop_at = k;
            MemoryRun first = run_in_memory(store_, {name_}, stop);
            for (const std::string *store : {&first.image, &first.after_loss}) {
                if (memory_files(*store).count(journal_name(pair_)) == 0) continue;
                if (!seen.insert(*store).second) continue;
                // Under the sanitizers every sixth journal stands for its
                // neighbours.
                if (sanitized && seen.size() % 6 != 1) continue;
                journals++;
                std::string what = std::string(fc.what) + ", stopped before call " + std::to_string(k) +
                                   (store == &first.image ? "" : " and a power loss") + ", the recovering run";
                runs += sweep_both(*store, what);
            }
        }
    }
    EXPECT_GT(journals, 0);
    record();
    RecordProperty("runs", int(runs));
}

}  // namespace
