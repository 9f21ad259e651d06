// tblmend_pausing: the tool with one call of its file services held back
// until the test lets it go, so that a whole-system test can act at that
// very point of a real run (another run started, a file swapped by another
// user). Built with the tests only, never installed.
//
//   TBLMEND_PAUSE=SERVICE:K     before the K-th call of SERVICE (open, write,
//                               set_length, sync, sync_dir, remove, lock,
//                               length, file_status),
//                               counted from the start of the process,
//   TBLMEND_PAUSE_FILE=PATH     the run creates PATH and waits until it is
//                               removed (60 s at most), then makes the call.
// Without TBLMEND_PAUSE the tool runs as it is.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform4.hpp"
#include "tool/tblmend.hpp"

namespace {

const char *const pausable[] = {"open", "write", "set_length", "sync", "sync_dir", "remove", "lock", "length",
                                 "file_status"};
constexpr int PAUSABLE = int(sizeof pausable / sizeof pausable[0]);

int paused_service = -1;
long pause_at = 0;
long calls[PAUSABLE];
const char *pause_file = nullptr;

// The test's signal file is made and watched with plain calls, outside the
// services the run is counted by.
void maybe_pause(int service) {
    if (service != paused_service || ++calls[service] != pause_at) return;
    int fd = ::open(pause_file, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) ::close(fd);
    for (int turn = 0; turn < 6000 && access(pause_file, F_OK) == 0; turn++) usleep(10 * 1000);
}

const FILE4SERVICES *real() { return file4services_posix(); }

int p_open(const char *path, int how, int exclusive) {
    maybe_pause(0);
    return real()->open(path, how, exclusive);
}
long p_write(int fd, uint32_t pos, const void *buffer, uint32_t count) {
    maybe_pause(1);
    return real()->write_at(fd, pos, buffer, count);
}
int p_set_length(int fd, uint32_t length) {
    maybe_pause(2);
    return real()->set_length(fd, length);
}
int p_sync(int fd) {
    maybe_pause(3);
    return real()->sync(fd);
}
int p_sync_dir(const char *dir) {
    maybe_pause(4);
    return real()->sync_dir(dir);
}
int p_remove(const char *path) {
    maybe_pause(5);
    return real()->remove(path);
}
int p_lock(int fd, uint32_t pos, uint32_t length) {
    maybe_pause(6);
    return real()->lock(fd, pos, length);
}
int64_t p_length(int fd) {
    maybe_pause(7);
    return real()->length(fd);
}
int p_file_status(int fd, FILE4STATUS *status) {
    maybe_pause(8);
    return real()->file_status(fd, status);
}

bool parse_pause(const char *text) {
    const char *colon = strchr(text, ':');
    if (colon == nullptr) return false;
    size_t n = size_t(colon - text);
    for (int s = 0; s < PAUSABLE; s++)
        if (strlen(pausable[s]) == n && strncmp(pausable[s], text, n) == 0) paused_service = s;
    char *end = nullptr;
    pause_at = strtol(colon + 1, &end, 10);
    return paused_service >= 0 && pause_at > 0 && end != colon + 1 && *end == '\0';
}

}  // namespace

int main(int argc, char **argv) {
    const char *pause = getenv("TBLMEND_PAUSE");
    if (pause != nullptr && *pause != '\0') {
        pause_file = getenv("TBLMEND_PAUSE_FILE");
        if (!parse_pause(pause) || pause_file == nullptr || *pause_file == '\0') {
            fprintf(stderr, "tblmend_pausing: TBLMEND_PAUSE=SERVICE:K and TBLMEND_PAUSE_FILE=PATH are needed\n");
            return 125;
        }
        static FILE4SERVICES services = *file4services_posix();
        services.open = p_open;
        services.write_at = p_write;
        services.set_length = p_set_length;
        services.sync = p_sync;
        services.sync_dir = p_sync_dir;
        services.remove = p_remove;
        services.lock = p_lock;
        services.length = p_length;
        services.file_status = p_file_status;
        file4services_set(&services);
    }
    tblmend_main(argc, argv);
}
