// Whole runs with one failed file-service call, the way a pager is tested:
// for N = 1, 2, 3, ... the N-th call fails, until a run meets no failure.
// After every run the damaged table is byte-identical to before, or the run
// ended with status 0 and the table is fully repaired, or the run's journal
// stayed and the next run (with no failure) finishes the repair.
#include <signal.h>

#include <chrono>
#include <fcntl.h>
#include <sys/wait.h>

#include "salvage_case.hpp"
#include "tool/tblmend.hpp"

namespace {

int report_fd = -1;

void report_failed_calls(int) {
    long failed = fault_plan.failed;
    (void)!write(report_fd, &failed, sizeof failed);
}

struct Outcome {
    int status;
    long failed;
    std::string output;
};

Outcome run_with_fault(const std::string &name, FaultPlan plan, const char *option = nullptr) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    ChildResult r = run_child([&] {
        close(fds[0]);
        report_fd = fds[1];
        process4set_exit_hook(report_failed_calls);
        FaultScope scope(plan);
        std::string arg = name, opt = option != nullptr ? option : "";
        char prog[] = "tblmend";
        char *argv[] = {prog, option != nullptr ? &opt[0] : &arg[0], &arg[0], nullptr};
        tblmend_main(option != nullptr ? 3 : 2, argv);
    });
    close(fds[1]);
    long failed = -1;
    if (read(fds[0], &failed, sizeof failed) != sizeof failed) failed = -1;
    close(fds[0]);
    return Outcome{r.status, failed, r.output};
}

// Records over several blocks of the buffers of a table locked whole, so
// that reads and writes fail at block boundaries and in the middle.
SalvageCase multi_block_table() {
    SalvageCase c;
    c.cols = {{"NAME", 'C', 250}, {"NOTES", 'M', 10}};
    for (int i = 0; i < 2500; i++)
        c.rows.push_back({"row " + std::to_string(i), i % 3 ? "memo " + std::string(size_t(i % 500), 'x') : ""});
    c.shape.version = 0xF5;
    c.shape.count = 9;
    return c;
}

// The journal a run leaves only where it could neither finish nor undo.
std::string journal_of(const SalvageCase &c) { return data_path(c) + ".$T1JNL"; }

// A run with no failure.
int clean_run(const std::string &name) { return run_with_fault(name, FaultPlan{}).status; }

class FaultInjection : public InTempDir {
protected:
    void sweep(FsOp op, int error, long least_runs, SalvageCase c = small_memo_table(), bool from_there_on = false) {
        int clean_runs = 0;
        for (long n = 1; n < 2000; n++) {
            remove(journal_of(c).c_str());
            std::string name = write_damaged(c);
            Bytes data = read_file(data_path(c)), memo = read_file(memo_path(c));
            FaultPlan plan;
            plan.op = op;
            plan.fail_at = n;
            plan.error = error;
            plan.fail_all_after = from_there_on;
            Outcome o = run_with_fault(name, plan);
            ASSERT_GE(o.failed, 0) << "run " << n << " ended without the exit routine, status " << o.status;
            bool unchanged = read_file(data_path(c)) == data && read_file(memo_path(c)) == memo;
            bool repaired = read_file(data_path(c)) == expected_data(c) && read_file(memo_path(c)) == expected_memo(c);
            bool journal = file_exists(journal_of(c));
            if (o.status == 0) {
                EXPECT_TRUE(repaired) << "call " << n << " failed, status 0, table not repaired";
            } else if (!unchanged) {
                EXPECT_TRUE(journal) << "call " << n << " failed, status " << o.status << ", table changed, no journal";
            }
            if (!journal) {
                EXPECT_TRUE(unchanged || repaired) << "call " << n;
            }
            if (journal) {
                // The next run finishes what the failing one began.
                EXPECT_EQ(clean_run(name), 0) << "call " << n;
                EXPECT_TRUE(read_file(data_path(c)) == expected_data(c) && read_file(memo_path(c)) == expected_memo(c))
                    << "call " << n << ": the next run did not finish the repair";
                EXPECT_FALSE(file_exists(journal_of(c))) << "call " << n;
                journals_++;
            }
            if (o.failed == 0) {
                EXPECT_EQ(o.status, 0);
                EXPECT_TRUE(repaired);
                clean_runs++;
                runs_ = n;
                break;
            }
        }
        EXPECT_EQ(clean_runs, 1) << "no run got past every injected failure";
        EXPECT_GE(runs_, least_runs) << "too few calls to have run the repair";
    }
    long runs_ = 0;
    long journals_ = 0;  // runs whose journal the next run finished
};

