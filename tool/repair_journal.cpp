// The repair made where the bytes are, under a journal, so that it can be
// interrupted anywhere (a kill, a power loss, a failing call) and a later
// run finishes it.
//
// A repair changes a few bytes: the header area of the data file, the
// end-of-file marker after the last whole record, the memo file's next free
// block, and the length of the data file (a partial record or junk past the
// records dropped, or the marker's byte added). The journal NAME.$T1JNL
// beside the data file (NAME the data file's own name) holds all of it.
//
// Invariants, each kept by the function named:
// 1. Nothing is changed before the whole change is planned with the table
//    locked whole: each change's file, offset, old bytes and new bytes, each
//    file's old and new length, and the bytes a shortening drops
//    (journal4add, and the plan in salvage_run.cpp).
// 2. The journal is created with O_CREAT|O_EXCL|O_NOFOLLOW in the data
//    file's own folder (never over a file, never through a link), 0600 by
//    the run's file mode mask; it holds no path, only the device, inode,
//    size and modification time of each file it changes, every change with
//    its old and new bytes, the dropped tail and a checksum over all of it
//    (write_journal).
// 3. The journal and its folder are synced before the first change; then
//    the table's size and modification time are checked once more against
//    the plan, and where a program that takes no locks changed the table
//    meanwhile the journal goes and the run plans again (journal4repair).
// 4. The files are changed in this order: the data file's length (only
//    where the plan changes it, so that records a program appended after
//    the last check stay), the marker and memo bytes, the header last;
//    then the changed files are synced, and only then is the journal
//    removed and its folder synced (apply_changes, journal4repair). Every
//    change is the journal's new bytes at the journal's offset, so making
//    it again is harmless.
// 5. Every run looks for its table's journal first, with the data file
//    locked whole (a live run holds that lock from its plan to the
//    journal's removal, so a journal found under the lock is a dead run's)
//    (journal4recover).
// 6. A journal is acted on only when it is a plain file, owned by the user
//    the run acts as, writable by nobody else, opened without following a
//    link (open_journal). A journal cut short or failing its checksum was
//    never synced, so nothing was changed by it: it is removed
//    (journal4recover).
// 7. A whole journal is applied again only to the very files it names (the
//    device and inode of the data file the run opened, and of the memo file
//    beside it), while each holds its old or its new length and every
//    changed byte holds its old or its new value (a zero where the file was
//    grown); anything else means another program changed the table since,
//    and the run stops, names the journal and changes nothing
//    (matches_journal).
// 8. Every result is checked. A failure before the first change removes the
//    journal again and leaves the table as it was; a failure after it puts
//    every old byte and length back from the plan and the journal (synced)
//    and then removes the journal, and where that fails too the journal
//    stays, row 22 says so, and the next run finishes the repair
//    (journal4repair, undo_changes, say_interrupted).
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/platform4.hpp"
#include "tool/tblmend.hpp"

