/*
 * Checks moves through a table: to the top, to a record number, or by a signed distance, and the
 * position, bof/eof flags and code each one leaves. The fixture writes T.DBF with numbered
 * records, so a record's content tells which one was read; open_with builds and opens the file,
 * walk reads it from top to end. In these tests a move answers 0 on a record, 3 past the end, 4
 * before the beginning, 5 for a missing record when read reports are off, and a negative code for
 * a fault. FarRecords reuses the helpers with wider records to push positions past 32 bits.
 */
#include "../support/support.hpp"

namespace {

class Navigation : public InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        engine = fresh_engine();
    }
    // The shape leaves out the end marker, so tail is exactly what follows the last record: the
    // marker, a partial record or nothing. A count given by the test goes into the header, which
    // lets the header disagree with the file.
    TABLE4 *open_with(int records, int64_t header_count = -1, const Bytes &tail = "\x1A") {
        std::vector<Bytes> recs;
        for (int i = 1; i <= records; i++) recs.push_back(record_of(cols, {std::to_string(i)}));
        DbfShape shape;
        shape.count = header_count;
        shape.end_marker = false;
        write_file("T.DBF", dbf_bytes(cols, recs, shape) + tail);
        return table4open(&engine, "T");
    }
    std::vector<int32_t> walk(TABLE4 *t, int16_t *last) {
        std::vector<int32_t> seen;
        int16_t rc = table4top(t);
        while (rc == 0) {
            // The column starts at byte 1 of the record, and atoi stops at the padding behind the
            // digits.
            seen.push_back(atoi(t->record + 1));
            rc = table4skip(t, 1);
        }
        *last = rc;
        return seen;
    }
    ENGINE4 engine;
    std::vector<Col> cols = {{"N", 'C', 4}};
};

TEST_F(Navigation, HeaderSaysFiveFileHoldsSeven) {
    TABLE4 *t = open_with(7, 5);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(table4reccount(t), 7);
    int16_t last;
    EXPECT_EQ(walk(t, &last), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(last, 3);
    EXPECT_EQ(table4eof(t), 1);
    EXPECT_EQ(table4recno(t), 8);
    EXPECT_EQ(engine.fault_code, 0);
    table4close(t);
}

TEST_F(Navigation, TrailingPartialRecordIsNotCounted) {
    // A record takes 1 + 4 = 5 bytes, so the two bytes "12" must not raise the count to 4, nor may
    // the 0 in the header lower it.
    TABLE4 *t = open_with(3, 0, "12");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(table4reccount(t), 3);
    int16_t last;
    EXPECT_EQ(walk(t, &last).size(), 3u);
    EXPECT_EQ(last, 3);
    EXPECT_EQ(engine.fault_code, 0);
    table4close(t);
}

TEST_F(Navigation, EmptyTable) {
    TABLE4 *t = open_with(0, 9, "");
    ASSERT_NE(t, nullptr);
    // Without records both flags are up at once and the position is 1, that is count + 1, the same
    // place a move past the end reaches in a filled table.
    EXPECT_EQ(table4top(t), 3);
    EXPECT_EQ(table4eof(t), 1);
    EXPECT_EQ(table4bof(t), 1);
    EXPECT_EQ(table4recno(t), 1);
    EXPECT_EQ(table4skip(t, 1), 3);
    EXPECT_EQ(table4skip(t, -1), 4);
    table4close(t);
}

TEST_F(Navigation, SkipsBackwardsAndInPlace) {
    TABLE4 *t = open_with(5);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(table4go(t, 3), 0);
    // 3 - 5 is -2, so the move stops on record 1 and answers 4. Record 1 is a real record, hence
    // eof stays 0.
    EXPECT_EQ(table4skip(t, -5), 4);
    EXPECT_EQ(table4recno(t), 1);
    EXPECT_EQ(table4bof(t), 1);
    EXPECT_EQ(table4eof(t), 0);
    ASSERT_EQ(table4go(t, 2), 0);
    EXPECT_EQ(table4skip(t, 0), 0);
    EXPECT_EQ(table4recno(t), 2);
    // 2 + 10 is past 5, so the position becomes 6 with a blank record buffer. From there a skip of
    // 0 still answers 3, and -2 counts from 6 and lands on 4.
    EXPECT_EQ(table4skip(t, 10), 3);
    EXPECT_EQ(table4recno(t), 6);
    EXPECT_EQ(Bytes(t->record, 5), Bytes(5, ' '));
    EXPECT_EQ(table4skip(t, 0), 3);
    EXPECT_EQ(table4skip(t, -2), 0);
    EXPECT_EQ(table4recno(t), 4);
    table4close(t);
}

TEST_F(Navigation, SkipBeforeAnyRecordIsAFault) {
    TABLE4 *t = open_with(2);
    ASSERT_NE(t, nullptr);
    // Opening leaves the position at -1, so the skip has nothing to count from. The call returns
    // -1 while the report carries -910.
    Bytes out = capture_stdout([&] { EXPECT_EQ(table4skip(t, 1), -1); });
    EXPECT_EQ(out, "\r\n\r\nError Number  -910\r\nUnexpected Information\r\n"
                   "Skip must be made from valid record number\r\nPress a key ...\n");
    EXPECT_EQ(table4recno(t), -1);
    EXPECT_EQ(table4eof(t), -1);  // the fault is pending
    table4close(t);
}

TEST_F(Navigation, ReadFaultsAreQuietOnlyWhenAsked) {
    TABLE4 *t = open_with(2);
    ASSERT_NE(t, nullptr);
    engine.report_read_fault = 0;
    EXPECT_EQ(table4go(t, 3), 5);
    EXPECT_EQ(table4recno(t), -1);
    engine.report_read_fault = 1;
    Bytes out = capture_stdout([&] { EXPECT_EQ(table4go(t, 3), -70); });
    EXPECT_EQ(out, "\r\n\r\nError Number   -70\r\nReading File\r\nT.DBF\r\nPress a key ...\n");
    table4close(t);
}

TEST_F(Navigation, FailedReadDuringAMoveIsReportedOnce) {
    TABLE4 *t = open_with(3);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(table4top(t), 0);
    FaultPlan plan;
    plan.op = FsOp::read;
    plan.fail_at = 1;
    // Set up after table4top, so the first read it counts is the one for record 2. The position
    // stays on record 1, and the close hands back the pending -70.
    FaultScope scope(plan);
    Bytes out = capture_stdout([&] { EXPECT_LT(table4skip(t, 1), 0); });
    EXPECT_EQ(out, "\r\n\r\nError Number   -70\r\nReading File\r\nFile Name:\r\nT.DBF\r\nInput/output error\r\nPress a key ...\n");
    EXPECT_EQ(engine.fault_code, -70);
    EXPECT_EQ(table4recno(t), 1);
    EXPECT_EQ(table4eof(t), -1);
    EXPECT_EQ(table4close(t), -70);
}

TEST_F(Navigation, CountIsAskedOfTheFileEachTimeWithoutTheAppendLock) {
    TABLE4 *t = open_with(2);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(table4reccount(t), 2);
    Bytes more = read_file("T.DBF");
    // Drops the old end marker so that record 3 starts right behind record 2.
    more.pop_back();
    write_file("T.DBF", more + record_of(cols, {"3"}) + "\x1A");
    EXPECT_EQ(table4reccount(t), 3);
    table4close(t);
}

}  // namespace

