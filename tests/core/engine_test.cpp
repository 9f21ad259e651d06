/*
 * Checks the engine's defaults, closing with no tables open, and the stack check made during
 * initialisation.
 */
#include "../support/support.hpp"

namespace {

TEST(Engine, InitSetsTheDefaults) {
    ENGINE4 e;
    // Filled with a non-zero pattern so that a checked field which init leaves unset shows up.
    memset(&e, 0x5A, sizeof e);
    engine4init(&e);
    EXPECT_EQ(e.fault_code, 0);
    EXPECT_EQ(e.tables.last, nullptr);
    EXPECT_EQ(e.table_pool, nullptr);
    EXPECT_EQ(e.memo_block_size, 1024);
    EXPECT_EQ(e.table_pool_first, 5);
    EXPECT_EQ(e.table_pool_growth, 5);
    for (int16_t flag : {e.report_read_fault, e.report_open_fault, e.report_create_fault, e.lock_on_read,
                         e.exclusive_create, e.wait_for_lock, e.open_production_index})
        EXPECT_EQ(flag, 1);
    EXPECT_STREQ(e.date_format, "MM/DD/YY");
    ENGINE4 again = e;
    engine4init(&again);
    EXPECT_EQ(memcmp(&again, &e, sizeof e), 0);
}

TEST(Engine, CloseAllWithoutTables) {
    ENGINE4 e = fresh_engine();
    EXPECT_EQ(engine4close_all(&e), 0);
    // With a pending fault the result is -1 even though there is nothing to close.
    e.fault_code = -60;
    EXPECT_EQ(engine4close_all(&e), -1);
}

TEST(Engine, StackBelowTheMinimumIsSevere) {
    ChildResult r = run_child([] {
        // The limit is lowered in the child so that the test process keeps its own stack; init
        // reads it and ends the child.
        rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_STACK, &limit);
        ENGINE4 e;
        engine4init(&e);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("  -950\r\nUnexpected Result\r\nStack length variable _stklen below minimum."),
              std::string::npos);
}

}  // namespace
