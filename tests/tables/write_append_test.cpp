#include "../support/support.hpp"

namespace {

class WriteAppend : public InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        engine = fresh_engine();
        u4stamp_today(today);
    }
    ENGINE4 engine;
    std::vector<Col> cols = {{"N", 'C', 4}, {"V", 'N', 3}};
    uint8_t today[3];
};

TEST_F(WriteAppend, AppendsEndWithOneMarkerAndCloseUpdatesTheHeader) {
    DbfShape shape;
    shape.version = 0x8B & 0x7F;  // an unusual version byte, kept as read
    shape.count = 99;
    write_file("T.DBF", dbf_bytes(cols, {record_of(cols, {"a", "1"})}, shape));
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(table4append_blank(t), 0);
        column4assign(column4by_number(t, 1), ("r" + std::to_string(i)).c_str());
        Bytes data = read_file("T.DBF");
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
    EXPECT_EQ(data.substr(97 + 4 * 8, 8), " r3     ");
    EXPECT_EQ(std::count(data.begin() + 97, data.end(), '\x1A'), 1);
}

TEST_F(WriteAppend, AppendOverwritesAPartialRecord) {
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
        EXPECT_EQ(table4append_blank(t), -1);
    }
    EXPECT_EQ(out, "\r\n\r\nError Number  -120\r\nWriting to File\r\nT.DBF\r\nPress a key ...\n");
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
    FaultScope scope(plan);
    Bytes out = capture_stdout([&] { EXPECT_EQ(table4close(t), -120); });
    EXPECT_EQ(out, "\r\n\r\nError Number  -120\r\nWriting to File\r\nT.DBF\r\nPress a key ...\n");
    EXPECT_EQ(engine.fault_code, -120);
    EXPECT_EQ(engine.tables.count, 0);
    EXPECT_EQ(engine.wait_for_lock, 1);
}

TEST_F(WriteAppend, CloseRestoresWaitForLockAndKeepsAPendingFault) {
    write_file("T.DBF", dbf_bytes(cols, {}, DbfShape{}));
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    engine.wait_for_lock = 0;
    engine.fault_code = -120;
    EXPECT_EQ(table4close(t), -120);
    EXPECT_EQ(engine.wait_for_lock, 0);
    EXPECT_EQ(table4close(nullptr), -1);
    EXPECT_EQ(engine.fault_code, -120);
}

}  // namespace
