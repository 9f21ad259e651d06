// The intent record NAME.$T1RPL an older version of the tool left when it
// was stopped while it put a repaired copy in place of the table by renames.
//
// The record names, for the data file and perhaps the memo file, the
// table's file, a second name of the old file (NAME.$T1OLD) and the repaired
// file beside it (NAME.$T1NEW), each with the device and inode it had. It is
// acted on only when every file it names lies in the table's own folder, is
// a plain file of the user running the tool (a link is not followed) and has
// the device and inode the record gives; the table's own file must be the
// one the run opened. Then:
// - where every repaired file is under its name or beside it, the renames
//   are finished, the folder synced, the second names removed (kept as
//   NAME.old with the record's keep-old) and the record last;
// - else every name that holds its repaired file gets its old file back
//   from the second name, and the rest goes the same way.
// Anything else (a file missing, moved, another user's, a link, a record
// that does not parse) is reported and left as it is: the run repairs
// nothing until the user has looked.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/platform4.hpp"
#include "tool/tblmend.hpp"

namespace {

constexpr size_t PATH = TOOL4_PATH;
constexpr const char *FIRST_LINE = "TBLMEND replacement 1";
constexpr int MOST_RECORD = 8 * 1024;

struct NAMED4 {
    char path[PATH];
    uint64_t device, inode;
};

struct SIDE4 {
    NAMED4 name, second, fresh;
    int had_old;
};

struct RECORD4 {
    int sides;
    SIDE4 side[2];
    int keep_old;
};

bool take_escaped(const char *&in, char *out, size_t size) {
    size_t n = 0;
    while (*in != '\0' && *in != ' ' && *in != '\n') {
        unsigned value = static_cast<unsigned char>(*in);
        if (*in == '%') {
            if (sscanf(in + 1, "%2X", &value) != 1) return false;
            in += 3;
        } else {
            in++;
        }
        if (n + 1 >= size) return false;
        out[n++] = char(value);
    }
    out[n] = '\0';
    return n > 0;
}

bool parse_named(const char *&in, const char *key, NAMED4 *named) {
    size_t k = strlen(key);
    if (strncmp(in, key, k) != 0 || in[k] != ' ') return false;
    in += k + 1;
    if (!take_escaped(in, named->path, PATH)) return false;
    int64_t size = 0;
    int used = 0;
    if (sscanf(in, " %" SCNu64 " %" SCNu64 " %" SCNd64 "%n", &named->device, &named->inode, &size, &used) != 3)
        return false;
    in += used;
    if (*in != '\n') return false;
    in++;
    return true;
}

bool parse_record(const char *text, RECORD4 *r) {
    memset(r, 0, sizeof *r);
    const char *in = text;
    size_t first = strlen(FIRST_LINE);
    if (strncmp(in, FIRST_LINE, first) != 0 || in[first] != '\n') return false;
    in += first + 1;
    while (strncmp(in, "name ", 5) == 0) {
        if (r->sides == 2) return false;
        SIDE4 &s = r->side[r->sides++];
        NAMED4 made;
        int used = 0;
        if (!parse_named(in, "name", &s.name)) return false;
        if (sscanf(in, "had %d\n%n", &s.had_old, &used) != 1 || used == 0) return false;
        in += used;
        if (!parse_named(in, "second", &s.second) || !parse_named(in, "fresh", &s.fresh) ||
            !parse_named(in, "made", &made))
            return false;
    }
    int used = 0;
    if (sscanf(in, "keep-old %d\n%n", &r->keep_old, &used) != 1 || used == 0) return false;
    in += used;
    return r->sides > 0 && strcmp(in, "end\n") == 0;
}

bool in_folder(const char *path, const char *dir) {
    size_t n = strlen(dir);
    return strncmp(path, dir, n) == 0 && path[n] == '/' && strchr(path + n + 1, '/') == nullptr;
}

// What stands under the name: 1 the file named (a plain file of this
// user's with its device and inode), 0 nothing, -1 anything else.
int stands(const NAMED4 &named) {
    const FILE4SERVICES *fs = file4services();
    int fd = fs->open(named.path, FILE4_OPEN_READ, FILE4_NO_FOLLOW);
    if (fd == -ENOENT) return 0;
    if (fd < 0) return -1;
    FILE4STATUS st;
    bool same = fs->file_status(fd, &st) == 0 && st.regular && int64_t(st.owner) == fs->user() &&
                st.device == named.device && st.inode == named.inode;
    fs->close(fd);
    return same ? 1 : -1;
}

int16_t refuse(ENGINE4 *engine, const TABLE4FILES *files, const char *why) {
    return fault4report(engine, FAULT4_UNEXPECTED_INFORMATION, "File Name:", files->shown_old_record,
                        "An older version of TBLMEND left this record of an interrupted repair.", why,
                        "Nothing was changed. Look at it and the files it names, then remove it.", nullptr);
}

int16_t call(ENGINE4 *engine, int rc, int16_t code, const char *path) {
    if (rc == 0) return 0;
    fault4reason(engine, rc);
    return fault4report(engine, code, "File Name:", path, nullptr);
}

}  // namespace

