#include "../support/support.hpp"
#include "tool/tblmend.hpp"

namespace {

const char banner[] = "            TBLMEND v1.1  xBase table header repair, by the TBLMEND developers\n";
const char usage[] =
    "USAGE: TBLMEND <dbf filename>\n"
    "Where <dbf filname> is the file that has been corrupted.\n"
    "TBLMEND will typically fix files that have a corrupt header.\n"
    "Remember to backup the file before SALVAGing it. \n"
    "The old file is overwritten!!\n"
    "Also the index file has to be rebuilt by user.\n"
    "In v1.1 The INDEX File is not automatically opened.\n";

class Entry : public InTempDir {};

TEST_F(Entry, WithoutArgumentTheUsageAndStatus255) {
    ChildResult r = run_tblmend({});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.output, std::string(banner) + usage);
}

// Only a point in the table's own name, the last component, is a suffix.
TEST_F(Entry, SuffixIsRefusedWithStatusOne) {
    for (const char *name : {"CUST.DBF", "cust.", ".cust", "data/cust.dbf", "my.data/cust.dbf", "..\\DATA\\CUST.DBF"}) {
        ChildResult r = run_tblmend({name});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.output, std::string(banner) + "'.' found\nDo not add a suffix to the file name.\n") << name;
    }
}

TEST_F(Entry, PointInAFolderIsNotASuffix) {
    for (const char *name : {"./CUST", "../DATA/CUST", "..\\DATA\\CUST", "MY.DATA/CUST"}) {
        ChildResult r = run_tblmend({name});
        EXPECT_EQ(r.status, 196) << name;  // the folder holds no such table: -60
        EXPECT_NE(r.output.find("Opening File\r\nFile Name:\r\n" + std::string(name) + ".DBF\r\nNo such file"),
                  std::string::npos)
            << r.output;
    }
}

TEST_F(Entry, HelpAndVersion) {
    for (const char *flag : {"--help", "-h"}) {
        ChildResult r = run_tblmend({flag, "CUST"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output.rfind("Usage: tblmend [OPTION]... [--] NAME\n", 0), 0u) << r.output;
        for (const char *option : {"-n, --check", "--keep-old", "-h, --help", "--version", "--  "})
            EXPECT_NE(r.output.find(option), std::string::npos) << option;
        EXPECT_EQ(r.output.find("TBLMEND v1.1  xBase"), std::string::npos) << "no screen for --help";
    }
    ChildResult r = run_tblmend({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "TBLMEND v1.1\n");
}

// Unknown options are refused before anything is shown; "--" ends the
// options; options may follow the name.
TEST_F(Entry, OptionsTheLinuxWay) {
    const std::string refused =
        "Usage: tblmend [-n|--check] [--keep-old] [--salvage] [--reindex] [--detach-index] [-h|--help] [--version] [--] NAME\n";
    std::vector<Col> cols = {{"NAME", 'C', 8}};
    write_file("-CUST.DBF", dbf_bytes(cols, {record_of(cols, {"Ann"})}));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;  // standard output up to the first line after the name, or whole
        std::string errors;
    } cases[] = {
        {{"--bogus", "CUST"}, 2, "", "tblmend: unknown option '--bogus'\n" + refused},
        {{"-v"}, 2, "", "tblmend: unknown option '-v'\n" + refused},
        {{"CUST", "--check=yes"}, 2, "", "tblmend: unknown option '--check=yes'\n" + refused},
        {{"-nh"}, 2, "", "tblmend: unknown option '-nh'\n" + refused},
        {{"--", "-cust", "--bogus"}, 0, "Working on File:    -cust\nGathering Field Information for -cust\nNormal E", ""},
        {{"-cust"}, 2, "", "tblmend: unknown option '-cust'\n" + refused},
        {{"--", "-cust", "-n"}, 0, "Working on File:    -cust\nGathering Field Information for -cust\nNormal E", ""},
        {{"-cust", "--", "-n"}, 2, "", "tblmend: unknown option '-cust'\n" + refused},
        {{"--", "-n"}, 196, "Working on File:       -n\n\r\n\r\nError Number   -60", ""},
        {{"-", "-n"}, 196, "Working on File:        -\n\r\n\r\nError Number   -60", ""},
        {{"-n", "--"}, 255, "USAGE: TBLMEND <dbf filename>\n", ""},
        {{"-", "--keep-old"}, 196, "Working on File:        -\n\r\n\r\nError Number   -60", ""},
    };
    for (const Case &c : cases) {
        RunSetup setup;
        setup.capture_errors = true;
        ChildResult r = run_tblmend_with(c.args, setup);
        std::string shown = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(r.errors, c.errors) << shown;
        if (c.output.empty()) {
            EXPECT_EQ(r.output, "") << shown;
        } else {
            EXPECT_EQ(r.output.substr(0, sizeof banner - 1 + c.output.size()), banner + c.output) << shown;
        }
    }
}

TEST_F(Entry, MissingTableReportsAndEndsWithItsCode) {
    ChildResult r = run_tblmend({"CUST", "ignored"});
    EXPECT_EQ(r.status, 196);  // -60 in eight bits
    EXPECT_EQ(r.output, std::string(banner) + "Working on File:     CUST\n" +
                            "\r\n\r\nError Number   -60\r\nOpening File\r\nFile Name:\r\nCUST.DBF\r\n"
                            "No such file or directory\r\nPress a key ...\n");
    EXPECT_FALSE(file_exists("$T1.DBF"));
}

// The screen model as the process leaves it.
void dump_screen(int) {
    FILE *f = fopen("screen.txt", "w");
    for (int row = 20; row <= 23; row++) fprintf(f, "%d:%s\n", row, screen4row_text(row));
    fprintf(f, "colour20:%d colour21:%d cursor:%d,%d\n", screen4cell(13, 20).color, screen4cell(1, 21).color,
            screen4cursor_column(), screen4cursor_row());
    fclose(f);
}

TEST_F(Entry, ScreenRowsAndColours) {
    ChildResult r = run_child([] {
        process4set_exit_hook(dump_screen);
        char prog[] = "tblmend", name[] = "ABC";
        char *argv[] = {prog, name, nullptr};
        tblmend_main(2, argv);
    });
    EXPECT_EQ(r.status, 196);
    EXPECT_EQ(read_file("screen.txt"),
              "20:            TBLMEND v1.1  xBase table header repair, by the TBLMEND developers\n"
              "21:Working on File:      ABC\n22:\n23:\ncolour20:14 colour21:7 cursor:26,21\n");
}

}  // namespace
