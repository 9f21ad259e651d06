// The 80 x 25 text screen as a model in memory, and its two renderers.
//
// The terminal renderer repaints changed rows with ANSI sequences at most
// about 20 times a second, and always when the screen is flushed (before a
// fault text, a key wait and the process exit). The plain renderer, used when
// standard output is not a terminal, writes one line for each row's content
// as a phase completes: when the cursor leaves a row that was written, when a
// written row is cleared, when a row is rewritten from its first column with
// a line of another kind (another first word), and on a flush. A row rewritten
// with a line of the same kind (a progress line) replaces the line before
// without being written, so a long run writes a few lines, not one per step.
//
// Text written straight to standard output (a fault report, the usage text)
// goes below the screen's rows and scrolls the terminal, after which
// positions on the terminal no longer match the model: from then on the
// terminal is written to the way the plain renderer writes, a line a phase.
#include "platform/platform4.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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
    bool cleared_terminal = false;
    bool scrolled = false;  // terminal: text went to standard output below the rows
    int64_t last_paint_ms = -1000;
    bool initialised = false;
};

Screen screen;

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

void plain_emit_pending() {
    if (screen.pending_row == 0) return;
    int row = screen.pending_row;
    screen.pending_row = 0;
    if (screen.mode != Screen4Mode::plain && !(screen.mode == Screen4Mode::terminal && screen.scrolled)) return;
    char line[SCREEN4_COLUMNS + 1];
    int n = row_length(row);
    for (int i = 0; i < n; i++) line[i] = screen.cells[row - 1][i].ch;
    line[n] = '\n';
    out(line, size_t(n) + 1);
}

const char *sgr(uint8_t color) {
    if (!screen.use_color) return "";
    switch (color) {
    case SCREEN4_YELLOW: return "\x1b[0;1;33m";
    case SCREEN4_WHITE: return "\x1b[0;1;37m";
    default: return "\x1b[0;37m";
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
    char seq[32];
    if (!screen.cleared_terminal) {
        paint_text(&p, "\x1b[2J");
        screen.cleared_terminal = true;
    }
    for (int r = 1; r <= SCREEN4_ROWS; r++) {
        if (!screen.row_dirty[r - 1]) continue;
        screen.row_dirty[r - 1] = false;
        snprintf(seq, sizeof seq, "\x1b[%d;1H", r);
        paint_text(&p, seq);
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
        paint_text(&p, screen.use_color ? "\x1b[0m\x1b[K" : "\x1b[K");
    }
    snprintf(seq, sizeof seq, "\x1b[%d;%dH", screen.row, screen.column);
    paint_text(&p, seq);
    paint_text(&p, sgr(screen.color));
    out(p.buf, p.n);
    screen.last_paint_ms = now_ms();
}

bool painting_terminal() { return screen.mode == Screen4Mode::terminal && !screen.scrolled; }

// A terminal the 80 x 25 screen fits on and that takes cursor sequences.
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
    screen.mode = mode;
}

void screen4clear() {
    ensure_init();
    plain_emit_pending();
    blank_all();
    for (bool &d : screen.row_dirty) d = true;
    screen.column = 1;
    screen.row = 1;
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
}

void screen4clear_eol() {
    ensure_init();
    if (screen.pending_row == screen.row) plain_emit_pending();
    for (int c = screen.column; c <= SCREEN4_COLUMNS; c++)
        screen.cells[screen.row - 1][c - 1] = SCREEN4CELL{' ', screen.color};
    changed_row(screen.row);
}

void screen4write(const char *text) {
    ensure_init();
    plain_before_write(text);
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '\r') {
            screen.column = 1;
        } else if (*p == '\n') {
            plain_emit_pending();
            if (screen.row < SCREEN4_ROWS) screen.row++;
        } else {
            if (screen.column <= SCREEN4_COLUMNS) {
                screen.cells[screen.row - 1][screen.column - 1] = SCREEN4CELL{*p, screen.color};
                screen.column++;
            }
            screen.pending_row = screen.row;
            screen.row_dirty[screen.row - 1] = true;
        }
    }
    changed_row(screen.row);
}

void screen4printf(const char *format, ...) {
    char text[512];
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
    if (painting_terminal()) {
        // Below the last row in use, so the text scrolls nothing of it away.
        int below = 1;
        for (int r = SCREEN4_ROWS; r >= 1; r--)
            if (row_length(r) > 0) {
                below = r + 1;
                break;
            }
        if (below > SCREEN4_ROWS) below = SCREEN4_ROWS;
        char move[32];
        int n = snprintf(move, sizeof move, "%s\x1b[%d;1H", screen.use_color ? "\x1b[0m" : "", below);
        out(move, size_t(n));
        screen.scrolled = true;
        screen.pending_row = 0;
    }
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