int16_t journal4old_record(ENGINE4 *engine, const TABLE4FILES *files, const FILE4STATUS *table) {
    const FILE4SERVICES *fs = file4services();
    int fd = fs->open(files->old_record, FILE4_OPEN_READ, FILE4_NO_FOLLOW);
    if (fd == -ENOENT) return 0;
    if (fd < 0) return refuse(engine, files, "It is a link or not a plain file.");
    FILE4STATUS st;
    char text[MOST_RECORD + 1];
    long n = -1;
    if (fs->file_status(fd, &st) == 0 && st.regular && int64_t(st.owner) == fs->user() && (st.mode & 022) == 0)
        n = fs->read_at(fd, 0, text, MOST_RECORD);
    fs->close(fd);
    if (n < 0) return refuse(engine, files, "It is not a plain file of this user's that only this user may write.");
    text[n] = '\0';
    RECORD4 r;
    if (!parse_record(text, &r)) return refuse(engine, files, "It cannot be read as a whole record.");

    // Every file in the table's folder, the table's file the one opened,
    // each other name a plain file of this user's with its recorded inode
    // (or nothing, where the record allows that).
    bool forward = true, backward = true;
    int holds_new[2] = {0, 0};
    for (int i = 0; i < r.sides; i++) {
        SIDE4 &s = r.side[i];
        if (!in_folder(s.name.path, files->dir) || !in_folder(s.second.path, files->dir) ||
            !in_folder(s.fresh.path, files->dir) || !s.had_old)
            return refuse(engine, files, "It names files outside the table's folder.");
        if (i == 0 && strcmp(s.name.path, files->data) != 0) return refuse(engine, files, "It is of another table.");
        // The name holds the old file or the repaired one.
        NAMED4 as_new = s.name;
        as_new.device = s.fresh.device;
        as_new.inode = s.fresh.inode;
        int old_there = stands(s.name), new_there = stands(as_new);
        if (old_there != 1 && new_there != 1) return refuse(engine, files, "Its files have changed since.");
        holds_new[i] = new_there == 1;
        if (i == 0 && (table->device != (holds_new[0] ? s.fresh.device : s.name.device) ||
                       table->inode != (holds_new[0] ? s.fresh.inode : s.name.inode)))
            return refuse(engine, files, "Its files have changed since.");
        int fresh = stands(s.fresh), second = stands(s.second);
        if (fresh < 0 || second < 0) return refuse(engine, files, "Its files have changed since.");
        if (!holds_new[i] && fresh != 1) forward = false;
        if (holds_new[i] && second != 1) backward = false;
    }
    if (!forward && !backward) return refuse(engine, files, "It can be neither finished nor undone.");

    int16_t rc = 0;
    for (int i = 0; i < r.sides && rc == 0; i++) {
        SIDE4 &s = r.side[i];
        if (forward && !holds_new[i]) rc = call(engine, fs->rename(s.fresh.path, s.name.path), FAULT4_RENAMING_FILE, s.fresh.path);
        if (!forward && holds_new[i]) rc = call(engine, fs->rename(s.second.path, s.name.path), FAULT4_RENAMING_FILE, s.second.path);
    }
    if (rc == 0) rc = disk4sync_dir(engine, files->dir);
    char kept[2][PATH] = {"", ""};
    for (int i = 0; i < r.sides && rc == 0; i++) {
        SIDE4 &s = r.side[i];
        if (forward && r.keep_old && stands(s.second) == 1) {
            // The old file under the first free NAME.old name, never over a file.
            for (int k = 1; k < 1000; k++) {
                int w = k == 1 ? snprintf(kept[i], PATH, "%s.old", s.name.path)
                               : snprintf(kept[i], PATH, "%s.old.%d", s.name.path, k);
                if (w < 0 || size_t(w) >= PATH) break;
                int linked = fs->link(s.second.path, kept[i]);
                if (linked == -EEXIST) continue;
                rc = call(engine, linked, FAULT4_RENAMING_FILE, kept[i]);
                break;
            }
        }
        if (rc == 0 && stands(s.second) == 1) rc = call(engine, fs->remove(s.second.path), FAULT4_REMOVING_FILE, s.second.path);
        if (rc == 0 && !forward && stands(s.fresh) == 1)
            rc = call(engine, fs->remove(s.fresh.path), FAULT4_REMOVING_FILE, s.fresh.path);
    }
    if (rc == 0) rc = disk4sync_dir(engine, files->dir);
    if (rc == 0) rc = call(engine, fs->remove(files->old_record), FAULT4_REMOVING_FILE, files->shown_old_record);
    if (rc == 0) rc = disk4sync_dir(engine, files->dir);
    if (rc != 0) return engine->fault_code < 0 ? engine->fault_code : int16_t(-1);
    return forward ? 1 : 2;
}
