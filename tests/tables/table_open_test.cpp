/*
 * Opens data files, well-formed and damaged, and checks what the open takes from the header, what
 * it works out from the file itself and what it refuses. Most tests write T.DBF through dbf_bytes,
 * with a DbfShape to bend single header fields, then look into the TABLE4 that table4open returns.
 * A successful open links the table into engine.tables and a close takes it out again; a refused
 * open must leave neither a link nor a used pool unit. A fault stays pending in the engine, so the
 * refusal cases each start with a fresh one.
 */
#include "../support/support.hpp"

namespace {

class TableOpen : public InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        engine = fresh_engine();
    }
    ENGINE4 engine;
    std::vector<Col> cols = {{"NAME", 'C', 10}, {"QTY", 'N', 5, 1}};
};

TEST_F(TableOpen, HeaderCountDateAndVersionAreNotTrusted) {
    // Each count is wrong for the 7 records written; 4000000000 does not even fit a signed 32-bit
    // number. The reported count must come from the file's size in all three cases.
    for (int64_t count : {int64_t(0), int64_t(4000000000LL), int64_t(5)}) {
        DbfShape shape;
        shape.count = count;
        shape.version = 0x30;
        shape.date[0] = shape.date[1] = shape.date[2] = 0xFF;
        std::vector<Bytes> recs;
        for (int i = 0; i < 7; i++) recs.push_back(record_of(cols, {"n" + std::to_string(i), "1.0"}));
        write_file("T.DBF", dbf_bytes(cols, recs, shape));
        TABLE4 *t = table4open(&engine, "t");
        ASSERT_NE(t, nullptr) << count;
        EXPECT_EQ(table4reccount(t), 7);
        EXPECT_EQ(t->header[0], 0x30);
        EXPECT_EQ(t->header[1], 0xFF);
        EXPECT_STREQ(t->alias, "T");
        // The open loads no record: a caller has to move to one before skipping or reading.
        EXPECT_EQ(t->recno, -1);
        EXPECT_EQ(table4close(t), 0);
    }
}

TEST_F(TableOpen, DescriptorsAreReadByTypeLetter) {
    // A lower-case type letter is read as upper case, while a lower-case name is kept. C and X
    // columns take a two-byte length, so 300 and 522 come back whole; the N column uses the second
    // byte for its decimals.
    std::vector<Col> odd = {{"lower", 'c', 300}, {"X", 'X', 522}, {"NUM", 'N', 10, 2}, {"FLAG", 'L', 1},
                            {"ELEVENCHARS", 'C', 2}};
    Bytes data = dbf_bytes(odd, {});
    // 32 + 4 * 32 is the start of the fifth descriptor, and 10 more is its 11th name byte.
    data[32 + 4 * 32 + 10] = 'S';  // an 11th name byte is never read
    write_file("T.DBF", data);
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->column_count, 5);
    EXPECT_STREQ(t->columns[0].name, "lower");
    EXPECT_EQ(t->columns[0].type, 'C');
    EXPECT_EQ(t->columns[0].length, 300);
    EXPECT_EQ(t->columns[1].length, 522);
    EXPECT_EQ(t->columns[2].decimals, 2);
    EXPECT_STREQ(t->columns[4].name, "ELEVENCHAR");
    EXPECT_EQ(t->record_length, 1 + 300 + 522 + 10 + 1 + 2);
    table4close(t);
}

TEST_F(TableOpen, TerminatorAndTrailerBoundTheDescriptors) {
    // Header length 296: three descriptors, the terminator at 128, 167 bytes more.
    std::vector<Col> three = {{"A", 'C', 1}, {"B", 'C', 1}, {"C", 'C', 1}};
    DbfShape shape;
    // 32 + 3 * 32 puts the terminator at 128, and 129 + 167 gives 296. If the terminator did not
    // stop the scan, the 'z' bytes would be taken for more columns; if the records were taken to
    // start at 129, the first one would read as 'z' too.
    shape.header_length = 296;
    shape.trailer = Bytes(167, 'z');
    write_file("T.DBF", dbf_bytes(three, {record_of(three, {"x", "y", "z"})}, shape));
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->column_count, 3);
    ASSERT_EQ(table4top(t), 0);
    EXPECT_EQ(Bytes(t->record, 4), " xyz");
    table4close(t);
    // Header length 64, one descriptor, no terminator: records from 64.
    std::vector<Col> one = {{"A", 'C', 2}};
    // Resets the shape so that the first table's trailer does not carry over. Here the header
    // length itself, 32 + 32, must end the descriptors.
    shape = DbfShape{};
    shape.header_length = 64;
    shape.terminator = false;
    write_file("T.DBF", dbf_bytes(one, {record_of(one, {"ok"})}, shape));
    t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(table4top(t), 0);
    EXPECT_EQ(Bytes(t->record, 3), " ok");
    table4close(t);
}

