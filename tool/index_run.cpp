// The tool's side of the index files: the lines a check run reports for
// each index file and tag, and --reindex, which rebuilds the index files of
// a table whose header needs no repair (another program changed the table
// without its indexes).
//
// --reindex keeps these promises:
// 1. Nothing is written before every tag of every index file has been
//    compiled, its keys recomputed and, where the old keys can be read,
//    compared with them; a refused tag leaves every file as it was.
// 2. The table is locked whole from before its first record is read until
//    the last rebuilt file is in place, so a program following the lock
//    convention cannot change a record the rebuilt keys no longer match.
// 3. Each rebuilt file is complete and synced under a work name beside its
//    index file, with the owner, group and mode of the file it replaces,
//    before a rename puts it in place: each index file is old or new, never
//    part of either. A fault before the renames removes the work files; the
//    old files stay.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform4.hpp"
#include "tool/tblmend.hpp"

namespace {

struct Lines {
    REPORT4 *report;
    const REPLACE4 *plan;
    int check;
};

void add_line(REPORT4 *report, const char *text) {
    if (report->index_line_count >= REPORT4_INDEX_LINES) {
        report->index_lines_dropped++;
        return;
    }
    snprintf(report->index_lines[report->index_line_count++], REPORT4_INDEX_LINE, "%s", text);
}

void on_note(void *context, const INDEX4NOTE *n) {
    Lines *l = static_cast<Lines *>(context);
    char shown[1024];
    replace4shown(l->plan, n->file, shown, sizeof shown);
    std::string what;
    if (n->tag != nullptr) {
        what = std::string("Index ") + shown + " tag " + n->tag + " (" + n->expression;
        if (n->filter != nullptr && n->filter[0] != '\0') what += std::string(" FOR ") + n->filter;
        what += ")";
    } else {
        what = std::string("Index ") + shown;
    }
    char text[REPORT4_INDEX_LINE];
    const char *detail = n->text != nullptr ? n->text : "";
    unsigned keys = unsigned(n->keys);
    switch (n->kind) {
    case INDEX4_NOTE_CURRENT:
        snprintf(text, sizeof text, "%s: current, %u key%s.", what.c_str(), keys, keys == 1 ? "" : "s");
        break;
    case INDEX4_NOTE_STALE:
        snprintf(text, sizeof text, "%s: stale: %s.", what.c_str(), detail);
        l->report->index_findings++;
        break;
    case INDEX4_NOTE_REBUILT:
        snprintf(text, sizeof text, "%s: rebuilt, %u key%s%s%s.", what.c_str(), keys, keys == 1 ? "" : "s",
                 detail[0] != '\0' ? "; " : "", detail);
        break;
    case INDEX4_NOTE_REFUSED:
        snprintf(text, sizeof text, "%s: cannot be rebuilt: %s.", what.c_str(), detail);
        l->report->index_findings++;
        l->report->index_refused++;
        break;
    case INDEX4_NOTE_UNREADABLE:
        snprintf(text, sizeof text, "%s cannot be read: %s.", what.c_str(), detail);
        l->report->index_findings++;
        break;
    case INDEX4_NOTE_MISSING:
        snprintf(text, sizeof text, "Structural index %s is missing: the header's index flag is set.", shown);
        l->report->index_findings++;
        break;
    case INDEX4_NOTE_UNATTACHED:
        snprintf(text, sizeof text, "Index %s is beside the table, but the header's index flag is clear.", shown);
        l->report->index_findings++;
        break;
    default:
        snprintf(text, sizeof text, "%s: %s.", what.c_str(), detail);
        break;
    }
    add_line(l->report, text);
}

// The work name of the i-th rebuilt file: beside its index file.
void work_name(const char *index_path, int i, char *name, size_t size) {
    std::string p(index_path);
    size_t slash = p.rfind('/');
    size_t dot = p.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) p.resize(dot);
    snprintf(name, size, "%s.$T1I%d", p.c_str(), i);
}

std::string folder_of(const char *path) {
    std::string p(path);
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : p.substr(0, slash));
}

}  // namespace

int16_t index4run_check(TABLE4 *table, const REPLACE4 *plan, REPORT4 *report) {
    INDEX4FOUND found;
    int16_t rc = index4find(table, &found);
    if (rc == 0) rc = index4find_single(table, &found);
    if (rc < 0) return rc;
    Lines lines{report, plan, 1};
    int32_t findings = 0;
    return index4check(table, &found, on_note, &lines, &findings);
}

int16_t index4run_reindex(ENGINE4 *engine, const char *name, const REPLACE4 *plan, REPORT4 *report) {
    engine->read_by_evidence = 1;
    engine->read_only = 0;
    TABLE4 *table = table4open(engine, name);
    if (table == nullptr) return engine->fault_code < 0 ? engine->fault_code : int16_t(-1);
    int16_t rc = table4lock_all(table);
    if (rc > 0) rc = -1;
    INDEX4FOUND found;
    if (rc == 0) rc = index4find(table, &found);
    if (rc == 0) rc = index4find_single(table, &found);
    if (rc < 0) {
        engine4close_all(engine);
        return rc;
    }
    // A killed earlier run's work files go first (the run holds the claim).
    if (rc == 0) rc = index4remove_sort_files(table);
    static char names[INDEX4_FILES_MAX][1100];
    const char *work[INDEX4_FILES_MAX];
    for (int16_t i = 0; rc == 0 && i < found.count; i++) {
        work_name(found.files[i].path, i, names[i], sizeof names[i]);
        work[i] = names[i];
        FILE4STATUS status;
        int exists = 0;
        rc = disk4status(engine, work[i], &status, &exists);
        if (rc == 0 && exists) rc = disk4remove(engine, work[i]);
    }
    if (rc < 0) {
        engine4close_all(engine);
        return rc;
    }
    Lines lines{report, plan, 0};
    if (found.structural_missing || found.unattached) {
        // Nothing to rebuild from: say so, and leave the table as it is.
        int32_t ignored = 0;
        INDEX4FOUND only = found;
        only.count = 0;
        index4check(table, &only, on_note, &lines, &ignored);
    }
    rc = found.count > 0 ? index4rebuild(table, &found, work, on_note, &lines) : 0;
    if (rc == 0) {
        // Each rebuilt file takes the owner, group and mode of the file it
        // replaces (the run's own files are private), then its name.
        for (int16_t i = 0; i < found.count && rc == 0; i++) {
            FILE4STATUS model;
            rc = disk4status(engine, found.files[i].path, &model, nullptr);
            if (rc == 0) rc = disk4keep_access(engine, &model, work[i]);
            if (rc == 0) rc = disk4sync_name(engine, work[i]);
        }
        for (int16_t i = 0; i < found.count && rc == 0; i++) rc = disk4rename(engine, work[i], found.files[i].path);
        if (rc == 0 && found.count > 0) rc = disk4sync_dir(engine, folder_of(found.files[0].path).c_str());
        if (rc < 0) {
            // A rename that failed leaves its work file and the old index.
            int16_t held = fault4set(engine, 0);
            for (int16_t i = 0; i < found.count; i++) {
                char path[1024];
                if (file4match_existing(work[i], path, sizeof path) == 1) disk4remove(engine, path);
            }
            fault4set(engine, held);
        }
    }
    int16_t unlocked = table4unlock_all(table);
    int16_t closed = engine4close_all(engine);
    if (rc != 0) return rc;
    if (unlocked < 0) return unlocked;
    return closed < 0 ? closed : 0;
}