// The bounds are the calls of a whole run: a table locked whole reads and
// writes its few records in one block each.
TEST_F(FaultInjection, EveryCallFailingWithEIO) { sweep(FsOp::any, EIO, 40); }
TEST_F(FaultInjection, EveryWriteFailingWithENOSPC) { sweep(FsOp::write, ENOSPC, 4); }
TEST_F(FaultInjection, EveryCallOfABlockBufferedRunFailing) {
    sweep(FsOp::read, EIO, 5, multi_block_table());
    sweep(FsOp::write, ENOSPC, 5, multi_block_table());
}
TEST_F(FaultInjection, EverySyncAndLengthChangeFailing) {
    sweep(FsOp::sync, EIO, 2);
    sweep(FsOp::sync_dir, EIO, 2);
    SalvageCase partial = small_memo_table();
    partial.tail = "partial";
    sweep(FsOp::set_length, EIO, 1, partial);
    sweep(FsOp::set_length, EIO, 1, partial, true);
}

// Each call failing and every later one too: a failure among the changes
// cannot be undone then, so the journal stays for the next run.
TEST_F(FaultInjection, EveryCallFailingFromThereOn) {
    SalvageCase c = small_memo_table();
    c.tail = "junk past the records";
    sweep(FsOp::any, EIO, 30, c, true);
    EXPECT_GT(journals_, 0) << "no failure fell among the changes";
}

// A salvage that blanks a reference past the end of the memo file, lists
// it in NAME.rejected and writes the block size its entries show into the
// memo header: with any one call failing, the run ends with the whole
// salvage and its list (status 4), or with the table as it was and no list,
// or with its journal, which the next run finishes into the whole salvage.
TEST_F(FaultInjection, SalvageEndsWholeOrNotAtAll) {
    SalvageCase c = small_memo_table();
    for (int i = 0; i < 3; i++) c.rows.push_back({"more " + std::to_string(i), "   4.0", "text " + std::to_string(i)});
    const std::string list = "cust.rejected";
    std::string name = write_damaged(c);
    // Record 3's reference (after the flag, NAME and N) past the end; the
    // header's block size 0.
    Bytes data = read_file(data_path(c)), memo = read_file(memo_path(c));
    data.replace(32 * 4 + 1 + 2 * 29 + 19, 10, "     99999");
    memo.replace(6, 2, Bytes("\0\0", 2));
    write_file(data_path(c), data);
    write_file(memo_path(c), memo);
    Outcome clean = run_with_fault(name, FaultPlan{}, "--salvage");
    ASSERT_EQ(clean.status, TBLMEND_STATUS_SET_ASIDE) << clean.output;
    const Bytes want_data = read_file(data_path(c)), want_memo = read_file(memo_path(c)), want_list = read_file(list);
    ASSERT_NE(want_list.find("record 3, NOTES: block 99999 is past the end of CUST.FPT"), std::string::npos) << want_list;
    ASSERT_EQ(want_memo.substr(6, 2), Bytes("\0\x40", 2));
    ASSERT_NE(want_data, data);
    struct Sweep {
        FsOp op;
        int error;
    };
    for (Sweep sw : {Sweep{FsOp::any, EIO}, Sweep{FsOp::write, ENOSPC}, Sweep{FsOp::sync, EIO}}) {
        bool clean_run_seen = false;
        for (long n = 1; n < 2000 && !clean_run_seen; n++) {
            remove(journal_of(c).c_str());
            remove(list.c_str());
            remove((list + ".1").c_str());
            write_file(data_path(c), data);
            write_file(memo_path(c), memo);
            FaultPlan plan;
            plan.op = sw.op;
            plan.fail_at = n;
            plan.error = sw.error;
            Outcome o = run_with_fault(name, plan, "--salvage");
            ASSERT_GE(o.failed, 0) << "run " << n << " ended without the exit routine, status " << o.status;
            bool unchanged = read_file(data_path(c)) == data && read_file(memo_path(c)) == memo;
            if (file_exists(journal_of(c))) {
                // The next run finishes what the failing one began.
                EXPECT_EQ(run_with_fault(name, FaultPlan{}, "--salvage").status, 0) << "call " << n;
                unchanged = false;
                o.status = TBLMEND_STATUS_SET_ASIDE;
            }
            if (o.status == TBLMEND_STATUS_SET_ASIDE) {
                EXPECT_TRUE(read_file(data_path(c)) == want_data && read_file(memo_path(c)) == want_memo)
                    << "call " << n << " failed, status 4, the salvage is not whole\n" << o.output;
                EXPECT_EQ(read_file(list), want_list) << "call " << n;
            } else {
                EXPECT_TRUE(unchanged) << "call " << n << " failed, status " << o.status << ", table changed";
                EXPECT_FALSE(file_exists(list)) << "call " << n << " failed, status " << o.status << ": a list left";
            }
            clean_run_seen = o.failed == 0;
        }
        EXPECT_TRUE(clean_run_seen) << "no run got past every injected failure";
    }
}

