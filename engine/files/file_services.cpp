// The real file services over POSIX, and the table through which the engine
// reaches them. Each wrapper absorbs EINTR and short transfers once, so the
// layers above see one call per operation.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/engine4.hpp"

// Turns POSIX calls into operations that report failure as a negative errno value, and gathers
// them in one constant table. Callers fetch the table through file4services() on each use, so
// file4services_set can put another in its place for the whole program. Opening yields a
// descriptor that the positioned reads and writes, locks, sync and status calls then take; no file
// position is shared between them. The assertion keeps one code for files that are not plain,
// since open() itself answers ENXIO for a socket.
static_assert(FILE4_NOT_REGULAR == -ENXIO, "the refusal of a file that is not plain is ENXIO");

namespace {

int posix_open(const char *path, int how, int options) {
    // O_NONBLOCK: a FIFO or device under the name must not hold the open;
    // it is refused below once open.
    int flags = (how == FILE4_OPEN_READ ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK;
    // Without FILE4_EXCLUSIVE an existing file is emptied; with it, an existing name fails with
    // EEXIST and stays untouched.
    if (how == FILE4_CREATE) flags |= O_CREAT | ((options & FILE4_EXCLUSIVE) ? O_EXCL : O_TRUNC);
    // This refuses a link only as the last component; links in earlier folders are still followed.
    if (options & FILE4_NO_FOLLOW) flags |= O_NOFOLLOW;
    for (;;) {
        int fd = ::open(path, flags, (options & FILE4_PRIVATE) ? 0600 : 0666);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        // Plain files only; a folder opens for reading and is refused here
        // as opening it for writing is, so the open, not the first read,
        // says what it is.
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            // Saved first, because close may overwrite errno.
            int error = errno;
            ::close(fd);
            return -error;
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(fd);
            return S_ISDIR(st.st_mode) ? -EISDIR : FILE4_NOT_REGULAR;
        }
        // Reads and writes of a plain file never block; the flag goes so
        // that nothing else sees it.
        int now = ::fcntl(fd, F_GETFL);
        if (now >= 0) ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
        return fd;
    }
}

// Not retried on EINTR: Linux has already released the descriptor, and its number may by then
// belong to another file.
int posix_close(int fd) { return ::close(fd) == 0 ? 0 : -errno; }

// Returns fewer than count bytes only at end of file: with 100 wanted and 60 present, the second
// pread gives 0 and the result is 60. An error after a partial read returns the error, not the
// bytes so far.
long posix_read_at(int fd, uint32_t pos, void *buffer, uint32_t count) {
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd, static_cast<char *>(buffer) + done, count - done, off_t(pos) + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) break;  // end of file
        done += uint32_t(n);
    }
    return long(done);
}

long posix_write_at(int fd, uint32_t pos, const void *buffer, uint32_t count) {
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::pwrite(fd, static_cast<const char *>(buffer) + done, count - done, off_t(pos) + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) return -EIO;  // no progress: trying again would loop for ever
        done += uint32_t(n);
    }
    return long(done);
}

int64_t posix_length(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -errno;
    return int64_t(st.st_size);
}

int posix_set_length(int fd, uint32_t length) {
    for (;;) {
        if (::ftruncate(fd, off_t(length)) == 0) return 0;
        if (errno != EINTR) return -errno;
    }
}

// These locks belong to the open file description, so two separate opens conflict even within one
// process. F_OFD_SETLK does not wait: a conflict returns an error at once. A length of 0 reaches
// to the end of the file, however far it grows. The zeroed struct matters, since l_pid must be 0
// for this kind of lock.
int region(int fd, short type, uint32_t pos, uint32_t length) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = off_t(pos);
    lock.l_len = off_t(length);
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
        if (errno != EINTR) return -errno;
    }
}

int posix_lock(int fd, uint32_t pos, uint32_t length) { return region(fd, F_WRLCK, pos, length); }
int posix_unlock(int fd, uint32_t pos, uint32_t length) { return region(fd, F_UNLCK, pos, length); }
int posix_lock_shared(int fd, uint32_t pos, uint32_t length) { return region(fd, F_RDLCK, pos, length); }

int posix_sync(int fd) {
    for (;;) {
        if (::fsync(fd) == 0) return 0;
        if (errno != EINTR) return -errno;
    }
}

