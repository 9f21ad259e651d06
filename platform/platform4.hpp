// Platform services other than files: the 80 x 25 screen model with its
// renderers, standard output, the key wait, the clock, the stack length and
// process exit.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int SCREEN4_COLUMNS = 80;
constexpr int SCREEN4_ROWS = 25;

constexpr int SCREEN4_YELLOW = 14;
constexpr int SCREEN4_GREY = 7;
constexpr int SCREEN4_WHITE = 15;

struct SCREEN4CELL {
    char ch;
    uint8_t color;
};

// How the model reaches standard output. automatic: the terminal renderer
// when standard output is a terminal of at least 80 x 25 whose TERM is set,
// not "dumb", and names a terminfo entry with cursor addressing, clearing
// to the end of a line and an alternate screen; without colour when
// NO_COLOR is set and not empty (or the terminal has no colours);
// otherwise the plain renderer. A terminal asked for by name falls back to
// the plain renderer the same way.
enum class Screen4Mode { automatic, terminal, terminal_no_color, plain, none };

// Screen model. Positions are column, row counted from 1.
void screen4init(Screen4Mode mode);
void screen4clear();
void screen4color(int color);
void screen4goto(int column, int row);
void screen4clear_eol();
void screen4write(const char *text);
void screen4printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Shows the model's last state (before a fault text, a key wait, the exit).
void screen4flush();
// Before text goes straight to standard output: shows the last state, and on
// a terminal moves below the rows in use; later rows follow as lines.
void screen4before_console();
// 1 when a write now would be shown soon: always for the plain renderer's
// last state, at most about 20 times a second on a terminal. Lets a caller
// that repaints a row for every step skip the work in between.
int screen4repaint_due();

SCREEN4CELL screen4cell(int column, int row);
// The row's characters with trailing blanks removed (static buffer).
const char *screen4row_text(int row);
int screen4cursor_column();
int screen4cursor_row();

// The terminal's own sequences from its terminfo entry (TERM). Load first:
// 0, or -1 when the terminal has no entry. A capability the terminal lacks
// gives an empty text.
int terminfo4load(int fd);
int terminfo4has(const char *name);
void terminfo4string(const char *name, char *out, size_t size);
void terminfo4goto(int row, int column, char *out, size_t size);  // counted from 1
void terminfo4foreground(int color, char *out, size_t size);      // ANSI colour number

// On a terminal painted on its alternate screen: back to the user's screen,
// the model's rows written below the user's earlier output as lines; later
// rows follow as lines. Nothing elsewhere. Called as the process ends.
void screen4leave();

// Writes straight to descriptor 1, after the screen has been shown.
void console4write(const char *bytes, unsigned long count);
void console4puts(const char *text);
// Waits for one keystroke without echo when standard input and standard
// output are both terminals; otherwise returns at once, reading nothing.
void console4wait_key();

// Local date and whole seconds of the clock.
void clock4today(int *year, int *month, int *day);
int64_t clock4seconds();
// Sleeps until the whole second after 'second' has begun.
void clock4sleep_past(int64_t second);

// The configured stack length in bytes; 0xFFFFFFFF when unlimited.
uint32_t process4stack_length();
// Another process of this machine that has a file open.
struct PROCESS4OPENER {
    int pid;
    char name[32];  // its command name, as the system keeps it (may be empty)
    int which;      // the index of the path it has open
};
// Looks, as far as /proc shows, for a process other than this one that has
// one of the files open (the same file: device and inode compare, whatever
// name it was opened by). 1 with *opener filled when one does, 0 when none
// does or none of the files exists.
int process4find_opener(const char *const *paths, int count, PROCESS4OPENER *opener);
// Replaces the scan of process4find_opener (tests); null restores it.
void process4set_opener_scan(int (*scan)(const char *const *paths, int count, PROCESS4OPENER *opener));
// Has fn called when the process ends through process4exit, after the
// screen is shown (a few such calls, in order of registration).
void process4at_exit(void (*fn)());
// From now on every file the process creates is readable and writable by
// the user alone (the file mode mask gains 077): work files start private.
void process4private_files();
// The status process4exit was given (for a function it calls at the end).
int process4ending_status();
// Ends the process with status (the platform keeps its low eight bits).
[[noreturn]] void process4exit(int status);
// Replaces what process4exit does after the screen is shown (tests, fuzzing).
void process4set_exit_hook(void (*hook)(int status));
