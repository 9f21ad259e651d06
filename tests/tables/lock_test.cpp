/*
 * Checks which bytes of a table file the engine locks, when it gives them up and what a caller
 * gets when another process holds one. Record n is locked at byte 1000000000 + n, and the append
 * lock is byte 1000000000 itself. Each test opens a fresh table of four records and compares the
 * engine's own counters with what byte_is_held sees from outside. Where a lock must be contested,
 * a forked child holds the byte for a set time.
 */
#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>

#include "../support/support.hpp"

namespace {

class Locking : public InTempDir {
protected:
    void SetUp() override {
        // Goes first, because T.DBF is written by a relative name and must land in the test's own
        // folder.
        InTempDir::SetUp();
        engine = fresh_engine();
        std::vector<Bytes> recs;
        for (int i = 1; i <= 4; i++) recs.push_back(record_of(cols, {std::to_string(i)}));
        write_file("T.DBF", dbf_bytes(cols, recs));
    }
    // A child holds one byte of T.DBF for hold_ms.
    pid_t hold(off_t at, int hold_ms) {
        // The child writes to this pipe once it has the lock, so the test goes on only when the
        // byte is really held. The caller must wait for the returned process.
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open("T.DBF", O_RDWR);
            struct flock l = {};
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET;
            l.l_start = at;
            l.l_len = 1;
            // This lock belongs to the open file description and ends when the child exits. On
            // failure nothing is written to the pipe.
            if (fcntl(fd, F_OFD_SETLK, &l) != 0) _exit(2);
            (void)!write(ready[1], "k", 1);
            usleep(useconds_t(hold_ms) * 1000);
            _exit(0);
        }
        // With the parent's copy of the write end closed, a child that dies early makes the read
        // below return 0 instead of blocking for ever.
        close(ready[1]);
        char c;
        EXPECT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        return pid;
    }
    ENGINE4 engine;
    std::vector<Col> cols = {{"N", 'C', 4}};
};

TEST_F(Locking, WalkLeavesOnlyTheLockPastTheLastRecord) {
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    for (int16_t rc = table4top(t); rc == 0; rc = table4skip(t, 1)) {
        EXPECT_EQ(t->locks_held, 1);
        EXPECT_EQ(t->locks[0], table4recno(t));
    }
    EXPECT_EQ(t->locks_held, 1);
    // Past the last of 4 records the walk holds number 5, the place where the next record would
    // go.
    EXPECT_EQ(t->locks[0], 5);
    EXPECT_TRUE(byte_is_held("T.DBF", 1000000005));
    EXPECT_FALSE(byte_is_held("T.DBF", 1000000004));
    EXPECT_FALSE(byte_is_held("T.DBF", 1000000000));
    table4close(t);
    EXPECT_FALSE(byte_is_held("T.DBF", 1000000005));
}

TEST_F(Locking, WithoutLockOnReadNoLockIsTaken) {
    engine.lock_on_read = 0;
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    for (int16_t rc = table4top(t); rc == 0; rc = table4skip(t, 1)) {
    }
    EXPECT_EQ(t->locks_held, 0);
    table4close(t);
}

TEST_F(Locking, RecordHeldByAnotherProcessGivesFiftyAndNothingMoves) {
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(table4go(t, 1), 0);
    pid_t child = hold(1000000002, 700);
    engine.wait_for_lock = 0;
    EXPECT_EQ(table4go(t, 2), 50);
    EXPECT_EQ(table4recno(t), 1);
    // The old lock goes before the new one is asked for, so a refused move keeps the position but
    // leaves no record locked.
    EXPECT_EQ(t->locks_held, 0);  // the lock of record 1 was given up first
    EXPECT_EQ(table4skip(t, 1), 50);
    // A 50 is an answer to the caller and does not set the engine's fault code.
    EXPECT_EQ(engine.fault_code, 0);
    waitpid(child, nullptr, 0);
    table4close(t);
}

TEST_F(Locking, AppendWaitsForTheAppendByte) {
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    pid_t child = hold(1000000000, 1200);
    time_t before = time(nullptr);
    EXPECT_EQ(table4append_blank(t), 0);
    // The clock counts whole seconds, and a wait of about 1.2 seconds crosses at least one of
    // them.
    EXPECT_GE(time(nullptr), before + 1);
    EXPECT_EQ(table4recno(t), 5);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(table4close(t), 0);
    EXPECT_EQ(le32(read_file("T.DBF"), 4), 5u);
}

