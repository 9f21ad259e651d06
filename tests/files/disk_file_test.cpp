/*
 * Drives the disk file layer on a real 36-byte file and checks its return codes, the engine's
 * fault code, the printed report and the bytes left on disk. Failures are brought about by a fault
 * plan on a chosen service, by a replaced pwrite that writes nothing, or by a scripted lock
 * service. A negative fault stays pending in the engine and stops later calls, so a test that goes
 * on with the same engine clears fault_code first. The lock tests set a child process or a second
 * handle against the handle under test.
 */
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>

#include "../support/support.hpp"

// pwrite as the real services call it, able to report no progress (a
// return of 0) for a given number of calls, as a full device may.
namespace {
// Counts the calls that will still report nothing written; at 0 the replacement below writes
// normally.
std::atomic<int> pwrite_zero_left{0};
}

// Defined in the test program, this takes the place of the C library's function. It goes to the
// kernel by system call, because calling pwrite by name would only come back here.
extern "C" ssize_t pwrite(int fd, const void *buffer, size_t count, off_t pos) {
    if (pwrite_zero_left > 0) {
        pwrite_zero_left--;
        return 0;
    }
    return ssize_t(syscall(SYS_pwrite64, fd, buffer, count, pos));
}
// A build with 64-bit file offsets may bind its calls to this name, so it passes through the same
// counter.
extern "C" ssize_t pwrite64(int fd, const void *buffer, size_t count, off64_t pos) {
    return pwrite(fd, buffer, count, off_t(pos));
}

namespace {

// Each test starts with a fresh engine and its own DATA.BIN, in which the digits fill offsets 0 to
// 9 and the letters 10 to 35.
class DiskFile : public InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        engine = fresh_engine();
        write_file("DATA.BIN", Bytes("0123456789abcdefghijklmnopqrstuvwxyz", 36));
    }
    ENGINE4 engine;
    DISKFILE4 file;
};

TEST_F(DiskFile, ReadsAtPositions) {
    ASSERT_EQ(disk4open(&file, &engine, "DATA.BIN", 1), 0);
    char buf[32];
    EXPECT_EQ(disk4read_all(&file, 10, buf, 5), 0);
    EXPECT_EQ(Bytes(buf, 5), "abcde");
    // From offset 26 only 36 - 26 = 10 bytes are left. disk4read returns that count without a
    // fault, while disk4read_all below takes the same short read as fault -70.
    EXPECT_EQ(disk4read(&file, 26, buf, 32), 10);
    EXPECT_EQ(engine.fault_code, 0);
    Bytes out = capture_stdout([&] { EXPECT_EQ(disk4read_all(&file, 26, buf, 32), -70); });
    EXPECT_EQ(out, "\r\n\r\nError Number   -70\r\nReading File\r\nFile Name:\r\nDATA.BIN\r\nPress a key ...\n");
    // The close answers -1 because the -70 from the short read is still pending.
    EXPECT_EQ(disk4close(&file), -1);
}

TEST_F(DiskFile, LengthSetLengthAndWrite) {
    ASSERT_EQ(disk4open(&file, &engine, "data.bin", 0), 0);
    EXPECT_EQ(disk4length(&file), 36);
    // Writing no bytes must neither cut the file at the position nor extend it.
    EXPECT_EQ(disk4write(&file, 36, "", 0), 0);
    EXPECT_EQ(disk4length(&file), 36);
    EXPECT_EQ(disk4set_length(&file, 40), 0);
    EXPECT_EQ(disk4write(&file, 0, "ZZ", 2), 0);
    EXPECT_EQ(disk4close(&file), 0);
    // The four bytes gained by the new length read as zeros. The size is given because the literal
    // holds null bytes, at which a string built without it would end.
    EXPECT_EQ(read_file("DATA.BIN"), Bytes("ZZ23456789abcdefghijklmnopqrstuvwxyz\0\0\0\0", 40));
    EXPECT_EQ(disk4close(&file), 0);  // a second close does nothing
}