namespace {

constexpr size_t PATH = TOOL4_PATH;
constexpr char MAGIC[16] = {'T', 'B', 'L', 'M', 'E', 'N', 'D', ' ', 'J', 'N', 'L', ' ', '1', '\n', 0, 0};
constexpr char END_MARK[8] = {'J', 'N', 'L', ' ', 'E', 'N', 'D', '\n'};
constexpr uint32_t HEAD_BYTES = 32;
constexpr uint32_t FILE_BYTES = 48;
constexpr uint32_t CHANGE_BYTES = 16;
constexpr uint32_t TRAILER_BYTES = 16;
constexpr uint32_t MOST_CHANGE = 65535;
constexpr uint32_t CHUNK = 65536;
constexpr const char *JOURNAL_SUFFIX = ".$T1JNL";
constexpr const char *OLD_RECORD_SUFFIX = ".$T1RPL";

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

bool suffixed(char *out, const char *path, const char *suffix) {
    int n = snprintf(out, PATH, "%s%s", path, suffix);
    return n > 0 && size_t(n) < PATH;
}

void say(const char *text) {
    screen4goto(1, 22);
    screen4clear_eol();
    screen4write(text);
}

// ------------------------------------------------------------ checksum

// 64-bit FNV-1a over the journal's bytes in order.
struct SUM4 {
    uint64_t value = 0xcbf29ce484222325ull;
    void add(const void *bytes, size_t n) {
        const auto *p = static_cast<const uint8_t *>(bytes);
        for (size_t i = 0; i < n; i++) {
            value ^= p[i];
            value *= 0x100000001b3ull;
        }
    }
};

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t get64(const uint8_t *p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

// The bytes before the tail: head, files, changes.
uint32_t body_length(const JOURNAL4 *j) {
    uint32_t n = HEAD_BYTES + FILE_BYTES * uint32_t(j->file_count);
    for (int i = 0; i < j->change_count; i++) n += CHANGE_BYTES + j->changes[i].old_length + j->changes[i].length;
    return n;
}

void format_body(const JOURNAL4 *j, uint8_t *out) {
    memset(out, 0, HEAD_BYTES);
    memcpy(out, MAGIC, sizeof MAGIC);
    put32(out + 16, uint32_t(j->file_count));
    put32(out + 20, uint32_t(j->change_count));
    put32(out + 24, j->tail_length);
    uint8_t *at = out + HEAD_BYTES;
    for (int i = 0; i < j->file_count; i++) {
        memset(at, 0, FILE_BYTES);
        put64(at, j->identity[i].device);
        put64(at + 8, j->identity[i].inode);
        put64(at + 16, uint64_t(j->identity[i].size));
        put64(at + 24, uint64_t(j->identity[i].changed_sec));
        put64(at + 32, uint64_t(j->identity[i].changed_nsec));
        put32(at + 40, j->new_length[i]);
        at += FILE_BYTES;
    }
    for (int i = 0; i < j->change_count; i++) {
        const JOURNAL4CHANGE &c = j->changes[i];
        put32(at, c.file);
        put32(at + 4, c.offset);
        put32(at + 8, c.length);
        put32(at + 12, c.old_length);
        at += CHANGE_BYTES;
        memcpy(at, c.old_bytes, c.old_length);
        at += c.old_length;
        memcpy(at, c.new_bytes, c.length);
        at += c.length;
    }
}

// Reads the body back into j (its change bytes point into body). False
// when it is not one this run writes.
bool parse_body(const uint8_t *body, uint32_t length, JOURNAL4 *j) {
    memset(j, 0, sizeof *j);
    if (length < HEAD_BYTES || memcmp(body, MAGIC, sizeof MAGIC) != 0) return false;
    uint32_t files = get32(body + 16), changes = get32(body + 20);
    if (files < 1 || files > 2 || changes > JOURNAL4_MOST_CHANGES) return false;
    j->file_count = int(files);
    j->change_count = int(changes);
    j->tail_length = get32(body + 24);
    uint32_t at = HEAD_BYTES;
    for (uint32_t i = 0; i < files; i++) {
        if (length - at < FILE_BYTES) return false;
        const uint8_t *f = body + at;
        j->identity[i].device = get64(f);
        j->identity[i].inode = get64(f + 8);
        j->identity[i].size = int64_t(get64(f + 16));
        j->identity[i].changed_sec = int64_t(get64(f + 24));
        j->identity[i].changed_nsec = int64_t(get64(f + 32));
        j->new_length[i] = get32(f + 40);
        at += FILE_BYTES;
    }
    for (uint32_t i = 0; i < changes; i++) {
        if (length - at < CHANGE_BYTES) return false;
        JOURNAL4CHANGE &c = j->changes[i];
        c.file = uint8_t(get32(body + at));
        c.offset = get32(body + at + 4);
        c.length = get32(body + at + 8);
        c.old_length = get32(body + at + 12);
        at += CHANGE_BYTES;
        if (c.file >= files || c.length > MOST_CHANGE || c.old_length > c.length) return false;
        if (length - at < c.old_length + c.length) return false;
        c.old_bytes = const_cast<uint8_t *>(body + at);
        at += c.old_length;
        c.new_bytes = const_cast<uint8_t *>(body + at);
        at += c.length;
    }
    return at == length;
}

// ------------------------------------------------------- file services

// A failed call, reported with its file's name.
// (as the disk layer words it: writes, closes and lengths name the file
// alone).
int16_t failed(ENGINE4 *engine, int16_t code, long result, const char *path) {
    fault4reason(engine, result);
    if (code == FAULT4_WRITING_FILE || code == FAULT4_CLOSING_FILE || code == FAULT4_FILE_LENGTH)
        return fault4report(engine, code, path, nullptr);
    return fault4report(engine, code, "File Name:", path, nullptr);
}

int16_t write_all(ENGINE4 *engine, int fd, uint32_t pos, const void *bytes, uint32_t n, const char *path) {
    long w = file4services()->write_at(fd, pos, bytes, n);
    if (w != long(n)) return failed(engine, FAULT4_WRITING_FILE, w < 0 ? w : -EIO, path);
    return 0;
}

int16_t sync_folder(ENGINE4 *engine, const char *dir) { return disk4sync_dir(engine, dir); }

// Writes the journal (invariant 2): body, tail, checksum, then syncs it and
// its folder. 0, or negative (reported; a journal this run made is removed
// again, or JOURNAL4_LEFT where even that failed). EEXIST comes back
// unreported as 1: a journal is there already.
int16_t write_journal(ENGINE4 *engine, const TABLE4FILES *files, const JOURNAL4 *j) {
    const FILE4SERVICES *fs = file4services();
    int fd = fs->open(files->journal, FILE4_CREATE, FILE4_EXCLUSIVE | FILE4_NO_FOLLOW | FILE4_PRIVATE);
    if (fd == -EEXIST) return 1;
    if (fd < 0) {
        fault4reason(engine, fd);
        return fault4report(engine, FAULT4_CREATING_FILE, "File Name:", files->shown_journal, nullptr);
    }
    uint32_t body = body_length(j);
    auto *bytes = static_cast<uint8_t *>(pool4heap_alloc_records(body > CHUNK ? body : CHUNK));
    int16_t rc = 0;
    if (bytes == nullptr) rc = fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
    SUM4 sum;
    if (rc == 0) {
        format_body(j, bytes);
        sum.add(bytes, body);
        rc = write_all(engine, fd, 0, bytes, body, files->shown_journal);
    }
    // The tail, read from the data file in pieces.
    uint32_t at = body;
    for (uint32_t done = 0; rc == 0 && done < j->tail_length;) {
        uint32_t n = j->tail_length - done < CHUNK ? j->tail_length - done : CHUNK;
        long r = fs->read_at(j->files[0]->handle, j->new_length[0] + done, bytes, n);
        if (r != long(n)) {
            rc = failed(engine, FAULT4_READING_FILE, r < 0 ? r : -EIO, j->files[0]->name);
            break;
        }
        sum.add(bytes, n);
        rc = write_all(engine, fd, at, bytes, n, files->shown_journal);
        at += n;
        done += n;
    }
    if (rc == 0) {
        uint8_t trailer[TRAILER_BYTES];
        put64(trailer, sum.value);
        memcpy(trailer + 8, END_MARK, sizeof END_MARK);
        rc = write_all(engine, fd, at, trailer, sizeof trailer, files->shown_journal);
    }
    if (rc == 0) {
        int synced = fs->sync(fd);
        if (synced != 0) rc = failed(engine, FAULT4_WRITING_FILE, synced, files->shown_journal);
    }
    pool4heap_free(bytes);
    int closed = fs->close(fd);
    if (rc == 0 && closed != 0) rc = failed(engine, FAULT4_CLOSING_FILE, closed, files->shown_journal);
    if (rc == 0) rc = sync_folder(engine, files->dir);
    if (rc != 0) {
        // Nothing was changed: the journal this run made goes again.
        int16_t code = fault4set(engine, 0);
        int removed = fs->remove(files->journal);
        if (removed == 0) fs->sync_dir(files->dir);
        fault4set(engine, code);
        return removed == 0 || removed == -ENOENT ? rc : JOURNAL4_LEFT;
    }
    return rc;
}

// Removes the journal and syncs its folder. 0 or negative (reported).
int16_t remove_journal(ENGINE4 *engine, const TABLE4FILES *files) {
    int rc = file4services()->remove(files->journal);
    if (rc != 0 && rc != -ENOENT) return failed(engine, FAULT4_REMOVING_FILE, rc, files->shown_journal);
    return sync_folder(engine, files->dir);
}

// Invariant 4: lengths, then the bytes in the journal's order (the header
// last), then the syncs of every file changed.
int16_t apply_changes(ENGINE4 *engine, const JOURNAL4 *j) {
    for (int i = 0; i < j->file_count; i++) {
        DISKFILE4 *file = j->files[i];
        int16_t rc = disk4buffer_end(file);
        if (rc != 0) return rc;
        int32_t now = disk4length(file);
        if (now < 0) return -1;
        // Only a length the plan changes is set: a file that grew after the
        // plan's last check (a program that takes no locks) keeps what it
        // gained.
        if (j->new_length[i] != uint32_t(j->identity[i].size) && uint32_t(now) != j->new_length[i] &&
            disk4set_length(file, j->new_length[i]) != 0)
            return -1;
    }
    for (int i = 0; i < j->change_count; i++) {
        const JOURNAL4CHANGE &c = j->changes[i];
        if (disk4write(j->files[c.file], c.offset, c.new_bytes, uint16_t(c.length)) != 0) return -1;
    }
    for (int i = 0; i < j->file_count; i++)
        if (disk4sync(j->files[i]) != 0) return -1;
    (void)engine;
    return 0;
}

// Row 22 after a failure once the first change may have been made: the
// journal stays and the next run finishes the repair.
void say_interrupted(const TABLE4FILES *files, REPORT4 *report) {
    char line[3 * PATH];
    snprintf(line, sizeof line, "The next run finishes the repair of %s (%s)", base_of(files->shown_data),
             base_of(files->journal));
    say(line);
    if (report != nullptr) u4copy_bounded(report->recovered, line, sizeof report->recovered);
}

// After a failure among the changes: every file back to its old bytes and
// length, from the plan and the journal's tail, and synced. 0, or negative
// (the journal then stays for the next run).
int16_t undo_changes(ENGINE4 *engine, const TABLE4FILES *files, const JOURNAL4 *j) {
    const FILE4SERVICES *fs = file4services();
    DISKFILE4 *data = j->files[0];
    if (j->tail_length > 0) {
        int fd = fs->open(files->journal, FILE4_OPEN_READ, FILE4_NO_FOLLOW);
        if (fd < 0) return failed(engine, FAULT4_OPENING_FILE, fd, files->shown_journal);
        auto *piece = static_cast<uint8_t *>(pool4heap_alloc_records(CHUNK));
        int16_t rc = piece == nullptr ? fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr) : int16_t(0);
        uint32_t from = body_length(j);
        for (uint32_t done = 0; rc == 0 && done < j->tail_length;) {
            uint32_t n = j->tail_length - done < CHUNK ? j->tail_length - done : CHUNK;
            long r = fs->read_at(fd, from + done, piece, n);
            if (r != long(n)) {
                rc = failed(engine, FAULT4_READING_FILE, r < 0 ? r : -EIO, files->shown_journal);
                break;
            }
            if (disk4write(data, j->new_length[0] + done, piece, uint16_t(n)) != 0) rc = -1;
            done += n;
        }
        pool4heap_free(piece);
        fs->close(fd);
        if (rc != 0) return rc;
    }
    for (int i = 0; i < j->file_count; i++)
        if (disk4set_length(j->files[i], uint32_t(j->identity[i].size)) != 0) return -1;
    for (int i = j->change_count - 1; i >= 0; i--) {
        const JOURNAL4CHANGE &c = j->changes[i];
        if (c.old_length > 0 && disk4write(j->files[c.file], c.offset, c.old_bytes, uint16_t(c.old_length)) != 0)
            return -1;
    }
    for (int i = 0; i < j->file_count; i++)
        if (disk4sync(j->files[i]) != 0) return -1;
    return 0;
}

bool same_identity(const FILE4STATUS &a, const FILE4STATUS &b) { return a.device == b.device && a.inode == b.inode; }

// ----------------------------------------------------------- recovery

// Opens the journal for reading as invariant 6 asks. The descriptor, 0
// when there is none, or negative (reported: a journal not to be acted on).
int open_journal(ENGINE4 *engine, const TABLE4FILES *files, FILE4STATUS *status) {
    const FILE4SERVICES *fs = file4services();
    int fd = fs->open(files->journal, FILE4_OPEN_READ, FILE4_NO_FOLLOW);
    if (fd == -ENOENT) return 0;
    const char *why = nullptr;
    if (fd == -ELOOP) why = "It is a symbolic link.";
    else if (fd == FILE4_NOT_REGULAR || fd == -EISDIR) why = "It is not a plain file.";
    if (fd < 0 && why == nullptr) {
        fault4reason(engine, fd);
        return fault4report(engine, FAULT4_OPENING_FILE, "File Name:", files->shown_journal, nullptr);
    }
    if (fd >= 0) {
        int rc = fs->file_status(fd, status);
        if (rc != 0) {
            fs->close(fd);
            return failed(engine, FAULT4_OPENING_FILE, rc, files->shown_journal);
        }
        if (int64_t(status->owner) != fs->user()) why = "It belongs to another user.";
        else if ((status->mode & 022) != 0) why = "Other users may write it.";
        else if (!status->regular) why = "It is not a plain file.";
        if (why == nullptr) return fd;
        fs->close(fd);
    }
    return fault4report(engine, FAULT4_UNEXPECTED_INFORMATION, "A repair journal that is not this run's to act on:",
                        files->shown_journal, why, "Nothing was changed. Look at it, then remove it.", nullptr);
}

// Reads the whole journal: 1 with j filled (its bytes in *body, to be
// freed), 0 when it is cut short or fails its checksum, negative when it
// cannot be read (reported).
int read_journal(ENGINE4 *engine, const TABLE4FILES *files, int fd, int64_t size, JOURNAL4 *j, uint8_t **body) {
    *body = nullptr;
    const FILE4SERVICES *fs = file4services();
    if (size < int64_t(HEAD_BYTES + TRAILER_BYTES) || size > int64_t(INT32_MAX)) return 0;
    uint8_t head[HEAD_BYTES];
    long r = fs->read_at(fd, 0, head, HEAD_BYTES);
    if (r < 0) return failed(engine, FAULT4_READING_FILE, r, files->shown_journal);
    if (r != long(HEAD_BYTES) || memcmp(head, MAGIC, sizeof MAGIC) != 0) return 0;
    // The body's length, from the counts it gives, bounded before it is read.
    uint32_t n_files = get32(head + 16), n_changes = get32(head + 20), tail = get32(head + 24);
    if (n_files < 1 || n_files > 2 || n_changes > JOURNAL4_MOST_CHANGES) return 0;
    uint64_t most = HEAD_BYTES + FILE_BYTES * uint64_t(n_files) + (CHANGE_BYTES + 2 * uint64_t(MOST_CHANGE)) * n_changes;
    uint64_t body_most = uint64_t(size) - TRAILER_BYTES - tail;
    if (uint64_t(size) < TRAILER_BYTES + uint64_t(tail) || body_most > most) return 0;
    uint32_t body_bytes = uint32_t(body_most);
    auto *bytes = static_cast<uint8_t *>(pool4heap_alloc_records(body_bytes > CHUNK ? body_bytes : CHUNK));
    if (bytes == nullptr) return fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
    r = fs->read_at(fd, 0, bytes, body_bytes);
    if (r != long(body_bytes)) {
        pool4heap_free(bytes);
        return r < 0 ? failed(engine, FAULT4_READING_FILE, r, files->shown_journal) : 0;
    }
    SUM4 sum;
    sum.add(bytes, body_bytes);
    if (!parse_body(bytes, body_bytes, j) || j->tail_length != tail) {
        pool4heap_free(bytes);
        return 0;
    }
    // The tail counts in the checksum; its bytes are kept only in the
    // journal (a finished repair does not need them).
    auto *piece = static_cast<uint8_t *>(pool4heap_alloc_records(CHUNK));
    if (piece == nullptr) {
        pool4heap_free(bytes);
        return fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
    }
    for (uint32_t done = 0; done < tail;) {
        uint32_t n = tail - done < CHUNK ? tail - done : CHUNK;
        r = fs->read_at(fd, body_bytes + done, piece, n);
        if (r != long(n)) {
            pool4heap_free(piece);
            pool4heap_free(bytes);
            return r < 0 ? failed(engine, FAULT4_READING_FILE, r, files->shown_journal) : 0;
        }
        sum.add(piece, n);
        done += n;
    }
    uint8_t trailer[TRAILER_BYTES];
    r = fs->read_at(fd, body_bytes + tail, trailer, TRAILER_BYTES);
    pool4heap_free(piece);
    if (r < 0) {
        pool4heap_free(bytes);
        return failed(engine, FAULT4_READING_FILE, r, files->shown_journal);
    }
    if (r != long(TRAILER_BYTES) || get64(trailer) != sum.value || memcmp(trailer + 8, END_MARK, 8) != 0) {
        pool4heap_free(bytes);
        return 0;
    }
    *body = bytes;
    return 1;
}

// Invariant 7: 1 when every file holds what the journal's changes leave
// before, during or after them; 0 when not; negative (reported) when a
// file cannot be read.
int matches_journal(const JOURNAL4 *j) {
    auto *now = static_cast<uint8_t *>(pool4heap_alloc_records(MOST_CHANGE + 1));
    if (now == nullptr) return fault4report(j->files[0]->engine, FAULT4_OUT_OF_MEMORY, nullptr);
    int result = 1;
    for (int i = 0; i < j->file_count && result == 1; i++) {
        int32_t length = disk4length(j->files[i]);
        if (length < 0) result = -1;
        else if (int64_t(length) != j->identity[i].size && uint32_t(length) != j->new_length[i]) result = 0;
    }
    for (int i = 0; i < j->change_count && result == 1; i++) {
        const JOURNAL4CHANGE &c = j->changes[i];
        DISKFILE4 *file = j->files[c.file];
        uint16_t got = disk4read(file, c.offset, now, uint16_t(c.length));
        if (file->engine->fault_code < 0) {
            result = -1;
            break;
        }
        for (uint32_t k = 0; k < c.length && result == 1; k++) {
            bool old_byte = k < c.old_length && now[k] == c.old_bytes[k];
            bool grown = k >= c.old_length && now[k] == 0;
            if (k < got && !(now[k] == c.new_bytes[k] || old_byte || grown)) result = 0;
            if (k >= got && k < c.old_length && int64_t(c.offset) + k < j->identity[c.file].size &&
                uint32_t(c.offset + k) < j->new_length[c.file])
                result = 0;  // a byte the journal needs is gone
        }
    }
    pool4heap_free(now);
    return result;
}

// The memo file beside the data file with the journal's identity, opened
// into memo: 1, 0 when none is, negative (reported).
int open_memo_named(ENGINE4 *engine, const TABLE4FILES *files, const FILE4STATUS &wanted, DISKFILE4 *memo) {
    for (const char *ext : {"FPT", "DBT", "DCT"}) {
        char path[PATH];
        if (table4files_memo(files, ext, path, sizeof path) != 0) continue;
        int16_t report = engine->report_open_fault, follow = engine->no_follow;
        engine->report_open_fault = 0;
        engine->no_follow = 1;  // a memo file is never reached through a link
        int16_t rc = disk4open(memo, engine, path, 1);
        engine->report_open_fault = report;
        engine->no_follow = follow;
        if (rc == 70) {
            engine->fault_code = 0;
            continue;
        }
        if (rc != 0) return -1;
        FILE4STATUS st;
        int got = file4services()->file_status(memo->handle, &st);
        if (got == 0 && same_identity(st, wanted)) return 1;
        disk4close(memo);
        if (got != 0) return failed(engine, FAULT4_OPENING_FILE, got, path);
    }
    return 0;
}

}  // namespace

