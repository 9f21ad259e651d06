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

// The in-place byte sort against a reference sort, over a table of key
// shapes: entry sizes with and without the word-wise copy (key lengths 1
// to 240), keys that are all equal (each byte shared, so the sort walks
// past them), few distinct keys (long runs of equal keys, ordered by
// record number), keys that differ only in their last byte, descending
// tags, arenas large enough for the sort to spread its groups over
// threads, and budgets that spill runs; fed both through sort4add and
// through the two steps a threaded feed takes (sort4room / sort4put, the
// full arena sorted by sort4prepare_room before sort4make_room writes it).
TEST_F(KeySort, TheByteSortMatchesAReferenceSortOverKeyShapes) {
    enum Keys { random_bytes, all_equal, few_distinct, last_byte_only };
    struct Shape {
        uint16_t kl;
        Keys keys;
        int descending;
        uint32_t count;
        size_t budget;
        bool two_steps;
    };
    const Shape shapes[] = {
        {1, random_bytes, 0, 3000, SORT4_DEFAULT_BUDGET, false},
        {2, few_distinct, 1, 3000, SORT4_DEFAULT_BUDGET, true},
        {4, random_bytes, 0, 150000, SORT4_DEFAULT_BUDGET, true},  // entries of 8 bytes, threaded groups
        {4, random_bytes, 1, 150000, SORT4_DEFAULT_BUDGET, false},
        {10, few_distinct, 0, 120000, SORT4_DEFAULT_BUDGET, false},
        {10, all_equal, 1, 70000, SORT4_DEFAULT_BUDGET, true},
        {12, last_byte_only, 0, 5000, SORT4_DEFAULT_BUDGET, false},  // entries of 16 bytes
        {13, last_byte_only, 1, 5000, 48 * 1024, true},              // 17 bytes, spilled
        {10, random_bytes, 0, 100000, 256 * 1024, true},            // spilled into many runs
        {100, few_distinct, 1, 4000, 96 * 1024, false},
        {240, all_equal, 0, 2000, SORT4_DEFAULT_BUDGET, false},
        {240, last_byte_only, 1, 2000, 128 * 1024, true},
    };
    std::mt19937 rnd(17);
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(testing::Message() << "kl " << shape.kl << " keys " << int(shape.keys) << " desc "
                                        << shape.descending << " count " << shape.count << " budget " << shape.budget);
        SORT4 *s = sort4start(&engine, "WORK.$S", shape.kl, shape.budget, nullptr, nullptr, shape.descending);
        ASSERT_NE(s, nullptr);
        std::vector<Pair> want;
        std::vector<std::string> distinct;
        for (int i = 0; i < 7; i++) {
            std::string k(shape.kl, ' ');
            for (auto &c : k) c = char(rnd() % 256);
            distinct.push_back(k);
        }
        for (uint32_t i = 0; i < shape.count; i++) {
            std::string key(shape.kl, 'k');
            switch (shape.keys) {
            case random_bytes:
                for (auto &c : key) c = char(rnd() % 256);
                break;
            case all_equal: break;
            case few_distinct: key = distinct[rnd() % distinct.size()]; break;
            case last_byte_only: key[shape.kl - 1] = char(rnd() % 256); break;
            }
            int32_t recno = int32_t(i) + 1;
            want.emplace_back(key, recno);
        }
        // The records come in table order; their keys in any.
        const uint8_t *bytes;
        if (shape.two_steps) {
            for (const Pair &p : want) {
                if (sort4room(s) == 0) {
                    sort4prepare_room(s);
                    ASSERT_EQ(sort4make_room(s), 0);
                    ASSERT_GT(sort4room(s), 0u);
                }
                bytes = reinterpret_cast<const uint8_t *>(p.first.data());
                sort4put(s, bytes, p.second);
            }
            sort4order_held(s);
        } else {
            for (const Pair &p : want) {
                bytes = reinterpret_cast<const uint8_t *>(p.first.data());
                ASSERT_EQ(sort4add(s, bytes, p.second), 0);
            }
        }
        std::sort(want.begin(), want.end(), [&](const Pair &a, const Pair &b) {
            int c = memcmp(a.first.data(), b.first.data(), shape.kl);
            if (shape.descending) c = -c;
            return c != 0 ? c < 0 : a.second < b.second;
        });
        ASSERT_EQ(sort4finish(s), 0);
        EXPECT_EQ(sort4room(s), 0u);
        EXPECT_TRUE(drain(s, shape.kl) == want);
        if (shape.budget < 1024 * 1024) {
            EXPECT_GT(sort4runs(s), 1u);
        }
        ASSERT_EQ(sort4rewind(s), 0);
        EXPECT_TRUE(drain(s, shape.kl) == want) << "again";
        EXPECT_EQ(sort4free(s), 0);
        EXPECT_FALSE(file_exists("WORK.$S"));
    }
}

