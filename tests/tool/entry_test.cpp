/*
 * Runs the tool's command line in child processes and compares exit status, standard output and
 * standard error with the exact text expected. The cases go from no argument, through refused
 * names and options, to a table that cannot be opened. The banner shows how far a run got: it
 * comes before the usage and the name checks, while refused options, --help and --version end
 * without it. The last test calls the entry point itself, so that an exit hook can write the
 * child's screen model to a file which the parent then reads.
 */
#include "../support/support.hpp"
#include "tool/tblmend.hpp"

namespace {

// An array and not a pointer, so that sizeof banner - 1 is the length of the text without its
// closing null; the options test cuts the output by it.
const char banner[] = "            TBLMEND v1.1  xBase table header repair, by the TBLMEND developers\n";
const char usage[] =
    "USAGE: TBLMEND <dbf filename>\n"
    "Where <dbf filname> is the file that has been corrupted.\n"
    "TBLMEND will typically fix files that have a corrupt header.\n"
    "Remember to backup the file before SALVAGing it. \n"
    "The old file is overwritten!!\n"
    "Also the index file has to be rebuilt by user.\n"
    "In v1.1 The INDEX File is not automatically opened.\n";

// The tests use bare relative names such as CUST.DBF and screen.txt, so the child and the test
// have to share one working directory.
class Entry : public InTempDir {};

TEST_F(Entry, WithoutArgumentTheUsageAndStatus255) {
    ChildResult r = run_tblmend({});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.output, std::string(banner) + usage);
}

// Only a point in the table's own name, the last component, is a suffix;
// .dbf and .dbc in any letter case are the table's own (see the names test).
TEST_F(Entry, OtherSuffixIsRefusedWithStatusOne) {
    // The edges: a bare point at the end, a point at the start, and .dbf with no name before it.
    // In my.data/cust.dbx it is .dbx that is refused, not the folder's point, as the next test
    // shows with my.data/cust.dbf. A backslash parts folders as a slash does.
    for (const char *name : {"cust.", ".cust", ".dbf", "cust.txt", "my.data/cust.dbx", "..\\DATA\\CUST.NTX", "a.b.ndx"}) {
        ChildResult r = run_tblmend({name});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.output, std::string(banner) + "'.' found\nDo not add a suffix to the file name.\n") << name;
    }
}

// Output not a terminal: the fault is one line on standard error, naming
// the table as the user named it.
TEST_F(Entry, PointInAFolderIsNotASuffix) {
    for (const char *name : {"./cust", "../data/cust", "..\\data\\Cust", "my.data/cust.dbf"}) {
        RunSetup setup;
        setup.capture_errors = true;
        ChildResult r = run_tblmend_with({name}, setup);
        // An exit status keeps only the low eight bits, so -60 arrives as 256 - 60 = 196.
        EXPECT_EQ(r.status, 196) << name;  // the folder holds no such table: -60
        EXPECT_EQ(r.errors, "tblmend: " + std::string(name) + ": cannot open: No such file or directory (fault -60)\n");
    }
}

TEST_F(Entry, HelpAndVersion) {
    for (const char *flag : {"--help", "-h"}) {
        ChildResult r = run_tblmend({flag, "CUST"});
        EXPECT_EQ(r.status, 0);
        // rfind from position 0 can match only at the very start, so this checks a prefix and
        // leaves the rest of the help free.
        EXPECT_EQ(r.output.rfind("Usage: tblmend [OPTION]... [--] NAME...\n", 0), 0u) << r.output;
        // The last entry keeps its two blanks, since a bare "--" would be found in every long
        // option and prove nothing.
        for (const char *option : {"-n, --check", "--keep-old", "-h, --help", "-V, --version", "--json", "-q, --quiet",
                                   "-v, --verbose", "-j, --jobs=N", "-o, --output=DIR", "-r, --recursive",
                                   "--wait=SECONDS", "--no-wait", "--  "})
            EXPECT_NE(r.output.find(option), std::string::npos) << option;
        EXPECT_EQ(r.output.find("TBLMEND v1.1  xBase"), std::string::npos) << "no screen for --help";
    }
    // --vers is the shortest form that fits --version alone, as --ver would fit --verbose too. In
    // -nV the version still wins after another option in the bundle.
    for (const char *flag : {"--version", "-V", "--vers", "-nV"}) {
        ChildResult r = run_tblmend({flag});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.output,
                  "tblmend (TBLMEND) 1.1\n"
                  "Copyright (c) 2026 the TBLMEND developers\n"
                  "License MIT: <https://opensource.org/licenses/MIT>\n"
                  "This is free software: you are free to change and redistribute it.\n"
                  "There is NO WARRANTY, to the extent permitted by law.\n")
            << flag;
    }
}

