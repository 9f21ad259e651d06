/*
 * Exercises the memo file routines on a real M.FPT in a temporary folder. The writing cases create
 * the file, store texts and check both the block number handed back and the bytes on disk; the
 * reading cases lay the file down by hand and open it through a TABLE4 that only carries the
 * engine. A block number times the block size gives a text's position, and the first four bytes of
 * the 512-byte header hold the next free block, high byte first. Each case closes memo.file
 * itself.
 */
#include "../support/support.hpp"

namespace {

class MemoFile : public InTempDir {
protected:
    // The base comes first: it enters the temporary folder in which the relative name M.FPT is
    // created.
    void SetUp() override {
        InTempDir::SetUp();
        engine = fresh_engine();
    }
    // The block size is taken from the engine, so it must be set before m4file_create. With
    // exclusive_create at 0 the same name can be created again, as the loop in CreatedHeader does.
    void create(int16_t block_size) {
        engine.memo_block_size = block_size;
        engine.exclusive_create = 0;
        ASSERT_EQ(m4file_create(&memo, &engine, nullptr, "M.FPT"), 0);
    }
    // Read from the disk, not from memo, so it shows what a write has really stored.
    uint32_t next_free() { return be32(read_file("M.FPT"), 0); }
    ENGINE4 engine;
    MEMOFILE4 memo;
};

TEST_F(MemoFile, CreatedHeader) {
    create(1024);
    disk4close(&memo.file);
    Bytes expected(512, '\0');
    // Block 1 is the first free one. The block size 1024 is 0x0400, stored high byte first: 4 in
    // byte 6 and 0 in byte 7.
    expected[3] = 1;
    expected[6] = 4;
    EXPECT_EQ(read_file("M.FPT"), expected);
    struct Case {
        int16_t size;
        // 512 / 64 is 8 and 512 / 100 rounds down to 5; a block larger than the header gives 1.
        uint32_t first;
    } cases[] = {{64, 8}, {100, 5}, {512, 1}, {513, 1}};
    for (const Case &c : cases) {
        create(c.size);
        disk4close(&memo.file);
        EXPECT_EQ(next_free(), c.first) << c.size;
        EXPECT_EQ(read_file("M.FPT").size(), 512u);
    }
}

TEST_F(MemoFile, PlacementAtTheNextFreeBlock) {
    create(1024);
    int32_t block = 0;
    // Eight bytes precede each text: 1016 + 8 fills one block of 1024 exactly, while 1017 + 8
    // needs two, which moves the next free block from 2 to 4.
    Bytes t1016(1016, 'a'), t1017(1017, 'b');
    ASSERT_EQ(m4file_write(&memo, &block, t1016.data(), 1016), 0);
    EXPECT_EQ(block, 1);
    EXPECT_EQ(next_free(), 2u);
    block = 0;
    ASSERT_EQ(m4file_write(&memo, &block, t1017.data(), 1017), 0);
    EXPECT_EQ(block, 2);
    EXPECT_EQ(next_free(), 4u);
    // An empty text takes no block: the reference becomes 0 whatever it held, and the file does
    // not grow.
    block = 7;
    ASSERT_EQ(m4file_write(&memo, &block, "", 0), 0);
    EXPECT_EQ(block, 0);
    Bytes data = read_file("M.FPT");
    EXPECT_EQ(data.size(), 2048u + 8 + 1017);  // ends right after the last text
    EXPECT_EQ(be32(data, 1024), 1u);
    EXPECT_EQ(be32(data, 1028), 1016u);
    EXPECT_EQ(data.substr(1032, 1016), t1016);
    disk4close(&memo.file);
}

TEST_F(MemoFile, ReplacementInPlaceOrAtTheNextFreeBlock) {
    create(1024);
    int32_t b1 = 0, b2 = 0;
    Bytes t1000(1000, 'x'), t900(900, 'y'), t1020(1020, 'z');
    ASSERT_EQ(m4file_write(&memo, &b1, t1000.data(), 1000), 0);
    ASSERT_EQ(m4file_write(&memo, &b2, t1020.data(), 1020), 0);
    int32_t b = b1;
    ASSERT_EQ(m4file_write(&memo, &b, t900.data(), 900), 0);
    EXPECT_EQ(b, b1);  // fits in place
    b = b1;
    Bytes t1017(1017, 'w');
    ASSERT_EQ(m4file_write(&memo, &b, t1017.data(), 1017), 0);
    EXPECT_NE(b, b1);
    // 1020 bytes are counted as one block held, but need two.
    b = b2;
    uint32_t before = next_free();
    ASSERT_EQ(m4file_write(&memo, &b, t1020.data(), 1020), 0);
    EXPECT_EQ(uint32_t(b), before);
    char *text = nullptr;
    // Moving the longer text elsewhere left the old block alone, so b1 still reads as the 900
    // bytes written in place.
    uint16_t count = 0;
    ASSERT_EQ(m4file_read(&memo, b1, &text, &count), 0);
    EXPECT_EQ(Bytes(text, count), t900);
    pool4heap_free(text);
    disk4close(&memo.file);
}

TEST_F(MemoFile, ReadsWhatTheFileHolds) {
    std::vector<Bytes> refs;
    write_file("M.FPT", fpt_bytes(512, {{"first", 2}, {Bytes(65534, 'L')}, {Bytes("a\0b", 3)}}, &refs));
    TABLE4 owner = {};
    owner.engine = &engine;
    ASSERT_EQ(m4file_open(&memo, &owner, "M.FPT"), 0);
    EXPECT_EQ(memo.block_size, 512);
    char *text = nullptr;
    uint16_t count = 0;
    uint32_t type = 0;
    ASSERT_EQ(m4file_read_typed(&memo, 1, &text, &count, &type), 0);
    EXPECT_EQ(Bytes(text, count), "first");
    EXPECT_EQ(type, 2u);
    ASSERT_EQ(m4file_read(&memo, 2, &text, &count), 0);
    EXPECT_EQ(count, 65534);
    ASSERT_EQ(m4file_read(&memo, atoi(refs[2].c_str()), &text, &count), 0);
    EXPECT_EQ(Bytes(text, count), Bytes("a\0b", 3));
    // Filled beforehand, so that a read which left count alone would be noticed.
    count = 99;
    EXPECT_EQ(m4file_read(&memo, 0, &text, &count), 0);
    EXPECT_EQ(count, 0);
    count = 65534;
    EXPECT_EQ(m4file_read(&memo, -4, &text, &count), 0);
    EXPECT_EQ(count, 0);
    pool4heap_free(text);
    disk4close(&memo.file);
}

TEST_F(MemoFile, LengthOf65535IsRefusedAndAReferencePastTheEndIsAReadFault) {
    Bytes data = fpt_bytes(64, {{"abc"}}, nullptr);
    // The first text lies at block 8, 8 * 64 = 512, with its length in bytes 4 to 7, high byte
    // first; these four bytes make it 65535.
    data[8 * 64 + 4] = 0;
    data[8 * 64 + 5] = 0;
    data[8 * 64 + 6] = char(0xFF);
    data[8 * 64 + 7] = char(0xFF);
    write_file("M.FPT", data);
    ENGINE4 e = fresh_engine();
    TABLE4 owner = {};
    owner.engine = &e;
    ASSERT_EQ(m4file_open(&memo, &owner, "M.FPT"), 0);
    char *text = nullptr;
    uint16_t count = 0;
    Bytes out = capture_stdout([&] { EXPECT_EQ(m4file_read(&memo, 8, &text, &count), -910); });
    EXPECT_EQ(out, "\r\n\r\nError Number  -910\r\nUnexpected Information\r\nm4file_read()\r\nPress a key ...\n");
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(count, 0);
    // Cleared so that the next read starts without the earlier fault. Block 500 is at 32000, in a
    // file of 523 bytes.
    e.fault_code = 0;
    out = capture_stdout([&] { EXPECT_EQ(m4file_read(&memo, 500, &text, &count), -1); });
    EXPECT_EQ(out, "\r\n\r\nError Number   -70\r\nReading File\r\nFile Name:\r\nM.FPT\r\nPress a key ...\n");
    e.fault_code = 0;
    // A position past 32 bits is past the end, never wrapped.
    out = capture_stdout([&] { EXPECT_EQ(m4file_read(&memo, 0x7FFFFFFF, &text, &count), -1); });
    EXPECT_EQ(e.fault_code, -70);
    disk4close(&memo.file);
}

TEST_F(MemoFile, BlockSizeZeroReadsEveryTextAsEmpty) {
    Bytes data(512, '\0');
    // Only the next free block is set; bytes 6 and 7 stay zero, which is the block size read back
    // below.
    data[3] = 9;
    write_file("M.FPT", data + Bytes(1000, 'q'));
    ENGINE4 e = fresh_engine();
    TABLE4 owner = {};
    owner.engine = &e;
    ASSERT_EQ(m4file_open(&memo, &owner, "M.FPT"), 0);
    EXPECT_EQ(memo.block_size, 0);
    char *text = nullptr;
    uint16_t count = 0;
    EXPECT_EQ(m4file_read(&memo, 3, &text, &count), 0);
    EXPECT_EQ(count, 0);
    disk4close(&memo.file);
}

}  // namespace
