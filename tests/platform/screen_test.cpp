#include "../support/support.hpp"

namespace {

// The sequences of the terminal the terminal cases run on.
struct Xterm {
    Xterm() {
        setenv("TERM", "xterm", 1);
        terminfo4load(1);
    }
    static std::string cap(const char *name) {
        char text[128];
        terminfo4string(name, text, sizeof text);
        return text;
    }
    static std::string go(int row, int column) {
        char text[64];
        terminfo4goto(row, column, text, sizeof text);
        return text;
    }
    static std::string fg(int color) {
        char text[64];
        terminfo4foreground(color, text, sizeof text);
        return text;
    }
};

// The screen is one per process: each case runs in a child of its own.
Bytes screen_output(Screen4Mode mode, const std::function<void()> &paint) {
    return run_child([&] {
        setenv("TERM", "xterm", 1);
        screen4init(mode);
        paint();
        screen4flush();
    }).output;
}

void salvage_like_run() {
    screen4clear();
    screen4color(SCREEN4_YELLOW);
    screen4goto(1, 20);
    screen4write("            BANNER\r\n");
    screen4color(SCREEN4_GREY);
    screen4goto(1, 21);
    screen4printf("Working on File: %8s", "ABC");
    screen4goto(1, 22);
    screen4write("Gathering Field Information for ABC");
    screen4goto(1, 22);
    screen4clear_eol();
    screen4goto(1, 22);
    screen4write("Creating Temporary File");
    for (int i = 1; i <= 20000; i++) {
        screen4goto(1, 22);
        screen4printf("Salvaging Record: %10d out of %d", i, 20000);
    }
    screen4goto(1, 23);
    screen4color(SCREEN4_WHITE);
    screen4write("Normal Exit\r\n");
}

TEST(Screen, PlainOutputIsOneLineAPhase) {
    EXPECT_EQ(screen_output(Screen4Mode::plain, salvage_like_run),
              "            BANNER\n"
              "Working on File:      ABC\n"
              "Gathering Field Information for ABC\n"
              "Creating Temporary File\n"
              "Salvaging Record:      20000 out of 20000\n"
              "Normal Exit\n");
}

// The terminal's own sequences: the alternate screen entered and cleared
// first, the rows at their places in their colours.
TEST(Screen, TerminalRepaintsAreThrottledAndTheLastStateIsShown) {
    Xterm t;
    Bytes out = screen_output(Screen4Mode::terminal, salvage_like_run);
    EXPECT_LT(out.size(), 9000u) << "a repaint for every record";
    EXPECT_EQ(out.rfind(t.cap("smcup") + t.cap("clear"), 0), 0u) << out;
    const std::string grey = t.cap("sgr0") + t.fg(7), white = t.cap("sgr0") + t.cap("bold") + t.fg(7),
                      yellow = t.cap("sgr0") + t.cap("bold") + t.fg(3);
    EXPECT_NE(out.find(t.go(22, 1) + grey + "Salvaging Record:      20000 out of 20000"), std::string::npos) << out;
    EXPECT_NE(out.find(white + "Normal Exit"), std::string::npos);
    EXPECT_NE(out.find(yellow + "            BANNER"), std::string::npos);
    EXPECT_EQ(out.find(t.cap("rmcup")), std::string::npos) << "left before the end";
}

// Without colour the terminal gets positions and clears, no colour sequence.
TEST(Screen, TerminalWithoutColourHasNoColourSequences) {
    Xterm t;
    Bytes out = screen_output(Screen4Mode::terminal_no_color, salvage_like_run);
    EXPECT_EQ(out.rfind(t.cap("smcup") + t.cap("clear"), 0), 0u);
    EXPECT_NE(out.find(t.go(22, 1) + "Salvaging Record:      20000 out of 20000" + t.cap("el")), std::string::npos) << out;
    EXPECT_NE(out.find(t.go(20, 1) + "            BANNER" + t.cap("el")), std::string::npos) << out;
    for (size_t at = out.find("\x1b["); at != std::string::npos; at = out.find("\x1b[", at + 1)) {
        size_t end = out.find_first_not_of("0123456789;", at + 2);
        EXPECT_NE(out[end], 'm') << "colour sequence at " << at;
    }
}

// Text for standard output takes the terminal back to the user's screen
// first: the rows in use follow there as lines, then the text, then lines.
TEST(Screen, AfterAFaultTextTheTerminalGetsLines) {
    Xterm t;
    Bytes out = screen_output(Screen4Mode::terminal, [] {
        screen4clear();
        screen4goto(1, 20);
        screen4write("BANNER");
        screen4goto(1, 22);
        screen4write("Salvaging Record: 1");
        console4puts("\r\nREPORT\r\n");
        screen4goto(1, 22);
        screen4clear_eol();
        screen4write("left unchanged");
    });
    const std::string back = t.cap("sgr0") + t.cap("rmcup");
    const std::string shown = back + "BANNER\nSalvaging Record: 1\n\r\nREPORT\r\n";
    size_t report = out.find(shown);
    ASSERT_NE(report, std::string::npos) << out;
    EXPECT_EQ(out.substr(report + shown.size()), "left unchanged\n");
}

// Every cell of every row in a colour other than its neighbour's: each cell
// costs a colour sequence, far more than a plain repaint. The repaint is
// written whole and nothing is written past its buffer (ASan).
TEST(Screen, RepaintOfRowsThatAlternateColoursIsWrittenWhole) {
    Xterm t;
    Bytes out = screen_output(Screen4Mode::terminal, [] {
        screen4clear();
        for (int r = 1; r <= SCREEN4_ROWS; r++) {
            for (int c = 1; c <= SCREEN4_COLUMNS; c++) {
                screen4goto(c, r);
                screen4color(c % 2 ? SCREEN4_YELLOW : SCREEN4_WHITE);
                screen4write(c % 2 ? "y" : "w");
            }
        }
    });
    const std::string white = t.cap("sgr0") + t.cap("bold") + t.fg(7),
                      yellow = t.cap("sgr0") + t.cap("bold") + t.fg(3);
    Bytes row;
    for (int c = 1; c <= SCREEN4_COLUMNS; c++) row += c % 2 ? yellow + "y" : white + "w";
    Bytes last = t.go(25, 1) + row + t.cap("sgr0") + t.cap("el");
    size_t at = out.rfind(t.go(25, 1));
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(out.substr(at, last.size()), last);
    EXPECT_NE(out.rfind(t.go(1, 1) + row + t.cap("sgr0") + t.cap("el")), std::string::npos);
}

TEST(Screen, ModelHoldsCharactersColoursAndCursor) {
    ChildResult r = run_child([] {
        screen4init(Screen4Mode::none);
        salvage_like_run();
        bool ok = std::string(screen4row_text(20)) == "            BANNER" && screen4cell(13, 20).color == 14 &&
                  std::string(screen4row_text(22)) == "Salvaging Record:      20000 out of 20000" &&
                  screen4cell(1, 22).color == 7 && screen4cell(1, 23).color == 15 && screen4cursor_row() == 24 &&
                  screen4cursor_column() == 1;
        screen4goto(5, 22);
        screen4clear_eol();
        ok = ok && std::string(screen4row_text(22)) == "Salv";
        _exit(ok ? 0 : 3);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
}

}  // namespace
