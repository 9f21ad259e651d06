// Operations on files by name: a folder's sync, remove, status and the
// resolved path. Each is one or a few file-service calls with the disk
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

}  // namespace

int16_t disk4sync_dir(ENGINE4 *engine, const char *dir) {
    if (pending(engine)) return -1;
    int rc = file4services()->sync_dir(dir);
    if (rc == 0 || rc == -EINVAL) return 0;
    return report(engine, FAULT4_WRITING_FILE, dir);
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
