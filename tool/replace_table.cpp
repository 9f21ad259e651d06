// Putting the repaired copy in place of the damaged table.
//
// Invariants of the replacement, in the order the steps keep them:
// 1. Both new files are synced to disk before the first rename.
// 2. Each old file is replaced by renaming the new one over it, never by
//    deleting it first, so at every instant the name holds either the old
//    file or the complete new one.
// 3. Across file systems each new file is first copied into a temporary file
//    in the damaged table's directory and synced, before either rename.
// 4. The two renames follow each other directly. Before the first, the old
//    data file gets a second name, so that a failed second rename can put
//    the old data file back and leave the table as it was.
// 5. Each repaired file takes the exact name of the file it replaces; a memo
//    file the old table lacked takes the typed name with an extension in the
//    letter case of the data file's extension.
// 6. The directory is synced after the renames; a memo file the old table
//    had and the new one does not is removed last.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tool/tblmend.hpp"

namespace {

constexpr size_t PATH = 1024;

bool join(char *out, const char *dir, const char *base) {
    int n = snprintf(out, PATH, "%s/%s", dir, base);
    return n > 0 && size_t(n) < PATH;
}

const char *base_of(const char *path) {
    const char *base = path;
    for (const char *p = path; *p != '\0'; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

// The extension "fpt" in the letter case of the data file's extension.
void memo_extension_like(char *ext, const char *data_path) {
    const char *dot = strrchr(base_of(data_path), '.');
    const char upper[] = "FPT";
    for (int i = 0; i < 3; i++) {
        char c = (dot != nullptr && dot[1 + i] != '\0') ? dot[1 + i] : 'X';
        bool lower = c >= 'a' && c <= 'z';
        ext[i] = lower ? char(upper[i] - 'A' + 'a') : upper[i];
        if (dot != nullptr && dot[1 + i] == '\0') dot = nullptr;
    }
    ext[3] = '\0';
}

int16_t report(ENGINE4 *engine, int16_t code, const char *first, const char *second) {
    return fault4report(engine, code, first, second, nullptr);
}

// Opens an existing file, syncs it and closes it.
int16_t sync_file(ENGINE4 *engine, const char *path) {
    const FILE4SERVICES *fs = file4services();
    int fd = fs->open(path, 0, 0);
    if (fd < 0) return report(engine, FAULT4_OPENING_FILE, "File Name:", path);
    int rc = fs->sync(fd);
    int closed = fs->close(fd);
    if (rc != 0) return report(engine, FAULT4_WRITING_FILE, path, nullptr);
    if (closed != 0) return report(engine, FAULT4_CLOSING_FILE, path, nullptr);
    return 0;
}

// Copies from into a new file to and syncs it: the step that brings a new
// file onto the damaged table's file system.
int16_t copy_file(ENGINE4 *engine, const char *from, const char *to) {
    static char buffer[65536];
    const FILE4SERVICES *fs = file4services();
    int in = fs->open(from, 0, 0);
    if (in < 0) return report(engine, FAULT4_OPENING_FILE, "File Name:", from);
    fs->remove(to);
    int out = fs->open(to, 1, 1);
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
            result = report(engine, FAULT4_WRITING_FILE, to, nullptr);
            break;
        }
        pos += uint32_t(n);
    }
    if (result == 0 && fs->sync(out) != 0) result = report(engine, FAULT4_WRITING_FILE, to, nullptr);
    if (fs->close(out) != 0 && result == 0) result = report(engine, FAULT4_CLOSING_FILE, to, nullptr);
    fs->close(in);
    if (result != 0) fs->remove(to);
    return result;
}

}  // namespace

