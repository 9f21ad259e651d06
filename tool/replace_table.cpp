// Putting the repaired copy in place of the damaged table, so that it can be
// interrupted anywhere.
//
// The pair is the data file and, when it is replaced, the memo file. The
// memo file is never rebuilt: a repaired memo file keeps every entry at its
// block, so each data file reads each memo file and the order of the renames
// does not matter. Invariants, in the order the steps keep them:
// 1. The repaired files get the old files' owner, group and permission bits
//    as far as the user may set them and never wider, and are synced to
//    disk, names included, before anything else happens. Work files are
//    created 0600 (the run's file mode mask).
// 2. Across file systems each repaired file is first copied into the
//    table's folder as NAME.$T1NEW and synced.
// 3. Each old file of the pair gets a second name NAME.$T1OLD in its folder:
//    a link, or where links are refused a synced copy. No replacement goes
//    on without one.
// 4. The intent record NAME.$T1RPL (NAME the data file's name) is written,
//    synced and its folder synced before the first rename. It names every
//    file of the pair, its second name and its repaired file, each with the
//    device, inode and size it had, so that a later run can tell which file
//    stands under which name. The run holds a lock on it while it lives.
// 5. Each old file is replaced by renaming the repaired one over it, never
//    by removing it first: every name always holds a whole file, old or new.
// 6. The folders are synced; only then are the second names removed (kept
//    under NAME.old, NAME.old.2, ... with --keep-old, never over an existing
//    file; a kept name that already names the old file, linked by a run
//    stopped before it removed the second name, is that file's kept name),
//    and the intent record last.
// 7. Every result is checked. A failure before the first rename leaves the
//    table as it was and removes only what this run made; a failure after it
//    puts the second names back (the repaired copy kept as $T1.DBF where a
//    link allows) and checks that too, every step tried even after one
//    failed. Row 22 says the true end state: the table left unchanged (with
//    where the complete repaired copy is, only when all of it was kept), or,
//    where a name still holds its repaired file, rows 22 to 24 say which
//    file holds what and the intent record stays for the next run.
// 8. Every run first looks for an intent record of its table (recovery
//    below), syncs it and its folder before acting on it, and then finishes
//    an interrupted replacement when every repaired file is still there,
//    else rolls it back; a name holding its second name's copy (put back
//    where links are refused) holds the old file. A second name is removed
//    only where its name holds the same old bytes (whole, or as a copy cut
//    short leaves them, when no record names it) or the replacement was
//    finished. Where a finished recovery kept the old files (--keep-old)
//    its row 22 line names them.
// 9. Each repaired file takes the exact name of the file it replaces, found
//    through a symbolic link (the link stays, its target is repaired).
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/platform4.hpp"
#include "tool/tblmend.hpp"

