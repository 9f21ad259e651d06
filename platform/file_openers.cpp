// Which other process of this machine has a file open, as far as /proc
// shows: every descriptor of every process readable by this user is looked
// at, and the file it refers to is compared by device and inode, so a file
// opened by another name (a link, another directory) is found too.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform4.hpp"

namespace {

int (*scan_hook)(const char *const *, int, PROCESS4OPENER *) = nullptr;

constexpr int MOST_FILES = 8;

struct Wanted {
    dev_t device[MOST_FILES];
    ino_t inode[MOST_FILES];
    int index[MOST_FILES];
    int count;
};

bool all_digits(const char *text) {
    if (*text == '\0') return false;
    for (const char *p = text; *p != '\0'; p++)
        if (*p < '0' || *p > '9') return false;
    return true;
}

void read_command_name(int pid, char *name, size_t size) {
    name[0] = '\0';
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = ::read(fd, name, size - 1);
    ::close(fd);
    if (n <= 0) return;
    name[n] = '\0';
    char *end = strchr(name, '\n');
    if (end != nullptr) *end = '\0';
}

// The index in wanted of the file the process has open, or -1.
int open_by(int pid, const Wanted &wanted) {
    char dir[64];
    snprintf(dir, sizeof dir, "/proc/%d/fd", pid);
    DIR *d = ::opendir(dir);
    if (d == nullptr) return -1;  // gone, or not this user's to look at
    int found = -1;
    while (const dirent *entry = ::readdir(d)) {
        if (!all_digits(entry->d_name)) continue;
        struct stat st;
        if (::fstatat(dirfd(d), entry->d_name, &st, 0) != 0) continue;
        for (int i = 0; i < wanted.count && found < 0; i++)
            if (st.st_dev == wanted.device[i] && st.st_ino == wanted.inode[i]) found = wanted.index[i];
        if (found >= 0) break;
    }
    ::closedir(d);
    return found;
}

int scan_proc(const char *const *paths, int count, PROCESS4OPENER *opener) {
    Wanted wanted = {};
    for (int i = 0; i < count && wanted.count < MOST_FILES; i++) {
        struct stat st;
        if (paths[i] == nullptr || paths[i][0] == '\0' || ::stat(paths[i], &st) != 0) continue;
        wanted.device[wanted.count] = st.st_dev;
        wanted.inode[wanted.count] = st.st_ino;
        wanted.index[wanted.count] = i;
        wanted.count++;
    }
    if (wanted.count == 0) return 0;
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    int self = int(getpid());
    int result = 0;
    while (const dirent *entry = ::readdir(proc)) {
        if (!all_digits(entry->d_name)) continue;
        int pid = atoi(entry->d_name);
        if (pid == self) continue;  // the run's own descriptors do not count
        int which = open_by(pid, wanted);
        if (which < 0) continue;
        opener->pid = pid;
        opener->which = which;
        read_command_name(pid, opener->name, sizeof opener->name);
        result = 1;
        break;
    }
    ::closedir(proc);
    return result;
}

}  // namespace

int process4find_opener(const char *const *paths, int count, PROCESS4OPENER *opener) {
    if (scan_hook != nullptr) return scan_hook(paths, count, opener);
    return scan_proc(paths, count, opener);
}

void process4set_opener_scan(int (*scan)(const char *const *, int, PROCESS4OPENER *)) { scan_hook = scan; }