int replace4plan(REPLACE4 *plan, const char *name, const char *memo_extension) {
    memset(plan, 0, sizeof *plan);
    plan->new_has_memo = memo_extension != nullptr;
    char engine_name[258];
    if (strlen(name) + 5 > sizeof engine_name - 1) return -1;
    u4copy_bounded(engine_name, name, sizeof engine_name);
    u4name_ext(engine_name, sizeof engine_name, "DBF", 0);
    int data_exists = file4match_existing(engine_name, plan->old_data, PATH);
    if (data_exists < 0) return -1;
    if (data_exists == 0) {
        // A database container is the table named .DBC, opened when no
        // .DBF of that name exists: its repair replaces the .DBC.
        char container[258];
        u4copy_bounded(container, engine_name, sizeof container);
        u4name_ext(container, sizeof container, "DBC", 1);
        char path[PATH];
        if (file4match_existing(container, path, PATH) == 1) {
            u4copy_bounded(engine_name, container, sizeof engine_name);
            strcpy(plan->old_data, path);
        }
    }
    u4name_ext(engine_name, sizeof engine_name, memo_extension != nullptr ? memo_extension : "FPT", 1);
    int memo_exists = file4match_existing(engine_name, plan->old_memo, PATH);
    if (memo_exists < 0) return -1;
    if (memo_exists == 0) plan->old_memo[0] = '\0';

    const char *base = base_of(plan->old_data);
    size_t dir_length = size_t(base - plan->old_data);
    if (dir_length == 0) {
        strcpy(plan->dir, ".");
    } else {
        memcpy(plan->dir, plan->old_data, dir_length - 1 == 0 ? 1 : dir_length - 1);
        plan->dir[dir_length - 1 == 0 ? 1 : dir_length - 1] = '\0';
    }
    char memo_base[PATH];
    char ext[4];
    memo_extension_like(ext, plan->old_data);
    int n = snprintf(memo_base, sizeof memo_base, "%s.%s", base_of(name), ext);
    if (n < 0 || size_t(n) >= sizeof memo_base) return -1;
    if (!join(plan->new_memo_name, plan->dir, memo_base)) return -1;
    return 0;
}

int16_t replace4commit(const REPLACE4 *given, ENGINE4 *engine, int memo_replaced, int, REPORT4 *) {
    // new_memo clear: only the data file is replaced; the old memo file
    // stays as it is and serves the repaired data file.
    REPLACE4 plan_copy = *given;
    plan_copy.new_has_memo = memo_replaced;
    const REPLACE4 *plan = &plan_copy;
    const FILE4SERVICES *fs = file4services();
    char new_data[PATH], new_memo[PATH];
    if (file4match_name("$T1.DBF", new_data, PATH) != 0) return report(engine, FAULT4_RENAMING_FILE, "$T1.DBF", nullptr);
    if (plan->new_has_memo && file4match_name("$T1.FPT", new_memo, PATH) != 0)
        return report(engine, FAULT4_RENAMING_FILE, "$T1.FPT", nullptr);

    int16_t rc = sync_file(engine, new_data);
    if (rc == 0 && plan->new_has_memo) rc = sync_file(engine, new_memo);
    if (rc != 0) return rc;

    const char *memo_target = plan->old_memo[0] != '\0' ? plan->old_memo : plan->new_memo_name;
    const char *data_from = new_data;
    const char *memo_from = new_memo;
    char staged_data[PATH], staged_memo[PATH], backup[PATH];
    if (!join(staged_data, plan->dir, "$T1NEW.DBF") || !join(staged_memo, plan->dir, "$T1NEW.FPT") ||
        !join(backup, plan->dir, "$T1OLD.DBF"))
        return report(engine, FAULT4_RENAMING_FILE, plan->old_data, nullptr);

    // A second name for the old data file, to undo the first rename should
    // the second fail. Without it the replacement still goes on.
    bool have_backup = false;
    if (plan->new_has_memo) {
        fs->remove(backup);
        have_backup = fs->link(plan->old_data, backup) == 0;
    }

    int moved = fs->rename(data_from, plan->old_data);
    if (moved == -EXDEV) {
        rc = copy_file(engine, new_data, staged_data);
        if (rc == 0 && plan->new_has_memo) rc = copy_file(engine, new_memo, staged_memo);
        if (rc != 0) {
            fs->remove(staged_data);
            if (have_backup) fs->remove(backup);
            return rc;
        }
        data_from = staged_data;
        memo_from = staged_memo;
        moved = fs->rename(data_from, plan->old_data);
    }
    if (moved != 0) {
        if (have_backup) fs->remove(backup);
        return report(engine, FAULT4_RENAMING_FILE, data_from, plan->old_data);
    }
    if (plan->new_has_memo && fs->rename(memo_from, memo_target) != 0) {
        rc = report(engine, FAULT4_RENAMING_FILE, memo_from, memo_target);
        if (have_backup) fs->rename(backup, plan->old_data);
        return rc;
    }
    // The renames are atomic and done; the directory syncs make them
    // durable where the file system allows it.
    fs->sync_dir(plan->dir);
    if (strcmp(plan->dir, ".") != 0) fs->sync_dir(".");
    if (have_backup) fs->remove(backup);
    if (data_from == staged_data) {  // the copies took the place: the $T1 files are done with
        fs->remove(new_data);
        if (plan->new_has_memo) fs->remove(new_memo);
    }
    return 0;
}

int16_t replace4recover(ENGINE4 *, const char *, int, REPORT4 *) { return 0; }
