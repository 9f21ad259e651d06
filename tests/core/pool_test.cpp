/*
 * Checks the unit pools by what they return and by their own counters: where units lie in a block,
 * when a pool grows, when two requests share one pool, and which sizes the plain heap calls serve.
 * The tests that create pools first reset the state all pools share, so that their counts do not
 * depend on the tests run before.
 */
#include "../support/support.hpp"

namespace {

TEST(Pool, FirstBlockHandsOutUnitsFromTheTopAndGrowsAfter) {
    pool4reset_all();
    POOL4 *pool = pool4create(5, 64, 3, 1);
    ASSERT_NE(pool, nullptr);
    std::vector<char *> units;
    for (int i = 0; i < 5; i++) units.push_back(static_cast<char *>(pool4alloc(pool)));
    EXPECT_EQ(pool->blocks.count, 1);
    // Each unit starts 64 bytes below the one before it, so the first one handed out is the
    // highest.
    for (int i = 1; i < 5; i++) EXPECT_EQ(units[size_t(i)], units[size_t(i - 1)] - 64);
    void *sixth = pool4alloc(pool);
    ASSERT_NE(sixth, nullptr);
    EXPECT_EQ(pool->blocks.count, 2);
    EXPECT_EQ(pool->free_units.count, 2);  // growth of 3, one handed out
}

TEST(Pool, FreedUnitComesBackFirstAndZeroed) {
    pool4reset_all();
    POOL4 *pool = pool4create(2, 32, 2, 1);
    auto *a = static_cast<char *>(pool4alloc(pool));
    // Dirty every byte, so that the zeros checked below must come from the pool.
    memset(a, 0x55, 32);
    pool4free(pool, a);
    auto *b = static_cast<char *>(pool4alloc(pool));
    EXPECT_EQ(a, b);
    for (int i = 0; i < 32; i++) EXPECT_EQ(b[i], 0);
}

TEST(Pool, ShareablePoolsOfOneSizeAreSharedPrivateOnesNever) {
    pool4reset_all();
    POOL4 *first = pool4create(5, 200, 5, 0);
    POOL4 *second = pool4create(8, 200, 2, 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->users, 2);
    // The shared pool keeps the larger of each count: 8 out of 5 and 8, then 5 out of 5 and 2.
    EXPECT_EQ(first->first_count, 8);
    EXPECT_EQ(first->growth_count, 5);
    POOL4 *mine = pool4create(5, 300, 5, 1);
    // A private pool carries -1 in place of a user count.
    EXPECT_EQ(mine->users, -1);
    EXPECT_NE(pool4create(5, 300, 5, 0), mine);
}

TEST(Pool, TenPoolRecordsAGroup) {
    pool4reset_all();
    std::vector<POOL4 *> pools;
    for (int i = 0; i < 11; i++) pools.push_back(pool4create(1, uint16_t(40 + i), 1, 1));
    for (POOL4 *p : pools) ASSERT_NE(p, nullptr);
    // The eleventh comes from a new group: not adjacent to the tenth.
    EXPECT_EQ(pools[8] - pools[9], 1);
    EXPECT_NE(pools[9] - pools[10], 1);
}

TEST(Pool, HeapCapAndNulls) {
    EXPECT_EQ(pool4alloc(nullptr), nullptr);
    pool4heap_free(nullptr);
    void *big = pool4heap_alloc(65535);
    EXPECT_NE(big, nullptr);
    pool4heap_free(big);
    EXPECT_EQ(pool4heap_alloc(65536), nullptr);
    EXPECT_EQ(pool4heap_alloc(0), nullptr);
}

}  // namespace
