// What a repair reads, counted through the file services: a table whose
// header count is right but for the last records a crash left uncounted is
// repaired by reading its header, a bounded sample of the counted records
// and the records after the count, never the whole table again. The bytes
// read must not grow with the table.
#include "memory_run.hpp"

namespace {

const std::vector<Col> cols = {{"NAME", 'C', 10}};

// A table of n records of which the header counts n - uncounted; stale
// slots after the end-of-file marker where asked.
Bytes table_of(int32_t n, int32_t uncounted, int stale) {
    std::vector<Bytes> records;
    records.reserve(size_t(n));
    for (int32_t i = 0; i < n; i++) records.push_back(record_of(cols, {"R" + std::to_string(i)}, i % 7 == 0 ? '*' : ' '));
    DbfShape shape;
    shape.count = n - uncounted;
    Bytes bytes = dbf_bytes(cols, records, shape);
    for (int i = 0; i < stale; i++) bytes += record_of(cols, {"STALE"});
    return bytes;
}

struct CostCase {
    const char *what;
    int32_t uncounted;
    int stale;
};

const CostCase cost_cases[] = {
    {"two records after the count", 2, 0},
    {"the count right, stale slots after the marker", 0, 3},
};

class ReadCost : public InTempDir {};

TEST_F(ReadCost, ARepairReadsWhatItChangesNotTheTable) {
    for (const CostCase &c : cost_cases) {
        SCOPED_TRACE(c.what);
        long read[2] = {0, 0};
        const int32_t sizes[2] = {100000, 400000};
        for (int i = 0; i < 2; i++) {
            Bytes old_data = table_of(sizes[i], c.uncounted, c.stale);
            MemoryRun r = run_in_memory(memory_store({{"T.DBF", old_data}}), {"T"}, MemoryPlan{});
            ASSERT_FALSE(r.stopped);
            EXPECT_EQ(r.status, 0) << r.row22 << r.row23;
            std::map<std::string, std::string> files = r.files();
            ASSERT_EQ(files.count("T.DBF"), 1u);
            const Bytes &data = files["T.DBF"];
            EXPECT_EQ(le32(data, 4), uint32_t(sizes[i]));
            // Every record kept where it was, the marker right after the
            // last, the stale bytes after it as they were.
            size_t records_end = 32 * 2 + 1 + size_t(sizes[i]) * 11;
            ASSERT_EQ(data.size(), old_data.size());
            EXPECT_EQ(data.compare(records_end, Bytes::npos, old_data, records_end), 0);
            EXPECT_EQ(data.compare(32, records_end - 32, old_data, 32, records_end - 32), 0);
            EXPECT_EQ(uint8_t(data[records_end]), 0x1A);
            read[i] = r.read_bytes;
            // A few reads of at most 64 KiB, whatever the table's size.
            EXPECT_LT(r.read_bytes, 512L * 1024) << sizes[i] << " records";
        }
        // Four times the records, the same bytes read give or take a read.
        EXPECT_LE(std::labs(read[1] - read[0]), 65536L) << read[0] << " and " << read[1] << " bytes read";
    }
}

}  // namespace