// ------------------------------------------------------------- the plan

int16_t journal4add(ENGINE4 *engine, JOURNAL4 *j, uint8_t file, uint32_t offset, const uint8_t *old_bytes,
                    uint32_t old_length, const uint8_t *new_bytes, uint32_t length) {
    if (j->change_count >= JOURNAL4_MOST_CHANGES || length > MOST_CHANGE || old_length > length || length == 0)
        return fault4report(engine, FAULT4_UNEXPECTED_PARAMETER, "journal4add()", nullptr);
    auto *bytes = static_cast<uint8_t *>(pool4heap_alloc_records(size_t(old_length) + length));
    if (bytes == nullptr) return fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
    JOURNAL4CHANGE &c = j->changes[j->change_count++];
    c.file = file;
    c.offset = offset;
    c.length = length;
    c.old_length = old_length;
    c.old_bytes = bytes;
    c.new_bytes = bytes + old_length;
    memcpy(c.old_bytes, old_bytes, old_length);
    memcpy(c.new_bytes, new_bytes, length);
    c.owned = 1;
    return 0;
}

void journal4release(JOURNAL4 *j) {
    for (int i = 0; i < j->change_count; i++)
        if (j->changes[i].owned) pool4heap_free(j->changes[i].old_bytes);
    j->change_count = 0;
}