TEST_F(DiskFile, QuietOpenAndCreateLeaveTheirCodes) {
    engine.report_open_fault = 0;
    // With the report switched off, a missing file gives a positive 70. Unlike a negative fault it
    // does not stop the next open, which sets the code back to 0.
    EXPECT_EQ(disk4open(&file, &engine, "MISSING.BIN", 1), 70);
    EXPECT_EQ(engine.fault_code, 70);
    EXPECT_EQ(file.handle, -1);
    EXPECT_EQ(disk4open(&file, &engine, "DATA.BIN", 1), 0);
    EXPECT_EQ(engine.fault_code, 0);
    disk4close(&file);
    engine.report_create_fault = 0;
    EXPECT_EQ(disk4create(&file, &engine, "DATA.BIN", 1), 60);
    EXPECT_EQ(engine.fault_code, 60);
}

TEST_F(DiskFile, CreateRefusesOrEmptiesAnExistingFileWhateverItsCase) {
    // The name differs from DATA.BIN only in case, yet counts as the same file, so the create is
    // refused. The report shows the name as the caller spelled it.
    Bytes out = capture_stdout([&] { EXPECT_EQ(disk4create(&file, &engine, "Data.Bin", 1), -20); });
    EXPECT_EQ(out, "\r\n\r\nError Number   -20\r\nCreating File\r\nFile Name:\r\nData.Bin\r\nFile exists\r\nPress a key ...\n");
    EXPECT_EQ(read_file("DATA.BIN").size(), 36u);
    // Without this the pending -20 would stop the second create.
    engine.fault_code = 0;
    engine.exclusive_create = 0;
    EXPECT_EQ(disk4create(&file, &engine, "Data.Bin", 1), 0);
    disk4close(&file);
    EXPECT_EQ(read_file("DATA.BIN").size(), 0u);
    // The existing file was emptied under its own spelling, and no second file appeared beside it.
    EXPECT_FALSE(file_exists("Data.Bin"));
}

TEST_F(DiskFile, PendingFaultStopsEverythingButClose) {
    ASSERT_EQ(disk4open(&file, &engine, "DATA.BIN", 1), 0);
    // Set by hand, as if an earlier write had failed.
    engine.fault_code = -120;
    char buf[4];
    EXPECT_EQ(disk4write(&file, 0, "XX", 2), -1);
    EXPECT_EQ(disk4read_all(&file, 0, buf, 4), -1);
    // This call returns a byte count, so a pending fault shows as 0 bytes and not as -1; callers
    // must look at fault_code to tell it from the end of the file.
    EXPECT_EQ(disk4read(&file, 0, buf, 4), 0);
    EXPECT_EQ(disk4length(&file), -1);
    EXPECT_EQ(disk4lock(&file, 5, 1), -1);
    // The close reports the pending fault but still gives up the handle, so a fault does not leak
    // an open file.
    EXPECT_EQ(disk4close(&file), -1);
    EXPECT_EQ(file.handle, -1);
    EXPECT_EQ(read_file("DATA.BIN").substr(0, 2), "01");
    DISKFILE4 other;
    EXPECT_EQ(disk4open(&other, &engine, "DATA.BIN", 1), -1);
}

