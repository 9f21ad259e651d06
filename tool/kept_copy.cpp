// --keep-old: the copy of a damaged file kept beside it before the repair
// changes it.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tool/tblmend.hpp"

namespace {

constexpr uint32_t CHUNK = 65536;
constexpr const char *KEEP_SUFFIX = ".$T1KEEP";

// The bytes of from into to, read and written in pieces. 0 or negative
// (reported).
int16_t copy_bytes(ENGINE4 *engine, int from, const char *from_name, int to, const char *to_name) {
    const FILE4SERVICES *fs = file4services();
    int64_t length = fs->length(from);
    if (length < 0 || length > int64_t(UINT32_MAX)) {
        fault4reason(engine, length < 0 ? long(length) : -EFBIG);
        return fault4report(engine, FAULT4_FILE_LENGTH, from_name, nullptr);
    }
    auto *buffer = static_cast<uint8_t *>(pool4heap_alloc_records(CHUNK));
    if (buffer == nullptr) return fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
    int16_t rc = 0;
    for (uint64_t at = 0; at < uint64_t(length) && rc == 0;) {
        uint32_t n = uint64_t(length) - at < CHUNK ? uint32_t(uint64_t(length) - at) : CHUNK;
        long r = fs->read_at(from, uint32_t(at), buffer, n);
        if (r != long(n)) {
            fault4reason(engine, r < 0 ? r : -EIO);
            rc = fault4report(engine, FAULT4_READING_FILE, "File Name:", from_name, nullptr);
            break;
        }
        long w = fs->write_at(to, uint32_t(at), buffer, n);
        if (w != long(n)) {
            fault4reason(engine, w < 0 ? w : -EIO);
            rc = fault4report(engine, FAULT4_WRITING_FILE, to_name, nullptr);
        }
        at += n;
    }
    pool4heap_free(buffer);
    return rc;
}

// A dead run's copy under the work name: removed where it is a plain file
// of this user's (a link or another user's file stays, and is passed by).
// 0, or -EEXIST when it stays.
int remove_leftover(const char *work) {
    const FILE4SERVICES *fs = file4services();
    int fd = fs->open(work, FILE4_OPEN_READ, FILE4_NO_FOLLOW);
    if (fd == -ENOENT) return 0;
    if (fd < 0) return -EEXIST;
    FILE4STATUS st;
    bool own = fs->file_status(fd, &st) == 0 && st.regular && int64_t(st.owner) == fs->user();
    fs->close(fd);
    if (!own) return -EEXIST;
    int rc = fs->remove(work);
    return rc == 0 || rc == -ENOENT ? 0 : -EEXIST;
}

}  // namespace

int16_t journal4remove_leftover_copies(ENGINE4 *engine, const char *const *paths, int count) {
    (void)engine;
    for (int i = 0; i < count; i++) {
        char work[TOOL4_PATH];
        int w = snprintf(work, sizeof work, "%s%s", paths[i], KEEP_SUFFIX);
        if (paths[i][0] != '\0' && w > 0 && size_t(w) < sizeof work) remove_leftover(work);
    }
    return 0;
}

int16_t journal4keep_copy(ENGINE4 *engine, DISKFILE4 *file, const char *path, const char *dir, char *kept,
                          size_t size) {
    if (engine->fault_code < 0) return -1;
    const FILE4SERVICES *fs = file4services();
    // The copy is made under a work name and takes its kept name only when
    // whole and synced: a kept name never holds half a copy.
    char work[TOOL4_PATH];
    int w = snprintf(work, sizeof work, "%s%s", path, KEEP_SUFFIX);
    if (w < 0 || size_t(w) >= sizeof work) return fault4report(engine, FAULT4_CREATING_FILE, "Name too long:", path, nullptr);
    remove_leftover(work);
    int fd = fs->open(work, FILE4_CREATE, FILE4_EXCLUSIVE | FILE4_NO_FOLLOW | FILE4_PRIVATE);
    if (fd < 0) {
        fault4reason(engine, fd);
        return fault4report(engine, FAULT4_CREATING_FILE, "File Name:", work, nullptr);
    }
    int16_t rc = 0;
    if (fs->clone(file->handle, fd) != 0) rc = copy_bytes(engine, file->handle, file->name, fd, work);
    if (rc == 0) {
        int synced = fs->sync(fd);
        if (synced != 0) {
            fault4reason(engine, synced);
            rc = fault4report(engine, FAULT4_WRITING_FILE, work, nullptr);
        }
    }
    int closed = fs->close(fd);
    if (rc == 0 && closed != 0) {
        fault4reason(engine, closed);
        rc = fault4report(engine, FAULT4_CLOSING_FILE, work, nullptr);
    }
    // The first free name among path.old, path.old.2, ...: a second name
    // (never over a file), or a rename where the file system has none.
    char name[TOOL4_PATH] = "";
    int named = -EEXIST;
    for (int n = 1; rc == 0 && n < 1000 && named == -EEXIST; n++) {
        w = n == 1 ? snprintf(name, sizeof name, "%s.old", path) : snprintf(name, sizeof name, "%s.old.%d", path, n);
        if (w < 0 || size_t(w) >= sizeof name) break;
        named = fs->link(work, name);
        if (named != 0 && named != -EEXIST) {
            FILE4STATUS st;
            if (fs->status(name, &st) == -ENOENT) {
                int linked = fs->open(name, FILE4_OPEN_READ, FILE4_NO_FOLLOW);
                if (linked >= 0) fs->close(linked);
                named = linked == -ENOENT ? fs->rename(work, name) : -EEXIST;
            } else {
                named = -EEXIST;
            }
        }
    }
    if (rc == 0 && named != 0) {
        fault4reason(engine, named);
        rc = fault4report(engine, FAULT4_CREATING_FILE, "No free name to keep", path, nullptr);
    }
    if (rc == 0) {
        int removed = fs->remove(work);
        if (removed != 0 && removed != -ENOENT) {
            fault4reason(engine, removed);
            rc = fault4report(engine, FAULT4_REMOVING_FILE, "File Name:", work, nullptr);
        }
    }
    if (rc == 0) rc = disk4sync_dir(engine, dir);
    if (rc != 0) {
        int16_t code = fault4set(engine, 0);
        fs->remove(work);
        fault4set(engine, code);
        return engine->fault_code < 0 ? engine->fault_code : rc;
    }
    snprintf(kept, size, "%s", name);
    return 0;
}