int16_t table4files_find(ENGINE4 *engine, const char *name, TABLE4FILES *files) {
    memset(files, 0, sizeof *files);
    char engine_name[258];
    if (strlen(name) + 5 > sizeof engine_name - 1) return 1;  // the open reports it
    u4copy_bounded(engine_name, name, sizeof engine_name);
    // The letters as given: of two files that differ only in case, the
    // engine reads the one whose name has them.
    u4name_ext_kept(engine_name, sizeof engine_name, "DBF", 0);
    char found[PATH];
    int exists = file4match_existing(engine_name, found, PATH);
    if (exists == 0) {
        // A database container is the table named .DBC, opened when no
        // .DBF of that name exists.
        char container[258];
        u4copy_bounded(container, engine_name, sizeof container);
        u4name_ext_kept(container, sizeof container, "DBC", 1);
        exists = file4match_existing(container, found, PATH);
    }
    // A folder that cannot be read is a fault here: the run must not go on
    // without having looked for a journal.
    if (exists < 0) {
        int reason = file4match_reason(engine_name, found, PATH);
        if (reason == -ENOENT || reason == -ENOTDIR) return 1;  // no table there: the open says so
        fault4reason(engine, reason);
        return fault4report(engine, FAULT4_OPENING_FILE, "File Name:", engine_name, nullptr);
    }
    if (exists != 1) return 1;
    FILE4STATUS st;
    int there = 0;
    if (disk4status(engine, found, &st, &there) != 0) return engine->fault_code;
    if (there == 0) return 1;
    if (disk4resolve(engine, found, files->data, PATH) != 0) return engine->fault_code;
    u4copy_bounded(files->shown_data, found, PATH);
    dir_of(files->shown_dir, found);
    dir_of(files->dir, files->data);
    // A symbolic link stays: the file it leads to is repaired.
    u4copy_bounded(files->open_name, name, PATH);
    u4copy_bounded(files->open_data, found, PATH);
    if (!suffixed(files->journal, files->data, JOURNAL_SUFFIX) ||
        !suffixed(files->old_record, files->data, OLD_RECORD_SUFFIX))
        return fault4report(engine, FAULT4_OPENING_FILE, "Name too long:", files->data, nullptr);
    table4files_shown(files, files->journal, files->shown_journal, PATH);
    table4files_shown(files, files->old_record, files->shown_old_record, PATH);
    return 0;
}

