// Whole runs with one failed file-service call, the way a pager is tested:
// for N = 1, 2, 3, ... the N-th call fails, until a run meets no failure.
// After every run the damaged table is byte-identical to before, or the run
// ended with status 0 and the table is fully repaired.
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
};

Outcome run_with_fault(const std::string &name, FaultPlan plan) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    ChildResult r = run_child([&] {
        close(fds[0]);
        report_fd = fds[1];
        process4set_exit_hook(report_failed_calls);
        FaultScope scope(plan);
        std::string arg = name;
        char prog[] = "tblmend";
        char *argv[] = {prog, &arg[0], nullptr};
        tblmend_main(2, argv);
    });
    close(fds[1]);
    long failed = -1;
    if (read(fds[0], &failed, sizeof failed) != sizeof failed) failed = -1;
    close(fds[0]);
    return Outcome{r.status, failed};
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

// Every name a run may leave: its copy, and beside the table the repaired
// files brought there, the second names of the old ones and the intent record.
std::vector<std::string> work_names(const SalvageCase &c) {
    std::vector<std::string> names = {"$T1.DBF", "$T1.FPT"};
    for (const std::string &file : {data_path(c), memo_path(c)})
        for (const char *suffix : {".$T1NEW", ".$T1OLD", ".$T1RPL"}) names.push_back(file + suffix);
    return names;
}

class FaultInjection : public InTempDir {
protected:
    void sweep(FsOp op, int error, long least_runs, SalvageCase c = small_memo_table()) {
        int clean_runs = 0;
        for (long n = 1; n < 2000; n++) {
            for (const std::string &f : work_names(c)) remove(f.c_str());
            std::string name = write_damaged(c);
            Bytes data = read_file(data_path(c)), memo = read_file(memo_path(c));
            FaultPlan plan;
            plan.op = op;
            plan.fail_at = n;
            plan.error = error;
            Outcome o = run_with_fault(name, plan);
            ASSERT_GE(o.failed, 0) << "run " << n << " ended without the exit routine, status " << o.status;
            bool unchanged = read_file(data_path(c)) == data && read_file(memo_path(c)) == memo;
            bool repaired = read_file(data_path(c)) == expected_data(c) && read_file(memo_path(c)) == expected_memo(c);
            if (o.status == 0) {
                EXPECT_TRUE(repaired) << "call " << n << " failed, status 0, table not repaired";
            } else {
                EXPECT_TRUE(unchanged) << "call " << n << " failed, status " << o.status << ", table changed";
            }
            EXPECT_TRUE(unchanged || repaired) << "call " << n;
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
};

// The bounds are the calls of a whole run: a table locked whole reads and
// writes its few records in one block each.
TEST_F(FaultInjection, EveryCallFailingWithEIO) { sweep(FsOp::any, EIO, 40); }
TEST_F(FaultInjection, EveryWriteFailingWithENOSPC) { sweep(FsOp::write, ENOSPC, 4); }
TEST_F(FaultInjection, EveryCallOfABlockBufferedRunFailing) {
    sweep(FsOp::read, EIO, 5, multi_block_table());
    sweep(FsOp::write, ENOSPC, 5, multi_block_table());
}
TEST_F(FaultInjection, EverySyncAndRenameFailing) {
    sweep(FsOp::sync, EIO, 2);
    sweep(FsOp::rename, EIO, 2);
    sweep(FsOp::link, EPERM, 1);
}

// Renaming across file systems fails with EXDEV: each new file is copied
// next to the old one first, then renamed over it.
TEST_F(FaultInjection, AcrossFileSystemsTheCopyGoesNextToTheOldFileFirst) {
    SalvageCase c = small_memo_table();
    c.dir = "data";
    std::string name = write_damaged(c);
    FaultPlan plan;
    plan.op = FsOp::rename;
    plan.fail_at = 1;
    plan.error = EXDEV;
    Outcome o = run_with_fault(name, plan);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.failed, 1);
    EXPECT_TRUE(same_bytes(read_file(data_path(c)), expected_data(c)));
    EXPECT_TRUE(same_bytes(read_file(memo_path(c)), expected_memo(c)));
    for (const std::string &left : work_names(c)) EXPECT_FALSE(file_exists(left)) << left;
}

// A run killed at any moment leaves the old table or the complete repaired
// one under the name, never less.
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
        for (const std::string &f : work_names(c)) remove(f.c_str());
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
    // land from the first records to the renames at the end.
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
        Bytes data = read_file(data_path(c)), memo = read_file(memo_path(c));
        EXPECT_TRUE(data == old_data || data == new_data) << "killed at " << fraction << " of the run";
        EXPECT_TRUE(memo == old_memo || memo == new_memo) << "killed at " << fraction << " of the run";
    }
}

}  // namespace