int posix_remove(const char *path) { return ::unlink(path) == 0 ? 0 : -errno; }
int posix_rename(const char *from, const char *to) { return ::rename(from, to) == 0 ? 0 : -errno; }
// Unlike rename, which replaces an existing target, link fails with EEXIST.
int posix_link(const char *from, const char *to) { return ::link(from, to) == 0 ? 0 : -errno; }

// A nonzero answer from each ends the listing early and still counts as success, so the callback
// must keep its finding in context. The entries include "." and "..".
int posix_list_dir(const char *dir, int (*each)(const char *, void *), void *context) {
    DIR *d = ::opendir(dir);
    if (d == nullptr) return -errno;
    while (const dirent *entry = ::readdir(d)) {
        if (each(entry->d_name, context) != 0) break;
    }
    ::closedir(d);
    return 0;
}

// Syncing the folder makes created, renamed or removed names durable. disk4sync_dir takes -EINVAL
// from here as success.
int posix_sync_dir(const char *dir) {
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    int rc = posix_sync(fd);
    ::close(fd);
    return rc;
}

int posix_same_file(int fd, const char *path) {
    struct stat open_file, named;
    if (::fstat(fd, &open_file) != 0) return -errno;
    // A missing name is an answer, not a failure: it cannot be the open file.
    if (::stat(path, &named) != 0) return errno == ENOENT ? 0 : -errno;
    return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino ? 1 : 0;
}

void fill_status(const struct stat &st, FILE4STATUS *status) {
    status->device = uint64_t(st.st_dev);
    status->inode = uint64_t(st.st_ino);
    status->mode = uint32_t(st.st_mode & 07777);
    status->owner = uint32_t(st.st_uid);
    status->group = uint32_t(st.st_gid);
    status->links = uint32_t(st.st_nlink);
    status->size = int64_t(st.st_size);
    status->regular = S_ISREG(st.st_mode) ? 1 : 0;
    status->link = 0;
    status->link_owner = 0;
    // The modification time, not the inode change time.
    status->changed_sec = int64_t(st.st_mtim.tv_sec);
    status->changed_nsec = int64_t(st.st_mtim.tv_nsec);
}

int posix_status(const char *path, FILE4STATUS *status) {
    struct stat st, own;
    if (::stat(path, &st) != 0) return -errno;
    fill_status(st, status);
    // stat followed the link, so the fields above describe its target; only lstat sees the link
    // itself. A link to a missing file has already failed above with ENOENT.
    status->link = ::lstat(path, &own) == 0 && S_ISLNK(own.st_mode) ? 1 : 0;
    status->link_owner = status->link ? uint32_t(own.st_uid) : 0;
    return 0;
}

int posix_file_status(int fd, FILE4STATUS *status) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -errno;
    fill_status(st, status);
    return 0;
}

// FICLONE is issued on the destination and takes the source as its argument.
int posix_clone(int from, int to) { return ::ioctl(to, FICLONE, from) == 0 ? 0 : -errno; }

int64_t posix_user() { return int64_t(::geteuid()); }

int posix_resolve(const char *path, char *resolved, size_t size) {
    char *full = ::realpath(path, nullptr);
    if (full == nullptr) return -errno;
    size_t n = strlen(full);
    int rc = 0;
    // The terminator counts: 255 letters fit a size of 256, 256 letters do not, and resolved is
    // then left unwritten.
    if (n + 1 > size) {
        rc = -ENAMETOOLONG;
    } else {
        memcpy(resolved, full, n + 1);
    }
    free(full);
    return rc;
}

// Filled by position, so the order must follow the fields of FILE4SERVICES.
constexpr FILE4SERVICES posix_services = {
    posix_open,     posix_close,  posix_read_at, posix_write_at, posix_length,
    posix_set_length, posix_lock, posix_unlock,  posix_sync,     posix_remove,
    posix_rename,   posix_link,   posix_list_dir, posix_sync_dir, posix_lock_shared,
    posix_same_file,
    posix_status,   posix_resolve,
    posix_file_status, posix_clone, posix_user,
};

const FILE4SERVICES *current = &posix_services;

}  // namespace

const FILE4SERVICES *file4services_posix() { return &posix_services; }
const FILE4SERVICES *file4services() { return current; }

// Returns the table in force before, so that a caller can put it back; null selects the POSIX one.
// Only the pointer is kept, so the table must outlive its use.
const FILE4SERVICES *file4services_set(const FILE4SERVICES *services) {
    const FILE4SERVICES *before = current;
    current = services == nullptr ? &posix_services : services;
    return before;
}
