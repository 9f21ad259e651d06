// Block buffers of the disk file layer: what a buffered file reads and
// writes is what an unbuffered one would, in far fewer calls, and a failed
// block write is reported once, naming the file.
#include "../support/support.hpp"

namespace {

constexpr uint32_t RECORD = 100;

Bytes numbered(uint32_t n, char fill) {
    Bytes b(RECORD, fill);
    std::string digits = std::to_string(n);
    b.replace(0, digits.size(), digits);
    return b;
}

long count_calls(FsOp op, const std::function<void()> &fn) {
    FaultScope scope(FaultPlan{});
    fault_plan.op = op;
    fault_plan.fail_at = 1L << 40;  // count only
    fn();
    return fault_plan.calls;
}

class BlockIo : public InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        engine = fresh_engine();
    }
    ENGINE4 engine;
    DISKFILE4 file;
};

// Appends the way a table does: each record followed by a marker byte that
// the next record overwrites.
void append_records(DISKFILE4 *file, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        Bytes r = numbered(i, 'w') + "\x1A";
        ASSERT_EQ(disk4write(file, i * RECORD, r.data(), uint16_t(r.size())), 0);
    }
}

TEST_F(BlockIo, WritesBehindGiveTheSameFileInFewCalls) {
    constexpr uint32_t COUNT = 6000;  // 600,000 bytes: more than two blocks
    ASSERT_EQ(disk4create(&file, &engine, "PLAIN.BIN", 1), 0);
    long plain_calls = count_calls(FsOp::write, [&] { append_records(&file, COUNT); });
    ASSERT_EQ(disk4close(&file), 0);

    ASSERT_EQ(disk4create(&file, &engine, "BLOCK.BIN", 1), 0);
    ASSERT_EQ(disk4buffer_start(&file), 0);
    long block_calls = count_calls(FsOp::write, [&] {
        append_records(&file, COUNT);
        EXPECT_EQ(disk4buffer_end(&file), 0);
    });
    ASSERT_EQ(disk4close(&file), 0);
    EXPECT_EQ(plain_calls, long(COUNT));
    EXPECT_LE(block_calls, 3);
    EXPECT_TRUE(same_bytes(read_file("BLOCK.BIN"), read_file("PLAIN.BIN")));
}

TEST_F(BlockIo, ReadsAheadAndEndsAtTheFileEndAsUnbuffered) {
    Bytes content;
    for (uint32_t i = 0; i < 6000; i++) content += numbered(i, 'r');
    content += "tail";
    write_file("DATA.BIN", content);
    ASSERT_EQ(disk4open(&file, &engine, "DATA.BIN", 1), 0);
    ASSERT_EQ(disk4buffer_start(&file), 0);
    char buf[RECORD];
    long calls = count_calls(FsOp::read, [&] {
        for (uint32_t i = 0; i < 6000; i++) {
            ASSERT_EQ(disk4read_all(&file, i * RECORD, buf, RECORD), 0);
            ASSERT_EQ(Bytes(buf, RECORD), numbered(i, 'r'));
        }
    });
    EXPECT_LE(calls, 3);
    // Past the end: the bytes that are there, and the full read is a fault.
    EXPECT_EQ(disk4read(&file, 6000 * RECORD, buf, RECORD), 4);
    EXPECT_EQ(Bytes(buf, 4), "tail");
    EXPECT_EQ(disk4read(&file, 7000 * RECORD, buf, RECORD), 0);
    EXPECT_EQ(engine.fault_code, 0);
    Bytes out = capture_stdout([&] { EXPECT_EQ(disk4read_all(&file, 6000 * RECORD, buf, RECORD), -70); });
    EXPECT_NE(out.find("Reading File\r\nFile Name:\r\nDATA.BIN\r\n"), Bytes::npos);
    disk4close(&file);
}

