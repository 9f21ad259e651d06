// Whole repairs in memory where the file system refuses links (EPERM, as
// vfat, exFAT and FUSE do: second names are synced copies) and one more
// call fails: the N-th call of any kind fails with EIO, for N = 1, 2, ...
// until a run meets no failure; then every call from the N-th on; then two
// renames, the second of which is the rollback's. Each run's status and row
// 22 tell the true end state:
// - status 0: the repaired pair;
// - else the table as it was, row 22 saying it was left unchanged and, where
//   it names the complete repaired copy, that copy holding it;
// - or, where the rollback failed, row 22 naming which file holds what, as
//   the files show.
// The next run without failures then ends with the repaired pair and no work
// file left.
#include <cstring>

#include "memory_run.hpp"

namespace {

struct FaultCase {
    const char *what;
    bool memo_rebuilt;
    bool links_refused;
    bool across;
};

const FaultCase fault_cases[] = {
    {"data file, links refused", false, true, false},
    {"data and memo file, links refused", true, true, false},
    {"data and memo file across file systems, links refused", true, true, true},
    {"data and memo file", true, false, false},
};

// "a and b" / "a" after key up to the first of the stops.
std::vector<std::string> named_after(const std::string &row, const std::string &key) {
    std::vector<std::string> out;
    size_t at = row.find(key);
    if (at == std::string::npos) return out;
    std::string rest = row.substr(at + key.size());
    size_t and_at = rest.find(" and ");
    if (and_at == std::string::npos) {
        out.push_back(rest);
    } else {
        out.push_back(rest.substr(0, and_at));
        out.push_back(rest.substr(and_at + 5));
    }
    return out;
}

class CombinedFaults : public InTempDir {
protected:
    void make(const FaultCase &fc) {
        pair_ = memory_table(fc.memo_rebuilt, fc.across, &name_);
        folder_ = fc.across ? "data/" : "";
        store_ = memory_store({{pair_.data_name, pair_.old_data}, {pair_.memo_name, pair_.old_memo}});
        base_ = MemoryPlan{};
        base_.links_refused = fc.links_refused;
        base_.across = fc.across;
    }

    std::string get(const std::map<std::string, std::string> &files, const std::string &name) {
        auto it = files.find(name);
        return it == files.end() ? "<none>" : it->second;
    }

    // Rows 22 to 24 after a rollback that failed: "Replacement incomplete:
    // X is repaired, its old file is Y;", "Z is the old file;", "the next
    // run finishes or undoes it (R)", each clause checked against the files.
    void expect_incomplete_true(const MemoryRun &r, const std::map<std::string, std::string> &files,
                                const std::string &where) {
        std::string row = r.row22 + " " + r.row23 + " " + r.row24;
        int clauses = 0;
        size_t at = row.find(':') + 1;
        while (at < row.size()) {
            size_t end = row.find(';', at);
            if (end == std::string::npos) break;
            std::string clause = row.substr(at + 1, end - at - 1);
            at = end + 1;
            char name[256], second[256];
            bool data_side;
            if (sscanf(clause.c_str(), "%255s is repaired, its old file is %255s", name, second) == 2) {
                data_side = folder_ + name == pair_.data_name;
                EXPECT_EQ(get(files, folder_ + name), data_side ? pair_.new_data : pair_.new_memo) << where << ": " << row;
                EXPECT_EQ(get(files, folder_ + second), data_side ? pair_.old_data : pair_.old_memo)
                    << where << ": " << row;
            } else if (sscanf(clause.c_str(), "%255s is the old file", name) == 1) {
                data_side = folder_ + name == pair_.data_name;
                EXPECT_EQ(get(files, folder_ + name), data_side ? pair_.old_data : pair_.old_memo) << where << ": " << row;
            } else {
                ADD_FAILURE() << where << ": clause not understood: " << clause;
                continue;
            }
            EXPECT_TRUE(data_side || folder_ + name == pair_.memo_name) << where << ": " << row;
            clauses++;
        }
        EXPECT_EQ(clauses, pair_.old_memo != pair_.new_memo ? 2 : 1) << where << ": " << row;
        size_t open = row.rfind('('), close = row.rfind(')');
        ASSERT_TRUE(open != std::string::npos && close > open) << where << ": " << row;
        EXPECT_EQ(files.count(folder_ + row.substr(open + 1, close - open - 1)), 1u) << where << ": " << row;
    }