namespace {

constexpr size_t PATH = 1024;
constexpr const char *SECOND_SUFFIX = ".$T1OLD";
constexpr const char *STAGED_SUFFIX = ".$T1NEW";
constexpr const char *INTENT_SUFFIX = ".$T1RPL";
constexpr const char *INTENT_FIRST_LINE = "TBLMEND replacement 1";

bool join(char *out, const char *dir, const char *base) {
    int n = snprintf(out, PATH, "%s/%s", dir, base);
    return n > 0 && size_t(n) < PATH;
}

bool suffixed(char *out, const char *path, const char *suffix) {
    int n = snprintf(out, PATH, "%s%s", path, suffix);
    return n > 0 && size_t(n) < PATH;
}

const char *base_of(const char *path) {
    const char *base = path;
    for (const char *p = path; *p != '\0'; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

void dir_of(char *dir, const char *path) {
    const char *base = base_of(path);
    size_t n = size_t(base - path);
    if (n == 0) {
        strcpy(dir, ".");
    } else if (n == 1) {
        strcpy(dir, "/");
    } else {
        memcpy(dir, path, n - 1);
        dir[n - 1] = '\0';
    }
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

bool same_file(const FILE4STATUS &a, const FILE4STATUS &b) { return a.device == b.device && a.inode == b.inode; }

void say(const char *text) {
    screen4goto(1, 22);
    screen4clear_eol();
    screen4write(text);
}

// A quiet status: 1 when path names a file (status filled), 0 when nothing
// does, negative when it cannot be told (reported).
int exists(ENGINE4 *engine, const char *path, FILE4STATUS *status) {
    int there = 0;
    int16_t rc = disk4status(engine, path, status, &there);
    return rc < 0 ? rc : there;
}

// --------------------------------------------------------- one file

// One file of the pair: the table's file, its second name and the
// repaired file that takes its place.
struct SIDE4 {
    char name[PATH];    // the table's file (absolute, links resolved)
    char dir[PATH];     // its folder
    char second[PATH];  // the old file's second name
    char fresh[PATH];   // the repaired file renamed over name
    char made[PATH];    // the repaired file as the copy made it ($T1.DBF...)
    FILE4STATUS was;    // the old file
    FILE4STATUS second_status;
    FILE4STATUS fresh_status;
    int had_old;        // name held a file before
    int second_made;    // this run made the second name
    int staged;         // fresh is a copy of made (across file systems)
    int moved;          // fresh is made, moved into dir
    int renamed;        // fresh now stands under name
    int made_gone;      // made no longer holds the repaired file (moved, or lost in a rollback)
};

// ------------------------------------------------------ intent record

void put_escaped(char *&out, const char *end, const char *text) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0' && out + 4 < end; p++) {
        if (*p <= ' ' || *p == '%' || *p == 0x7F) {
            out += snprintf(out, size_t(end - out), "%%%02X", *p);
        } else {
            *out++ = char(*p);
        }
    }
}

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

void put_file(char *&out, const char *end, const char *key, const char *path, const FILE4STATUS &st) {
    out += snprintf(out, size_t(end - out), "%s ", key);
    put_escaped(out, end, path);
    out += snprintf(out, size_t(end - out), " %" PRIu64 " %" PRIu64 " %" PRId64 "\n", st.device, st.inode, st.size);
}

struct INTENT4 {
    int sides;
    SIDE4 side[2];
    int keep_old;
};

// The record: the first line, then per file of the pair its name, what it
// held, its second name and its repaired file, then the --keep-old flag and
// "end". Paths are written with %XX for blanks, controls and '%'.
int format_intent(char *text, size_t size, const INTENT4 *intent) {
    char *out = text;
    const char *end = text + size;
    out += snprintf(out, size_t(end - out), "%s\n", INTENT_FIRST_LINE);
    for (int i = 0; i < intent->sides; i++) {
        const SIDE4 &s = intent->side[i];
        put_file(out, end, "name", s.name, s.was);
        out += snprintf(out, size_t(end - out), "had %d\n", s.had_old);
        put_file(out, end, "second", s.had_old ? s.second : "-", s.second_status);
        put_file(out, end, "fresh", s.fresh, s.fresh_status);
        put_file(out, end, "made", s.made, s.fresh_status);
    }
    out += snprintf(out, size_t(end - out), "keep-old %d\nend\n", intent->keep_old);
    return out < end - 1 ? int(out - text) : -1;
}

bool parse_file(const char *&in, const char *key, char *path, FILE4STATUS *st) {
    size_t k = strlen(key);
    if (strncmp(in, key, k) != 0 || in[k] != ' ') return false;
    in += k + 1;
    if (!take_escaped(in, path, PATH)) return false;
    int used = 0;
    memset(st, 0, sizeof *st);
    if (sscanf(in, " %" SCNu64 " %" SCNu64 " %" SCNd64 "%n", &st->device, &st->inode, &st->size, &used) != 3)
        return false;
    in += used;
    if (*in != '\n') return false;
    in++;
    return true;
}

bool parse_intent(const char *text, INTENT4 *intent) {
    memset(intent, 0, sizeof *intent);
    const char *in = text;
    size_t first = strlen(INTENT_FIRST_LINE);
    if (strncmp(in, INTENT_FIRST_LINE, first) != 0 || in[first] != '\n') return false;
    in += first + 1;
    while (strncmp(in, "name ", 5) == 0) {
        if (intent->sides == 2) return false;
        SIDE4 &s = intent->side[intent->sides++];
        int used = 0;
        if (!parse_file(in, "name", s.name, &s.was)) return false;
        if (sscanf(in, "had %d\n%n", &s.had_old, &used) != 1 || used == 0) return false;
        in += used;
        if (!parse_file(in, "second", s.second, &s.second_status)) return false;
        if (!parse_file(in, "fresh", s.fresh, &s.fresh_status)) return false;
        FILE4STATUS made;
        if (!parse_file(in, "made", s.made, &made)) return false;
        dir_of(s.dir, s.name);
    }
    int used = 0;
    if (sscanf(in, "keep-old %d\n%n", &intent->keep_old, &used) != 1 || used == 0) return false;
    in += used;
    return intent->sides > 0 && strcmp(in, "end\n") == 0;
}

// ---------------------------------------------------------- kept names

// The first free name among NAME.old, NAME.old.2, ..., or the one that
// already names the file second names (a run killed between the link and
// the removal below left both): 0 (*linked set in the second case), or
// negative.
int16_t free_kept_name(ENGINE4 *engine, const char *name, const FILE4STATUS &second, char *kept, bool *linked) {
    *linked = false;
    for (int n = 1; n < 1000; n++) {
        char suffix[16];
        if (n == 1) {
            strcpy(suffix, ".old");
        } else {
            snprintf(suffix, sizeof suffix, ".old.%d", n);
        }
        if (!suffixed(kept, name, suffix)) break;
        FILE4STATUS st;
        int there = exists(engine, kept, &st);
        if (there < 0) return int16_t(there);
        if (there == 0) return 0;
        if (same_file(st, second)) {
            *linked = true;
            return 0;
        }
    }
    return fault4report(engine, FAULT4_RENAMING_FILE, "No free name to keep", name, nullptr);
}

// Gives the second name its say-so name (a link then a removal, so an
// existing file is never overwritten; a rename where links are refused).
int16_t keep_second(ENGINE4 *engine, const char *name, const char *second, const FILE4STATUS &second_status,
                    char *kept) {
    bool linked = false;
    int16_t rc = free_kept_name(engine, name, second_status, kept, &linked);
    if (rc != 0) return rc;
    if (!linked) {
        rc = disk4link(engine, second, kept);
        if (rc == DISK4_LINK_REFUSED) return disk4rename(engine, second, kept);
        if (rc != 0) return rc;
    }
    return disk4remove(engine, second);
}

// Syncs each distinct folder of the sides (and extra, when given).
int16_t sync_folders(ENGINE4 *engine, const INTENT4 *intent, const char *extra) {
    int16_t rc = disk4sync_dir(engine, intent->side[0].dir);
    if (rc == 0 && intent->sides > 1 && strcmp(intent->side[1].dir, intent->side[0].dir) != 0)
        rc = disk4sync_dir(engine, intent->side[1].dir);
    if (rc == 0 && extra != nullptr && strcmp(extra, intent->side[0].dir) != 0) rc = disk4sync_dir(engine, extra);
    return rc;
}

// Ends a finished replacement: second names removed (or kept under their
// say-so names, given in kept per side, else left empty), then the intent
// record. 0, or negative (reported).
int16_t finish_names(ENGINE4 *engine, INTENT4 *intent, const char *intent_path, char (*kept)[PATH]) {
    int16_t rc = 0;
    kept[0][0] = kept[1][0] = '\0';
    for (int i = 0; i < intent->sides && rc == 0; i++) {
        SIDE4 &s = intent->side[i];
        FILE4STATUS st;
        int there = s.had_old ? exists(engine, s.second, &st) : 0;
        if (there < 0) return int16_t(there);
        if (there == 0) continue;
        if (intent->keep_old) {
            rc = keep_second(engine, s.name, s.second, st, kept[i]);
            if (rc != 0) kept[i][0] = '\0';
        } else {
            rc = disk4remove(engine, s.second);
        }
        // A staged copy took the place of the run's own $T1 file.
        if (rc == 0 && s.staged && exists(engine, s.made, &st) == 1) rc = disk4remove(engine, s.made);
    }
    if (rc == 0) rc = sync_folders(engine, intent, nullptr);
    if (rc == 0) rc = disk4remove(engine, intent_path);
    if (rc == 0) rc = sync_folders(engine, intent, nullptr);
    return rc;
}

// The fault code held, cleared so that the calls of a rollback run.
int16_t take_fault(ENGINE4 *engine) {
    int16_t code = engine->fault_code;
    fault4set(engine, 0);
    return code;
}

}  // namespace

// ------------------------------------------------------------ planning

namespace {

// The table's data file for the engine name (extension DBF), into found.
// A database container is the table named .DBC, opened when no .DBF of that
// name exists: its repair replaces the .DBC (engine_name takes its
// extension). 1 when it exists, 0 when not, -1 when it cannot be mapped.
int data_file_of(char *engine_name, char *found) {
    int data_exists = file4match_existing(engine_name, found, PATH);
    if (data_exists != 0) return data_exists;
    char container[258];
    u4copy_bounded(container, engine_name, sizeof container);
    u4name_ext_kept(container, sizeof container, "DBC", 1);
    char path[PATH];
    if (file4match_existing(container, path, PATH) == 1) {
        u4copy_bounded(engine_name, container, 258);
        strcpy(found, path);
        return 1;
    }
    return 0;
}

}  // namespace

int replace4plan(REPLACE4 *plan, ENGINE4 *engine, const char *name, const char *memo_extension) {
    memset(plan, 0, sizeof *plan);
    plan->new_has_memo = memo_extension != nullptr;
    char engine_name[258];
    char found[PATH];
    if (strlen(name) + 5 > sizeof engine_name - 1) return -1;
    u4copy_bounded(engine_name, name, sizeof engine_name);
    // The letters as given: of two files that differ only in case, the
    // engine reads the one whose name has them.
    u4name_ext_kept(engine_name, sizeof engine_name, "DBF", 0);
    if (data_file_of(engine_name, found) < 0) return -1;
    // A symbolic link stays: its target is the file repaired.
    if (disk4resolve(engine, found, plan->old_data, PATH) != 0) return -1;
    u4copy_bounded(plan->shown_data, found, PATH);
    dir_of(plan->shown_dir, found);
    // Only the memo file the table reads is its own: a memo file beside a
    // table that has none (another table's, or one it cannot open) is not.
    // The memo file the engine read: the data file's name with the memo
    // extension in the letter case of the data file's own.
    char data_found[PATH];
    memcpy(data_found, found, PATH);
    char twin[PATH];
    int memo_exists =
        memo_extension != nullptr ? file4match_memo(data_found, memo_extension, found, PATH, twin, sizeof twin) : 0;
    if (memo_exists == 2) return -1;  // the engine refused such a table
    if (memo_exists < 0) return -1;
    if (memo_exists == 1 && disk4resolve(engine, found, plan->old_memo, PATH) != 0) return -1;
    if (memo_exists == 1) u4copy_bounded(plan->shown_memo, found, PATH);

    dir_of(plan->dir, plan->old_data);
    char memo_base[PATH];
    char ext[4];
    memo_extension_like(ext, plan->old_data);
    int n = snprintf(memo_base, sizeof memo_base, "%s.%s", base_of(name), ext);
    if (n < 0 || size_t(n) >= sizeof memo_base) return -1;
    if (!join(plan->new_memo_name, plan->dir, memo_base)) return -1;
    if (memo_exists != 1 && plan->new_has_memo) replace4shown(plan, plan->new_memo_name, plan->shown_memo, PATH);
    return 0;
}

void replace4shown(const REPLACE4 *plan, const char *path, char *shown, size_t size) {
    char dir[PATH];
    dir_of(dir, path);
    if (strcmp(dir, plan->dir) != 0) {
        u4copy_bounded(shown, path, size);
    } else if (base_of(plan->shown_data) == plan->shown_data) {
        u4copy_bounded(shown, base_of(path), size);
    } else {
        snprintf(shown, size, "%s/%s", plan->shown_dir, base_of(path));
    }
}

// ------------------------------------------------------------ the commit

namespace {

// Sets up one side: the old file and the repaired one (access kept, synced,
// staged into the folder across file systems).
int16_t prepare_side(ENGINE4 *engine, SIDE4 *s, const char *made) {
    if (disk4resolve(engine, made, s->made, PATH) != 0) return engine->fault_code;
    dir_of(s->dir, s->name);
    int there = exists(engine, s->name, &s->was);
    if (there < 0) return int16_t(there);
    s->had_old = there;
    if (!suffixed(s->second, s->name, SECOND_SUFFIX))
        return fault4report(engine, FAULT4_RENAMING_FILE, "Name too long:", s->name, nullptr);
    if (s->had_old) {
        int16_t rc = disk4keep_access(engine, &s->was, s->made);
        if (rc != 0) return rc;
    }
    int16_t rc = disk4sync_name(engine, s->made);
    if (rc != 0) return rc;
    // Into the table's folder: moved where it is one file system, else
    // copied and synced.
    if (!suffixed(s->fresh, s->name, STAGED_SUFFIX))
        return fault4report(engine, FAULT4_RENAMING_FILE, "Name too long:", s->name, nullptr);
    rc = disk4rename(engine, s->made, s->fresh);
    if (rc == DISK4_OTHER_DEVICE) {
        rc = disk4copy(engine, s->made, s->fresh);
        if (rc != 0) return rc;
        s->staged = 1;
        if (s->had_old && (rc = disk4keep_access(engine, &s->was, s->fresh)) != 0) return rc;
        if ((rc = disk4sync_name(engine, s->fresh)) != 0) return rc;
    } else if (rc != 0) {
        return rc;
    } else {
        s->moved = 1;
        s->made_gone = 1;
    }
    if (disk4status(engine, s->fresh, &s->fresh_status, nullptr) != 0) return engine->fault_code;
    return 0;
}

// The second name of the old file: a link, else a synced copy.
int16_t make_second(ENGINE4 *engine, SIDE4 *s) {
    if (!s->had_old) return 0;
    int16_t rc = disk4link(engine, s->name, s->second);
    if (rc == DISK4_LINK_REFUSED) rc = disk4copy(engine, s->name, s->second);
    if (rc != 0) return rc;
    s->second_made = 1;
    if (disk4status(engine, s->second, &s->second_status, nullptr) != 0) return engine->fault_code;
    return 0;
}

// The first failure of several, each cleared so that the next call runs.
void keep_first(int16_t *worst, int16_t code) {
    if (*worst == 0) *worst = code != 0 ? code : FAULT4_RENAMING_FILE;
}

// Removes what this run made before the first rename; the old files stood
// under their names all along. 0, or the first failure (reported); every
// step is tried.
int16_t undo_before_renames(ENGINE4 *engine, INTENT4 *intent, const char *intent_path, bool intent_made) {
    int16_t worst = 0;
    for (int i = 0; i < intent->sides; i++) {
        SIDE4 &s = intent->side[i];
        if (s.second_made) {
            if (disk4remove(engine, s.second) == 0) {
                s.second_made = 0;
            } else {
                keep_first(&worst, take_fault(engine));
            }
        }
        if (s.staged) {
            if (disk4remove(engine, s.fresh) == 0) {
                s.staged = 0;
            } else {
                keep_first(&worst, take_fault(engine));
            }
        }
        if (s.moved) {
            if (disk4rename(engine, s.fresh, s.made) == 0) {
                s.moved = 0;
                s.made_gone = 0;
            } else {
                keep_first(&worst, take_fault(engine));
            }
        }
    }
    if (intent_made && disk4remove(engine, intent_path) != 0) keep_first(&worst, take_fault(engine));
    return worst;
}

// Row 22 (and 23) for a table left as it was: where the complete repaired
// copy is, when every file of it still stands under its $T1 name.
void say_unchanged(const INTENT4 *intent, REPORT4 *report) {
    char line[6 * PATH];
    const SIDE4 &d = intent->side[0];
    bool whole = !d.made_gone && (intent->sides == 1 || !intent->side[1].made_gone);
    if (!whole) {
        snprintf(line, sizeof line, "%s left unchanged; the repaired copy was not kept", base_of(d.name));
        say(line);
        screen4goto(1, 23);
        screen4clear_eol();
        screen4write("A run again repairs the table");
        return;
    }
    if (intent->sides > 1) {
        snprintf(line, sizeof line, "%s left unchanged; the repaired copy is in %s and %s", base_of(d.name),
                 base_of(d.made), base_of(intent->side[1].made));
    } else {
        snprintf(line, sizeof line, "%s left unchanged; the repaired copy is in %s", base_of(d.name), base_of(d.made));
    }
    say(line);
    // What to do with it, on the row below.
    if (intent->sides > 1) {
        snprintf(line, sizeof line, "To use it, rename %s over %s and %s over %s", base_of(d.made), base_of(d.name),
                 base_of(intent->side[1].made), base_of(intent->side[1].name));
    } else {
        snprintf(line, sizeof line, "To use it, rename %s over %s", base_of(d.made), base_of(d.name));
    }
    screen4goto(1, 23);
    screen4clear_eol();
    screen4write(line);
    if (report != nullptr) {
        u4copy_bounded(report->left_copy, d.made, REPORT4_PATH);
        if (intent->sides > 1) u4copy_bounded(report->left_copy_memo, intent->side[1].made, REPORT4_PATH);
    }
}

// After a failure past the first rename: every renamed side gets its old
// file back from its second name (the repaired file keeps its $T1 name by a
// link where it can). 0 when the table is as it was.
int16_t roll_back(ENGINE4 *engine, INTENT4 *intent, const char *intent_path) {
    int16_t worst = 0;
    for (int i = 0; i < intent->sides; i++) {
        SIDE4 &s = intent->side[i];
        if (!s.renamed) continue;
        // The repaired file keeps its $T1 name by a second name where a
        // link allows (a staged copy left it there all along).
        if (s.made_gone) {
            int16_t linked = disk4link(engine, s.name, s.made);
            if (linked == 0) s.made_gone = 0;
            if (linked < 0) take_fault(engine);
        }
        int16_t rc = s.had_old ? disk4rename(engine, s.second, s.name) : disk4remove(engine, s.name);
        if (rc != 0) {
            keep_first(&worst, rc < 0 ? take_fault(engine) : FAULT4_RENAMING_FILE);
            continue;
        }
        // fresh is gone: it stood under the name, and the old file took it.
        s.renamed = 0;
        s.second_made = 0;
        s.moved = 0;
        s.staged = 0;
    }
    if (worst != 0) return worst;
    if (sync_folders(engine, intent, nullptr) != 0) return take_fault(engine);
    return undo_before_renames(engine, intent, intent_path, true);
}

// Rows 22 to 24 after a rollback that failed: which file holds what, a
// row for each file of the pair, then the record the next run goes by.
void say_mixed(const INTENT4 *intent, const char *intent_path, REPORT4 *report) {
    char rows[3][2 * PATH + 64];
    for (int i = 0; i < intent->sides; i++) {
        const SIDE4 &s = intent->side[i];
        const char *lead = i == 0 ? "Replacement incomplete: " : "";
        if (s.renamed && s.had_old) {
            snprintf(rows[i], sizeof rows[i], "%s%s is repaired, its old file is %s;", lead, base_of(s.name),
                     base_of(s.second));
        } else if (s.renamed) {
            snprintf(rows[i], sizeof rows[i], "%s%s is repaired, it had no old file;", lead, base_of(s.name));
        } else {
            snprintf(rows[i], sizeof rows[i], "%s%s is the old file;", lead, base_of(s.name));
        }
    }
    snprintf(rows[intent->sides], sizeof rows[0], "the next run finishes or undoes it (%s)", base_of(intent_path));
    char line[sizeof rows] = "";
    for (int i = 0; i <= intent->sides; i++) {
        screen4goto(1, 22 + i);
        screen4clear_eol();
        screen4write(rows[i]);
        if (i > 0) strcat(line, " ");
        strcat(line, rows[i]);
    }
    if (report != nullptr) u4copy_bounded(report->recovered, line, sizeof report->recovered);
}

}  // namespace

int16_t replace4commit(const REPLACE4 *plan, ENGINE4 *engine, int new_memo, int keep_old, REPORT4 *report) {
    if (engine->fault_code < 0) return engine->fault_code;
    INTENT4 intent = {};
    intent.keep_old = keep_old;
    intent.sides = new_memo ? 2 : 1;
    u4copy_bounded(intent.side[0].name, plan->old_data, PATH);
    if (new_memo)
        u4copy_bounded(intent.side[1].name, plan->old_memo[0] != '\0' ? plan->old_memo : plan->new_memo_name, PATH);
    const char *made[2] = {"$T1.DBF", "$T1.FPT"};
    for (int i = 0; i < intent.sides; i++) u4copy_bounded(intent.side[i].made, made[i], PATH);
    char intent_path[PATH];
    if (!suffixed(intent_path, plan->old_data, INTENT_SUFFIX)) {
        fault4report(engine, FAULT4_RENAMING_FILE, "Name too long:", plan->old_data, nullptr);
        say_unchanged(&intent, report);
        return engine->fault_code;
    }
    char made_path[2][PATH];
    for (int i = 0; i < intent.sides; i++) {
        if (file4match_name(made[i], made_path[i], PATH) != 0) {
            fault4report(engine, FAULT4_RENAMING_FILE, made[i], nullptr);
            say_unchanged(&intent, report);
            return engine->fault_code;
        }
        u4copy_bounded(intent.side[i].made, made_path[i], PATH);
    }

    // Before the first rename: nothing of the user's changes.
    int16_t rc = 0;
    for (int i = 0; i < intent.sides && rc == 0; i++) rc = prepare_side(engine, &intent.side[i], made_path[i]);
    for (int i = 0; i < intent.sides && rc == 0; i++) rc = make_second(engine, &intent.side[i]);
    char text[8 * PATH];
    int length = rc == 0 ? format_intent(text, sizeof text, &intent) : 0;
    if (rc == 0 && length < 0) rc = fault4report(engine, FAULT4_WRITING_FILE, intent_path, nullptr);
    DISKFILE4 record = {};
    record.handle = -1;
    bool intent_made = false;
    if (rc == 0) {
        int16_t exclusive = engine->exclusive_create;
        engine->exclusive_create = 1;
        rc = disk4create(&record, engine, intent_path, 0);
        engine->exclusive_create = exclusive;
        if (rc > 0) rc = fault4report(engine, FAULT4_CREATING_FILE, "File Name:", intent_path, nullptr);
        intent_made = rc == 0;
    }
    if (rc == 0) rc = disk4lock(&record, 0, 1);
    if (rc > 0) rc = fault4report(engine, FAULT4_LOCKING_FILE, intent_path, nullptr);
    if (rc == 0) rc = disk4write(&record, 0, text, uint16_t(length));
    if (rc == 0) rc = disk4sync_name(engine, intent_path);
    if (rc == 0) rc = sync_folders(engine, &intent, nullptr);
    if (rc != 0) {
        int16_t code = take_fault(engine);
        disk4close(&record);
        take_fault(engine);
        int16_t undone = undo_before_renames(engine, &intent, intent_path, intent_made);
        say_unchanged(&intent, report);
        if (undone != 0) {
            say("The table is unchanged; some work files of the run are left beside it");
        }
        fault4set(engine, code < 0 ? code : FAULT4_RENAMING_FILE);
        return engine->fault_code;
    }

    // The renames: each name holds a whole file, old or new, at every instant.
    for (int i = 0; i < intent.sides && rc == 0; i++) {
        rc = disk4rename(engine, intent.side[i].fresh, intent.side[i].name);
        if (rc == DISK4_OTHER_DEVICE)
            rc = fault4report(engine, FAULT4_RENAMING_FILE, intent.side[i].fresh, intent.side[i].name, nullptr);
        if (rc == 0) intent.side[i].renamed = 1;
    }
    if (rc == 0) rc = sync_folders(engine, &intent, nullptr);
    if (rc != 0) {
        int16_t code = take_fault(engine);
        int16_t undone = roll_back(engine, &intent, intent_path);
        disk4close(&record);
        take_fault(engine);
        bool any_renamed = false;
        for (int i = 0; i < intent.sides; i++) any_renamed = any_renamed || intent.side[i].renamed;
        if (undone == 0) {
            say_unchanged(&intent, report);
        } else if (!any_renamed) {
            // Every name holds its old file again; only the clean-up failed.
            say_unchanged(&intent, report);
            say("The table is unchanged; some work files of the run are left beside it");
        } else {
            say_mixed(&intent, intent_path, report);
        }
        fault4set(engine, code < 0 ? code : FAULT4_RENAMING_FILE);
        return engine->fault_code;
    }

    // Replaced and durable. The second names and the record go last.
    char kept[2][PATH];
    rc = finish_names(engine, &intent, intent_path, kept);
    if (report != nullptr && kept[0][0] != '\0') replace4shown(plan, kept[0], report->kept_data, REPORT4_PATH);
    if (report != nullptr && kept[1][0] != '\0') replace4shown(plan, kept[1], report->kept_memo, REPORT4_PATH);
    disk4close(&record);
    if (rc != 0) {
        // The table is repaired all the same; the next run finds the record
        // and ends what is left of it.
        take_fault(engine);
        char line[6 * PATH];
        snprintf(line, sizeof line, "%s is repaired; its old files stay as %s%s until the next run",
                 base_of(intent.side[0].name), base_of(intent.side[0].name), SECOND_SUFFIX);
        say(line);
    }
    return 0;
}

// ------------------------------------------------------------ recovery

namespace {

enum class Holds { old_file, new_file, other, nothing };

Holds what_holds(ENGINE4 *engine, const SIDE4 &s, int16_t *fault) {
    FILE4STATUS st;
    int there = exists(engine, s.name, &st);
    if (there < 0) *fault = int16_t(there);
    if (there <= 0) return Holds::nothing;
    if (same_file(st, s.fresh_status)) return Holds::new_file;
    // The old file, or its second name's copy that a rollback put back.
    if (s.had_old && (same_file(st, s.was) || same_file(st, s.second_status))) return Holds::old_file;
    return Holds::other;
}

bool still_there(ENGINE4 *engine, const char *path, const FILE4STATUS &recorded) {
    FILE4STATUS st;
    return exists(engine, path, &st) == 1 && same_file(st, recorded);
}

// Second names and staged copies a run left without a record: it stopped
// before its first rename (the record is written before it and removed
// after the second names), so the old files stood under their names all
// along. A second name goes only where it is the file under the name, or
// its bytes are that file's whole or as a copy cut short leaves them (else
// the table could not be repaired again: a second name is made only where
// none is); anything else stays.
void remove_unrecorded(ENGINE4 *engine, const char *data_path) {
    const char *exts[] = {nullptr, "FPT", "DBT", "DCT"};
    for (const char *ext : exts) {
        char engine_name[PATH];
        u4copy_bounded(engine_name, data_path, PATH);
        if (ext != nullptr) u4name_ext(engine_name, PATH, ext, 1);
        char name[PATH];
        if (file4match_existing(engine_name, name, PATH) != 1) continue;
        char second[PATH], staged[PATH];
        if (!suffixed(second, name, SECOND_SUFFIX) || !suffixed(staged, name, STAGED_SUFFIX)) continue;
        FILE4STATUS a, b;
        if (exists(engine, second, &b) == 1 && exists(engine, name, &a) == 1 &&
            (same_file(a, b) || disk4starts_like(engine, second, name) == 1))
            disk4remove(engine, second);
        if (exists(engine, staged, &b) == 1) disk4remove(engine, staged);
        take_fault(engine);
    }
}

}  // namespace

int16_t replace4recover(ENGINE4 *engine, const char *name, int check, REPORT4 *report) {
    if (engine->fault_code < 0) return engine->fault_code;
    char engine_name[258];
    if (strlen(name) + 5 > sizeof engine_name - 1) return 0;
    u4copy_bounded(engine_name, name, sizeof engine_name);
    u4name_ext_kept(engine_name, sizeof engine_name, "DBF", 0);  // as the open finds it
    char found[PATH], data[PATH], intent_path[PATH];
    if (data_file_of(engine_name, found) != 1) return 0;  // the open reports it
    if (disk4resolve(engine, found, data, PATH) != 0) return engine->fault_code;
    if (!suffixed(intent_path, data, INTENT_SUFFIX)) return 0;
    FILE4STATUS st;
    int there = exists(engine, intent_path, &st);
    if (there < 0) return engine->fault_code;
    if (there == 0) {
        if (!check) remove_unrecorded(engine, data);
        return 0;
    }
    if (check) {
        snprintf(report->recovered, sizeof report->recovered,
                 "An interrupted repair of %.120s was found; a run without --check finishes or undoes it", base_of(data));
        return 0;
    }

    // The record, held locked: a live run that is replacing the table holds
    // it, and this run waits for it as for any held lock.
    DISKFILE4 record;
    int16_t rc = disk4open(&record, engine, intent_path, 0);
    if (rc > 0) rc = fault4report(engine, FAULT4_OPENING_FILE, "File Name:", intent_path, nullptr);
    if (rc != 0) return engine->fault_code;
    rc = disk4lock(&record, 0, 1);
    if (rc == 50)
        rc = fault4report(engine, FAULT4_LOCKING_FILE, "Another run is replacing the table:", intent_path, nullptr);
    char text[8 * PATH + 1];
    int32_t length = rc == 0 ? disk4length(&record) : -1;
    if (rc == 0 && (length < 0 || length > int32_t(sizeof text) - 1)) length = -2;
    if (rc == 0 && length >= 0) rc = disk4read_all(&record, 0, text, uint16_t(length));
    if (rc != 0) {
        disk4close(&record);
        return engine->fault_code;
    }
    // The run that held the record may have finished meanwhile.
    if (!still_there(engine, intent_path, st)) {
        disk4close(&record);
        take_fault(engine);
        return 0;
    }
    INTENT4 intent;
    if (length < 0 || (text[length] = '\0', !parse_intent(text, &intent))) {
        // A record cut short by a crash while it was written: no rename had
        // begun, the old files stand under their names.
        disk4close(&record);
        rc = disk4remove(engine, intent_path);
        if (rc == 0) remove_unrecorded(engine, data);
        return engine->fault_code < 0 ? engine->fault_code : 0;
    }

    // The record is made durable, bytes and name, before anything is done
    // by it: the run that wrote it may have ended before its sync, and a
    // record that a power loss empties after a rename here would read as
    // one cut short before any rename.
    rc = disk4sync(&record);
    if (rc == 0) rc = sync_folders(engine, &intent, nullptr);
    if (rc != 0) {
        disk4close(&record);
        return engine->fault_code < 0 ? engine->fault_code : FAULT4_WRITING_FILE;
    }
    int16_t fault = 0;
    Holds holds[2] = {what_holds(engine, intent.side[0], &fault),
                      intent.sides > 1 ? what_holds(engine, intent.side[1], &fault) : Holds::new_file};
    if (fault < 0) {
        disk4close(&record);
        return fault;
    }
    bool forward = true;   // every repaired file is under its name or can still go there
    bool backward = true;  // every replaced name can get its old file back
    for (int i = 0; i < intent.sides; i++) {
        SIDE4 &s = intent.side[i];
        s.renamed = holds[i] == Holds::new_file;
        if (holds[i] == Holds::other || (holds[i] == Holds::nothing && s.had_old)) forward = backward = false;
        if (holds[i] != Holds::new_file && !still_there(engine, s.fresh, s.fresh_status)) forward = false;
        if (holds[i] == Holds::new_file && s.had_old && !still_there(engine, s.second, s.second_status))
            backward = false;
        FILE4STATUS made;
        s.staged = exists(engine, s.made, &made) == 1 && !same_file(made, s.fresh_status);
    }
    take_fault(engine);
    char line[6 * PATH];
    if (forward) {
        for (int i = 0; i < intent.sides && rc == 0; i++) {
            SIDE4 &s = intent.side[i];
            if (!s.renamed) rc = disk4rename(engine, s.fresh, s.name);
            if (rc == DISK4_OTHER_DEVICE)
                rc = fault4report(engine, FAULT4_RENAMING_FILE, s.fresh, s.name, nullptr);
        }
        if (rc == 0) rc = sync_folders(engine, &intent, nullptr);
        char kept[2][PATH] = {};
        if (rc == 0) rc = finish_names(engine, &intent, intent_path, kept);
        // What this run's own report says of kept files is of its own
        // replacement; the files the interrupted one kept are named here.
        int n = snprintf(line, sizeof line, "Finished the interrupted repair of %s", base_of(data));
        if (kept[0][0] != '\0' && kept[1][0] != '\0') {
            snprintf(line + n, sizeof line - size_t(n), "; damaged files kept as %s and %s", base_of(kept[0]),
                     base_of(kept[1]));
        } else if (kept[0][0] != '\0' || kept[1][0] != '\0') {
            snprintf(line + n, sizeof line - size_t(n), "; damaged file kept as %s",
                     base_of(kept[0][0] != '\0' ? kept[0] : kept[1]));
        }
    } else if (backward) {
        for (int i = 0; i < intent.sides && rc == 0; i++) {
            SIDE4 &s = intent.side[i];
            if (s.renamed) rc = s.had_old ? disk4rename(engine, s.second, s.name) : disk4remove(engine, s.name);
        }
        if (rc == 0) rc = sync_folders(engine, &intent, nullptr);
        for (int i = 0; i < intent.sides && rc == 0; i++) {
            SIDE4 &s = intent.side[i];
            if (s.had_old && still_there(engine, s.second, s.second_status)) rc = disk4remove(engine, s.second);
            if (rc == 0 && !s.renamed && still_there(engine, s.fresh, s.fresh_status)) rc = disk4remove(engine, s.fresh);
        }
        take_fault(engine);
        rc = disk4remove(engine, intent_path);
        if (rc == 0) rc = sync_folders(engine, &intent, nullptr);
        snprintf(line, sizeof line, "Undid the interrupted repair of %s; it is as it was", base_of(data));
    } else {
        disk4close(&record);
        return fault4report(engine, FAULT4_UNEXPECTED_INFORMATION, "An interrupted repair cannot be finished or undone:",
                            intent_path, "Its files are left as they are", nullptr);
    }
    disk4close(&record);
    if (rc != 0) return engine->fault_code < 0 ? engine->fault_code : FAULT4_RENAMING_FILE;
    say(line);
    u4copy_bounded(report->recovered, line, sizeof report->recovered);
    return 0;
}
