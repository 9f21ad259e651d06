/*
 * Follows changes from the record buffer to the file: appended records, assigned columns, the end
 * marker and the header. An assignment changes the buffer, and the next move, append, sync or
 * close writes it out; the header's date and count wait for the close. The fault tests fail a
 * chosen write through FaultScope and check that the fault is reported once, stays in the engine
 * and comes back from the close. With the whole table locked, appends are held in block buffers,
 * and the last two tests compare that path with plain appends and with the file on disk.
 */
#include "../support/support.hpp"

namespace {

class WriteAppend : public InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        engine = fresh_engine();
        local_today(today);
    }
    ENGINE4 engine;
    // These columns set the numbers used below: records of 1 + 4 + 3 = 8 bytes, and a header of 32
    // + 2 * 32 + 1 = 97.
    std::vector<Col> cols = {{"N", 'C', 4}, {"V", 'N', 3}};
    uint8_t today[3];
};

TEST_F(WriteAppend, AppendsEndWithOneMarkerAndCloseUpdatesTheHeader) {
    DbfShape shape;
    // Gives 0x0B. Without the top bit the open does not look for a memo file.
    shape.version = 0x8B & 0x7F;  // an unusual version byte, kept as read
    shape.count = 99;
    write_file("T.DBF", dbf_bytes(cols, {record_of(cols, {"a", "1"})}, shape));
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(table4append_blank(t), 0);
        column4assign(column4by_number(t, 1), ("r" + std::to_string(i)).c_str());
        Bytes data = read_file("T.DBF");
        // Checked after each append, so the file ends properly even before the table is closed.
        EXPECT_EQ(data.back(), '\x1A');
        EXPECT_EQ(le32(data, 4), 99u);  // the header waits for the close
    }
    EXPECT_EQ(table4close(t), 0);
    Bytes data = read_file("T.DBF");
    EXPECT_EQ(uint8_t(data[0]), 0x0B);
    EXPECT_EQ(Bytes(data, 1, 3), Bytes(reinterpret_cast<char *>(today), 3));
    EXPECT_EQ(le32(data, 4), 5u);
    EXPECT_EQ(le16(data, 8), 97);
    EXPECT_EQ(data.size(), 97u + 5 * 8 + 1);
    // The last assignment had no later append to write it out, so the close must have done it.
    EXPECT_EQ(data.substr(97 + 4 * 8, 8), " r3     ");
    EXPECT_EQ(std::count(data.begin() + 97, data.end(), '\x1A'), 1);
}

TEST_F(WriteAppend, AppendOverwritesAPartialRecord) {
    // The end marker and "xyz" make 4 bytes, half a record. The new record must start at 97 + 8 =
    // 105, on top of them, or it would be out of step with the 8-byte grid.
    write_file("T.DBF", dbf_bytes(cols, {record_of(cols, {"a"})}, DbfShape{}) + "xyz");
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(table4append_blank(t), 0);
    table4close(t);
    Bytes data = read_file("T.DBF");
    EXPECT_EQ(data.size(), 97u + 2 * 8 + 1);
    EXPECT_EQ(data.substr(97 + 8), Bytes(8, ' ') + "\x1A");
}

TEST_F(WriteAppend, ReadOnlyTableIsClosedWithoutAWrite) {
    Bytes original = dbf_bytes(cols, {record_of(cols, {"a"}), record_of(cols, {"b"})}, DbfShape{});
    write_file("T.DBF", original);
    FaultScope scope(FaultPlan{});
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    for (int16_t rc = table4top(t); rc == 0; rc = table4skip(t, 1)) {
        column4text(column4by_number(t, 1));
    }
    EXPECT_EQ(table4close(t), 0);
    // An empty log says more than an equal file: a close that rewrote the header with the same
    // bytes would pass the comparison below but fail here.
    EXPECT_TRUE(write_log.empty());
    EXPECT_EQ(read_file("T.DBF"), original);
}

TEST_F(WriteAppend, ChangedRecordIsWrittenBackBeforeAMoveAndDroppedPastTheEnd) {
    write_file("T.DBF", dbf_bytes(cols, {record_of(cols, {"a"}), record_of(cols, {"b"})}, DbfShape{}));
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(table4top(t), 0);
    column4assign(column4by_number(t, 1), "A");
    ASSERT_EQ(table4skip(t, 1), 0);
    // Now past the end, at position 3 of 2. The assignment to this buffer belongs to no record, so
    // the following go must drop it instead of adding a third record.
    ASSERT_EQ(table4skip(t, 1), 3);
    column4assign(column4by_number(t, 1), "LOST");
    ASSERT_EQ(table4go(t, 2), 0);
    EXPECT_EQ(Bytes(t->record + 1, 4), "b   ");
    table4close(t);
    Bytes data = read_file("T.DBF");
    EXPECT_EQ(data.substr(97, 16), " A       b      ");
    EXPECT_EQ(le32(data, 4), 2u);
}

TEST_F(WriteAppend, FailedAppendWriteIsReportedOnce) {
    write_file("T.DBF", dbf_bytes(cols, {}, DbfShape{}));
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    FaultPlan plan;
    plan.op = FsOp::write;
    plan.fail_at = 1;
    plan.error = ENOSPC;
    Bytes out;
    {
        FaultScope scope(plan);
        out = capture_stdout([&] { EXPECT_EQ(table4append_blank(t), -120); });
        // The fault is pending, so this append is refused with -1 rather than the fault's own
        // code.
        EXPECT_EQ(table4append_blank(t), -1);
    }
    EXPECT_EQ(out, "\r\n\r\nError Number  -120\r\nWriting to File\r\nT.DBF\r\nNo space left on device\r\nPress a key ...\n");
    // The header counts as changed although the append failed.
    EXPECT_EQ(t->header_changed, 1);
    EXPECT_EQ(table4close(t), -120);
    EXPECT_EQ(engine.fault_code, -120);
}