    // The end a failing run says, checked against its store, and the next
    // run's end.
    void expect_told(const MemoryRun &r, const std::string &where) {
        std::map<std::string, std::string> files = r.files();
        PairHolds holds = pair_holds(pair_, files);
        const std::string row = r.row22;
        if (r.status == 0) {
            EXPECT_EQ(holds, PairHolds::new_pair) << where << ", status 0: " << names_of(files);
            EXPECT_EQ(pair_holds(pair_, r.files_after_loss()), PairHolds::new_pair) << where << ", status 0, power loss";
            outcomes_["repaired"]++;
        } else if (row.compare(0, 23, "Replacement incomplete:") == 0) {
            expect_incomplete_true(r, files, where);
            outcomes_["rollback failed, told"]++;
        } else {
            EXPECT_EQ(holds, PairHolds::old_pair) << where << ", status " << r.status << ": " << row;
            EXPECT_EQ(pair_holds(pair_, r.files_after_loss()), PairHolds::old_pair)
                << where << ", status " << r.status << ", power loss: " << row;
            bool said = row.find("left unchanged") != std::string::npos ||
                        row.find("is unchanged") != std::string::npos;
            // A fault before anything was made reports itself; row 22 then
            // still shows the step it stopped.
            bool untouched = work_names(files).empty() && files.size() == 2;
            EXPECT_TRUE(said || untouched) << where << ", status " << r.status << ", row 22: " << row;
            std::vector<std::string> copy = named_after(row, "the repaired copy is in ");
            for (size_t i = 0; i < copy.size(); i++)
                EXPECT_EQ(get(files, copy[i]), i == 0 ? pair_.new_data : pair_.new_memo)
                    << where << ": row 22 names " << copy[i] << ": " << row;
            outcomes_[!said ? "unchanged, ended before making a file" : copy.empty() ? "unchanged" : "unchanged, repaired copy named"]++;
        }
        MemoryPlan clean = base_;
        MemoryRun next = run_in_memory(r.image, {name_}, clean);
        std::map<std::string, std::string> after = next.files();
        EXPECT_EQ(next.status, 0) << where << ", the next run: " << next.row22;
        EXPECT_EQ(pair_holds(pair_, after), PairHolds::new_pair) << where << ", the next run: " << names_of(after);
        EXPECT_EQ(after.size(), 2u) << where << ", the next run left: " << names_of(after);
    }

    // Runs with plans made by plan_for(n), n = 1, 2, ... until a run meets
    // no failure; gives the number of runs.
    template <class Plan> long sweep(const char *what, Plan plan_for) {
        for (long n = 1; n < 5000; n++) {
            MemoryPlan p = plan_for(n);
            MemoryRun r = run_in_memory(store_, {name_}, p);
            if (r.failed == 0) {
                EXPECT_EQ(r.status, 0) << what << ": no failure met";
                expect_told(r, std::string(what) + ", clean");
                return n;
            }
            expect_told(r, std::string(what) + " from call " + std::to_string(n));
        }
        ADD_FAILURE() << what << ": every run met a failure";
        return 0;
    }

    TablePair pair_;
    std::string name_, folder_, store_;
    MemoryPlan base_;
    std::map<std::string, long> outcomes_;
};

TEST_F(CombinedFaults, EveryCallFailingOnceAndFromThereOn) {
    long runs = 0;
    for (const FaultCase &fc : fault_cases) {
        SCOPED_TRACE(fc.what);
        make(fc);
        runs += sweep("one failing call", [&](long n) {
            MemoryPlan p = base_;
            p.fail_calls = {n};
            return p;
        });
        runs += sweep("every call failing", [&](long n) {
            MemoryPlan p = base_;
            p.fail_from = n;
            return p;
        });
    }
    EXPECT_GT(runs, 400);
    std::string shown;
    for (const auto &o : outcomes_) shown += o.first + ": " + std::to_string(o.second) + "; ";
    RecordProperty("outcomes", shown);
    RecordProperty("runs", int(runs));
}

// A rename fails after the first rename over the table succeeded, and the
// rollback's own rename fails too: every pair of failing renames.
TEST_F(CombinedFaults, RenameAndItsRollbackFailing) {
    long runs = 0;
    for (const FaultCase &fc : fault_cases) {
        SCOPED_TRACE(fc.what);
        make(fc);
        MemoryPlan counting = base_;
        counting.fail_op = FsOp::rename;
        MemoryRun clean = run_in_memory(store_, {name_}, counting);
        ASSERT_EQ(clean.status, 0);
        for (long a = 1; a <= clean.counted; a++) {
            for (long b = a + 1; b <= clean.counted + 3; b++) {
                MemoryPlan p = counting;
                p.fail_calls = {a, b};
                MemoryRun r = run_in_memory(store_, {name_}, p);
                expect_told(r, "renames " + std::to_string(a) + " and " + std::to_string(b) + " failing");
                runs++;
            }
        }
    }
    EXPECT_GT(outcomes_["rollback failed, told"], 0);
    std::string shown;
    for (const auto &o : outcomes_) shown += o.first + ": " + std::to_string(o.second) + "; ";
    RecordProperty("outcomes", shown);
    RecordProperty("runs", int(runs));
}

}  // namespace