// An order of the format's own (here: the bytes read from the last), with
// a descending tag, in memory and in runs, through the format's comparison
// and through the bytes an order function writes (the keys given back as
// they came): equal keys still by ascending record number.
TEST_F(KeySort, AFormatsOwnOrderIsKeptInMemoryAndInRuns) {
    SORT4COMPARE backwards = [](const uint8_t *a, const uint8_t *b, uint16_t kl, void *) {
        for (int i = kl - 1; i >= 0; i--)
            if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        return 0;
    };
    SORT4ORDER reversed = [](const uint8_t *key, uint16_t kl, uint8_t *order, void *) {
        for (int i = 0; i < kl; i++) order[i] = key[kl - 1 - i];
    };
    std::mt19937 rnd(5);
    for (bool ordered : {false, true})
    for (size_t budget : {SORT4_DEFAULT_BUDGET, size_t(40 * 1024)})
        for (int descending : {0, 1}) {
            SORT4 *s = ordered ? sort4start_ordered(&engine, "WORK.$S", 3, budget, reversed, 3, nullptr, descending)
                               : sort4start(&engine, "WORK.$S", 3, budget, backwards, nullptr, descending);
            ASSERT_NE(s, nullptr);
            std::vector<Pair> want;
            for (int32_t i = 1; i <= 20000; i++) {
                std::string key(3, ' ');
                for (auto &c : key) c = char("ab\xff"[rnd() % 3]);
                want.emplace_back(key, i);
                ASSERT_EQ(sort4add(s, reinterpret_cast<const uint8_t *>(key.data()), i), 0);
            }
            std::sort(want.begin(), want.end(), [&](const Pair &a, const Pair &b) {
                int c = backwards(reinterpret_cast<const uint8_t *>(a.first.data()),
                                  reinterpret_cast<const uint8_t *>(b.first.data()), 3, nullptr);
                if (descending) c = -c;
                return c != 0 ? c < 0 : a.second < b.second;
            });
            ASSERT_EQ(sort4finish(s), 0);
            EXPECT_TRUE(drain(s, 3) == want) << ordered << " " << budget << " " << descending;
            if (budget < SORT4_DEFAULT_BUDGET) {
                EXPECT_GT(sort4runs(s), 1u);
            }
            EXPECT_EQ(sort4free(s), 0);
        }
}

// The merge of spilled runs over every number of runs from 2 to 9 (powers
// of two and the counts between, so that some leaves of the merge have no
// run; and the pairs of less than one arena, held in memory), in machine
// order and through a format's comparison,
// ascending and descending: keys whose first eight bytes are all ones (as
// high as any order goes; a descending tag's all zeros) beside others, the
// last run shorter than the rest; drained, rewound half-way and drained
// again.
TEST_F(KeySort, TheMergeOfRunsGivesEveryPairInOrderWhateverTheirNumber) {
    SORT4COMPARE bytes_of = [](const uint8_t *a, const uint8_t *b, uint16_t kl, void *) {
        return memcmp(a, b, kl);
    };
    std::mt19937 rnd(23);
    const uint16_t kl = 12;
    for (bool machine : {true, false})
        for (int descending : {0, 1}) {
            // How many pairs fill one arena under this budget.
            SORT4 *probe = machine ? sort4start(&engine, "WORK.$S", kl, 32 * 1024, nullptr, nullptr, descending)
                                   : sort4start(&engine, "WORK.$S", kl, 32 * 1024, bytes_of, nullptr, descending);
            ASSERT_NE(probe, nullptr);
            uint32_t per_run = 0;
            const uint8_t zeros[kl] = {};
            while (sort4runs(probe) == 0 && per_run < 1000000) ASSERT_EQ(sort4add(probe, zeros, int32_t(++per_run)), 0);
            per_run--;  // the pair that found the arena full
            EXPECT_EQ(sort4free(probe), 0);
            ASSERT_GT(per_run, 0u);
            for (uint32_t runs = 1; runs <= 9; runs++) {
                SCOPED_TRACE(testing::Message() << "machine " << machine << " desc " << descending << " runs " << runs);
                SORT4 *s = machine ? sort4start(&engine, "WORK.$S", kl, 32 * 1024, nullptr, nullptr, descending)
                                   : sort4start(&engine, "WORK.$S", kl, 32 * 1024, bytes_of, nullptr, descending);
                ASSERT_NE(s, nullptr);
                uint32_t count = per_run * (runs - 1) + per_run / 3 + 1;
                std::vector<Pair> want;
                for (uint32_t i = 0; i < count; i++) {
                    std::string key(kl, ' ');
                    for (auto &c : key) c = char(rnd() % 256);
                    uint32_t shape = rnd() % 4;
                    if (shape == 0) std::fill(key.begin(), key.begin() + 8, char(0xff));
                    if (shape == 1) std::fill(key.begin(), key.begin() + 8, char(0));
                    if (shape == 2) key = std::string(kl, char(0xff));
                    want.emplace_back(key, int32_t(i) + 1);
                    ASSERT_EQ(sort4add(s, reinterpret_cast<const uint8_t *>(key.data()), int32_t(i) + 1), 0);
                }
                std::sort(want.begin(), want.end(), [&](const Pair &a, const Pair &b) {
                    int c = memcmp(a.first.data(), b.first.data(), kl);
                    if (descending) c = -c;
                    return c != 0 ? c < 0 : a.second < b.second;
                });
                ASSERT_EQ(sort4finish(s), 0);
                EXPECT_EQ(sort4runs(s), runs == 1 ? 0u : runs);
                EXPECT_TRUE(drain(s, kl) == want);
                const uint8_t *key;
                int32_t recno;
                EXPECT_EQ(sort4next(s, &key, &recno), 3) << "the merge stays over";
                ASSERT_EQ(sort4rewind(s), 0);
                for (uint32_t i = 0; i < count / 2; i++) ASSERT_EQ(sort4next(s, &key, &recno), 0);
                ASSERT_EQ(sort4rewind(s), 0);
                EXPECT_TRUE(drain(s, kl) == want) << "again";
                EXPECT_EQ(sort4free(s), 0);
                EXPECT_FALSE(file_exists("WORK.$S"));
            }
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