int16_t table4files_trusted(ENGINE4 *engine, const TABLE4FILES *files, const FILE4STATUS *opened) {
    const FILE4SERVICES *fs = file4services();
    FILE4STATUS named, folder;
    int rc = fs->status(files->shown_data, &named);
    if (rc != 0) {
        fault4reason(engine, rc);
        return fault4report(engine, FAULT4_OPENING_FILE, "File Name:", files->shown_data, nullptr);
    }
    if (named.device != opened->device || named.inode != opened->inode)
        return fault4report(engine, FAULT4_OPENING_FILE, "File Name:", files->shown_data,
                            "Another file took the table's name while it was opened.", nullptr);
    if (!named.link) return 0;
    // The kernel's rule for links in folders others may write, kept by the
    // tool itself: a link is followed where it is the user's own or the
    // folder owner's, or nobody else may write the folder.
    rc = fs->status(files->shown_dir, &folder);
    if (rc != 0) {
        fault4reason(engine, rc);
        return fault4report(engine, FAULT4_OPENING_FILE, "File Name:", files->shown_dir, nullptr);
    }
    int64_t user = fs->user();
    if (int64_t(named.link_owner) == user || named.link_owner == folder.owner || (folder.mode & 022) == 0) return 0;
    return fault4report(engine, FAULT4_OPENING_FILE, "File Name:", files->shown_data,
                        "A symbolic link of another user in a folder others may write: it is not followed.",
                        "Nothing was changed.", nullptr);
}