// Each operation's failure, driven through the file services, is reported
// once with its own code, message and context lines.
TEST_F(DiskFile, EachFailureReportedOnceWithItsCode) {
    // One row per failing service. The call returns the code to compare; where the function itself
    // gives only a count or -1, it returns the engine's fault_code instead. The text starts with
    // the code padded to six places, since the check puts the heading in front of it.
    struct Case {
        FsOp op;
        int error;
        int16_t code;
        const char *text;
        std::function<int(DISKFILE4 *)> call;
    } cases[] = {
        {FsOp::open, EIO, -60, "   -60\r\nOpening File\r\nFile Name:\r\nDATA.BIN\r\nInput/output error\r\n",
         [&](DISKFILE4 *f) { return disk4open(f, &engine, "DATA.BIN", 1); }},
        {FsOp::open, EACCES, -60, "   -60\r\nOpening File\r\nFile Name:\r\nDATA.BIN\r\nPermission denied\r\n",
         [&](DISKFILE4 *f) { return disk4open(f, &engine, "DATA.BIN", 1); }},
        {FsOp::open, EISDIR, -60, "   -60\r\nOpening File\r\nFile Name:\r\nDATA.BIN\r\nIs a directory\r\n",
         [&](DISKFILE4 *f) { return disk4open(f, &engine, "DATA.BIN", 1); }},
        {FsOp::read, EIO, -70, "   -70\r\nReading File\r\nFile Name:\r\nDATA.BIN\r\nInput/output error\r\n",
         [](DISKFILE4 *f) { char b[4]; return disk4read_all(f, 0, b, 4); }},
        {FsOp::read, EIO, -70, "   -70\r\nReading File\r\nFile Name:\r\nDATA.BIN\r\nInput/output error\r\n",
         [](DISKFILE4 *f) { char b[4]; return disk4read(f, 0, b, 4) == 0 ? int(f->engine->fault_code) : 0; }},
        {FsOp::write, ENOSPC, -120, "  -120\r\nWriting to File\r\nDATA.BIN\r\nNo space left on device\r\n",
         [](DISKFILE4 *f) { return disk4write(f, 0, "x", 1); }},
        {FsOp::length, EIO, -30, "   -30\r\nDetermining File Length\r\nDATA.BIN\r\nInput/output error\r\n",
         [](DISKFILE4 *f) { return disk4length(f) == -1 ? int(f->engine->fault_code) : 0; }},
        {FsOp::set_length, EIO, -40, "   -40\r\nSetting File Length\r\nFile Name:\r\nDATA.BIN\r\nInput/output error\r\n",
         [](DISKFILE4 *f) { return disk4set_length(f, 3); }},
        {FsOp::lock, EIO, -50, "   -50\r\nLocking File\r\nDATA.BIN\r\nInput/output error\r\n",
         [](DISKFILE4 *f) { return disk4lock(f, 1000000001u, 1); }},
        {FsOp::unlock, EIO, -110, "  -110\r\nUnlocking File\r\nDATA.BIN\r\nInput/output error\r\n",
         [](DISKFILE4 *f) { return disk4unlock(f, 1000000001u, 1); }},
        {FsOp::close, EIO, -10, "   -10\r\nClosing File\r\nDATA.BIN\r\nInput/output error\r\n",
         [](DISKFILE4 *f) { return disk4close(f) == -1 ? int(f->engine->fault_code) : 0; }},
    };
    for (const Case &c : cases) {
        engine = fresh_engine();
        DISKFILE4 f;
        // The file is opened before the fault plan starts, so that setup meets working services.
        // The open rows do their own opening inside the call.
        if (c.op != FsOp::open) {
            ASSERT_EQ(disk4open(&f, &engine, "DATA.BIN", 1), 0);
        }
        FaultPlan plan;
        plan.op = c.op;
        plan.fail_at = 1;
        plan.error = c.error;
        Bytes out;
        {
            FaultScope scope(plan);
            out = capture_stdout([&] { EXPECT_EQ(c.call(&f), c.code) << c.text; });
            // Proves that the planned failure was really met, so the code and text checked here
            // come from it.
            EXPECT_EQ(fault_plan.failed, 1);
        }
        EXPECT_EQ(out, std::string("\r\n\r\nError Number") + c.text + "Press a key ...\n");
        EXPECT_EQ(engine.fault_code, c.code);
        engine.fault_code = 0;
        disk4close(&f);
    }
}

