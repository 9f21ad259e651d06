/*
 * Checks the sequential writer by the position and length of each write that reaches the file
 * services, as kept in write_log. Pieces gather in the caller's buffer, a full load goes out when
 * more data arrives, and seq4flush sends the rest; without a buffer each piece is written at once.
 * A failed write leaves its fault pending in the engine, which stops the calls after it.
 */
#include "../support/support.hpp"

namespace {

class SeqWrite : public InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        engine = fresh_engine();
        ASSERT_EQ(disk4create(&file, &engine, "OUT.BIN", 1), 0);
    }
    void TearDown() override {
        disk4close(&file);
        InTempDir::TearDown();
    }
    std::vector<std::pair<uint32_t, uint32_t>> writes() const {
        std::vector<std::pair<uint32_t, uint32_t>> w;
        for (const WriteRecord &r : write_log) w.emplace_back(r.pos, r.count);
        return w;
    }
    ENGINE4 engine;
    DISKFILE4 file;
    char buffer[4096];
};

using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(SeqWrite, SmallHeaderIsOneWrite) {
    FaultScope scope(FaultPlan{});
    SEQWRITE4 w;
    seq4init(&w, &file, 0, buffer, 2048);
    char piece[32] = {};
    for (int i = 0; i < 4; i++) ASSERT_EQ(seq4write(&w, piece, 32), 0);
    ASSERT_EQ(seq4write(&w, "\x0D\x1A", 2), 0);
    ASSERT_EQ(seq4flush(&w), 0);
    // Four pieces of 32 bytes and the 2 closing bytes make 130.
    EXPECT_EQ(writes(), (Writes{{0, 130}}));
}

TEST_F(SeqWrite, FullLoadGoesOutWhenThe65thPieceArrives) {
    FaultScope scope(FaultPlan{});
    SEQWRITE4 w;
    seq4init(&w, &file, 0, buffer, 3000);  // used as 2048
    EXPECT_EQ(w.buffer_size, 2048);
    char piece[32];
    for (int i = 0; i < 94; i++) {
        memset(piece, 'a' + i % 26, sizeof piece);
        ASSERT_EQ(seq4write(&w, piece, 32), 0);
        // 64 pieces of 32 bytes fill the 2048 exactly, but a full buffer waits for the next piece
        // before it is written.
        if (i == 63) {
            EXPECT_TRUE(write_log.empty());
        }
        if (i == 64) {
            EXPECT_EQ(writes(), (Writes{{0, 2048}}));
        }
    }
    ASSERT_EQ(seq4flush(&w), 0);
    // All 94 pieces make 3008 bytes, which leaves 3008 - 2048 = 960 for the flush.
    EXPECT_EQ(writes(), (Writes{{0, 2048}, {2048, 960}}));
    Bytes data = read_file("OUT.BIN");
    ASSERT_EQ(data.size(), 3008u);
    for (int i = 0; i < 94; i++) EXPECT_EQ(data[size_t(i) * 32], 'a' + i % 26);
}

TEST_F(SeqWrite, FirstLoadEndsAtABoundary) {
    FaultScope scope(FaultPlan{});
    SEQWRITE4 w;
    seq4init(&w, &file, 100, buffer, 2048);
    Bytes big(5000, 'q');
    ASSERT_EQ(seq4write(&w, big.data(), 5000), 0);
    ASSERT_EQ(seq4flush(&w), 0);
    // The first load is cut to 2048 - 100 = 1948 bytes so that later ones start at multiples of
    // 2048; the flush sends the last 5000 - 1948 - 2048 = 1004.
    EXPECT_EQ(writes(), (Writes{{100, 1948}, {2048, 2048}, {4096, 1004}}));
}

TEST_F(SeqWrite, WithoutBufferEveryPieceGoesOutAndThePositionMovesOnFailure) {
    FaultPlan plan;
    plan.op = FsOp::write;
    plan.fail_at = 2;
    FaultScope scope(plan);
    SEQWRITE4 w;
    seq4init(&w, &file, 0, nullptr, 0);
    EXPECT_EQ(seq4write(&w, "abc", 3), 0);
    capture_stdout([&] { EXPECT_EQ(seq4write(&w, "def", 3), -120); });
    // The position counts the failed piece too, 3 + 3, so it does not tell how much was written.
    EXPECT_EQ(w.position, 6u);
    EXPECT_EQ(seq4write(&w, "ghi", 3), -1);
}

TEST_F(SeqWrite, FailedFlushLeavesTheFaultPending) {
    FaultPlan plan;
    plan.op = FsOp::write;
    plan.fail_at = 1;
    FaultScope scope(plan);
    SEQWRITE4 w;
    seq4init(&w, &file, 0, buffer, 2048);
    // This succeeds because the bytes only enter the buffer; the failure shows at the flush.
    ASSERT_EQ(seq4write(&w, "abc", 3), 0);
    Bytes out = capture_stdout([&] { EXPECT_EQ(seq4flush(&w), -120); });
    EXPECT_EQ(out, "\r\n\r\nError Number  -120\r\nWriting to File\r\nOUT.BIN\r\nInput/output error\r\nPress a key ...\n");
    EXPECT_EQ(seq4write(&w, "abc", 3), -1);
    EXPECT_EQ(seq4flush(&w), -1);
    // The two calls stopped by the pending fault made no further write.
    EXPECT_EQ(write_log.size(), 1u);
}

}  // namespace