int table4files_memo(const TABLE4FILES *files, const char *ext, char *path, size_t size) {
    char twin[PATH];
    return file4match_memo(files->open_data, ext, path, size, twin, sizeof twin) == 1 ? 0 : -1;
}

void table4files_shown(const TABLE4FILES *files, const char *path, char *shown, size_t size) {
    char dir[PATH];
    dir_of(dir, path);
    if (strcmp(dir, files->dir) != 0 && strcmp(dir, files->shown_dir) != 0) {
        snprintf(shown, size, "%s", path);
    } else if (base_of(files->shown_data) == files->shown_data) {
        snprintf(shown, size, "%s", base_of(path));
    } else {
        snprintf(shown, size, "%s/%s", files->shown_dir, base_of(path));
    }
}

int16_t journal4recover(ENGINE4 *engine, const TABLE4FILES *files, DISKFILE4 *run_file, int check, REPORT4 *report) {
    if (engine->fault_code < 0) return -1;
    const FILE4SERVICES *fs = file4services();
    // Is anything under the journal's name (a link to nowhere included)?
    int probe = fs->open(files->journal, FILE4_OPEN_READ, FILE4_NO_FOLLOW);
    if (probe >= 0) fs->close(probe);
    if (probe == -ENOENT) return 0;
    if (check) {
        snprintf(report->recovered, sizeof report->recovered,
                 "An interrupted repair of %.100s was found (%.60s); a run without --check finishes it",
                 base_of(files->shown_data), base_of(files->journal));
        return 0;
    }

    // The data file, locked whole: a live run holds this lock until its
    // journal is gone (invariant 5).
    DISKFILE4 &data = *run_file;
    int16_t rc = table4lock_data_file(&data);
    if (rc == 50) rc = fault4report(engine, FAULT4_LOCKING_FILE, files->shown_data, nullptr);
    if (rc != 0) return engine->fault_code;
    DISKFILE4 memo = {};
    memo.handle = -1;
    uint8_t *body = nullptr;
    JOURNAL4 j = {};
    FILE4STATUS journal_status;
    int fd = open_journal(engine, files, &journal_status);
    int whole = 0;
    if (fd > 0) {
        whole = read_journal(engine, files, fd, journal_status.size, &j, &body);
        fs->close(fd);
    }
    int16_t result = 0;
    char line[2 * PATH] = "";
    if (fd < 0 || whole < 0) {
        result = engine->fault_code < 0 ? engine->fault_code : int16_t(-1);
    } else if (fd > 0 && whole == 0) {
        // Invariant 6: never synced, so nothing was changed by it.
        result = remove_journal(engine, files);
    } else if (fd > 0) {
        FILE4STATUS data_status;
        int got = fs->file_status(data.handle, &data_status);
        if (got != 0) {
            result = failed(engine, FAULT4_OPENING_FILE, got, files->shown_data);
        } else {
            j.files[0] = &data;
            bool named = same_identity(data_status, j.identity[0]);
            if (named && j.file_count == 2) {
                int opened = open_memo_named(engine, files, j.identity[1], &memo);
                if (opened < 0) result = engine->fault_code < 0 ? engine->fault_code : int16_t(-1);
                named = opened == 1;
                j.files[1] = &memo;
            }
            int matches = result == 0 && named ? matches_journal(&j) : 0;
            if (result == 0 && matches < 0) result = engine->fault_code < 0 ? engine->fault_code : int16_t(-1);
            if (result == 0 && matches == 0) {
                result = fault4report(engine, FAULT4_UNEXPECTED_INFORMATION, "File Name:", files->shown_journal,
                                      named ? "The table was changed after this repair journal was written."
                                            : "This repair journal is of other files than the table's.",
                                      "Nothing was changed. Look at it and the table, then remove it.", nullptr);
            }
            if (result == 0) {
                result = apply_changes(engine, &j);
                if (result != 0) say_interrupted(files, report);
            }
            if (result == 0) {
                // Finished and durable: a journal that stays is finished
                // again, to no change, by the next run.
                int removed = fs->remove(files->journal);
                if (removed == 0 || removed == -ENOENT) fs->sync_dir(files->dir);
                snprintf(line, sizeof line, "Finished the interrupted repair of %s%s", base_of(files->shown_data),
                         removed == 0 || removed == -ENOENT ? "" : "; its journal stays until the next run");
            }
        }
    }
    pool4heap_free(body);
    if (disk4is_open(&memo)) disk4close(&memo);
    int16_t code = fault4set(engine, 0);
    table4unlock_data_file(&data);
    fault4set(engine, code);
    if (result < 0) return engine->fault_code < 0 ? engine->fault_code : result;
    if (line[0] != '\0') {
        say(line);
        u4copy_bounded(report->recovered, line, sizeof report->recovered);
    }
    return 0;
}

