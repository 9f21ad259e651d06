/*
 * Creates tables from lists of column specifications and compares the resulting files byte by byte
 * with images built by hand. table4create writes the data file, adds a memo file when a column
 * type needs one, and then opens the result, so a test may get a null table although a file was
 * written. expected_header and descriptor build the two kinds of 32-byte blocks at the front of a
 * data file. The limit tests clear fault_code between calls, because a fault stays pending in the
 * engine.
 */
#include "../support/support.hpp"

namespace {

class TableCreate : public InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        engine = fresh_engine();
        local_today(today);
    }
    ENGINE4 engine;
    uint8_t today[3];
};

// Both lengths are stored low byte first: 129 becomes 0x81 0x00. Bytes 4 to 7, the record count,
// stay zero, as a new table has no records.
Bytes expected_header(uint8_t version, const uint8_t *date, uint16_t header_length, uint16_t record_length) {
    Bytes h(32, '\0');
    h[0] = char(version);
    for (int i = 0; i < 3; i++) h[1 + size_t(i)] = char(date[i]);
    h[8] = char(header_length & 0xFF);
    h[9] = char(header_length >> 8);
    h[10] = char(record_length & 0xFF);
    h[11] = char(record_length >> 8);
    return h;
}

// b16 and b17 are passed raw because their meaning depends on the type: length and decimals for a
// number, the low and high byte of one length for a long text column.
Bytes descriptor(const char *name, char type, uint8_t b16, uint8_t b17) {
    Bytes d(32, '\0');
    memcpy(&d[0], name, strlen(name));
    d[11] = type;
    d[16] = char(b16);
    d[17] = char(b17);
    return d;
}