// Each case writes and reads through one buffered file and must see the
// bytes an unbuffered file would hold at that moment.
TEST_F(BlockIo, ReadsLengthsAndLengthChangesSeeEveryWrite) {
    write_file("DATA.BIN", Bytes(300000, '.'));
    ASSERT_EQ(disk4open(&file, &engine, "DATA.BIN", 1), 0);
    ASSERT_EQ(disk4buffer_start(&file), 0);
    char buf[16];
    // A clean block read ahead, then a write inside it.
    ASSERT_EQ(disk4read_all(&file, 0, buf, 4), 0);
    ASSERT_EQ(disk4write(&file, 2, "AB", 2), 0);
    ASSERT_EQ(disk4read_all(&file, 0, buf, 6), 0);
    EXPECT_EQ(Bytes(buf, 6), "..AB..");
    // Written behind past the end: the length and a read see it.
    ASSERT_EQ(disk4write(&file, 300000, "0123456789", 10), 0);
    EXPECT_EQ(disk4length(&file), 300010);
    ASSERT_EQ(disk4write(&file, 300010, "xyz", 3), 0);
    ASSERT_EQ(disk4read_all(&file, 300008, buf, 5), 0);
    EXPECT_EQ(Bytes(buf, 5), "89xyz");
    // A write elsewhere writes the held region out first.
    ASSERT_EQ(disk4write(&file, 100, "C", 1), 0);
    ASSERT_EQ(disk4write(&file, 200000, "D", 1), 0);
    ASSERT_EQ(disk4set_length(&file, 300005), 0);
    ASSERT_EQ(disk4read(&file, 300000, buf, 16), 5);
    EXPECT_EQ(Bytes(buf, 5), "01234");
    ASSERT_EQ(disk4sync(&file), 0);
    Bytes expected(300005, '.');
    expected.replace(2, 2, "AB");
    expected[100] = 'C';
    expected[200000] = 'D';
    expected.replace(300000, 5, "01234");
    EXPECT_TRUE(same_bytes(read_file("DATA.BIN"), expected));
    ASSERT_EQ(disk4write(&file, 0, "Z", 1), 0);
    ASSERT_EQ(disk4close(&file), 0);  // the close writes it out
    expected[0] = 'Z';
    EXPECT_TRUE(same_bytes(read_file("DATA.BIN"), expected));
}

TEST_F(BlockIo, AFailedBlockWriteIsReportedOnceWithTheFileName) {
    struct Case {
        const char *what;
        std::function<int16_t(DISKFILE4 *)> meets;  // the call that writes the block out
        int16_t result;
    };
    const std::vector<Case> cases = {
        {"end of buffering", [](DISKFILE4 *f) { return disk4buffer_end(f); }, -120},
        {"sync", [](DISKFILE4 *f) { return disk4sync(f); }, -120},
        {"length", [](DISKFILE4 *f) { return int16_t(disk4length(f)); }, -1},
        {"a write that does not join", [](DISKFILE4 *f) { return disk4write(f, 5000000, "x", 1); }, -120},
        {"close", [](DISKFILE4 *f) { return disk4close(f); }, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        engine = fresh_engine();
        engine.exclusive_create = 0;
        ASSERT_EQ(disk4create(&file, &engine, "OUT.BIN", 1), 0);
        ASSERT_EQ(disk4buffer_start(&file), 0);
        FaultScope scope(FaultPlan{});
        fault_plan.op = FsOp::write;
        fault_plan.fail_at = 1;
        fault_plan.error = 28;  // ENOSPC
        Bytes out = capture_stdout([&] {
            append_records(&file, 100);  // all held: no call yet
            EXPECT_EQ(fault_plan.calls, 0);
            EXPECT_EQ(c.meets(&file), c.result);
            EXPECT_EQ(disk4buffer_end(&file), 0);  // the bytes were dropped
            disk4close(&file);
        });
        EXPECT_EQ(out, "\r\n\r\nError Number  -120\r\nWriting to File\r\nOUT.BIN\r\nNo space left on device\r\nPress a key ...\n");
        EXPECT_EQ(fault_plan.failed, 1);
        EXPECT_EQ(engine.fault_code, -120);
    }
}

}  // namespace
