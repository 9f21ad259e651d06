// The bounded key sort (in memory and spilled to runs) and the rebuild of
// a .CDX under failing file calls.
#include <algorithm>
#include <random>

#include "../support/support.hpp"
#include "engine/indexes/index4internal.hpp"

namespace {

class KeySort : public InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        engine = fresh_engine();
    }
    ENGINE4 engine;
};

using Pair = std::pair<std::string, int32_t>;

std::vector<Pair> drain(SORT4 *s, uint16_t kl) {
    std::vector<Pair> out;
    const uint8_t *key;
    int32_t recno;
    while (sort4next(s, &key, &recno) == 0) out.emplace_back(std::string(reinterpret_cast<const char *>(key), kl), recno);
    return out;
}

TEST_F(KeySort, OrdersByBytesThenRecordInMemoryAndInRuns) {
    std::mt19937 rnd(16);
    struct Shape {
        uint16_t kl;
        size_t budget;
        int descending;
        uint32_t count;
    };
    const Shape shapes[] = {{10, SORT4_DEFAULT_BUDGET, 0, 5000}, {10, 64 * 1024, 0, 20000},
                            {3, 32 * 1024, 1, 20000},           {240, 128 * 1024, 0, 3000},
                            {1, 16 * 1024, 0, 0}};
    for (const Shape &shape : shapes) {
        SORT4 *s = sort4start(&engine, "WORK.$S", shape.kl, shape.budget, nullptr, nullptr, shape.descending);
        ASSERT_NE(s, nullptr);
        std::vector<Pair> want;
        for (uint32_t i = 0; i < shape.count; i++) {
            std::string key(shape.kl, ' ');
            for (auto &c : key) c = char("ab\x80\xff "[rnd() % 5]);
            int32_t recno = int32_t(rnd() % 100000) + 1;
            want.emplace_back(key, recno);
            ASSERT_EQ(sort4add(s, reinterpret_cast<const uint8_t *>(key.data()), recno), 0);
        }
        auto less = [&](const Pair &a, const Pair &b) {
            int c = memcmp(a.first.data(), b.first.data(), shape.kl);
            if (shape.descending) c = -c;
            return c != 0 ? c < 0 : a.second < b.second;
        };
        std::sort(want.begin(), want.end(), less);
        ASSERT_EQ(sort4finish(s), 0);
        EXPECT_EQ(drain(s, shape.kl), want) << shape.kl << " " << shape.budget;
        EXPECT_EQ(sort4count(s), shape.count);
        if (shape.budget < 1024 * 1024 && shape.count > 10000) {
            EXPECT_GT(sort4runs(s), 1u);
        }
        ASSERT_EQ(sort4rewind(s), 0);
        EXPECT_EQ(drain(s, shape.kl), want) << "again";
        EXPECT_EQ(sort4free(s), 0);
        EXPECT_FALSE(file_exists("WORK.$S"));
    }
}

TEST_F(KeySort, AFailedRunWriteIsReportedAndTheWorkFileGoes) {
    for (long n = 1;; n++) {
        FaultScope scope(FaultPlan{FsOp::write, n});
        engine = fresh_engine();
        SORT4 *s = sort4start(&engine, "WORK.$S", 8, 32 * 1024, nullptr, nullptr, 0);
        ASSERT_NE(s, nullptr);
        int16_t rc = 0;
        Bytes out = capture_stdout([&] {
            for (int32_t i = 0; i < 20000 && rc == 0; i++) {
                uint8_t key[8];
                put_be32(key, uint32_t(i * 7919 % 20000));
                put_be32(key + 4, 0);
                rc = sort4add(s, key, i + 1);
            }
            if (rc == 0) rc = sort4finish(s);
            sort4free(s);
        });
        EXPECT_FALSE(file_exists("WORK.$S")) << n;
        if (fault_plan.failed == 0) {
            EXPECT_EQ(rc, 0);
            EXPECT_GT(n, 3);
            break;
        }
        EXPECT_EQ(rc, FAULT4_WRITING_FILE) << n;
        EXPECT_NE(out.find("Writing to File"), Bytes::npos) << n;
    }
}

// The rebuild of rooms.cdx with each file call failing in turn: a fault is
// reported and no rebuilt file is left, until a run without a fault writes
// the whole file.
TEST_F(KeySort, RebuildUnderFailingCallsLeavesNoPartialFile) {
    std::string fixtures = std::string(TBLMEND_SOURCE_DIR) + "/tests/indexes/fixtures/";
    write_file("ROOMS.DBF", read_file(fixtures + "rooms.dbf"));
    write_file("ROOMS.CDX", read_file(fixtures + "rooms.cdx"));
    Bytes good;
    for (FsOp op : {FsOp::open, FsOp::read, FsOp::write, FsOp::sync, FsOp::close}) {
        for (long n = 1;; n++) {
            engine = fresh_engine();
            engine.read_by_evidence = 1;
            TABLE4 *t = table4open(&engine, "rooms");
            ASSERT_NE(t, nullptr);
            INDEX4FOUND found;
            ASSERT_EQ(index4find(t, &found), 0);
            ASSERT_EQ(found.count, 1);
            const char *paths[] = {"NEW.CDX"};
            long failed;
            int16_t rc = rebuild_failing(t, &found, paths, FaultPlan{op, n}, &failed);
            fault4set(&engine, 0);
            table4close(t);
            if (failed == 0) {
                ASSERT_EQ(rc, 0);
                Bytes built = read_file("NEW.CDX");
                if (good.empty()) good = built;
                EXPECT_EQ(built, good);
                remove("NEW.CDX");
                break;
            }
            EXPECT_LT(rc, 0) << int(op) << " " << n;
            EXPECT_FALSE(file_exists("NEW.CDX")) << int(op) << " " << n;
        }
    }
    EXPECT_EQ(good.size(), 9216u);
}

}  // namespace
