#include "../support/support.hpp"

namespace {

// The screen is one per process: each case runs in a child of its own.
Bytes screen_output(Screen4Mode mode, const std::function<void()> &paint) {
    return run_child([&] {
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

TEST(Screen, TerminalRepaintsAreThrottledAndTheLastStateIsShown) {
    Bytes out = screen_output(Screen4Mode::terminal, salvage_like_run);
    EXPECT_LT(out.size(), 8000u) << "a repaint for every record";
    EXPECT_EQ(out.rfind("\x1b[2J"), 0u);
    EXPECT_NE(out.find("\x1b[22;1H\x1b[0;37mSalvaging Record:      20000 out of 20000"), std::string::npos);
    EXPECT_NE(out.find("\x1b[0;1;37mNormal Exit"), std::string::npos);
    EXPECT_NE(out.find("\x1b[0;1;33m            BANNER"), std::string::npos);
}

// Without colour the terminal gets positions and clears, no colour sequence.
TEST(Screen, TerminalWithoutColourHasNoColourSequences) {
    Bytes out = screen_output(Screen4Mode::terminal_no_color, salvage_like_run);
    EXPECT_EQ(out.rfind("\x1b[2J"), 0u);
    EXPECT_NE(out.find("\x1b[22;1HSalvaging Record:      20000 out of 20000\x1b[K"), std::string::npos) << out;
    EXPECT_NE(out.find("\x1b[20;1H            BANNER\x1b[K"), std::string::npos) << out;
    for (size_t at = out.find("\x1b["); at != std::string::npos; at = out.find("\x1b[", at + 1)) {
        size_t end = out.find_first_not_of("0123456789;", at + 2);
        EXPECT_NE(out[end], 'm') << "colour sequence at " << at;
    }
}

TEST(Screen, AfterAFaultTextTheTerminalGetsLines) {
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
    size_t report = out.find("\x1b[0m\x1b[23;1H\r\nREPORT\r\n");
    ASSERT_NE(report, std::string::npos) << out;
    EXPECT_EQ(out.substr(report + 21), "left unchanged\n");
}

// Every cell of every row in a colour other than its neighbour's: each cell
// costs a colour sequence, far more than a plain repaint. The repaint is
// written whole and nothing is written past its buffer (ASan).
TEST(Screen, RepaintOfRowsThatAlternateColoursIsWrittenWhole) {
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
    Bytes row;
    for (int c = 1; c <= SCREEN4_COLUMNS; c++) row += c % 2 ? "\x1b[0;1;33my" : "\x1b[0;1;37mw";
    Bytes last = "\x1b[25;1H" + row + "\x1b[0m\x1b[K";
    size_t at = out.rfind("\x1b[25;1H");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(out.substr(at, last.size()), last);
    EXPECT_NE(out.rfind("\x1b[1;1H" + row + "\x1b[0m\x1b[K"), std::string::npos);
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