// A run killed at any moment leaves the old table or the complete repaired
// one, or its journal, by which the next run finishes the repair.
TEST_F(FaultInjection, KilledRunLeavesTheOldOrTheRepairedTable) {
    SalvageCase c;
    c.cols = {{"NAME", 'C', 30}, {"NOTES", 'M', 10}};
    for (int i = 0; i < 20000; i++)
        c.rows.push_back({"row " + std::to_string(i), i % 4 ? "memo text of row " + std::to_string(i) : ""});
    c.shape.version = 0xF5;
    c.shape.count = 7;
    std::string name = write_damaged(c);
    const Bytes old_data = read_file(data_path(c)), old_memo = read_file(memo_path(c));
    const Bytes new_data = expected_data(c), new_memo = expected_memo(c);
    std::string bin = tblmend_path();
    auto start_run = [&] {
        write_file(data_path(c), old_data);
        write_file(memo_path(c), old_memo);
        remove(journal_of(c).c_str());
        pid_t pid = fork();
        if (pid == 0) {
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            execl(bin.c_str(), bin.c_str(), name.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        return pid;
    };
    // One whole run tells how long the repair takes here; the kills then
    // land from the first records to the changes at the end.
    auto begin = std::chrono::steady_clock::now();
    pid_t whole = start_run();
    int status = 0;
    waitpid(whole, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(read_file(data_path(c)) == new_data);
    double run_us = double(std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - begin).count());
    for (double fraction : {0.02, 0.3, 0.6, 0.9, 0.97, 0.99, 1.0, 1.01}) {
        pid_t pid = start_run();
        usleep(useconds_t(run_us * fraction));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (file_exists(journal_of(c))) {
            EXPECT_EQ(clean_run(name), 0) << "killed at " << fraction << " of the run";
            EXPECT_FALSE(file_exists(journal_of(c)));
        }
        Bytes data = read_file(data_path(c)), memo = read_file(memo_path(c));
        EXPECT_TRUE(data == old_data || data == new_data) << "killed at " << fraction << " of the run";
        EXPECT_TRUE(memo == old_memo || memo == new_memo) << "killed at " << fraction << " of the run";
    }
}

}  // namespace