// A write that makes no progress is a write fault at once: trying again
// would loop for as long as the device reports nothing written.
TEST_F(DiskFile, WriteWithoutProgressIsAWriteFault) {
    ASSERT_EQ(disk4open(&file, &engine, "DATA.BIN", 1), 0);
    pwrite_zero_left = 1000;
    Bytes out = capture_stdout([&] { EXPECT_EQ(disk4write(&file, 0, "abc", 3), -120); });
    // Fetching what is left also sets the counter to 0, so that later writes work again. 1000 -
    // 999 = 1 call was made.
    int left = pwrite_zero_left.exchange(0);
    EXPECT_EQ(left, 999) << "pwrite called again after it wrote nothing";
    // The replaced pwrite sets no error number when it returns 0, so the input/output error named
    // here is the file layer's own choice.
    EXPECT_EQ(out, "\r\n\r\nError Number  -120\r\nWriting to File\r\nDATA.BIN\r\nInput/output error\r\n"
                   "Press a key ...\n");
    EXPECT_EQ(read_file("DATA.BIN").substr(0, 3), "012");
    disk4close(&file);
}

TEST_F(DiskFile, NameLongerThanAPathIsAnOpenFailure) {
    // Far more than a file system takes as one name. It must end as an ordinary open fault, with
    // the handle left at -1.
    std::string long_name(2000, 'A');
    capture_stdout([&] { EXPECT_EQ(disk4open(&file, &engine, long_name.c_str(), 1), -60); });
    EXPECT_EQ(file.handle, -1);
}

TEST_F(DiskFile, LengthOfTwoGibibytesIsAFault) {
    ASSERT_EQ(disk4create(&file, &engine, "BIG.BIN", 1), 0);
    // Sets the size directly, without writing data. 2^31 is 2147483648, one more than INT32_MAX,
    // so the length cannot be returned; one byte less, tried below, still can.
    ASSERT_EQ(ftruncate(file.handle, off_t(1) << 31), 0);
    Bytes out = capture_stdout([&] { EXPECT_EQ(disk4length(&file), -1); });
    EXPECT_EQ(engine.fault_code, -30);
    EXPECT_NE(out.find("Determining File Length\r\nBIG.BIN"), std::string::npos);
    // While the -30 is pending, disk4length would answer -1 whatever the size.
    engine.fault_code = 0;
    ASSERT_EQ(ftruncate(file.handle, (off_t(1) << 31) - 1), 0);
    EXPECT_EQ(disk4length(&file), INT32_MAX);
    disk4close(&file);
}

// An engine that only reads opens for reading, takes read locks, which
// other readers share and a writer's lock is refused, and creates nothing.
TEST_F(DiskFile, ReadOnlyEngineReadsSharesLocksAndCreatesNothing) {
    engine.read_only = 1;
    ENGINE4 writer = fresh_engine();
    // Neither engine waits, so a refused lock answers 50 at once instead of holding up the test.
    writer.wait_for_lock = 0;
    engine.wait_for_lock = 0;
    DISKFILE4 second, written;
    ASSERT_EQ(disk4open(&file, &engine, "DATA.BIN", 1), 0);
    ASSERT_EQ(disk4open(&second, &engine, "DATA.BIN", 1), 0);
    ASSERT_EQ(disk4open(&written, &writer, "DATA.BIN", 1), 0);
    EXPECT_EQ(fcntl(file.handle, F_GETFL) & O_ACCMODE, O_RDONLY);
    char buf[4];
    EXPECT_EQ(disk4read_all(&file, 0, buf, 4), 0);
    EXPECT_EQ(disk4lock(&file, 1000000001u, 1), 0);
    EXPECT_EQ(disk4lock(&second, 1000000001u, 1), 0);
    // Two readers already share the byte; the writer asks for it alone and is refused.
    EXPECT_EQ(disk4lock(&written, 1000000001u, 1), 50);
    disk4close(&second);
    // The handle was opened for reading only, so the kernel itself turns the write away as a bad
    // descriptor.
    Bytes out = capture_stdout([&] { EXPECT_EQ(disk4write(&file, 0, "x", 1), -120); });
    EXPECT_EQ(out, "\r\n\r\nError Number  -120\r\nWriting to File\r\nDATA.BIN\r\nBad file descriptor\r\n"
                   "Press a key ...\n");
    disk4close(&file);
    disk4close(&written);
    engine.fault_code = 0;
    out = capture_stdout([&] { EXPECT_EQ(disk4create(&file, &engine, "NEW.BIN", 1), -20); });
    EXPECT_EQ(out, "\r\n\r\nError Number   -20\r\nCreating File\r\nFile Name:\r\nNEW.BIN\r\nRead-only file system\r\n"
                   "Press a key ...\n");
    EXPECT_FALSE(file_exists("NEW.BIN"));
    EXPECT_EQ(read_file("DATA.BIN"), "0123456789abcdefghijklmnopqrstuvwxyz");
}

