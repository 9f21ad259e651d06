// Clock, stack length and process exit.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/platform4.hpp"

namespace {
// Supplies the clock, the stack limit, the file mode mask and an ordered end of the process.
// process4exit stores the status, shows and leaves the screen, runs the registered functions, then
// the exit hook, and ends with _exit.
void (*exit_hook)(int) = nullptr;
void (*at_exit[6])() = {};
int ending_status = 0;
}

void clock4today(int *year, int *month, int *day) {
    time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    *year = local.tm_year + 1900;
    *month = local.tm_mon + 1;
    *day = local.tm_mday;
}

int64_t clock4seconds() { return int64_t(time(nullptr)); }

void clock4sleep_past(int64_t second) {
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        if (int64_t(now.tv_sec) > second) return;
        // Waits out the rest of the current second, 750000000 ns at a quarter past it; the loop
        // checks the clock again because a signal can cut the sleep short.
        timespec wait = {0, 1000000000L - now.tv_nsec};
        if (wait.tv_nsec <= 0) wait.tv_nsec = 1000000;
        nanosleep(&wait, nullptr);
    }
}

uint32_t process4stack_length() {
    rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) != 0) return 0xFFFFFFFFu;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 0xFFFFFFFFu) return 0xFFFFFFFFu;
    return uint32_t(limit.rlim_cur);
}

void process4at_exit(void (*fn)()) {
    for (auto &slot : at_exit)
        if (slot == nullptr || slot == fn) {
            slot = fn;
            return;
        }
}

void process4private_files() {
    // umask returns the old mask only by setting a new one, so a second call adds the old bits
    // back.
    mode_t mask = umask(077);
    umask(mask | 077);
}

void process4set_exit_hook(void (*hook)(int)) { exit_hook = hook; }

int process4ending_status() { return ending_status; }

void process4exit(int status) {
    ending_status = status;
    screen4flush();
    screen4leave();
    for (auto &slot : at_exit) {
        void (*fn)() = slot;
        slot = nullptr;  // once, also when fn itself ends the process
        if (fn != nullptr) fn();
    }
    if (exit_hook != nullptr) exit_hook(status);
    // _exit runs no atexit handlers and flushes no stdio buffers.
    _exit(status & 0xFF);
}
