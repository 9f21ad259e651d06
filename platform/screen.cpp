// The 80 x 25 text screen as a model in memory, and its two renderers.
//
// The terminal renderer paints on the terminal's alternate screen with the
// sequences of the terminal's own terminfo entry, so that the user's screen
// and scrollback stay as they were. It repaints changed rows at most about
// 20 times a second, and always when the screen is flushed (before a fault
// text, a key wait and the process exit). Before text goes straight to
// standard output, and as the process ends (or a signal ends it), it goes
// back to the user's screen and writes the rows in use there as lines, below
// the user's earlier output. The plain renderer, used when
// standard output is not a terminal, writes one line for each row's content
// as a phase completes: when the cursor leaves a row that was written, when a
// written row is cleared, when a row is rewritten from its first column with
// a line of another kind (another first word), and on a flush. A row rewritten
// with a line of the same kind (a progress line) replaces the line before
// without being written, so a long run writes a few lines, not one per step.
//
// After that the terminal is written to the way the plain renderer writes,
// a line a phase.
#include "platform/platform4.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

struct Screen {
    SCREEN4CELL cells[SCREEN4_ROWS][SCREEN4_COLUMNS];
    int column = 1;
    int row = 1;
    uint8_t color = SCREEN4_GREY;
    Screen4Mode mode = Screen4Mode::none;
    bool use_color = true;  // terminal renderer: colour sequences
    bool row_dirty[SCREEN4_ROWS] = {};
    int pending_row = 0;  // plain renderer: the row written and not yet shown
    bool entered = false;   // terminal: on the alternate screen, cleared
    bool scrolled = false;  // terminal: back on the user's screen, rows as lines
    int64_t last_paint_ms = -1000;
    bool initialised = false;
    // Each row's line as written, for output as lines: not cut at the
    // screen's width, and a row rewritten from its first column holds the
    // new text alone (no remains of the text before).
    char lines[SCREEN4_ROWS][1024];
    int line_length[SCREEN4_ROWS] = {};
    int line_column = 1;  // the cursor's column in its row's line
};

Screen screen;

// The terminal's sequences, taken from terminfo once.
struct Sequences {
    char enter[128];   // to the alternate screen, cleared
    char leave[128];   // attributes off, back to the user's screen
    char clear_eol[32];
    char reset[64];    // attributes off (with colour only)
    char yellow[96], white[96], grey[96];
};
Sequences seq;

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void out(const char *bytes, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(1, bytes, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes += w;
        n -= size_t(w);
    }
}

void blank_all() {
    for (auto &row : screen.cells)
        for (auto &cell : row) cell = SCREEN4CELL{' ', SCREEN4_GREY};
    for (int &n : screen.line_length) n = 0;
}

void ensure_init() {
    if (screen.initialised) return;
    screen.initialised = true;
    blank_all();
}

int row_length(int row) {
    int n = SCREEN4_COLUMNS;
    while (n > 0 && screen.cells[row - 1][n - 1].ch == ' ') n--;
    return n;
}

// The row's line with a newline, trailing blanks left out.
void write_line(int row) {
    char *line = screen.lines[row - 1];
    int n = screen.line_length[row - 1];
    while (n > 0 && line[n - 1] == ' ') n--;
    out(line, size_t(n));
    out("\n", 1);
}

void plain_emit_pending() {
    if (screen.pending_row == 0) return;
    int row = screen.pending_row;
    screen.pending_row = 0;
    if (screen.mode != Screen4Mode::plain && !(screen.mode == Screen4Mode::terminal && screen.scrolled)) return;
    write_line(row);
}

const char *sgr(uint8_t color) {
    if (!screen.use_color) return "";
    switch (color) {
    case SCREEN4_YELLOW: return seq.yellow;
    case SCREEN4_WHITE: return seq.white;
    default: return seq.grey;
    }
}

void join(char *out, size_t size, const char *a, const char *b, const char *c = "") {
    snprintf(out, size, "%s%s%s", a, b, c);
}