// An open through a folder that is missing says why, as an open of a
// missing file does.
TEST_F(DiskFile, OpenThroughAMissingFolderGivesTheReason) {
    Bytes out = capture_stdout([&] { EXPECT_EQ(disk4open(&file, &engine, "NOWHERE/DATA.BIN", 1), -60); });
    EXPECT_EQ(out, "\r\n\r\nError Number   -60\r\nOpening File\r\nFile Name:\r\nNOWHERE/DATA.BIN\r\n"
                   "No such file or directory\r\nPress a key ...\n");
}

// A child process holds a byte; the parent tries it.
class RegionLock : public DiskFile {
protected:
    // Forks a child that locks one byte, holds it for hold_ms milliseconds and exits. The child
    // sends a byte through the pipe only once it has the lock, so when this returns the region is
    // known to be held. The caller must collect the returned process with waitpid.
    pid_t hold_in_child(uint32_t pos, int hold_ms) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            ENGINE4 e = fresh_engine();
            DISKFILE4 f;
            // _exit skips the exit handlers and output buffers the child copied from the test
            // program. Status 2 tells a failed setup from a normal end.
            if (disk4open(&f, &e, "DATA.BIN", 0) != 0 || disk4lock(&f, pos, 1) != 0) _exit(2);
            (void)!write(ready[1], "k", 1);
            usleep(useconds_t(hold_ms) * 1000);
            _exit(0);  // the lock goes with the process
        }
        // The parent must drop its own write end: if the child died early, the read below would
        // otherwise wait forever instead of seeing the end of the pipe.
        close(ready[1]);
        char c;
        EXPECT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        return pid;
    }
};

TEST_F(RegionLock, HeldByAnotherProcessGivesFiftyWithoutWaiting) {
    pid_t child = hold_in_child(1000000003u, 800);
    ASSERT_EQ(disk4open(&file, &engine, "DATA.BIN", 1), 0);
    engine.wait_for_lock = 0;
    EXPECT_EQ(disk4lock(&file, 1000000003u, 1), 50);
    // A region held elsewhere is an answer, not a fault, so later calls still work.
    EXPECT_EQ(engine.fault_code, 0);
    EXPECT_EQ(disk4lock(&file, 1000000004u, 1), 0);  // another byte is free
    int status;
    waitpid(child, &status, 0);
    // Status 0 shows that the child did get its lock.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    disk4close(&file);
}

TEST_F(RegionLock, WaitingGetsTheLockWhenTheChildLetsGo) {
    pid_t child = hold_in_child(1000000000u, 1200);
    ASSERT_EQ(disk4open(&file, &engine, "DATA.BIN", 1), 0);
    time_t before = time(nullptr);
    EXPECT_EQ(disk4lock(&file, 1000000000u, 1), 0);
    // time counts whole seconds. The child holds on for 1.2 seconds, so a real wait crosses at
    // least one second and the difference is 1 or more.
    EXPECT_GE(time(nullptr), before + 1);
    int status;
    waitpid(child, &status, 0);
    disk4close(&file);
}