TEST_F(WriteAppend, FailedHeaderUpdateAtCloseIsReportedAndCloseGoesOn) {
    write_file("T.DBF", dbf_bytes(cols, {}, DbfShape{}));
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(table4append_blank(t), 0);
    FaultPlan plan;
    plan.op = FsOp::write;
    plan.fail_at = 1;
    // Set up after the append, so the first write it fails is the header update in the close. The
    // table must still leave the chain, and wait_for_lock must have its old value back.
    FaultScope scope(plan);
    Bytes out = capture_stdout([&] { EXPECT_EQ(table4close(t), -120); });
    EXPECT_EQ(out, "\r\n\r\nError Number  -120\r\nWriting to File\r\nT.DBF\r\nInput/output error\r\nPress a key ...\n");
    EXPECT_EQ(engine.fault_code, -120);
    EXPECT_EQ(engine.tables.count, 0);
    EXPECT_EQ(engine.wait_for_lock, 1);
}

TEST_F(WriteAppend, CloseRestoresWaitForLockAndKeepsAPendingFault) {
    write_file("T.DBF", dbf_bytes(cols, {}, DbfShape{}));
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    // 0 differs from the value a fresh engine has, which tells restoring the caller's setting
    // apart from resetting it.
    engine.wait_for_lock = 0;
    engine.fault_code = -120;
    EXPECT_EQ(table4close(t), -120);
    EXPECT_EQ(engine.wait_for_lock, 0);
    EXPECT_EQ(table4close(nullptr), -1);
    EXPECT_EQ(engine.fault_code, -120);
}

// The same appends, with and without the whole-table lock: the block
// buffers must not change a byte of either file.
TEST_F(WriteAppend, ATableWrittenLockedWholeIsTheTableWrittenRecordByRecord) {
    const COLUMN4SPEC columns[] = {{"TITLE", 'C', 20, 0}, {"BODY", 'M', 10, 0}, {nullptr, 0, 0, 0}};
    // An ASSERT inside the lambda leaves the lambda, not the test, so the comparisons below run
    // even after a failed write.
    auto write_table = [&](const char *name, bool whole) {
        TABLE4 *t = table4create(&engine, name, columns, nullptr);
        ASSERT_NE(t, nullptr);
        if (whole) {
            ASSERT_EQ(table4lock_all(t), 0);
        }
        for (int i = 0; i < 9000; i++) {
            ASSERT_EQ(table4append_blank(t), 0);
            column4assign(column4by_number(t, 1), ("title " + std::to_string(i)).c_str());
            // Lengths run from 50 to 399, for example 70 at i = 10, so memos start and end at
            // changing places in the block buffer. One record in seven gets no memo.
            Bytes text(size_t(50 + (i * 37) % 350), char('a' + i % 26));
            if (i % 7 != 3) {
                ASSERT_EQ(column4memo_assign_n(column4by_number(t, 2), text.data(), uint16_t(text.size())), 0);
            }
            if (i == 4500) {  // a read back in the middle
                // Record 700 was appended long before, so the read must work while later data may
                // still be buffered. The append after it leaves one extra blank record: 9001 in
                // all, which at 31 bytes each is 279031 bytes.
                ASSERT_EQ(table4go(t, 700), 0);
                ASSERT_EQ(table4append_blank(t), 0);
            }
        }
        ASSERT_EQ(table4close(t), 0);
    };
    write_table("BYREC", false);
    write_table("WHOLE", true);
    EXPECT_EQ(engine.fault_code, 0);
    EXPECT_TRUE(same_bytes(read_file("WHOLE.DBF"), read_file("BYREC.DBF")));
    EXPECT_TRUE(same_bytes(read_file("WHOLE.FPT"), read_file("BYREC.FPT")));
    // Both files span more than one block.
    EXPECT_GT(read_file("WHOLE.DBF").size(), 256u * 1024);
    EXPECT_GT(read_file("WHOLE.FPT").size(), 256u * 1024);
}

TEST_F(WriteAppend, AppendsLockedWholeReachTheFileAtASync) {
    write_file("T.DBF", dbf_bytes(cols, {record_of(cols, {"a", "1"})}));
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(table4lock_all(t), 0);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(table4append_blank(t), 0);
        column4assign(column4by_number(t, 1), ("r" + std::to_string(i)).c_str());
    }
    EXPECT_EQ(read_file("T.DBF").size(), 97u + 8 + 1);  // written behind
    // The sync must also write the buffer's last change, "r2", and put the marker after it. The
    // header count is checked after the close: 1 + 3 = 4.
    ASSERT_EQ(table4sync(t), 0);
    Bytes data = read_file("T.DBF");
    EXPECT_EQ(data.size(), 97u + 4 * 8 + 1);
    EXPECT_EQ(data.substr(97 + 3 * 8), " r2     \x1A");
    EXPECT_EQ(table4close(t), 0);
    EXPECT_EQ(le32(read_file("T.DBF"), 4), 4u);
}

}  // namespace