// Takes the sequences from the terminal's entry; false when it lacks one
// the screen needs (the plain renderer is used then).
bool load_sequences() {
    if (terminfo4load(1) != 0) return false;
    for (const char *needed : {"cup", "el", "smcup", "rmcup"})
        if (!terminfo4has(needed)) return false;
    char smcup[64], clear[64], rmcup[64], sgr0[32], bold[16], yellow[32], white[32];
    terminfo4string("smcup", smcup, sizeof smcup);
    terminfo4string("clear", clear, sizeof clear);
    terminfo4string("rmcup", rmcup, sizeof rmcup);
    terminfo4string("sgr0", sgr0, sizeof sgr0);
    terminfo4string("bold", bold, sizeof bold);
    terminfo4string("el", seq.clear_eol, sizeof seq.clear_eol);
    terminfo4foreground(3, yellow, sizeof yellow);
    terminfo4foreground(7, white, sizeof white);
    join(seq.enter, sizeof seq.enter, smcup, clear);
    join(seq.leave, sizeof seq.leave, screen.use_color ? sgr0 : "", rmcup);
    snprintf(seq.reset, sizeof seq.reset, "%s", sgr0);
    join(seq.yellow, sizeof seq.yellow, sgr0, bold, yellow);
    join(seq.white, sizeof seq.white, sgr0, bold, white);
    join(seq.grey, sizeof seq.grey, sgr0, white);
    // A terminal without colours (or without a way to end them) is painted
    // without.
    if (!terminfo4has("setaf") || sgr0[0] == '\0') screen.use_color = false;
    return true;
}

// A signal that ends the run on the alternate screen first takes the
// terminal back to the user's screen.
void on_end_signal(int sig) {
    if (screen.entered && !screen.scrolled) {
        ssize_t ignored = ::write(1, seq.leave, strlen(seq.leave));
        (void)ignored;
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void catch_end_signals() {
    struct sigaction action = {};
    action.sa_handler = on_end_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction old = {};
        sigaction(sig, nullptr, &old);
        if (old.sa_handler == SIG_DFL) sigaction(sig, &action, nullptr);
    }
}

// The bytes of one repaint, gathered so that a repaint is one write in the
// usual case; a repaint longer than the buffer (a row whose colour changes
// at every cell) is written out in pieces, never past the buffer's end.
struct Paint {
    char buf[SCREEN4_ROWS * (SCREEN4_COLUMNS + 64) + 64];
    size_t n = 0;
};

void paint_append(Paint *p, const char *bytes, size_t count) {
    while (count > 0) {
        if (p->n == sizeof p->buf) {
            out(p->buf, p->n);
            p->n = 0;
        }
        size_t room = sizeof p->buf - p->n;
        size_t take = count < room ? count : room;
        memcpy(p->buf + p->n, bytes, take);
        p->n += take;
        bytes += take;
        count -= take;
    }
}

void paint_text(Paint *p, const char *text) { paint_append(p, text, strlen(text)); }

void terminal_paint() {
    Paint p;
    char move[64];
    if (!screen.entered) {
        paint_text(&p, seq.enter);
        screen.entered = true;
    }
    for (int r = 1; r <= SCREEN4_ROWS; r++) {
        if (!screen.row_dirty[r - 1]) continue;
        screen.row_dirty[r - 1] = false;
        terminfo4goto(r, 1, move, sizeof move);
        paint_text(&p, move);
        int len = row_length(r);
        int current = -1;
        for (int c = 0; c < len; c++) {
            const SCREEN4CELL &cell = screen.cells[r - 1][c];
            if (cell.color != current) {
                paint_text(&p, sgr(cell.color));
                current = cell.color;
            }
            paint_append(&p, &cell.ch, 1);
        }
        if (screen.use_color) paint_text(&p, seq.reset);
        paint_text(&p, seq.clear_eol);
    }
    terminfo4goto(screen.row, screen.column, move, sizeof move);
    paint_text(&p, move);
    paint_text(&p, sgr(screen.color));
    out(p.buf, p.n);
    screen.last_paint_ms = now_ms();
}

bool painting_terminal() { return screen.mode == Screen4Mode::terminal && !screen.scrolled; }

// A terminal the 80 x 25 screen fits on.
bool terminal_fits() {
    if (!isatty(1)) return false;
    const char *term = getenv("TERM");
    if (term == nullptr || term[0] == '\0' || strcmp(term, "dumb") == 0) return false;
    winsize size = {};
    if (ioctl(1, TIOCGWINSZ, &size) != 0) return false;
    return size.ws_col >= SCREEN4_COLUMNS && size.ws_row >= SCREEN4_ROWS;
}

bool no_color_wanted() {
    const char *no_color = getenv("NO_COLOR");
    return no_color != nullptr && no_color[0] != '\0';
}

void changed_row(int row) {
    screen.row_dirty[row - 1] = true;
    if (painting_terminal() && now_ms() - screen.last_paint_ms >= 50)
        terminal_paint();
}

// Plain renderer: decides whether the line now on the row is complete
// before a write at the cursor replaces or extends it.
void plain_before_write(const char *text) {
    if (screen.pending_row == 0) return;
    if (screen.pending_row != screen.row) {
        plain_emit_pending();
        return;
    }
    if (screen.column != 1) return;
    // Rewritten from column 1: same first word continues the same phase.
    const SCREEN4CELL *cells = screen.cells[screen.row - 1];
    int i = 0;
    while (i < SCREEN4_COLUMNS && text[i] != '\0' && text[i] != ' ' && cells[i].ch == text[i]) i++;
    bool same_word = (text[i] == '\0' || text[i] == ' ') && i > 0 &&
                     (i == SCREEN4_COLUMNS || cells[i].ch == ' ');
    if (!same_word) plain_emit_pending();
}

}  // namespace

