/*
 * Runs the repair tool on damaged tables and compares the files it leaves with bytes worked out
 * from the same SalvageCase. Each test builds a case, writes it with write_damaged(), passes the
 * returned name to run_tblmend() and only then reads the results. The first test takes the whole
 * list from cases() and also checks the folder for stray files. The others look at the printed
 * report, at the values a separate dbf reader sees, and at leftover files that must survive.
 */
#include <algorithm>
#include <sys/stat.h>

#include "salvage_case.hpp"

namespace {

std::vector<Col> customer_cols() {
    return {{"NAME", 'C', 20}, {"AMOUNT", 'N', 10, 2}, {"SINCE", 'D', 8}, {"OK", 'L', 1}, {"NOTES", 'M', 10}};
}

// Every third customer has an empty note, so seven rows hold five memo texts. The day is the row
// number, which keeps the dates valid up to n = 31.
std::vector<std::vector<Bytes>> customers(int n) {
    std::vector<std::vector<Bytes>> rows;
    for (int i = 1; i <= n; i++)
        rows.push_back({"Customer " + std::to_string(i), "   " + std::to_string(100 + i) + ".25",
                        "199903" + std::string(i < 10 ? "0" : "") + std::to_string(i), i % 2 ? "T" : "F",
                        i % 3 == 0 ? "" : "Notes on customer " + std::to_string(i)});
    return rows;
}

SalvageCase base_case(const std::string &what, int rows = 7) {
    SalvageCase c;
    c.what = what;
    c.cols = customer_cols();
    c.rows = customers(rows);
    c.shape.version = 0xF5;
    return c;
}

std::vector<SalvageCase> cases() {
    std::vector<SalvageCase> list;
    // c is assigned afresh for each case, so no change carries over into the next one.
    SalvageCase c = base_case("header count 5 while 7 are held");
    c.shape.count = 5;
    list.push_back(c);
    c = base_case("header count 0");
    c.shape.count = 0;
    list.push_back(c);
    c = base_case("header count 4,000,000,000");
    // Too large for a signed 32-bit number but within an unsigned one, so a count read as signed
    // would turn negative.
    c.shape.count = 4000000000LL;
    list.push_back(c);
    c = base_case("date bytes FF FF FF");
    // Month 255 is out of range, so expected_data() asks for a two-digit year here.
    c.shape.date[0] = c.shape.date[1] = c.shape.date[2] = 0xFF;
    list.push_back(c);
    c = base_case("unusual version byte with the memo bit");
    c.shape.version = 0xB7;
    list.push_back(c);
    c = base_case("unusual version byte without memo");
    // The column and its value in every row go together, because records() reads one value for
    // each column.
    c.cols.pop_back();
    for (auto &r : c.rows) r.pop_back();
    c.shape.version = 0x42;
    list.push_back(c);
    c = base_case("trailing partial record");
    // 13 bytes, less than the 50 of a whole record (the flag and 49 bytes of columns), so the
    // repaired table must still hold seven records.
    c.tail = "Customer 8   ";
    list.push_back(c);
    c = base_case("no end-of-file marker");
    // Nothing to set: write_damaged() leaves the marker out of every table.
    list.push_back(c);
    // What follows the marker is not records: a repair leaves it out.
    c = base_case("end-of-file marker and zero fill, count wrong");
    // The length is given because a plain C string would end at the first zero byte.
    c.tail = Bytes("\x1A\0\0", 3);
    c.shape.count = 2;
    list.push_back(c);
    c = SalvageCase{};
    c.what = "a column of width 300";
    c.cols = {{"WIDE", 'C', 300}, {"N", 'N', 4}};
    // A width of 300 does not fit in one byte. The "!" in the last position shows whether the full
    // width was kept.
    c.rows = {{Bytes(299, 'w') + "!", "  12"}, {"short", "-1.5"}};
    c.shape.count = 1;
    list.push_back(c);
    c = SalvageCase{};
    c.what = "zero bytes in a character column and a memo text";
    c.cols = {{"RAW", 'C', 6}, {"M", 'M', 10}};
    // A text of one zero byte is not empty: it gets a memo entry and a reference of its own.
    c.rows = {{Bytes("ab\0cd\0", 6), Bytes("memo\0with zero\0", 15)}, {Bytes(6, '\0'), Bytes(1, '\0')}};
    c.shape.version = 0xF5;
    list.push_back(c);
    c = SalvageCase{};
    c.what = "memo texts of 0, 1, 1016, 1017 and 5000 bytes";
    c.cols = {{"K", 'C', 2}, {"M", 'M', 10}, {"G", 'G', 10}, {"P", 'P', 10}};
    c.rows = {{"a", "", Bytes(1, 'g'), Bytes(1016, 'p')},
              {"b", Bytes(1017, 'm'), "", Bytes(5000, 'P')},
              {"c", Bytes(5000, 'M'), Bytes(1016, 'G'), ""}};
    c.shape.version = 0xF5;
    c.shape.count = 1;
    // With the 8-byte entry header, 1016 bytes fill two blocks of 512 exactly, while 1017 need a
    // third.
    c.memo_block = 512;
    list.push_back(c);
    c = base_case("deleted records keep their flag");
    // 'X' is neither of the usual flags and must come through unchanged as well.
    c.deleted = {' ', '*', ' ', '*', '*', ' ', 'X'};
    list.push_back(c);
    c = SalvageCase{};
    c.what = "200 columns";
    for (int i = 0; i < 200; i++) c.cols.push_back({"C" + std::to_string(i), i % 2 ? 'N' : 'C', 3 + i % 4});
    for (int r = 0; r < 3; r++) {
        std::vector<Bytes> row;
        // Cut to three characters to fit the narrowest column: row 2, column 5 gives "2005",
        // stored as "200".
        for (int i = 0; i < 200; i++) row.push_back(std::to_string(r * 1000 + i).substr(0, 3));
        c.rows.push_back(row);
    }
    c.shape.count = 2;
    list.push_back(c);
    c = base_case("an empty table", 0);
    c.shape.count = 3;
    list.push_back(c);
    c = base_case("a name with a directory part");
    c.dir = "data";
    c.shape.count = 2;
    list.push_back(c);
    c = base_case("lower-case file names on disk");
    c.lower_names = true;
    c.shape.count = 1;
    list.push_back(c);
    c = base_case("lower-case names in a directory, no memo file before");
    c.lower_names = true;
    c.dir = "Data";
    c.shape.version = 0x03;  // memo column, but no memo file announced
    c.memo_file = false;
    // With no memo file there is nothing to refer to; empty texts make every reference zero.
    for (auto &row : c.rows) row[4].clear();
    list.push_back(c);
    return list;
}

class Salvage : public InTempDir {};

TEST_F(Salvage, EveryDamagedTableIsRepairedByteForByte) {
    int n = 0;
    for (const SalvageCase &c : cases()) {
        enter_fresh_folder("case" + std::to_string(++n));
        std::string name = write_damaged(c);
        ChildResult r = run_tblmend({name});
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.output;
        EXPECT_TRUE(same_bytes(read_file(data_path(c)), expected_data(c))) << c.what;
        if (has_memo(c) && c.memo_file) {
            EXPECT_TRUE(same_bytes(read_file(memo_path(c)), expected_memo(c))) << c.what;
        } else {
            EXPECT_FALSE(file_exists(memo_path(c))) << c.what;
        }
        // The table's own files only: the journal is gone, nothing else was made.
        auto base = [](const std::string &path) { return path.substr(path.rfind('/') + 1); };
        // names_in() gives bare names, so the directory part is taken off before comparing.
        std::vector<std::string> own = {base(data_path(c))};
        if (has_memo(c) && c.memo_file) own.push_back(base(memo_path(c)));
        std::sort(own.begin(), own.end());
        EXPECT_EQ(names_in(c.dir.empty() ? "." : c.dir), own) << c.what;
        // The progress line is looked for only where there are records and a memo column. Its
        // number is right-aligned in ten places, so 7 has nine spaces before it.
        if (!c.rows.empty() && has_memo(c)) {
            std::string progress = "Checking Record: " + Bytes(10 - std::to_string(c.rows.size()).size(), ' ') +
                                   std::to_string(c.rows.size()) + " out of " + std::to_string(c.rows.size());
            EXPECT_NE(r.output.find(progress + "\n"), std::string::npos) << c.what << "\n" << r.output;
        }
        EXPECT_NE(r.output.find("Normal Exit from TBLMEND\n"), std::string::npos) << c.what;
    }
}

TEST_F(Salvage, PlainOutputIsALineAPhase) {
    SalvageCase c = base_case("output", 7);
    c.shape.count = 5;
    ChildResult r = run_tblmend({write_damaged(c)});
    // The five texts are those of customers 1, 2, 4, 5 and 7, at 19 bytes each: 95 in all. The
    // seconds differ between runs, so the expected text has T in their place.
    EXPECT_EQ(timeless(r.output),
              "            TBLMEND v1.1  xBase table header repair, by the TBLMEND developers\n"
              "Working on File:     cust\n"
              "Gathering Field Information for cust\n"
              "Checking Record:          7 out of 7\n"
              "Writing the repair\n"
              "Normal Exit from TBLMEND\n"
              "Header claimed 5 records; 7 whole records found.\n"
              "End-of-file marker added.\n"
              "5 memo texts carried (95 bytes).\n"
              "Repaired table: CUST.DBF (memo file CUST.FPT)\n"
              "Time taken: T seconds\n");
}

TEST_F(Salvage, AnIndependentReaderSeesEveryValueAndMemo) {
    // Never skipped: the set-up script installs the reader.
    ASSERT_EQ(system("/usr/bin/python3 -c 'import dbfread' 2>/dev/null"), 0)
        << "python3-dbfread is missing for /usr/bin/python3: run scripts/setup.sh";
    SalvageCase c = base_case("dbfread", 6);
    c.shape.count = 2;
    // One flag for each row, since the loop below indexes this list without a length check.
    c.deleted = {' ', ' ', '*', ' ', ' ', ' '};
    std::string name = write_damaged(c);
    ASSERT_EQ(run_tblmend({name}).status, 0);
    // The test works in a folder of its own, so the script is found from the path of this source
    // file.
    std::string here = __FILE__;
    std::string script = here.substr(0, here.rfind('/')) + "/read_with_dbfread.py";
    std::string command = "/usr/bin/python3 " + script + " CUST.DBF > dbfread.txt 2>&1";
    ASSERT_EQ(system(command.c_str()), 0) << read_file("dbfread.txt");
    std::string expected;
    // Live records come first and deleted ones after them, so customer 3 ends the list, with a "*"
    // and NOTES=None.
    for (bool deleted : {false, true}) {
        for (size_t i = 0; i < c.rows.size(); i++) {
            if ((c.deleted[i] == '*') != deleted) continue;
            int n = int(i) + 1;
            const std::vector<Bytes> &row = c.rows[i];
            expected += std::string(deleted ? "*" : " ") + "NAME='" + row[0] + "'|AMOUNT=" +
                        std::to_string(100 + n) + ".25|SINCE=1999-03-0" + std::to_string(n) +
                        "|OK=" + (n % 2 ? "True" : "False") +
                        "|NOTES=" + (row[4].empty() ? "None" : "'" + row[4] + "'") + "\n";
        }
    }
    EXPECT_EQ(read_file("dbfread.txt"), expected);
}

// Files an older version made in the working folder are no work files of
// this one: they stay as they are and the table is repaired all the same.
TEST_F(Salvage, AnOlderVersionsWorkFilesAreLeftAlone) {
    SalvageCase c = base_case("leftovers", 3);
    std::string name = write_damaged(c);
    // The names mix upper and lower case, and the fixed content shows afterwards whether a file
    // was written over.
    for (const char *f : {"$T1.DBF", "$t1.cdx", "$T1.fpt", "$T1.LCK"}) write_file(f, "stale");
    ChildResult r = run_tblmend({name});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(same_bytes(read_file("CUST.DBF"), expected_data(c)));
    for (const char *f : {"$T1.DBF", "$t1.cdx", "$T1.fpt", "$T1.LCK"}) EXPECT_EQ(read_file(f), "stale") << f;
}

}  // namespace
