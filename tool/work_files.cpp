// The work files of a run, and the wait until no other process has the
// table open.
//
// A run makes its copy as $T1.DBF (with $T1.FPT, $T1.DBT or $T1.DCT for a
// rebuilt memo file) in the current directory and claims them by $T1.LCK;
// the replacement adds names ending in .$T1OLD, .$T1NEW and .$T1RPL in the
// table's folder. A table's own files are NAME.DBF and its memo file, so
// they can meet a work name only when NAME begins with $T1.
// 1. A table whose own data or memo file begins with $T1 (any letter case,
//    wherever it lies) is refused before anything is created or removed:
//    the run would make its copy over it or remove it as a leftover.
// 2. A run claims the work files of the current directory by a lock on
//    $T1.LCK, held through the file services for the whole life of the
//    process (the system drops it when the process ends, however it ends).
//    A run that finds the lock held stops with a report and removes
//    nothing: the work files are another live run's. Only with the lock
//    held are work files left by an earlier run removed: that run is dead.
//    The run removes $T1.LCK as it ends, still holding the lock; a run that
//    got its lock on a file no longer under the name (removed so by a run
//    that ended meanwhile) lets it go and tries the name again.
// 3. Before the copy starts, the run waits while another process of this
//    machine has the table's data or memo file open (as far as /proc
//    shows): a program that kept the old file open would go on writing to
//    a file that is no longer the table once it is replaced.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/platform4.hpp"
#include "tool/tblmend.hpp"

