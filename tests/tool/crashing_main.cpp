// tblmend_crashing: the tool with its file services wrapped by a counting
// layer that kills the process at a chosen call, for the crash sweep
// (tests/families/crash_sweep.py). Built with the tests only, never
// installed.
//
//   TBLMEND_CRASH=SERVICE:K[:after]
//       kills the process with SIGKILL at the K-th call of SERVICE (counted
//       from the start of the process), before the call is made, or with
//       ":after" once the call has been made (a write that happened, then
//       the kill);
//   TBLMEND_CRASH_COUNTS=FILE
//       at the end of a run that was not killed, writes one line per
//       service "SERVICE COUNT" into FILE;
//   TBLMEND_CRASH_NO_LINKS=1
//       refuses every link (EPERM, as a file system without hard links
//       does), so that second names are copies.
// Every other argument and the environment go to the tool as they are.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform4.hpp"
#include "tool/tblmend.hpp"

namespace {

enum Service {
    S_OPEN, S_CLOSE, S_READ, S_WRITE, S_LENGTH, S_SET_LENGTH, S_LOCK, S_UNLOCK, S_SYNC, S_REMOVE,
    S_RENAME, S_LINK, S_LIST_DIR, S_SYNC_DIR, S_LOCK_SHARED, S_SAME_FILE, S_STATUS,
    S_RESOLVE, S_FILE_STATUS, S_CLONE, S_COUNT
};

const char *const service_names[S_COUNT] = {
    "open",   "close",    "read",     "write",       "length",    "set_length", "lock",
    "unlock", "sync",     "remove",   "rename",      "link",      "list_dir",   "sync_dir",
    "lock_shared", "same_file", "status", "resolve", "file_status", "clone"};

long calls[S_COUNT];
int crash_service = -1;
long crash_at = 0;
bool crash_after = false;
const char *counts_path = nullptr;

const FILE4SERVICES *real() { return file4services_posix(); }

void before(Service s) {
    calls[s]++;
    if (s == crash_service && calls[s] == crash_at && !crash_after) raise(SIGKILL);
}

template <typename T> T after(Service s, T result) {
    if (s == crash_service && calls[s] == crash_at && crash_after) raise(SIGKILL);
    return result;
}

int c_open(const char *p, int how, int x) { before(S_OPEN); return after(S_OPEN, real()->open(p, how, x)); }
int c_close(int fd) { before(S_CLOSE); return after(S_CLOSE, real()->close(fd)); }
long c_read(int fd, uint32_t pos, void *b, uint32_t n) {
    before(S_READ);
    return after(S_READ, real()->read_at(fd, pos, b, n));
}
long c_write(int fd, uint32_t pos, const void *b, uint32_t n) {
    before(S_WRITE);
    return after(S_WRITE, real()->write_at(fd, pos, b, n));
}
int64_t c_length(int fd) { before(S_LENGTH); return after(S_LENGTH, real()->length(fd)); }
int c_set_length(int fd, uint32_t n) { before(S_SET_LENGTH); return after(S_SET_LENGTH, real()->set_length(fd, n)); }
int c_lock(int fd, uint32_t p, uint32_t n) { before(S_LOCK); return after(S_LOCK, real()->lock(fd, p, n)); }
int c_unlock(int fd, uint32_t p, uint32_t n) { before(S_UNLOCK); return after(S_UNLOCK, real()->unlock(fd, p, n)); }
int c_sync(int fd) { before(S_SYNC); return after(S_SYNC, real()->sync(fd)); }
int c_remove(const char *p) { before(S_REMOVE); return after(S_REMOVE, real()->remove(p)); }
int c_rename(const char *a, const char *b) { before(S_RENAME); return after(S_RENAME, real()->rename(a, b)); }
bool no_links = false;
int c_link(const char *a, const char *b) {
    before(S_LINK);
    return after(S_LINK, no_links ? -EPERM : real()->link(a, b));
}
int c_list_dir(const char *d, int (*each)(const char *, void *), void *c) {
    before(S_LIST_DIR);
    return after(S_LIST_DIR, real()->list_dir(d, each, c));
}
int c_sync_dir(const char *d) { before(S_SYNC_DIR); return after(S_SYNC_DIR, real()->sync_dir(d)); }
int c_lock_shared(int fd, uint32_t p, uint32_t n) {
    before(S_LOCK_SHARED);
    return after(S_LOCK_SHARED, real()->lock_shared(fd, p, n));
}
int c_same_file(int fd, const char *p) { before(S_SAME_FILE); return after(S_SAME_FILE, real()->same_file(fd, p)); }
int c_status(const char *p, FILE4STATUS *s) { before(S_STATUS); return after(S_STATUS, real()->status(p, s)); }
int c_resolve(const char *p, char *out, size_t n) {
    before(S_RESOLVE);
    return after(S_RESOLVE, real()->resolve(p, out, n));
}

int c_file_status(int fd, FILE4STATUS *s) { before(S_FILE_STATUS); return after(S_FILE_STATUS, real()->file_status(fd, s)); }
int c_clone(int from, int to) { before(S_CLONE); return after(S_CLONE, real()->clone(from, to)); }
int64_t c_user() { return real()->user(); }

const FILE4SERVICES counting = {c_open,     c_close,    c_read,        c_write,     c_length,
                                c_set_length, c_lock,   c_unlock,      c_sync,      c_remove,
                                c_rename,   c_link,     c_list_dir,    c_sync_dir,  c_lock_shared,
                                c_same_file, c_status,  c_resolve,
                                c_file_status, c_clone, c_user};

// The totals, written with plain calls (not counted) when the run ends.
void write_counts(int) {
    if (counts_path == nullptr) return;
    int fd = ::open(counts_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    char line[64];
    for (int s = 0; s < S_COUNT; s++) {
        int n = snprintf(line, sizeof line, "%s %ld\n", service_names[s], calls[s]);
        if (n > 0 && ::write(fd, line, size_t(n)) != n) break;
    }
    ::close(fd);
}

// "SERVICE:K" or "SERVICE:K:after"; false when it is neither.
bool parse_crash(const char *text) {
    const char *colon = strchr(text, ':');
    if (colon == nullptr) return false;
    size_t n = size_t(colon - text);
    for (int s = 0; s < S_COUNT; s++)
        if (strlen(service_names[s]) == n && strncmp(service_names[s], text, n) == 0) crash_service = s;
    char *end = nullptr;
    crash_at = strtol(colon + 1, &end, 10);
    if (crash_service < 0 || crash_at <= 0 || end == colon + 1) return false;
    if (*end == '\0') return true;
    crash_after = strcmp(end, ":after") == 0;
    return crash_after;
}

}  // namespace

int main(int argc, char **argv) {
    const char *crash = getenv("TBLMEND_CRASH");
    if (crash != nullptr && *crash != '\0' && !parse_crash(crash)) {
        fprintf(stderr, "tblmend_crashing: TBLMEND_CRASH=%s is not SERVICE:K[:after]\n", crash);
        return 125;
    }
    counts_path = getenv("TBLMEND_CRASH_COUNTS");
    const char *links = getenv("TBLMEND_CRASH_NO_LINKS");
    no_links = links != nullptr && strcmp(links, "1") == 0;
    process4set_exit_hook(write_counts);
    file4services_set(&counting);
    tblmend_main(argc, argv);
}
