// Open a table made of fuzzed bytes, walk every record and read every column
// with every column operation and every memo text.
#include "fuzz_support.hpp"
#include "tests/support/memory_fs.hpp"

namespace {

// File scope lets the table pool last from run to run: fuzz_engine resets everything else in it
// before each input.
ENGINE4 engine;

void walk(void *) {
    TABLE4 *table = table4open(&engine, "T");
    if (table == nullptr) return;
    long steps = 0;
    // The cap on steps bounds the time one input can take, whatever record count its header
    // claims.
    for (int16_t rc = table4top(table); rc == 0 && steps < 200000; rc = table4skip(table, 1), steps++) {
        int16_t columns = table4column_count(table);
        table4reccount(table);
        table4deletion_flag(table);
        for (int16_t j = 1; j <= columns; j++) {
            COLUMN4 *column = column4by_number(table, j);
            if (column == nullptr) break;
            column4name(column);
            column4text(column);
            column4char(column);
            column4long(column);
            column4place(column);
            // Length and type are asked only where a memo text came back, right after the read of
            // that same column.
            if (column4memo_text(column) != nullptr) {
                column4memo_length(column);
                column4memo_type(column);
            }
        }
    }
    table4skip(table, -3);
    table4go_eof(table);
    engine4close_all(&engine);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    fuzz_setup();
    FuzzFiles files = fuzz_split(bytes, size);
    memfs_reset();
    memfs_put(files.data_name, files.data);
    if (files.has_memo) memfs_put(files.memo_name, files.memo);
    fuzz_engine(&engine);
    fuzz_run(walk, nullptr);
    // A run that ends through the exit routine never reaches the close at the end of walk, so the
    // tables are closed here too.
    engine4close_all(&engine);
    return 0;
}