namespace {

constexpr size_t PATH = 1024;

constexpr const char *LOCK_NAME = "$T1.LCK";
// The work files a run makes in the current directory; a dead run's are
// removed before the copy is made.
constexpr const char *LEFTOVERS[] = {"$T1.DBF", "$T1.FPT", "$T1.DBT", "$T1.DCT", "$T1.CDX"};
constexpr const char *WORK_FILES_SHOWN = "$T1.DBF and its memo file";

// The claim's descriptor, open for the life of the process, and its path.
int claim_fd = -1;
char claim_path[PATH];

const char *base_of(const char *path) {
    const char *base = path;
    for (const char *p = path; *p != '\0'; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

bool is_work_name(const char *path) {
    const char *base = base_of(path);
    return (base[0] == '$') && (base[1] == 'T' || base[1] == 't') && base[2] == '1';
}

int16_t refuse_work_name(ENGINE4 *engine, const char *path) {
    return fault4report(engine, FAULT4_CREATING_FILE, "File Name:", path,
                        "The table's own file has a work name of TBLMEND ($T1...).",
                        "Nothing was changed. Rename the table and repair it under its new name.",
                        nullptr);
}

// Region locks of the file services, sorted as the claim needs them.
enum class Refusal { granted, held, not_available, other };

Refusal refusal_of(int rc) {
    if (rc == 0) return Refusal::granted;
    switch (-rc) {
    case EAGAIN:
    case EACCES: return Refusal::held;
    case ENOLCK:
    case EINVAL:
    case EOPNOTSUPP:
    case ENOSYS: return Refusal::not_available;
    default: return Refusal::other;
    }
}

// As the process ends: the claim's file goes, while its lock is held, and
// its folder is synced so that a power loss does not bring the name back.
void drop_claim() {
    if (claim_fd < 0) return;
    const FILE4SERVICES *fs = file4services();
    if (fs->same_file(claim_fd, claim_path) == 1 && fs->remove(claim_path) == 0) {
        char dir[PATH];
        const char *base = base_of(claim_path);
        size_t n = size_t(base - claim_path);
        if (n == 0) {
            strcpy(dir, ".");
        } else {
            memcpy(dir, claim_path, n);
            dir[n] = '\0';
        }
        fs->sync_dir(dir);
    }
    fs->close(claim_fd);
    claim_fd = -1;
}

// Takes the lock on $T1.LCK for the life of the process. 0, or negative
// (reported).
int16_t take_claim(ENGINE4 *engine) {
    if (claim_fd >= 0) return 0;
    const FILE4SERVICES *fs = file4services();
    char path[PATH];
    // A few turns: each lost one means a run ended just then.
    for (int turn = 0; turn < 8; turn++) {
        if (file4match_name(LOCK_NAME, path, sizeof path) != 0)
            return fault4report(engine, FAULT4_CREATING_FILE, "File Name:", LOCK_NAME, nullptr);
        int fd = fs->open(path, FILE4_CREATE, 0);
        if (fd < 0) return fault4report(engine, FAULT4_CREATING_FILE, "File Name:", path, nullptr);
        switch (refusal_of(fs->lock(fd, 0, 1))) {
        case Refusal::granted:
        case Refusal::not_available:  // no locks here: nothing can be told, as for any lock
            break;
        case Refusal::held:
            fs->close(fd);
            return fault4report(engine, FAULT4_LOCKING_FILE, path,
                                "Another run of TBLMEND in this directory is using its work files",
                                WORK_FILES_SHOWN, "Nothing was changed. Run again when that run has ended.",
                                nullptr);
        case Refusal::other:
            fs->close(fd);
            return fault4report(engine, FAULT4_LOCKING_FILE, path, nullptr);
        }
        int same = fs->same_file(fd, path);
        if (same == 1) {
            claim_fd = fd;
            memcpy(claim_path, path, sizeof claim_path);
            process4at_exit(drop_claim);
            return 0;
        }
        fs->close(fd);
        if (same < 0) return fault4report(engine, FAULT4_LOCKING_FILE, path, nullptr);
    }
    return fault4report(engine, FAULT4_LOCKING_FILE, path,
                        "Other runs of TBLMEND keep starting and ending in this directory.", nullptr);
}

// Removes every file of a work name left by a dead run (each letter case).
int16_t remove_leftovers(ENGINE4 *engine) {
    for (const char *name : LEFTOVERS) {
        char path[PATH];
        for (;;) {
            int exists = file4match_existing(name, path, sizeof path);
            if (exists == 0) break;
            if (exists < 0) return fault4report(engine, FAULT4_REMOVING_FILE, "File Name:", name, nullptr);
            int rc = file4services()->remove(path);
            if (rc == -ENOENT) break;
            if (rc != 0) return fault4report(engine, FAULT4_REMOVING_FILE, "File Name:", path, nullptr);
        }
    }
    return 0;
}

}  // namespace

int16_t work4claim(ENGINE4 *engine, const REPLACE4 *plan) {
    if (engine->fault_code < 0) return -1;
    // The files themselves (a link's target) decide; the report names them
    // as the user named them where that is the same name.
    const char *own[] = {plan->old_data, plan->old_memo};
    const char *shown[] = {plan->shown_data, plan->shown_memo};
    for (int i = 0; i < 2; i++) {
        const char *path = own[i];
        if (path[0] == '\0' || !is_work_name(path)) continue;
        bool same_base = strcmp(base_of(shown[i]), base_of(path)) == 0;
        return refuse_work_name(engine, same_base ? shown[i] : path);
    }
    int16_t rc = take_claim(engine);
    if (rc < 0) return rc;
    return remove_leftovers(engine);
}

int16_t replace4wait_unused(ENGINE4 *engine, const REPLACE4 *plan) {
    if (engine->fault_code < 0) return -1;
    const char *paths[] = {plan->old_data, plan->old_memo};
    PROCESS4OPENER shown = {};
    shown.pid = -1;
    for (;;) {
        PROCESS4OPENER opener = {};
        if (process4find_opener(paths, 2, &opener) != 1) break;
        if (opener.pid != shown.pid || opener.which != shown.which) {
            screen4goto(1, 22);
            screen4clear_eol();
            screen4goto(1, 22);
            screen4printf("Waiting for process %d (%s) to close %s", opener.pid,
                          opener.name[0] != '\0' ? opener.name : "unknown", base_of(paths[opener.which]));
            shown = opener;
        }
        clock4sleep_past(clock4seconds());
    }
    return 0;
}