// Each refusal of the open, with its exact report; the partly built table
// is closed, unlinked and returned to the pool.
TEST_F(TableOpen, Refusals) {
    std::vector<Col> one = {{"A", 'C', 2}};
    // Starts from a good file with one column: header length 65 in bytes 8 and 9, record length 1
    // + 2 = 3 in byte 10. Each case then damages one field, so the refusal can be put down to that
    // field.
    auto with = [&](std::function<void(Bytes &)> damage) {
        Bytes b = dbf_bytes(one, {record_of(one, {"ok"})});
        damage(b);
        return b;
    };
    // The code is the fault left at the end. A header length of 0xFFFF, beyond the end of this
    // small file, gives two reports, first -70 for the read and then -200, and the later one stays
    // in fault_code.
    struct Case {
        const char *what;
        Bytes data;
        int16_t code;
        const char *report;
    } cases[] = {
        {"shorter than 32 bytes", Bytes(20, '\x03'), -70,
         "\r\n\r\nError Number   -70\r\nReading File\r\nFile Name:\r\nT.DBF\r\nPress a key ...\n"},
        {"header length 32", with([](Bytes &b) { b[8] = 32; b[9] = 0; }), -200,
         "\r\n\r\nError Number  -200\r\nFile is not a Data File\r\nT.DBF\r\nPress a key ...\n"},
        {"header length 0", with([](Bytes &b) { b[8] = 0; b[9] = 0; }), -200,
         "\r\n\r\nError Number  -200\r\nFile is not a Data File\r\nT.DBF\r\nPress a key ...\n"},
        {"ends before the header length", with([](Bytes &b) { b[8] = char(0xFF); b[9] = char(0xFF); }), -200,
         "\r\n\r\nError Number   -70\r\nReading File\r\nFile Name:\r\nT.DBF\r\nPress a key ...\n"
         "\r\n\r\nError Number  -200\r\nFile is not a Data File\r\nPress a key ...\n"},
        {"record length one short", with([](Bytes &b) { b[10] = 2; }), -200,
         "\r\n\r\nError Number  -200\r\nFile is not a Data File\r\nT.DBF\r\nPress a key ...\n"},
        {"record length 0", with([](Bytes &b) { b[10] = 0; }), -200,
         "\r\n\r\nError Number  -200\r\nFile is not a Data File\r\nT.DBF\r\nPress a key ...\n"},
        {"no terminator, partial slot",
         [&] {
             DbfShape s;
             // One byte is left after the descriptor at 32 to 63: neither a terminator nor room
             // for another 32-byte slot.
             s.header_length = 65;
             s.terminator = false;
             return dbf_bytes(one, {}, s);
         }(),
         -200, "\r\n\r\nError Number  -200\r\nFile is not a Data File\r\nT.DBF\r\nPress a key ...\n"},
        {"no columns", dbf_bytes({}, {}), -920, "\r\n\r\nError Number  -920\r\nOut of Memory\r\nPress a key ...\n"},
        {"memo file missing", with([](Bytes &b) { b[0] = char(0x83); }), -60,
         "\r\n\r\nError Number   -60\r\nOpening File\r\nFile Name:\r\nT.FPT\r\nNo such file or directory\r\nPress a key ...\n"},
    };
    for (const Case &c : cases) {
        // A fault left by the previous case would make the next open return null without a report.
        engine = fresh_engine();
        write_file("T.DBF", c.data);
        TABLE4 *t = nullptr;
        Bytes out = capture_stdout([&] { t = table4open(&engine, "T"); });
        EXPECT_EQ(t, nullptr) << c.what;
        EXPECT_EQ(engine.fault_code, c.code) << c.what;
        EXPECT_EQ(out, c.report) << c.what;
        EXPECT_EQ(engine.tables.count, 0) << c.what;
        ASSERT_NE(engine.table_pool, nullptr);
        // The TABLE4 went back: the next open takes the same unit.
        EXPECT_EQ(engine.table_pool->free_units.count, engine.table_pool_first) << c.what;
    }
}

