// Operations on files by name: sync, rename, second name, copy, remove,
// status and access. Each is one or a few file-service calls with the disk
// layer's discipline: nothing is done while the engine holds a negative
// fault code, and a failure is reported once, naming the files.
#include <cerrno>
#include <cstring>

#include "engine/engine4.hpp"

namespace {

bool pending(const ENGINE4 *engine) { return engine->fault_code < 0; }

int16_t report(ENGINE4 *engine, int16_t code, const char *first, const char *second = nullptr,
               const char *third = nullptr) {
    return fault4report(engine, code, first, second, third, nullptr);
}

// Refusals that mean the file system has no such service, not a fault.
bool not_supported(int rc) {
    return rc == -EPERM || rc == -EOPNOTSUPP || rc == -ENOSYS || rc == -EXDEV || rc == -EMLINK;
}

}  // namespace

int16_t disk4sync_name(ENGINE4 *engine, const char *path) {
    if (pending(engine)) return -1;
    const FILE4SERVICES *fs = file4services();
    int fd = fs->open(path, FILE4_OPEN, 0);
    if (fd < 0) return report(engine, FAULT4_OPENING_FILE, "File Name:", path);
    int synced = fs->sync(fd);
    int closed = fs->close(fd);
    if (synced != 0) return report(engine, FAULT4_WRITING_FILE, path);
    if (closed != 0) return report(engine, FAULT4_CLOSING_FILE, path);
    return 0;
}

int16_t disk4sync_dir(ENGINE4 *engine, const char *dir) {
    if (pending(engine)) return -1;
    int rc = file4services()->sync_dir(dir);
    if (rc == 0 || rc == -EINVAL) return 0;
    return report(engine, FAULT4_WRITING_FILE, dir);
}

int16_t disk4rename(ENGINE4 *engine, const char *from, const char *to) {
    if (pending(engine)) return -1;
    int rc = file4services()->rename(from, to);
    if (rc == 0) return 0;
    if (rc == -EXDEV) return DISK4_OTHER_DEVICE;
    return report(engine, FAULT4_RENAMING_FILE, from, to);
}

int16_t disk4link(ENGINE4 *engine, const char *existing, const char *second) {
    if (pending(engine)) return -1;
    int rc = file4services()->link(existing, second);
    if (rc == 0) return 0;
    if (not_supported(rc)) return DISK4_LINK_REFUSED;
    return report(engine, FAULT4_RENAMING_FILE, existing, second);
}

int16_t disk4copy(ENGINE4 *engine, const char *from, const char *to) {
    if (pending(engine)) return -1;
    static char buffer[65536];
    const FILE4SERVICES *fs = file4services();
    int in = fs->open(from, FILE4_OPEN_READ, 0);
    if (in < 0) return report(engine, FAULT4_OPENING_FILE, "File Name:", from);
    int out = fs->open(to, FILE4_CREATE, 1);
    if (out < 0) {
        fs->close(in);
        return report(engine, FAULT4_CREATING_FILE, "File Name:", to);
    }
    int16_t result = 0;
    for (uint32_t pos = 0;;) {
        long n = fs->read_at(in, pos, buffer, sizeof buffer);
        if (n < 0) {
            result = report(engine, FAULT4_READING_FILE, "File Name:", from);
            break;
        }
        if (n == 0) break;
        if (fs->write_at(out, pos, buffer, uint32_t(n)) != n) {
            result = report(engine, FAULT4_WRITING_FILE, to);
            break;
        }
        pos += uint32_t(n);
    }
    if (result == 0 && fs->sync(out) != 0) result = report(engine, FAULT4_WRITING_FILE, to);
    if (fs->close(out) != 0 && result == 0) result = report(engine, FAULT4_CLOSING_FILE, to);
    fs->close(in);
    // The partial copy is this call's own file: it goes again.
    if (result != 0) fs->remove(to);
    return result;
}