TEST_F(TableCreate, TheExampleTableWithItsMemoFile) {
    // The empty entry ends the list. The record length is 1 + 20 + 10 + 10 = 41, and the header
    // length is 32 + 3 * 32 + 1 = 129, the last byte being the 0x0D terminator.
    COLUMN4SPEC columns_wanted[] = {{"NAME", 'C', 20, 0}, {"AMOUNT", 'N', 10, 2}, {"NOTES", 'M', 10, 0}, {}};
    TABLE4 *t = table4create(&engine, "$T1", columns_wanted, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(table4column_count(t), 3);
    EXPECT_EQ(t->record_length, 41);
    EXPECT_EQ(table4reccount(t), 0);
    EXPECT_EQ(table4close(t), 0);
    Bytes expected = expected_header(0xF5, today, 129, 41) + descriptor("NAME", 'C', 20, 0) +
                     descriptor("AMOUNT", 'N', 10, 2) + descriptor("NOTES", 'M', 10, 0) + "\x0D\x1A";
    EXPECT_EQ(read_file("$T1.DBF"), expected);
    Bytes memo(512, '\0');
    memo[3] = 1;
    memo[6] = 0x04;
    EXPECT_EQ(read_file("$T1.FPT"), memo);
}

TEST_F(TableCreate, WithoutMemoNoMemoFile) {
    COLUMN4SPEC columns_wanted[] = {{"NAME", 'C', 20, 0}, {"AMOUNT", 'N', 10, 2}, {}};
    TABLE4 *t = table4create(&engine, "$T1", columns_wanted, nullptr);
    ASSERT_NE(t, nullptr);
    table4close(t);
    Bytes data = read_file("$T1.DBF");
    // Header 32 + 2 * 32 + 1 = 97, no records, and one end marker.
    EXPECT_EQ(data.size(), 98u);
    EXPECT_EQ(data.substr(0, 32), expected_header(0x03, today, 97, 31));
    EXPECT_FALSE(file_exists("$T1.FPT"));
}

TEST_F(TableCreate, DescriptorBytesByType) {
    // Names are upper-cased, lose trailing blanks and are cut to 10 characters. The length 300 is
    // 0x012C, stored as 2C 01, and 522 is 0x020A, stored as 0A 02; the L column keeps its 3 as
    // decimals in the second byte.
    COLUMN4SPEC columns_wanted[] = {{"cust no   ", 'C', 300, 0}, {"TWELVECHARSX", 'L', 1, 3}, {"WIDE", 'X', 522, 0},
                           {"PICT", 'P', 10, 0},         {"GEN", 'G', 10, 0},           {}};
    TABLE4 *t = table4create(&engine, "T", columns_wanted, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->columns[2].length, 522);  // read back as written
    table4close(t);
    Bytes data = read_file("T.DBF");
    EXPECT_EQ(uint8_t(data[0]), 0xF5);     // G and P columns need the memo file
    EXPECT_EQ(data.substr(32, 32), descriptor("CUST NO", 'C', 0x2C, 0x01));
    EXPECT_EQ(data.substr(64, 32), descriptor("TWELVECHAR", 'L', 1, 3));
    EXPECT_EQ(data.substr(96, 32), descriptor("WIDE", 'X', 0x0A, 0x02));
    EXPECT_TRUE(file_exists("T.FPT"));
}

TEST_F(TableCreate, LimitsCreateNothing) {
    std::vector<COLUMN4SPEC> columns_wanted(2048);
    static char name[] = "C";
    // 2047 columns would need a header of 32 + 2047 * 32 + 1 = 65537 bytes, more than its 16-bit
    // length field can hold. With 2046 columns it is 65505.
    for (int i = 0; i < 2047; i++) columns_wanted[size_t(i)] = {name, 'C', 1, 0};
    columns_wanted[2047] = {};
    TABLE4 *t = nullptr;
    Bytes out = capture_stdout([&] { t = table4create(&engine, "T", columns_wanted.data(), nullptr); });
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(out, "\r\n\r\nError Number   -20\r\nCreating File\r\nToo Many Fields\r\nT\r\nPress a key ...\n");
    EXPECT_FALSE(file_exists("T.DBF"));

    engine.fault_code = 0;
    columns_wanted[2046] = {};
    t = table4create(&engine, "T", columns_wanted.data(), nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(le16(read_file("T.DBF"), 8), 65505);
    table4close(t);

    // 1 + 65000 + 534 is 65535, which is refused although it would fit 16 bits.
    COLUMN4SPEC wide[] = {{"A", 'C', 65000, 0}, {"B", 'C', 534, 0}, {}};
    out = capture_stdout([&] { t = table4create(&engine, "W", wide, nullptr); });
    EXPECT_EQ(out, "\r\n\r\nError Number  -230\r\nRecord Length is too Large\r\nW\r\nPress a key ...\n");
    EXPECT_FALSE(file_exists("W.DBF"));
    engine.fault_code = 0;
    wide[1].length = 533;  // 1 + the sum is 65534
    t = table4create(&engine, "W", wide, nullptr);
    ASSERT_NE(t, nullptr);
    table4close(t);
}

TEST_F(TableCreate, NoColumnsWritesThirtyFourBytesThenFailsToReopen) {
    COLUMN4SPEC columns_wanted[] = {{}};
    TABLE4 *t = nullptr;
    // The 34 bytes are the 32-byte header, the terminator and the end marker. The file stays on
    // disk after the failed open, unlike in the limit tests, where nothing is written.
    capture_stdout([&] { t = table4create(&engine, "E", columns_wanted, nullptr); });
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(engine.fault_code, -920);
    EXPECT_EQ(read_file("E.DBF").size(), 34u);
}

TEST_F(TableCreate, ExistingFileIsRefusedWhenExclusive) {
    // The name differs in case from the one asked for, so the existing file must be found
    // regardless of case, and its content must survive the refusal.
    write_file("$t1.dbf", "old");
    COLUMN4SPEC columns_wanted[] = {{"A", 'C', 1, 0}, {}};
    TABLE4 *t = nullptr;
    Bytes out = capture_stdout([&] { t = table4create(&engine, "$T1", columns_wanted, nullptr); });
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(out, "\r\n\r\nError Number   -20\r\nCreating File\r\nFile Name:\r\n$T1.DBF\r\nFile exists\r\nPress a key ...\n");
    EXPECT_EQ(read_file("$t1.dbf"), "old");
}

TEST_F(TableCreate, FailedWriteIsReportedAndTheReopenFails) {
    COLUMN4SPEC columns_wanted[] = {{"A", 'C', 1, 0}, {}};
    FaultPlan plan;
    plan.op = FsOp::write;
    plan.fail_at = 1;
    plan.error = ENOSPC;
    FaultScope scope(plan);
    TABLE4 *t = nullptr;
    // The failed first write gives one report; the open that follows adds none and yields no
    // table.
    Bytes out = capture_stdout([&] { t = table4create(&engine, "T", columns_wanted, nullptr); });
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(engine.fault_code, -120);
    EXPECT_EQ(out, "\r\n\r\nError Number  -120\r\nWriting to File\r\nT.DBF\r\nNo space left on device\r\nPress a key ...\n");
}

}  // namespace