TEST_F(TableOpen, MissingTableAndPendingFault) {
    TABLE4 *t = nullptr;
    Bytes out = capture_stdout([&] { t = table4open(&engine, "cust"); });
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(out, "\r\n\r\nError Number   -60\r\nOpening File\r\nFile Name:\r\nCUST.DBF\r\nNo such file or directory\r\nPress a key ...\n");
    // The second open stops at the pending fault: it prints nothing and leaves -60 as it was.
    out = capture_stdout([&] { t = table4open(&engine, "cust"); });
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(out, "");
    EXPECT_EQ(engine.fault_code, -60);
}

TEST_F(TableOpen, NamesExtensionsAndLongBaseNames) {
    write_file("CUST.OLD", dbf_bytes(cols, {}));
    write_file("ABASENAMEOFTWENTYCHR.DBF", dbf_bytes(cols, {}));
    // An extension in the name is kept instead of .DBF, and the alias leaves it out. The alias is
    // cut to 10 characters, yet the file is still found by its full 20-character name.
    TABLE4 *t = table4open(&engine, "cust.old");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->alias, "CUST");
    EXPECT_STREQ(t->data.name, "CUST.OLD");
    TABLE4 *u = table4open(&engine, "abasenameoftwentychr");
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->alias, "ABASENAMEO");
    EXPECT_EQ(engine.tables.count, 2);
    EXPECT_EQ(engine4close_all(&engine), 0);
    EXPECT_EQ(engine.tables.count, 0);
}

TEST_F(TableOpen, CloseAllClosesInTheOrderOfOpening) {
    write_file("A.DBF", dbf_bytes(cols, {}));
    write_file("B.DBF", dbf_bytes(cols, {}));
    TABLE4 *a = table4open(&engine, "A");
    TABLE4 *b = table4open(&engine, "B");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(chain4first(&engine.tables), &a->link);
    // A failed close of the first table does not stop the second one.
    FaultPlan plan;
    plan.op = FsOp::close;
    plan.fail_at = 1;
    FaultScope scope(plan);
    Bytes out = capture_stdout([&] { EXPECT_EQ(engine4close_all(&engine), -1); });
    EXPECT_EQ(out, "\r\n\r\nError Number   -10\r\nClosing File\r\nA.DBF\r\nInput/output error\r\nPress a key ...\n");
    // Two close calls show that the second file was closed after the first one failed. The chain
    // is empty as well, so a failed close does not keep its table linked.
    EXPECT_EQ(fault_plan.calls, 2);
    EXPECT_EQ(engine.tables.count, 0);
    EXPECT_EQ(engine.fault_code, -10);
}

TEST_F(TableOpen, MemoFileOnlyWithTheVersionBit) {
    std::vector<Col> memo = {{"N", 'C', 4}, {"M", 'M', 10}};
    DbfShape shape;
    // The version byte decides, not the columns: with 0x03 the M column still gets its memo entry,
    // linked to the column in both directions, but no T.FPT is needed. With 0xF5 the same columns
    // make the open read the memo file and take the block size from it.
    shape.version = 0x03;
    write_file("T.DBF", dbf_bytes(memo, {}, shape));
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(disk4is_open(&t->memo_file.file));
    EXPECT_EQ(t->memo_count, 1);
    EXPECT_EQ(t->columns[1].memo, &t->memos[0]);
    EXPECT_EQ(t->memos[0].column, &t->columns[1]);
    EXPECT_EQ(t->memos[0].must_reread, 1);
    table4close(t);
    shape.version = 0xF5;
    write_file("T.DBF", dbf_bytes(memo, {}, shape));
    write_file("T.FPT", fpt_bytes(64, {}, nullptr));
    t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(disk4is_open(&t->memo_file.file));
    EXPECT_EQ(t->memo_file.block_size, 64);
    table4close(t);
}

TEST_F(TableOpen, TwoThousandFortySixColumnsOpen) {
    std::vector<Col> many;
    // 2046 one-byte columns give a header of 32 + 2046 * 32 + 1 = 65505 bytes; one more column
    // would pass the 16-bit header length.
    for (int i = 0; i < 2046; i++) many.push_back({"C" + std::to_string(i), 'C', 1});
    write_file("T.DBF", dbf_bytes(many, {record_of(many, {})}));
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(table4column_count(t), 2046);
    EXPECT_EQ(table4reccount(t), 1);
    table4close(t);
}

}  // namespace