// Record positions are 64-bit: on a table of 12-byte records the record
// 1073741825 starts 12 GiB past record 1, which a 32-bit position would wrap
// onto record 1. Such a record lies beyond the end of the file.
class FarRecords : public Navigation {
protected:
    void SetUp() override {
        Navigation::SetUp();
        // Must be set before open_with, which lays out the file from cols.
        cols = {{"N", 'C', 11}};
    }
};

TEST_F(FarRecords, ReadingIsBeyondTheEndOfTheFile) {
    TABLE4 *t = open_with(3);
    ASSERT_NE(t, nullptr);
    engine.report_read_fault = 0;
    // From record 1 the distance is (recno - 1) * 12 bytes. 1073741824 * 12 is exactly 3 * 2^32,
    // so cut to 32 bits it is 0; the next number would land on record 2, and INT32_MAX 24 bytes
    // before record 1.
    for (int32_t recno : {1073741825, 1073741826, INT32_MAX}) {
        EXPECT_EQ(table4go(t, recno), 5) << recno;
        EXPECT_EQ(table4recno(t), -1) << recno;
    }
    EXPECT_EQ(engine.fault_code, 0);
    table4close(t);
}

TEST_F(FarRecords, WritingIsAWriteFaultAndRecordOneStays) {
    TABLE4 *t = open_with(3);
    ASSERT_NE(t, nullptr);
    Bytes before = read_file("T.DBF");
    ASSERT_EQ(table4go(t, 1), 0);
    t->recno = 1073741825;  // as a move there would have left it
    // The change is what gives the flush a record to write.
    column4assign(column4by_number(t, 1), "OVERWRITTEN");
    Bytes out = capture_stdout([&] { EXPECT_LT(table4flush_record(t), 0); });
    EXPECT_EQ(out, "\r\n\r\nError Number  -120\r\nWriting to File\r\nT.DBF\r\nPress a key ...\n");
    EXPECT_EQ(engine.fault_code, -120);
    table4close(t);
    const size_t records = 65;  // the header length: the records are as they were
    EXPECT_TRUE(same_bytes(read_file("T.DBF").substr(records), before.substr(records)));
}

// A skip whose target lies past the largest record number (or past 32-bit
// positions) reaches the end of the file; it never wraps to a record.
TEST_F(FarRecords, SkipsPastTheLastRecordReachTheEnd) {
    struct Case {
        int32_t from;
        int32_t n;
    };
    // 3 + 1073741822 fits 32 bits but its byte position does not; the other three sums pass
    // INT32_MAX themselves. Each case must stop at 4, one past the last record.
    for (Case c : {Case{3, 1073741822}, Case{3, INT32_MAX}, Case{1, INT32_MAX}, Case{2, INT32_MAX - 1}}) {
        TABLE4 *t = open_with(3);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(table4go(t, c.from), 0);
        EXPECT_EQ(table4skip(t, c.n), 3) << c.from << " + " << c.n;
        EXPECT_EQ(table4eof(t), 1) << c.from << " + " << c.n;
        EXPECT_EQ(table4bof(t), 0) << c.from << " + " << c.n;
        EXPECT_EQ(table4recno(t), 4) << c.from << " + " << c.n;
        EXPECT_EQ(engine.fault_code, 0);
        table4close(t);
    }
}