int16_t disk4starts_like(ENGINE4 *engine, const char *part, const char *whole) {
    if (pending(engine)) return -1;
    static char left[32768], right[32768];
    const FILE4SERVICES *fs = file4services();
    int fa = fs->open(part, FILE4_OPEN_READ, 0);
    if (fa < 0) return report(engine, FAULT4_OPENING_FILE, "File Name:", part);
    int fb = fs->open(whole, FILE4_OPEN_READ, 0);
    if (fb < 0) {
        fs->close(fa);
        return report(engine, FAULT4_OPENING_FILE, "File Name:", whole);
    }
    int16_t result = 1;
    for (uint32_t pos = 0; result == 1;) {
        long na = fs->read_at(fa, pos, left, sizeof left);
        long nb = fs->read_at(fb, pos, right, sizeof right);
        if (na < 0 || nb < 0) {
            result = report(engine, FAULT4_READING_FILE, "File Name:", na < 0 ? part : whole);
            break;
        }
        // A copy cut short: no longer than whole, each byte whole's or zero
        // (a block that a crash kept from reaching the disk).
        if (na > nb) result = 0;
        for (long i = 0; i < na && result == 1; i++)
            if (left[i] != right[i] && left[i] != 0) result = 0;
        if (na == 0 || result != 1) break;
        pos += uint32_t(na);
    }
    fs->close(fa);
    fs->close(fb);
    return result;
}

int16_t disk4remove(ENGINE4 *engine, const char *path) {
    if (pending(engine)) return -1;
    if (file4services()->remove(path) != 0) return report(engine, FAULT4_REMOVING_FILE, path);
    return 0;
}

int16_t disk4status(ENGINE4 *engine, const char *path, FILE4STATUS *status, int *exists) {
    if (pending(engine)) return -1;
    memset(status, 0, sizeof *status);
    int rc = file4services()->status(path, status);
    if (exists != nullptr) *exists = rc == 0 ? 1 : 0;
    if (rc == 0 || (rc == -ENOENT && exists != nullptr)) return 0;
    fault4reason(engine, rc);
    return report(engine, FAULT4_OPENING_FILE, "File Name:", path);
}

int16_t disk4resolve(ENGINE4 *engine, const char *path, char *resolved, size_t size) {
    if (pending(engine)) return -1;
    int rc = file4services()->resolve(path, resolved, size);
    if (rc != 0) {
        // A name that was found but leads nowhere is a symbolic link to a
        // missing file, or a loop of them (the system's reason says which).
        fault4reason(engine, rc);
        return report(engine, FAULT4_OPENING_FILE, "File Name:", path);
    }
    return 0;
}

int16_t disk4keep_access(ENGINE4 *engine, const FILE4STATUS *model, const char *path) {
    if (pending(engine)) return -1;
    const FILE4SERVICES *fs = file4services();
    int fd = fs->open(path, FILE4_OPEN, 0);
    if (fd < 0) return report(engine, FAULT4_OPENING_FILE, "File Name:", path);
    // Owner and group where the user may give them (root), else the group
    // alone (a member of it may), else they stay the user's own.
    if (fs->set_owner(fd, model->owner, model->group) != 0) fs->set_owner(fd, -1, model->group);
    FILE4STATUS now;
    if (fs->status(path, &now) != 0) {
        fs->close(fd);
        return report(engine, FAULT4_OPENING_FILE, "File Name:", path);
    }
    // A group other than the model's gets no more than others had. An owner
    // other than the model's is the user, who could read and write the old
    // file already.
    uint32_t mode = model->mode & 0777;
    if (now.group != model->group) mode = (mode & ~070u) | (mode & (mode << 3) & 070u);
    int set = fs->set_mode(fd, mode);
    int closed = fs->close(fd);
    if (set != 0) return report(engine, FAULT4_WRITING_FILE, path);
    if (closed != 0) return report(engine, FAULT4_CLOSING_FILE, path);
    return 0;
}