void screen4init(Screen4Mode mode) {
    ensure_init();
    if (mode == Screen4Mode::automatic) {
        if (!terminal_fits()) mode = Screen4Mode::plain;
        else mode = no_color_wanted() ? Screen4Mode::terminal_no_color : Screen4Mode::terminal;
    }
    screen.use_color = mode != Screen4Mode::terminal_no_color;
    if (mode == Screen4Mode::terminal_no_color) mode = Screen4Mode::terminal;
    if (mode == Screen4Mode::terminal && !load_sequences()) mode = Screen4Mode::plain;
    if (mode == Screen4Mode::terminal) catch_end_signals();
    screen.mode = mode;
}

void screen4clear() {
    ensure_init();
    plain_emit_pending();
    blank_all();
    for (bool &d : screen.row_dirty) d = true;
    screen.column = 1;
    screen.row = 1;
    screen.line_column = 1;
    if (painting_terminal()) changed_row(1);
}

void screen4color(int color) {
    screen.color = uint8_t(color);
}

void screen4goto(int column, int row) {
    ensure_init();
    if (column < 1) column = 1;
    if (column > SCREEN4_COLUMNS) column = SCREEN4_COLUMNS;
    if (row < 1) row = 1;
    if (row > SCREEN4_ROWS) row = SCREEN4_ROWS;
    screen.column = column;
    screen.row = row;
    screen.line_column = column;
}

void screen4clear_eol() {
    ensure_init();
    if (screen.pending_row == screen.row) plain_emit_pending();
    for (int c = screen.column; c <= SCREEN4_COLUMNS; c++)
        screen.cells[screen.row - 1][c - 1] = SCREEN4CELL{' ', screen.color};
    int &length = screen.line_length[screen.row - 1];
    if (length > screen.line_column - 1) length = screen.line_column - 1;
    changed_row(screen.row);
}

void screen4write(const char *text) {
    ensure_init();
    plain_before_write(text);
    bool line_start = screen.line_column == 1;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '\r') {
            screen.column = 1;
            screen.line_column = 1;
            line_start = true;
        } else if (*p == '\n') {
            plain_emit_pending();
            if (screen.row < SCREEN4_ROWS) screen.row++;
            line_start = screen.line_column == 1;
        } else {
            if (screen.column <= SCREEN4_COLUMNS) {
                screen.cells[screen.row - 1][screen.column - 1] = SCREEN4CELL{*p, screen.color};
                screen.column++;
            }
            char *line = screen.lines[screen.row - 1];
            int &length = screen.line_length[screen.row - 1];
            if (line_start) length = 0;  // rewritten from its start: the new text alone
            line_start = false;
            int at = screen.line_column - 1;
            if (at < int(sizeof screen.lines[0])) {
                while (length < at) line[length++] = ' ';
                line[at] = *p;
                if (length < at + 1) length = at + 1;
                screen.line_column++;
            }
            screen.pending_row = screen.row;
            screen.row_dirty[screen.row - 1] = true;
        }
    }
    changed_row(screen.row);
}

void screen4printf(const char *format, ...) {
    char text[1100];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    screen4write(text);
}

void screen4flush() {
    ensure_init();
    if (painting_terminal()) {
        terminal_paint();
    } else {
        plain_emit_pending();
    }
}

void screen4before_console() {
    screen4flush();
    screen4leave();
}

void screen4leave() {
    if (!painting_terminal()) return;
    terminal_paint();
    out(seq.leave, strlen(seq.leave));
    screen.scrolled = true;
    screen.pending_row = 0;
    // The rows in use, as lines below the user's earlier output.
    for (int r = 1; r <= SCREEN4_ROWS; r++)
        if (row_length(r) > 0) write_line(r);
}

int screen4repaint_due() {
    if (!painting_terminal()) return 0;
    return now_ms() - screen.last_paint_ms >= 50 ? 1 : 0;
}

SCREEN4CELL screen4cell(int column, int row) {
    ensure_init();
    return screen.cells[row - 1][column - 1];
}

const char *screen4row_text(int row) {
    static char text[SCREEN4_COLUMNS + 1];
    ensure_init();
    int n = row_length(row);
    for (int i = 0; i < n; i++) text[i] = screen.cells[row - 1][i].ch;
    text[n] = '\0';
    return text;
}

int screen4cursor_column() { return screen.column; }
int screen4cursor_row() { return screen.row; }