TEST_F(RegionLock, TwoHandlesOfOneProcessContend) {
    DISKFILE4 other;
    ASSERT_EQ(disk4open(&file, &engine, "DATA.BIN", 1), 0);
    ASSERT_EQ(disk4open(&other, &engine, "DATA.BIN", 1), 0);
    engine.wait_for_lock = 0;
    EXPECT_EQ(disk4lock(&file, 1000000001u, 1), 0);
    // The lock belongs to the handle, not to the process. Classic POSIX record locks would let
    // this second handle through, as one process never conflicts with itself there.
    EXPECT_EQ(disk4lock(&other, 1000000001u, 1), 50);
    EXPECT_EQ(disk4unlock(&file, 1000000001u, 1), 0);
    EXPECT_EQ(disk4lock(&other, 1000000001u, 1), 0);
    disk4close(&other);
    disk4close(&file);
}

// Lock services that give a scripted answer to each call.
std::vector<int> lock_answers;
// Hands out the answers from the front, 0 for granted or a negative error number. Once the list is
// empty, every call is granted.
int scripted_lock(int, uint32_t, uint32_t) {
    if (lock_answers.empty()) return 0;
    int rc = lock_answers.front();
    lock_answers.erase(lock_answers.begin());
    return rc;
}

// Once a region was refused as held, the wait retries only while it stays
// held: any other refusal then is a locking fault, not a reason to retry.
TEST_F(RegionLock, OtherRefusalWhileWaitingIsALockingFault) {
    FILE4SERVICES scripted = *file4services_posix();
    // Only the lock is scripted; the other services remain the real ones.
    scripted.lock = scripted_lock;
    const std::pair<int, const char *> errors[] = {
        {ENOLCK, "No locks available"}, {EIO, "Input/output error"}, {EBADF, "Bad file descriptor"}};
    for (const auto &[error, reason] : errors) {
        engine = fresh_engine();
        ASSERT_EQ(disk4open(&file, &engine, "DATA.BIN", 1), 0);
        // The first answer means held and starts the wait, the second must end it with a fault.
        // The final 0 is a trap: another retry would take it and get the lock, so one answer must
        // be left over.
        lock_answers = {-EAGAIN, -error, 0};
        file4services_set(&scripted);
        Bytes out = capture_stdout([&] { EXPECT_EQ(disk4lock(&file, 1000000001u, 1), -50) << error; });
        file4services_set(nullptr);
        EXPECT_EQ(lock_answers.size(), 1u) << error;
        EXPECT_EQ(out, std::string("\r\n\r\nError Number   -50\r\nLocking File\r\nDATA.BIN\r\n") + reason +
                           "\r\nPress a key ...\n");
        engine.fault_code = 0;
        disk4close(&file);
    }
}

TEST_F(RegionLock, ServiceNotAvailableCountsAsGranted) {
    ASSERT_EQ(disk4open(&file, &engine, "DATA.BIN", 1), 0);
    // As the first answer, these errors mean that locking is not to be had here, and the call goes
    // on as if granted. ENOLCK is also in the test above, where it follows a refusal as held and
    // is a fault.
    for (int error : {ENOLCK, EINVAL, EOPNOTSUPP, ENOSYS}) {
        FaultPlan plan;
        plan.op = FsOp::lock;
        plan.fail_at = 1;
        plan.error = error;
        FaultScope scope(plan);
        EXPECT_EQ(disk4lock(&file, 1000000001u, 1), 0) << error;
        plan.op = FsOp::unlock;
        FaultScope unlock_scope(plan);
        EXPECT_EQ(disk4unlock(&file, 1000000001u, 1), 0) << error;
    }
    EXPECT_EQ(engine.fault_code, 0);
    disk4close(&file);
}

}  // namespace