// Options through getopt_long: unknown ones are refused before anything is
// shown (2, or 16 with several operands); short options bundle, long ones
// may be shortened; "--" ends them; options may follow the name.
TEST_F(Entry, OptionsTheLinuxWay) {
    const std::string refused =
        "Usage: tblmend [-nqvrV] [--json] [-j N] [-o DIR] [--wait=SECONDS|--no-wait] [--keep-old] [--salvage] [--reindex] [--detach-index] [--] NAME...\n";
    std::vector<Col> cols = {{"NAME", 'C', 8}};
    // With this file there, -cust is a real table, so only the "--" before it decides between a
    // name and the unknown option '-c'.
    write_file("-CUST.DBF", dbf_bytes(cols, {record_of(cols, {"Ann"})}));
    write_file("CUST.DBF", dbf_bytes(cols, {record_of(cols, {"Ann"})}));
    // A table that cannot be opened gives 196 when it is the only operand, but 8 after one that
    // worked, as in the case with -cust and --bogus.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;  // standard output up to the first line after the name, or whole
        std::string errors;
    } cases[] = {
        {{"--bogus", "CUST"}, 2, "", "tblmend: unknown option '--bogus'\n" + refused},
        {{"--bogus", "CUST", "OTHER"}, 16, "", "tblmend: unknown option '--bogus'\n" + refused},
        {{"-x"}, 2, "", "tblmend: unknown option '-x'\n" + refused},
        {{"CUST", "--check=yes"}, 2, "", "tblmend: unknown option '--check=yes'\n" + refused},
        {{"--j", "2", "CUST"}, 2, "", "tblmend: unknown option '--j'\n" + refused},  // --jobs or --json
        {{"-j"}, 2, "", "tblmend: option '-j' needs a value\n" + refused},
        {{"-j", "0", "CUST"}, 2, "", "tblmend: jobs must be a number from 1 to 256: '0'\n" + refused},
        {{"--wait=soon", "CUST"}, 2, "", "tblmend: --wait takes whole seconds: 'soon'\n" + refused},
        {{"-qv", "CUST"}, 2, "", "tblmend: --quiet and --verbose do not go together\n" + refused},
        {{"-n", "-o", "out", "CUST"}, 2, "",
         "tblmend: --output writes a repaired table; --check changes nothing: give one of them\n" + refused},
        {{"--chec", "CUST"}, 0, "Working on File:     CUST\nGathering Field Information for CUST\nChecking", ""},
        {{"CUST", "-nq"}, 0, "", ""},
        {{"--", "-cust", "--bogus"}, 8, "Working on File:    -cust\nGathering Field Information for -cust\nNormal E",
         "tblmend: --bogus: cannot open: No such file or directory (fault -60)\n"},
        {{"-cust"}, 2, "", "tblmend: unknown option '-c'\n" + refused},
        {{"--", "-cust"}, 0, "Working on File:    -cust\nGathering Field Information for -cust\nNormal E", ""},
        {{"--", "-n"}, 196, "Working on File:       -n\n", "tblmend: -n: cannot open: No such file or directory (fault -60)\n"},
        {{"-", "-n"}, 196, "Working on File:        -\n", "tblmend: -: cannot open: No such file or directory (fault -60)\n"},
        {{"-n", "--"}, 255, "USAGE: TBLMEND <dbf filename>\n", ""},
        {{"-", "--keep-old"}, 196, "Working on File:        -\n", "tblmend: -: cannot open: No such file or directory (fault -60)\n"},
    };
    for (const Case &c : cases) {
        RunSetup setup;
        setup.capture_errors = true;
        ChildResult r = run_tblmend_with(c.args, setup);
        std::string shown;
        // The joined arguments go into each message, as the loop alone would not tell which case
        // failed.
        for (const std::string &arg : c.args) shown += arg + " ";
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(r.errors, c.errors) << shown;
        // An empty expectation means no output at all, not even the banner; the branch below would
        // demand the banner.
        if (c.output.empty()) {
            EXPECT_EQ(r.output, "") << shown;
        } else {
            // Only as much output as the case spells out is compared, so "Normal E" stands for a
            // longer line. Output that is too short still fails, because substr then returns less.
            EXPECT_EQ(r.output.substr(0, sizeof banner - 1 + c.output.size()), banner + c.output) << shown;
        }
    }
}

TEST_F(Entry, MissingTableReportsAndEndsWithItsCode) {
    RunSetup setup;
    setup.capture_errors = true;
    ChildResult r = run_tblmend_with({"cust"}, setup);
    EXPECT_EQ(r.status, 196);  // -60 in eight bits
    // The name is set to the right in nine columns: five blanks before cust, four before -cust,
    // eight before a lone "-".
    EXPECT_EQ(r.output, std::string(banner) + "Working on File:     cust\n");
    EXPECT_EQ(r.errors, "tblmend: cust: cannot open: No such file or directory (fault -60)\n");
    EXPECT_FALSE(file_exists("$T1.DBF"));
}

// The screen model as the process leaves it.
void dump_screen(int) {
    FILE *f = fopen("screen.txt", "w");
    for (int row = 20; row <= 23; row++) fprintf(f, "%d:%s\n", row, screen4row_text(row));
    fprintf(f, "colour20:%d colour21:%d cursor:%d,%d\n", screen4cell(13, 20).color, screen4cell(1, 21).color,
            screen4cursor_column(), screen4cursor_row());
    // Closing flushes the rows to the file, which the test reads only after the child has ended.
    fclose(f);
}

TEST_F(Entry, ScreenRowsAndColours) {
    ChildResult r = run_child([] {
        // The hook has to be in place before the tool starts, because the screen model lives in
        // the child's memory and is gone with it.
        process4set_exit_hook(dump_screen);
        char prog[] = "tblmend", name[] = "ABC";
        char *argv[] = {prog, name, nullptr};
        tblmend_main(2, argv);
    });
    EXPECT_EQ(r.status, 196);
    // Columns count from 1: twelve blanks put the banner's T in column 13, the cell whose colour
    // is 14. The label's 16 characters and the nine of the name leave the cursor in column 26.
    // Rows 22 and 23 stay empty, so the fault is not on the screen.
    EXPECT_EQ(read_file("screen.txt"),
              "20:            TBLMEND v1.1  xBase table header repair, by the TBLMEND developers\n"
              "21:Working on File:      ABC\n22:\n23:\ncolour20:14 colour21:7 cursor:26,21\n");
}

}  // namespace