int16_t journal4repair(ENGINE4 *engine, const TABLE4FILES *files, JOURNAL4 *j, REPORT4 *report) {
    if (engine->fault_code < 0) return -1;
    int16_t rc = write_journal(engine, files, j);
    if (rc == JOURNAL4_LEFT) {
        j->left = 1;
        return engine->fault_code;
    }
    if (rc == 1)
        return fault4report(engine, FAULT4_CREATING_FILE, "File Name:", files->shown_journal,
                            "A repair journal appeared while the table was locked.",
                            "Nothing was changed. Look at it, then remove it.", nullptr);
    if (rc != 0) return rc;
    // Invariant 3: the table as planned, or plan again.
    for (int i = 0; i < j->file_count; i++) {
        FILE4STATUS now;
        int got = file4services()->file_status(j->files[i]->handle, &now);
        if (got != 0) rc = failed(engine, FAULT4_FILE_LENGTH, got, j->files[i]->name);
        else if (now.size != j->identity[i].size || now.changed_sec != j->identity[i].changed_sec ||
                 now.changed_nsec != j->identity[i].changed_nsec)
            rc = JOURNAL4_REPLAN;
        if (rc != 0) break;
    }
    if (rc != 0) {
        int16_t code = fault4set(engine, 0);
        int16_t removed = remove_journal(engine, files);
        if (removed < 0) j->left = 1;
        if (code < 0) fault4set(engine, code);
        return code < 0 ? code : removed < 0 ? removed : rc;
    }
    j->started = 1;
    rc = apply_changes(engine, j);
    if (rc != 0) {
        // The table back as it was where every call of that succeeds; else
        // the journal stays and the next run finishes the repair.
        int16_t code = fault4set(engine, 0);
        if (undo_changes(engine, files, j) == 0 && remove_journal(engine, files) == 0) {
            j->started = 0;
        } else {
            say_interrupted(files, report);
        }
        fault4set(engine, code < 0 ? code : int16_t(FAULT4_WRITING_FILE));
        return engine->fault_code;
    }
    // Repaired and durable; a journal that stays (or comes back after a
    // power loss, its folder not synced) is finished again, to no change,
    // by the next run.
    int removed = file4services()->remove(files->journal);
    if (removed == 0 || removed == -ENOENT) {
        file4services()->sync_dir(files->dir);
    } else {
        char line[3 * PATH];
        snprintf(line, sizeof line, "Repaired; its journal stays until the next run: %s", base_of(files->journal));
        say(line);
        u4copy_bounded(report->recovered, line, sizeof report->recovered);
    }
    return 0;
}
