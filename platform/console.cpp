// Standard output writes and the key wait.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform4.hpp"

namespace {

termios saved_terminal;
volatile sig_atomic_t terminal_changed = 0;

void restore_terminal() {
    if (terminal_changed) {
        tcsetattr(0, TCSANOW, &saved_terminal);
        terminal_changed = 0;
    }
}

// A signal during the wait puts the terminal back before the default action.
void on_signal(int sig) {
    restore_terminal();
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void console4write(const char *bytes, unsigned long count) {
    screen4before_console();
    while (count > 0) {
        ssize_t w = ::write(1, bytes, count);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;  // the console write's result is not examined
        }
        bytes += w;
        count -= static_cast<unsigned long>(w);
    }
}

void console4puts(const char *text) { console4write(text, strlen(text)); }

void console4wait_key() {
    screen4flush();
    // Only someone at a terminal sees the report and can answer it. With
    // either side redirected (tblmend x > log, a pipe, a job) the report is
    // read later, and the run goes on at once without reading any input.
    if (!isatty(0) || !isatty(1)) return;
    char key;
    if (tcgetattr(0, &saved_terminal) == 0) {
        termios raw = saved_terminal;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        struct sigaction action = {}, old_int = {}, old_term = {}, old_hup = {};
        action.sa_handler = on_signal;
        sigaction(SIGINT, &action, &old_int);
        sigaction(SIGTERM, &action, &old_term);
        sigaction(SIGHUP, &action, &old_hup);
        if (tcsetattr(0, TCSANOW, &raw) == 0) terminal_changed = 1;
        while (::read(0, &key, 1) < 0 && errno == EINTR) {
        }
        restore_terminal();
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGTERM, &old_term, nullptr);
        sigaction(SIGHUP, &old_hup, nullptr);
        return;
    }
    // A terminal whose settings cannot be read: one byte, or end of input.
    while (::read(0, &key, 1) < 0 && errno == EINTR) {
    }
}
