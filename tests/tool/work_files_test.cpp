// The work files of a run through whole runs: a table with a work name, two
// runs at once in one directory, a dead run's leftovers, and a table another
// process has open.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <dirent.h>

#include "salvage_case.hpp"
#include "tool/tblmend.hpp"

namespace {

int status_of(int16_t code) { return code & 0xFF; }

class WorkFiles : public InTempDir {};

// A table whose files begin with $T1 would be written over by the run's own
// copy or removed as a leftover: it is refused with its files untouched and
// nothing made beside them.
TEST_F(WorkFiles, TableWithAWorkNameIsRefusedUntouched) {
    struct Case {
        std::string dir, data, memo, typed;
    } cases[] = {
        {"", "$t1.dbf", "$t1.fpt", "$t1"},
        {"", "$T1.DBF", "$T1.FPT", "$T1"},
        {"", "$T1.DBF", "$T1.FPT", "$t1"},
        {"data", "$T1X.DBF", "$T1X.FPT", "data/$t1x"},
    };
    int n = 0;
    for (const Case &k : cases) {
        enter_fresh_folder("case" + std::to_string(n++));
        SalvageCase c = memo_table();
        write_damaged(c);
        if (!k.dir.empty()) mkdir(k.dir.c_str(), 0777);
        std::string prefix = k.dir.empty() ? "" : k.dir + "/";
        ASSERT_EQ(rename(data_path(c).c_str(), (prefix + k.data).c_str()), 0);
        ASSERT_EQ(rename(memo_path(c).c_str(), (prefix + k.memo).c_str()), 0);
        Bytes data = read_file(prefix + k.data), memo = read_file(prefix + k.memo);
        std::vector<std::string> before = names_in("."), before_dir = names_in(k.dir.empty() ? "." : k.dir);
        ChildResult r = run_tblmend({k.typed});
        EXPECT_EQ(r.status, status_of(FAULT4_CREATING_FILE)) << k.typed << "\n" << r.output;
        EXPECT_NE(r.output.find("The table's own file has a work name of TBLMEND ($T1...)."), std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find(k.data), std::string::npos) << r.output;
        EXPECT_TRUE(same_bytes(read_file(prefix + k.data), data)) << k.typed;
        EXPECT_TRUE(same_bytes(read_file(prefix + k.memo), memo)) << k.typed;
        EXPECT_EQ(names_in("."), before) << k.typed;
        EXPECT_EQ(names_in(k.dir.empty() ? "." : k.dir), before_dir) << k.typed;
    }
}

// The first run of two is held at its first write (the header of its copy,
// its work files claimed and $T1.DBF made) while the second starts.
int paused_fd = -1, resume_fd = -1;
bool paused_once = false;
long pause_at_first_write(int fd, uint32_t pos, const void *buffer, uint32_t count) {
    if (!paused_once) {
        paused_once = true;
        (void)!write(paused_fd, "p", 1);
        char c;
        (void)!read(resume_fd, &c, 1);
    }
    return file4services_posix()->write_at(fd, pos, buffer, count);
}

TEST_F(WorkFiles, SecondRunStopsWhileTheFirstHoldsTheWorkFiles) {
    SalvageCase c = memo_table();
    std::string name = write_damaged(c);
    const Bytes data = read_file(data_path(c)), memo = read_file(memo_path(c));
    int paused[2], resume[2];
    ASSERT_EQ(pipe(paused), 0);
    ASSERT_EQ(pipe(resume), 0);
    fflush(nullptr);
    pid_t first = fork();
    if (first == 0) {
        close(paused[0]);
        close(resume[1]);
        paused_fd = paused[1];
        resume_fd = resume[0];
        int out = open("first.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out, 1);
        static FILE4SERVICES pausing = *file4services_posix();
        pausing.write_at = pause_at_first_write;
        file4services_set(&pausing);
        std::string arg = name;
        char prog[] = "tblmend";
        char *argv[] = {prog, &arg[0], nullptr};
        tblmend_main(2, argv);
    }
    close(paused[1]);
    close(resume[0]);
    char p;
    ASSERT_EQ(read(paused[0], &p, 1), 1) << "the first run never wrote";
    ASSERT_TRUE(file_exists("$T1.DBF"));
    ASSERT_TRUE(file_exists("$T1.LCK"));

    ChildResult second = run_tblmend({name});
    EXPECT_EQ(second.status, status_of(FAULT4_LOCKING_FILE)) << second.output;
    EXPECT_NE(second.output.find(another_run_report), std::string::npos) << second.output;
    EXPECT_TRUE(file_exists("$T1.DBF")) << "the second run removed the first run's copy";
    EXPECT_TRUE(file_exists("$T1.LCK"));
    EXPECT_TRUE(same_bytes(read_file(data_path(c)), data));
    EXPECT_TRUE(same_bytes(read_file(memo_path(c)), memo));

    ASSERT_EQ(write(resume[1], "r", 1), 1);
    int status = 0;
    waitpid(first, &status, 0);
    close(paused[0]);
    close(resume[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file("first.out");
    EXPECT_TRUE(same_bytes(read_file(data_path(c)), expected_data(c)));
    EXPECT_TRUE(same_bytes(read_file(memo_path(c)), expected_memo(c)));
    EXPECT_EQ(names_in("."), (std::vector<std::string>{"CUST.DBF", "CUST.FPT", "first.out"}));
}

// Work files of a run that is gone (its lock file among them, its lock gone
// with it) are removed, and the run leaves none of its own.
TEST_F(WorkFiles, DeadRunsLeftoversAreRemoved) {
    SalvageCase c = memo_table();
    std::string name = write_damaged(c);
    for (const char *f : {"$T1.LCK", "$t1.dbf", "$T1.fpt", "$T1.DBT", "$t1.Dct", "$T1.CDX"}) write_file(f, "stale");
    ChildResult r = run_tblmend({name});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(same_bytes(read_file(data_path(c)), expected_data(c)));
    EXPECT_EQ(names_in("."), (std::vector<std::string>{"CUST.DBF", "CUST.FPT"}));
}

// Another process holds the table's data or memo file open: the run waits,
// row 22 naming the process, and repairs once the file is closed.
TEST_F(WorkFiles, RunWaitsWhileAnotherProcessHasTheTableOpen) {
    SalvageCase c = memo_table();
    struct Case {
        std::string held;
        const char *shown;
    } cases[] = {{"CUST.DBF", "CUST.DBF"}, {"CUST.FPT", "CUST.FPT"}};
    int n = 0;
    for (const Case &k : cases) {
        enter_fresh_folder("case" + std::to_string(n++));
        std::string name = write_damaged(c);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        fflush(nullptr);
        pid_t holder = fork();
        if (holder == 0) {
            close(ready[0]);
            prctl(PR_SET_NAME, "tablekeeper");
            int fd = open(k.held.c_str(), O_RDONLY);
            (void)!write(ready[1], "k", 1);
            usleep(2200 * 1000);
            close(fd);
            _exit(0);
        }
        close(ready[1]);
        char k_byte;
        ASSERT_EQ(read(ready[0], &k_byte, 1), 1);
        close(ready[0]);
        auto start = std::chrono::steady_clock::now();
        ChildResult r = run_tblmend({name});
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        int status = 0;
        waitpid(holder, &status, 0);
        EXPECT_EQ(r.status, 0) << r.output;
        std::string line = "Waiting for process " + std::to_string(holder) + " (tablekeeper) to close " + k.shown + "\n";
        EXPECT_NE(r.output.find(line), std::string::npos) << r.output;
        EXPECT_GE(seconds, 1.5) << "the run did not wait";
        EXPECT_TRUE(same_bytes(read_file(data_path(c)), expected_data(c))) << k.held;
        EXPECT_TRUE(same_bytes(read_file(memo_path(c)), expected_memo(c))) << k.held;
    }
}

}  // namespace
