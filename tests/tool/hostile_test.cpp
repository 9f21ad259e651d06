// Hostile tables through the tblmend command: each ends in its fault report
// with the table untouched, or in an exact repair.
#include <sys/stat.h>

#include "salvage_case.hpp"

namespace {

// Rows are numbered from 1 and each third one has an empty memo text. With 4 rows, records 1, 2
// and 4 have a text and record 3 has none, which gives a memo file of three entries.
SalvageCase customers(int rows) {
    SalvageCase c;
    c.cols = {{"NAME", 'C', 20}, {"AMOUNT", 'N', 10, 2}, {"NOTES", 'M', 10}};
    for (int i = 1; i <= rows; i++)
        c.rows.push_back({"Customer " + std::to_string(i), "    " + std::to_string(i) + ".00",
                          i % 3 == 0 ? "" : "Notes " + std::to_string(i)});
    c.shape.version = 0xF5;
    c.shape.count = 1;
    return c;
}

// Overwrites bytes in place, so the file keeps its length as long as the patch ends inside it. A
// patch holding a zero byte has to be passed as Bytes(text, length), since a plain literal would
// end at its first zero.
void patch(const char *file, size_t at, const Bytes &bytes) {
    Bytes data = read_file(file);
    data.replace(at, bytes.size(), bytes);
    write_file(file, data);
}

// Header 32 * 4 + 1 = 129 bytes; record length 41; memo column at offset 31.
constexpr size_t HEADER = 129, RECORD = 41, MEMO_AT = 31;

// One row of the case table: make describes a table, damage then alters the written files in the
// current folder, and code is what the run must end with. Where the description itself is the
// hostile part, damage is empty.
struct Hostile {
    const char *what;
    std::function<SalvageCase()> make;
    std::function<void()> damage;
    int16_t code;        // 0: the table must come out repaired
    const char *report;  // a piece of the fault report
};

class HostileTables : public InTempDir {};

TEST_F(HostileTables, EachEndsInItsFaultOrAnExactRepair) {
    // A record here is 1 + 20 + 10 + 10 = 41 bytes, so the memo reference of record 2 lies at 129
    // + 41 + 31 = 201. The memo entries start at blocks 8, 9 and 10 of 64 bytes; the last has 8
    // bytes of entry header and the 7 of "Notes 4", which ends the file at 640 + 15 = 655 bytes,
    // or 11 blocks rounded up. The reports quoted in the cases depend on these numbers.
    auto plain = [] { return customers(4); };
    const std::vector<Hostile> cases = {
        // The terminator after the descriptors frames the records: the
        // header length it gives wins and bytes 8-9 are rewritten.
        {"header length 0", plain, [] { patch("CUST.DBF", 8, Bytes("\0\0", 2)); }, 0, ""},
        {"header length 65535", plain, [] { patch("CUST.DBF", 8, "\xFF\xFF"); }, 0, ""},
        // The widths frame the records: they win and bytes 10-11 are rewritten.
        {"record length 0", plain, [] { patch("CUST.DBF", 10, Bytes("\0\0", 2)); }, 0, ""},
        {"record length 65535", plain, [] { patch("CUST.DBF", 10, "\xFF\xFF"); }, 0, ""},
        {"descriptor area cut short", plain,
         [] { write_file("CUST.DBF", read_file("CUST.DBF").substr(0, 80)); }, -200,
         "Error Number  -200\r\nFile is not a Data File\r\nCUST.DBF\r\nNo framing of the header fits the records\r\n"
         "No column descriptors end at a terminator\r\nPress a key"},
        {"column width sum past 65535",
         [] {
             SalvageCase c;
             c.cols = {{"A", 'C', 65000}, {"B", 'C', 1000}};
             // The sum 66001 does not fit 16 bits and wraps to 66001 - 65536 = 465. The low bytes
             // of 65000 (253 * 256 + 232) and 1000 (3 * 256 + 232) are both 232, and 1 + 232 + 232
             // is 465 again, so the narrow reading fits as well.
             c.shape.record_length = (1 + 66000) & 0xFFFF;
             return c;
         },
         // Byte 17 read as decimals makes the widths add up to the record
         // length: two columns of 232 characters, no records.
         [] {}, 0, ""},
        {"2046 descriptors",
         [] {
             SalvageCase c;
             // The largest count whose header length fits 16 bits: 32 + 2046 * 32 + 1 = 65505,
             // while one more descriptor would make 65537.
             for (int i = 0; i < 2046; i++) c.cols.push_back({"C" + std::to_string(i), 'C', 1});
             c.rows = {std::vector<Bytes>(2046, "x"), std::vector<Bytes>(2046, "y")};
             return c;
         },
         [] {}, 0, ""},
        {"memo block size 0", plain, [] { patch("CUST.FPT", 6, Bytes("\0\0", 2)); }, -910,
         "  -910\r\nUnexpected Information\r\nCUST.FPT\r\n"},
        {"memo block size 1",
         [] {
             SalvageCase c = customers(4);
             c.memo_block = 1;
             return c;
         },
         [] {}, 0, ""},
        // The entries show where they start: the block size they give is
        // only written with --salvage.
        {"memo block size 32768: references past the end", plain, [] { patch("CUST.FPT", 6, Bytes("\x80\0", 2)); },
         -910,
         "  -910\r\nUnexpected Information\r\nCUST.FPT\r\nThe block size in the header of CUST.FPT is 32768; its "
         "entries show 64.\r\nNothing was changed: --salvage writes 64 into the header.\r\nPress a key"},
        {"memo entry length 65534",
         [] {
             SalvageCase c = customers(2);
             c.rows[1][2] = Bytes(65534, 'L');
             return c;
         },
         [] {}, 0, ""},
        {"memo entry running past the end of the memo file", plain,
         [] { patch("CUST.FPT", 8 * 64 + 4, Bytes("\0\0\xFF\xFF", 4)); }, -910,
         "  -910\r\nUnexpected Information\r\nFile Name:\r\nCUST.DBF\r\nrecord 1, NOTES: the entry at block 8 "
         "(65535 bytes) runs past the end of CUST.FPT (655 bytes)\r\n1 memo reference cannot be proven.\r\n"},
        {"memo reference past the end of the memo file", plain,
         [] { patch("CUST.DBF", HEADER + RECORD + MEMO_AT, ref_of(90000)); }, -910,
         "\r\nrecord 2, NOTES: block 90000 is past the end of CUST.FPT (11 blocks)\r\n1 memo reference cannot be "
         "proven.\r\n"},
        {"memo file shorter than its header", plain, [] { write_file("CUST.FPT", Bytes(5, '\0')); }, -70,
         "   -70\r\nReading File\r\nFile Name:\r\nCUST.FPT\r\n"},
        {"memo file missing", plain, [] { remove("CUST.FPT"); }, -60,
         "   -60\r\nOpening File\r\nFile Name:\r\nCUST.FPT\r\n"},
        {"not a table at all", plain, [] { write_file("CUST.DBF", "hello"); }, -70,
         "   -70\r\nReading File\r\nFile Name:\r\nCUST.DBF\r\n"},
    };
    int n = 0;
    for (const Hostile &h : cases) {
        // A folder for each case keeps the files left by one from reaching the next.
        enter_fresh_folder("hostile" + std::to_string(++n));
        SalvageCase c = h.make();
        std::string name = write_damaged(c);
        h.damage();
        // Taken after the damage, since a faulting run must leave the damaged files as they are,
        // not as they were first written. had_memo tells a memo file that was absent before the
        // run from one the run made or removed.
        Bytes data = read_file("CUST.DBF"), memo = read_file("CUST.FPT");
        bool had_memo = file_exists("CUST.FPT");
        ChildResult r = run_tblmend({name});
        // An exit status holds one byte, so -200 arrives as 56 and -910 as 114. Different codes
        // can share a low byte; the report text checked further down tells them apart.
        EXPECT_EQ(r.status, h.code & 0xFF) << h.what << "\n" << r.output;
        if (h.code == 0) {
            // The expected bytes come from the description of the case, not from the damaged file,
            // so a repair that is merely readable does not pass.
            EXPECT_TRUE(same_bytes(read_file("CUST.DBF"), expected_data(c))) << h.what;
            if (has_memo(c)) {
                EXPECT_TRUE(same_bytes(read_file("CUST.FPT"), expected_memo(c))) << h.what;
            }
            // A repaired table differs from the bytes taken before the run, so the checks for an
            // untouched one must not be reached.
            continue;
        }
        EXPECT_NE(r.output.find(h.report), std::string::npos) << h.what << "\n" << r.output;
        EXPECT_TRUE(same_bytes(read_file("CUST.DBF"), data)) << h.what;
        EXPECT_EQ(file_exists("CUST.FPT"), had_memo) << h.what;
        EXPECT_TRUE(same_bytes(read_file("CUST.FPT"), memo)) << h.what;
    }
}

TEST_F(HostileTables, DataFileOfTwoGibibytes) {
    SalvageCase c = customers(3);
    std::string name = write_damaged(c);
    // 2^31 is one more than the largest signed 32-bit number. The shift is done in off_t, as in a
    // 32-bit int it would overflow.
    ASSERT_EQ(truncate("CUST.DBF", off_t(1) << 31), 0);  // sparse: the rest reads as zero bytes
    ChildResult r = run_tblmend({name});
    EXPECT_EQ(r.status, FAULT4_FILE_LENGTH & 0xFF) << r.output;
    EXPECT_NE(r.output.find("   -30\r\nDetermining File Length\r\nCUST.DBF\r\n"), std::string::npos) << r.output;
    struct stat st;
    ASSERT_EQ(stat("CUST.DBF", &st), 0);
    // Only the size is compared, which spares reading 2 GiB back into memory.
    EXPECT_EQ(st.st_size, off_t(1) << 31);
    for (const char *left : {"$T1.DBF", "CUST.DBF.$T1OLD", "CUST.DBF.$T1RPL"}) EXPECT_FALSE(file_exists(left)) << left;
}

TEST_F(HostileTables, NameOfThreeHundredCharactersIsASevereFault) {
    ChildResult r = run_tblmend({std::string(300, 'n')});
    // A severe fault ends with status 1, not with the low byte of its code, which for -950 would
    // be 74.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("Severe Error Number  -950\r\nUnexpected Result\r\nu4name_ext()"), std::string::npos)
        << r.output;
}

// Memory stays bounded whatever the texts: every record holds a memo text
// of 65534 bytes.
TEST_F(HostileTables, LongestMemoTextsKeepTheResidentMemorySmall) {
    if (access("/usr/bin/time", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/time";
    SalvageCase c;
    c.cols = {{"K", 'C', 4}, {"M", 'M', 10}, {"N", 'M', 10}};
    for (int i = 0; i < 60; i++) c.rows.push_back({std::to_string(i), Bytes(65534, char('a' + i % 26)), Bytes(65534, 'z')});
    c.shape.version = 0xF5;
    // An entry takes 8 + 65534 = 65542 bytes, six more than 128 blocks of 512, so it occupies 129
    // blocks.
    c.memo_block = 512;
    std::string name = write_damaged(c);
    // The figure goes to a file of its own with -o, apart from the output of the run, and input
    // from /dev/null means that a wait for a key meets the end of input.
    std::string command = "/usr/bin/time -f %M -o rss.txt " + tblmend_path() + " " + name + " < /dev/null > out.txt";
    ASSERT_EQ(system(command.c_str()), 0) << read_file("out.txt");
    long rss_kb = atol(read_file("rss.txt").c_str());
    // atol gives 0 for an empty or unreadable file, which would otherwise pass the upper bound.
    EXPECT_GT(rss_kb, 0);
    // Under the sanitizers the instrumented binary's own resident size is
    // not the repair's: the bound counts above a run that reads no table.
    long own_kb = 0;
    // Without this variable own_kb stays 0 and the whole resident size has to stay under 16 * 1024
    // KB, that is 16 MiB.
    if (getenv("ASAN_OPTIONS") != nullptr) {
        std::string own = "/usr/bin/time -f %M -o own.txt " + tblmend_path() + " --version < /dev/null > /dev/null";
        ASSERT_EQ(system(own.c_str()), 0);
        own_kb = atol(read_file("own.txt").c_str());
    }
    EXPECT_LT(rss_kb - own_kb, 16 * 1024) << "peak resident " << rss_kb << " KB, " << own_kb << " KB of it the binary's own";
    RecordProperty("peak_resident_kb", int(rss_kb));
    EXPECT_TRUE(same_bytes(read_file("CUST.FPT"), expected_memo(c)));
}

}  // namespace
