// The wait for a lock another program holds on the table: said at once and
// again every second, naming the process that has the table open where
// /proc shows one, and bounded by --wait (or skipped with --no-wait), in
// which case the run ends untouched with its own status.
#include <chrono>
#include <cstdio>

#include "platform/platform4.hpp"
#include "tool/tblmend.hpp"

namespace {
int wait_limit = -1;

const char *base_of(const char *path) {
    const char *base = path;
    for (const char *p = path; *p != '\0'; p++)
        if (*p == '/') base = p + 1;
    return base;
}
}  // namespace

void lock4set_wait(int seconds) { wait_limit = seconds; }

int16_t lock4wait(ENGINE4 *engine, const char *shown, const char *path, int16_t (*attempt)(void *context),
                  void *context) {
    int16_t saved = engine->wait_for_lock;
    engine->wait_for_lock = 0;  // one try each time: this loop waits
    auto started = std::chrono::steady_clock::now();
    int16_t rc;
    for (;;) {
        rc = attempt(context);
        if (rc != 50) break;  // taken, or a fault (reported)
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        PROCESS4OPENER opener = {};
        const char *paths[] = {path};
        char who[80] = "another program";
        if (process4find_opener(paths, 1, &opener) == 1)
            snprintf(who, sizeof who, "process %d (%s)", opener.pid, opener.name[0] != '\0' ? opener.name : "unknown");
        screen4goto(1, 22);
        screen4clear_eol();
        screen4goto(1, 22);
        if (wait_limit >= 0 && elapsed >= wait_limit) {
            screen4printf("%s holds a lock on %s; %s left unchanged", who, base_of(shown), shown);
            engine->wait_for_lock = saved;
            process4exit(TBLMEND_STATUS_BUSY);
        }
        screen4printf("Waiting for %s to release %s (%ld s)", who, base_of(shown), long(elapsed));
        screen4flush();  // at once, and in a log as it goes
        clock4sleep_past(clock4seconds());
    }
    engine->wait_for_lock = saved;
    return rc;
}
