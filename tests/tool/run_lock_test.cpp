// While a repair copies, another program that follows the lock convention
// and asks for a record or the append byte of the damaged table waits until
// the repair is done: it cannot change a record that was already copied.
#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>

#include "../support/support.hpp"
#include "tool/tblmend.hpp"

namespace {

int paused_fd = -1;  // the run says it has paused here
int resume_fd = -1;  // and goes on once a byte arrives here
bool paused = false;

// The first block read ahead of the damaged table's records: the copy has
// begun.
long pausing_read(int fd, uint32_t pos, void *buffer, uint32_t count) {
    if (!paused && count >= 128 * 1024) {
        paused = true;
        char c = 'p';
        (void)!write(paused_fd, &c, 1);
        (void)!read(resume_fd, &c, 1);
    }
    return file4services_posix()->read_at(fd, pos, buffer, count);
}

class RunLock : public InTempDir {};

TEST_F(RunLock, AnotherProgramAskingForARecordOrTheAppendByteWaitsUntilTheRunEnds) {
    const std::vector<Col> cols = {{"NAME", 'C', 20}};
    struct Case {
        const char *what;
        off_t byte;
    };
    for (const Case &c : {Case{"record 3", 1000000003}, Case{"the append byte", 1000000000}}) {
        SCOPED_TRACE(c.what);
        std::vector<Bytes> records;
        for (int i = 1; i <= 7; i++) records.push_back(record_of(cols, {"row " + std::to_string(i)}));
        DbfShape shape;
        shape.count = 5;
        write_file("T.DBF", dbf_bytes(cols, records, shape));
        remove("$T1.DBF");

        int to_test[2], to_run[2];
        ASSERT_EQ(pipe(to_test), 0);
        ASSERT_EQ(pipe(to_run), 0);
        fflush(nullptr);
        pid_t run = fork();
        if (run == 0) {
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            paused_fd = to_test[1];
            resume_fd = to_run[0];
            FILE4SERVICES services = *file4services_posix();
            services.read_at = pausing_read;
            file4services_set(&services);
            char prog[] = "tblmend", arg[] = "T";
            char *argv[] = {prog, arg, nullptr};
            tblmend_main(2, argv);
        }
        close(to_test[1]);
        close(to_run[0]);
        char c1;
        ASSERT_EQ(read(to_test[0], &c1, 1), 1) << "the run never read a block";  // the run is copying
        EXPECT_TRUE(byte_is_held("T.DBF", 1000000000));
        EXPECT_TRUE(byte_is_held("T.DBF", 1000000001));
        EXPECT_TRUE(byte_is_held("T.DBF", 1000000008));

        // The other program: waits for the byte, then reads the header
        // count of the table under the name.
        int from_other[2];
        ASSERT_EQ(pipe(from_other), 0);
        pid_t other = fork();
        if (other == 0) {
            int fd = open("T.DBF", O_RDWR);
            struct flock l = {};
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET;
            l.l_start = c.byte;
            l.l_len = 1;
            if (fcntl(fd, F_OFD_SETLKW, &l) != 0) _exit(2);
            Bytes now = read_file("T.DBF");
            uint32_t count = now.size() >= 8 ? le32(now, 4) : 0;
            (void)!write(from_other[1], &count, sizeof count);
            _exit(0);
        }
        close(from_other[1]);
        usleep(300 * 1000);
        fcntl(from_other[0], F_SETFL, O_NONBLOCK);
        uint32_t count = 0;
        bool early = read(from_other[0], &count, sizeof count) == ssize_t(sizeof count);
        EXPECT_FALSE(early) << "granted while the run was copying";
        fcntl(from_other[0], F_SETFL, 0);

        (void)!write(to_run[1], "g", 1);
        int status = -1;
        waitpid(run, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (!early) {
            ASSERT_EQ(read(from_other[0], &count, sizeof count), ssize_t(sizeof count));
        }
        EXPECT_EQ(count, 7u) << "the other program got the byte before the repaired table was in place";
        waitpid(other, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        for (int fd : {to_test[0], to_run[1], from_other[0]}) close(fd);
    }
}

}  // namespace