TEST_F(Locking, RecordLockGivesUpTheAppendLockAndLocksAreTakenOnce) {
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    // Opened after the table, so that locks taken while opening it are not counted.
    FaultScope scope(FaultPlan{});
    fault_plan.op = FsOp::lock;
    fault_plan.fail_at = 1000000;  // count only
    ASSERT_EQ(table4lock_append(t), 0);
    ASSERT_EQ(table4lock_append(t), 0);
    ASSERT_EQ(table4lock_record(t, 1), 0);
    ASSERT_EQ(table4lock_record(t, 1), 0);
    // One call for the append byte and one for record 1; each repeat found its lock already held.
    EXPECT_EQ(fault_plan.calls, 2);
    EXPECT_EQ(t->append_locked, 0);
    EXPECT_TRUE(byte_is_held("T.DBF", 1000000001));
    EXPECT_FALSE(byte_is_held("T.DBF", 1000000000));
    ASSERT_EQ(table4lock_append(t), 0);
    // The order matters: a record lock gives up the append lock, but an append lock taken second
    // leaves the record lock in place.
    EXPECT_EQ(t->locks_held, 1);  // both held together
    EXPECT_TRUE(byte_is_held("T.DBF", 1000000000));
    table4close(t);
}

long counted(FsOp op, const std::function<void()> &fn) {
    FaultScope scope(FaultPlan{});
    fault_plan.op = op;
    fault_plan.fail_at = 1L << 40;  // count only
    fn();
    // The count is read before scope is destroyed at the end of the function.
    return fault_plan.calls;
}

TEST_F(Locking, WholeTableLockHoldsTheWholeRangeAndImpliesEveryLock) {
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(table4go(t, 2), 0);  // a record lock held before
    ASSERT_EQ(table4lock_all(t), 0);
    EXPECT_EQ(t->file_locked, 1);
    // The first byte is the append lock and the last is 1000000000 + 2147483647; the check after
    // the loop shows that the byte just before the range stays free.
    for (off_t at : {off_t(1000000000), off_t(1000000001), off_t(1000000005), off_t(3147483647)})
        EXPECT_TRUE(byte_is_held("T.DBF", at)) << at;
    EXPECT_FALSE(byte_is_held("T.DBF", 999999999));
    // Walking and appending take no lock and ask no length: the count cache
    // stays valid while no other program can append.
    auto walk_and_append = [&] {
        for (int16_t rc = table4top(t); rc == 0; rc = table4skip(t, 1)) EXPECT_EQ(table4is_record_locked(t, table4recno(t)), 1);
        EXPECT_EQ(table4reccount(t), 4);
        ASSERT_EQ(table4append_blank(t), 0);
        column4assign(column4by_number(t, 1), "5");
        ASSERT_EQ(table4append_blank(t), 0);
        EXPECT_EQ(table4recno(t), 6);
    };
    EXPECT_EQ(counted(FsOp::lock, walk_and_append), 0);
    EXPECT_EQ(counted(FsOp::length, [&] { EXPECT_EQ(table4reccount(t), 6); }), 0);
    // The lock of record 2 taken earlier is no longer counted on its own: the whole-table lock has
    // taken its place.
    EXPECT_EQ(t->locks_held, 0);
    EXPECT_EQ(t->append_locked, 0);
    ASSERT_EQ(table4unlock_all(t), 0);
    EXPECT_EQ(t->file_locked, 0);
    for (off_t at : {off_t(1000000000), off_t(1000000002), off_t(1000000007)})
        EXPECT_FALSE(byte_is_held("T.DBF", at)) << at;
    EXPECT_EQ(table4close(t), 0);
    Bytes data = read_file("T.DBF");
    EXPECT_EQ(le32(data, 4), 6u);
    // A record is 1 deletion byte and 4 of column N, so the last 11 bytes are record 5, the blank
    // record 6 and the end mark.
    EXPECT_EQ(data.substr(data.size() - 11), Bytes(" 5   ") + "     \x1A");
}

TEST_F(Locking, WholeTableLockWaitsForAHeldByteOrGivesFifty) {
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    // One held record in the middle of the range is enough to refuse the lock on the whole table.
    pid_t child = hold(1000000003, 700);
    engine.wait_for_lock = 0;
    EXPECT_EQ(table4lock_all(t), 50);
    EXPECT_EQ(t->file_locked, 0);
    EXPECT_EQ(engine.fault_code, 0);
    engine.wait_for_lock = 1;
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(table4lock_all(t), 0);
    // The child holds its byte for 700 ms, but part of that has passed before the clock is read,
    // hence the lower bound of 600.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(600));
    EXPECT_EQ(t->file_locked, 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);  // the child had its byte until it let go
    table4close(t);
    EXPECT_FALSE(byte_is_held("T.DBF", 1000000003));
}

// A table opened for reading only locks whole with a read lock, which holds
// off every program locking by the convention (they take write locks).
TEST_F(Locking, ATableOpenForReadingOnlyLocksWholeAndHoldsOffWriters) {
    // Set before the open, since it decides how the table's file is opened.
    engine.read_only = 1;
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(table4lock_all(t), 0);
    EXPECT_TRUE(byte_is_held("T.DBF", 1000000002));
    EXPECT_TRUE(byte_is_held("T.DBF", 1000000000));
    // The walk must get by under the read lock alone, without a fault from asking for record
    // locks.
    for (int16_t rc = table4top(t); rc == 0; rc = table4skip(t, 1)) {
    }
    EXPECT_EQ(engine.fault_code, 0);
    EXPECT_EQ(table4close(t), 0);
    EXPECT_FALSE(byte_is_held("T.DBF", 1000000002));
}

}  // namespace
