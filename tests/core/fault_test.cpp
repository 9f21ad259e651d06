/*
 * Checks the exact text of fault reports, the code they leave in the engine and the exit status
 * derived from it. Ordinary reports run in the test process with standard output captured, while
 * severe faults and exits run in a child because they end the process. Context lines are passed as
 * a list closed by a null pointer.
 */
#include <cerrno>

#include "../support/support.hpp"

namespace {

TEST(FaultReport, OpeningAMissingTableWritesTheExactText) {
    // The report both returns the code and stores it in the engine. The number is right-aligned in
    // six characters, and each context argument gets its own line.
    ENGINE4 e = fresh_engine();
    Bytes out = capture_stdout([&] { EXPECT_EQ(fault4report(&e, -60, "File Name:", "CUST.DBF", nullptr), -60); });
    EXPECT_EQ(out, "\r\n\r\nError Number   -60\r\nOpening File\r\nFile Name:\r\nCUST.DBF\r\nPress a key ...\n");
    EXPECT_EQ(e.fault_code, -60);
}

// A code with no known message, -999, leaves the message line out instead of printing an empty
// one.
TEST(FaultReport, CasesOfTheNumberAndMessage) {
    struct Case {
        int16_t code;
        const char *text;
    } cases[] = {
        {-920, "\r\n\r\nError Number  -920\r\nOut of Memory\r\nPress a key ...\n"},
        {-999, "\r\n\r\nError Number  -999\r\nPress a key ...\n"},
        {-80, "\r\n\r\nError Number   -80\r\nRemoving File\r\nPress a key ...\n"},
        {-500, "\r\n\r\nError Number  -500\r\nUnterminated String\r\nPress a key ...\n"},
    };
    for (const Case &c : cases) {
        ENGINE4 e = fresh_engine();
        EXPECT_EQ(capture_stdout([&] { fault4report(&e, c.code, nullptr); }), c.text) << c.code;
    }
}

// The reason of a failed system call is one more context line, given once.
TEST(FaultReport, SystemReasonIsTheLastContextLineOfOneReport) {
    ENGINE4 e = fresh_engine();
    EXPECT_EQ(fault4reason(&e, -ENOSPC), -ENOSPC);
    // A result that is not negative passes through and does not replace the reason kept from the
    // call before.
    EXPECT_EQ(fault4reason(&e, 12), 12);  // a count is no reason
    Bytes out = capture_stdout([&] { fault4report(&e, -120, "CUST.DBF", nullptr); });
    EXPECT_EQ(out, "\r\n\r\nError Number  -120\r\nWriting to File\r\nCUST.DBF\r\nNo space left on device\r\n"
                   "Press a key ...\n");
    // The first report used the reason up, so this one, on the same engine, must not repeat it.
    out = capture_stdout([&] { fault4report(&e, -910, "CUST.FPT", nullptr); });
    EXPECT_EQ(out, "\r\n\r\nError Number  -910\r\nUnexpected Information\r\nCUST.FPT\r\nPress a key ...\n");
}

TEST(FaultReport, SevereFaultEndsTheProcessWithStatusOne) {
    ChildResult r = run_child([] { fault4severe(-950, "u4name_ext()", nullptr); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "\r\n\r\nSevere Error Number  -950\r\nUnexpected Result\r\nu4name_ext()\r\nPress a key ...\n");
}

TEST(FaultReport, WithoutTerminalsTheReportReadsNoKey) {
    // Standard input from a pipe holding two bytes, output to a file: the
    // report waits for nothing and leaves the input as it was.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "xy", 2), 2);
    // With the write end closed, the read below would see the end of input instead of hanging, had
    // the report taken the bytes.
    close(fds[1]);
    int saved = dup(0);
    dup2(fds[0], 0);
    ENGINE4 e = fresh_engine();
    capture_stdout([&] { fault4report(&e, -10, nullptr); });
    char rest[4];
    EXPECT_EQ(read(0, rest, sizeof rest), 2);
    EXPECT_EQ(Bytes(rest, 2), "xy");
    // Standard input is shared by the whole test process, so it is put back for the tests that
    // follow.
    dup2(saved, 0);
    close(saved);
    close(fds[0]);
}

TEST(FaultExit, StatusFromTheEngineCode) {
    EXPECT_EQ(run_child([] { fault4exit(nullptr); }).status, 0);
    EXPECT_EQ(run_child([] {
                  // An exit status keeps eight bits, so -60 becomes 256 - 60 = 196. A positive
                  // code such as 70 is no fault: the call returns and the child reaches its own
                  // exit with 99.
                  ENGINE4 e = fresh_engine();
                  e.fault_code = -60;
                  fault4exit_test(&e);
                  _exit(99);
              }).status,
              196);
    EXPECT_EQ(run_child([] {
                  ENGINE4 e = fresh_engine();
                  e.fault_code = 70;
                  fault4exit_test(&e);
                  _exit(99);
              }).status,
              99);
}

TEST(FaultSet, GivesBackThePreviousCode) {
    ENGINE4 e = fresh_engine();
    e.fault_code = -60;
    // The old code comes back from the same call that clears it, so a caller can save and reset in
    // one step.
    EXPECT_EQ(fault4set(&e, 0), -60);
    EXPECT_EQ(e.fault_code, 0);
}

}  // namespace
