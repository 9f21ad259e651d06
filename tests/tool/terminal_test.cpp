// Terminal manners through the binary on a pseudo-terminal: when the
// screen is painted, when colour is used, when a fault report waits for a
// key.
#include "../support/support.hpp"

namespace {

const char banner[] = "            TBLMEND v1.1  xBase table header repair, by the TBLMEND developers\n";

// A sound table of two records.
void write_table() {
    std::vector<Col> cols = {{"NAME", 'C', 8}};
    write_file("CUST.DBF", dbf_bytes(cols, {record_of(cols, {"Ann"}), record_of(cols, {"Bob"})}));
}

// The lines a plain run on a sound table of two records writes.
const char plain_run[] =
    "Working on File:     CUST\n"
    "Gathering Field Information for CUST\n"
    "Normal Exit from TBLMEND\n"
    "Header claimed 2 records; 2 whole records found.\n"
    "No repair was needed: CUST.DBF is left as it was.\n"
    "Time taken: T seconds\n";

// What a terminal shows for lines written with a newline alone: the
// terminal's own output processing adds the carriage return.
Bytes as_terminal_lines(const Bytes &lines) {
    Bytes out;
    for (char c : lines) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

bool has_escape(const Bytes &b) { return b.find('\x1b') != std::string::npos; }

bool has_colour_sequence(const Bytes &b) {
    for (size_t at = b.find("\x1b["); at != std::string::npos; at = b.find("\x1b[", at + 1)) {
        size_t end = b.find_first_not_of("0123456789;", at + 2);
        if (end != std::string::npos && b[end] == 'm') return true;
    }
    return false;
}

class Terminal : public InTempDir {};

TEST_F(Terminal, ScreenIsPaintedOnlyWhereItFits) {
    struct Case {
        const char *what;
        int columns, rows;
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<std::string> unset;
        bool painted, coloured;
    } cases[] = {
        {"80 x 25 terminal", 80, 25, {{"TERM", "xterm"}}, {"NO_COLOR"}, true, true},
        {"NO_COLOR", 80, 25, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, {}, true, false},
        {"NO_COLOR empty", 80, 25, {{"TERM", "xterm"}, {"NO_COLOR", ""}}, {}, true, true},
        {"TERM=dumb", 80, 25, {{"TERM", "dumb"}}, {"NO_COLOR"}, false, false},
        {"TERM unset", 120, 40, {}, {"TERM", "NO_COLOR"}, false, false},
        {"60 x 12 terminal", 60, 12, {{"TERM", "xterm"}}, {"NO_COLOR"}, false, false},
        {"80 x 24 terminal", 80, 24, {{"TERM", "xterm"}}, {"NO_COLOR"}, false, false},
    };
    for (const Case &c : cases) {
        enter_fresh_folder(c.what);
        write_table();
        TtyRun run;
        run.columns = c.columns;
        run.rows = c.rows;
        run.env = c.env;
        run.unset = c.unset;
        TtyResult r = run_tblmend_tty({"CUST"}, run);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(has_escape(r.terminal), c.painted) << c.what;
        EXPECT_EQ(has_colour_sequence(r.terminal), c.coloured) << c.what;
        if (c.painted) {
            EXPECT_EQ(r.terminal.rfind("\x1b[2J", 0), 0u) << c.what;
            EXPECT_NE(r.terminal.find("Normal Exit from TBLMEND"), std::string::npos) << c.what;
        } else {
            EXPECT_EQ(timeless(r.terminal), as_terminal_lines(std::string(banner) + plain_run)) << c.what;
        }
    }
}

// A fault report waits for a key only when someone at a terminal sees it:
// with output to a file, input a terminal, the run goes on at once, and
// several reports mean no wait at all.
TEST_F(Terminal, KeyWaitOnlyWithBothSidesTerminals) {
    const char report[] =
        "\r\n\r\nError Number   -60\r\nOpening File\r\nFile Name:\r\nCUST.DBF\r\nNo such file or directory\r\n"
        "Press a key ...\n";
    TtyRun redirected;
    redirected.output_terminal = false;
    redirected.seconds = 5;
    TtyResult r = run_tblmend_tty({"CUST"}, redirected);
    EXPECT_EQ(r.status, 196) << "the run waited for a key";
    EXPECT_EQ(r.keys_typed, 0);
    EXPECT_EQ(r.output, std::string(banner) + "Working on File:     CUST\n" + report);
    EXPECT_EQ(r.terminal, "");

    TtyRun at_terminal;
    at_terminal.env = {{"TERM", "xterm"}};
    at_terminal.keys = 1;
    r = run_tblmend_tty({"CUST"}, at_terminal);
    EXPECT_EQ(r.status, 196);
    EXPECT_EQ(r.keys_typed, 1);
    EXPECT_NE(r.terminal.find("Press a key ..."), std::string::npos);

    at_terminal.keys = 0;
    at_terminal.seconds = 2;
    r = run_tblmend_tty({"CUST"}, at_terminal);
    EXPECT_EQ(r.status, -1) << "no key was typed: the run must still wait";
}

}  // namespace
