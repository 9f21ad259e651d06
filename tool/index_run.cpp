// The tool's side of the index files: the lines a check run reports for
// each index file and tag, --reindex, which rebuilds the index files of a
// table whose header needs no repair (another program changed the table
// without its indexes), and the rebuild a repair makes: its structural
// index (unless detached) and those of its single files (.NDX, .NTX,
// standalone .IDX/.CDX) that disagree with the repaired records; a single
// file that agrees is named current and left as it is, one that cannot be
// rebuilt refuses the whole run.
//
// Both keep these promises:
// 1. Nothing is written before every tag of every index file has been
//    compiled, its keys recomputed and, where the old keys can be read,
//    compared with them; a refused tag leaves every file as it was.
// 2. The table is locked whole (by the run, before it is passed here) until
//    the last rebuilt file is in place, so a program following the lock
//    convention cannot change a record the rebuilt keys no longer match.
// 3. An index file keeps its inode, and with it its owner, group, mode and
//    links: its new bytes are written over it in place, from a complete
//    work copy NAME.$T1IXn beside the data file (0600, made exclusively),
//    whose trailer names the index file (its own name in the table's folder,
//    device and inode) and holds a checksum over all of it; the copy and
//    its folder are synced before the index file is touched.
//    The copies of one run are numbered 0 to INDEX4_FILES_MAX - 1 by the
//    place of their file in its list (the structural file, then the single
//    ones), so no two files of a run share one, and the next run looks at
//    every number a run can use; index files of a table past that many are
//    named not checked, and a repair then refuses the table.
// 4. Every run that may write finds the work copies a killed run left
//    (index4finish_left_copies): a whole one, of this user's, naming the
//    very file under its name, is written over that file again (the
//    interrupted copy finished), anything else is removed (no index file
//    was touched from it). So each index file is old or new once a run has
//    looked.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform4.hpp"
#include "tool/tblmend.hpp"

namespace {

struct Lines {
    REPORT4 *report;
    const TABLE4FILES *files;
    int check;
    const INDEX4FOUND *found = nullptr;   // the files the notes are about
    std::vector<int> refused;             // by file of found: a tag or the file refused
};

void add_line(REPORT4 *report, const char *text) {
    if (report->index_line_count >= REPORT4_INDEX_LINES) {
        report->index_lines_dropped++;
        return;
    }
    snprintf(report->index_lines[report->index_line_count++], REPORT4_INDEX_LINE, "%s", text);
}

// The report line of a note, and what it adds to the report's counts.
std::string note_line(const TABLE4FILES *files, const INDEX4NOTE *n, int *findings, int *refusals) {
    char shown[1024];
    table4files_shown(files, n->file, shown, sizeof shown);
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
    *findings = 0;
    *refusals = 0;
    switch (n->kind) {
    case INDEX4_NOTE_CURRENT:
        snprintf(text, sizeof text, "%s: current, %u key%s.", what.c_str(), keys, keys == 1 ? "" : "s");
        break;
    case INDEX4_NOTE_STALE:
        snprintf(text, sizeof text, "%s: stale: %s.", what.c_str(), detail);
        *findings = 1;
        break;
    case INDEX4_NOTE_REBUILT:
        snprintf(text, sizeof text, "%s: rebuilt, %u key%s%s%s.", what.c_str(), keys, keys == 1 ? "" : "s",
                 detail[0] != '\0' ? "; " : "", detail);
        break;
    case INDEX4_NOTE_REFUSED:
        snprintf(text, sizeof text, "%s: cannot be rebuilt: %s.", what.c_str(), detail);
        *findings = 1;
        *refusals = 1;
        break;
    case INDEX4_NOTE_UNREADABLE:
        snprintf(text, sizeof text, "%s cannot be read: %s.", what.c_str(), detail);
        *findings = 1;
        break;
    case INDEX4_NOTE_MISSING:
        snprintf(text, sizeof text, "Structural index %.300s is missing: the header's index flag is set.", shown);
        *findings = 1;
        break;
    case INDEX4_NOTE_UNATTACHED:
        snprintf(text, sizeof text, "Index %.300s is beside the table, but the header's index flag is clear.", shown);
        *findings = 1;
        break;
    default:
        snprintf(text, sizeof text, "%s: %s.", what.c_str(), detail);
        break;
    }
    return text;
}

// The file of found a note is about, or -1.
int file_of(const INDEX4FOUND *found, const char *path) {
    for (int16_t i = 0; found != nullptr && path != nullptr && i < found->count; i++)
        if (strcmp(found->files[i].path, path) == 0) return i;
    return -1;
}

void on_note(void *context, const INDEX4NOTE *n) {
    Lines *l = static_cast<Lines *>(context);
    int findings = 0, refusals = 0;
    std::string text = note_line(l->files, n, &findings, &refusals);
    l->report->index_findings += findings;
    l->report->index_refused += refusals;
    int f = file_of(l->found, n->file);
    if (refusals != 0 && f >= 0) l->refused[size_t(f)] = 1;
    add_line(l->report, text.c_str());
}

// The line for the single files of the table past INDEX4_FILES_MAX.
void add_left_out(const TABLE4FILES *files, const INDEX4FOUND *found, REPORT4 *report) {
    char shown[1024];
    table4files_shown(files, found->left_out_path, shown, sizeof shown);
    std::string more = found->left_out > 1 ? " and " + std::to_string(found->left_out - 1) + " more" : "";
    char text[REPORT4_INDEX_LINE];
    snprintf(text, sizeof text, "Index %.300s%s: not checked: more than %d index files belong to the table.", shown,
             more.c_str(), INDEX4_FILES_MAX);
    add_line(report, text);
    report->index_findings++;
}

// The check a repair makes of the single files first: which of them
// disagree with the repaired table's records, and the lines of those that
// agree (a file to be rebuilt is named by its rebuild's lines instead).
struct SingleCheck {
    const INDEX4FOUND *found;
    const TABLE4FILES *files;
    std::vector<int> rebuild;                      // by file: not current
    std::vector<std::vector<std::string>> lines;   // by file: its lines while current
};

void on_single_check(void *context, const INDEX4NOTE *n) {
    SingleCheck *c = static_cast<SingleCheck *>(context);
    int f = file_of(c->found, n->file);
    if (f < 0) return;
    int findings = 0, refusals = 0;
    // A tag that cannot be checked cannot be rebuilt either: the rebuild
    // then names why.
    if (n->kind != INDEX4_NOTE_CURRENT) c->rebuild[size_t(f)] = 1;
    c->lines[size_t(f)].push_back(note_line(c->files, n, &findings, &refusals));
}

// The phase a repair is in, on row 22.
void show_phase(const char *text) {
    screen4goto(1, 22);
    screen4clear_eol();
    screen4goto(1, 22);
    screen4write(text);
}

// The work copy of the i-th rebuilt file: beside the data file.
void work_name(const TABLE4FILES *files, int i, char *name, size_t size) {
    snprintf(name, size, "%s.$T1IX%d", files->data, i);
}

// The work copy's trailer, after the index bytes.
//
//   OFFSET SIZE MEANING
//   0      16   "TBLMEND IDX 2\n" and two zero bytes
//   16     8    LE length of the index bytes before the trailer
//   24     8    LE device of the index file
//   32     8    LE inode of the index file
//   40     64   the index file's own name in the data file's folder, NUL padded
//   104    32   the first 32 bytes the data file holds once its repair (if
//                any) is made: the copy is the index of that table
//   136    8    LE checksum over the index bytes and trailer bytes 0-135:
//                Sum (four lanes of 64-bit words) in version 2, FNV-1a 64
//                over every byte in version 1, which older runs left and
//                which is still finished
constexpr char TRAILER_MAGIC[16] = {'T', 'B', 'L', 'M', 'E', 'N', 'D', ' ', 'I', 'D', 'X', ' ', '2', '\n', 0, 0};
constexpr char TRAILER_MAGIC_1[16] = {'T', 'B', 'L', 'M', 'E', 'N', 'D', ' ', 'I', 'D', 'X', ' ', '1', '\n', 0, 0};
constexpr uint32_t TRAILER_BYTES = 144;
constexpr uint32_t SUMMED = 136;
constexpr uint32_t HEAD_BYTES = 32;
constexpr uint32_t NAME_BYTES = 64;
constexpr uint32_t CHUNK = 1024 * 1024;  // bytes per read and write of a copy
constexpr uint32_t HEADER_FLAGS_AT = 28;  // the data file header's flags byte
constexpr uint8_t INDEX_FLAG = 0x01;      // ... its bit: a structural index is attached

uint64_t get64(const uint8_t *p);

// The version 2 checksum: the bytes as little-endian 64-bit words dealt in
// turn to four lanes, each lane h = rotl((h ^ word) * K, 31), so that the
// four multiply chains run side by side. A changed word changes its lane
// (each step is a bijection of h), the order of the words counts, and the
// byte count is mixed in at the end; the last bytes short of a word are
// padded with zeros. Bytes may arrive in pieces of any size.
struct Sum {
    static constexpr uint64_t K = 0x9e3779b97f4a7c15ull;
    uint64_t lane[4] = {0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull,
                        0x082efa98ec4e6c89ull};
    uint64_t count = 0;
    uint8_t pending[32] = {};
    static uint64_t step(uint64_t h, uint64_t w) {
        h = (h ^ w) * K;
        return (h << 31) | (h >> 33);
    }
    void block(const uint8_t *p) {
        for (int i = 0; i < 4; i++) lane[i] = step(lane[i], get64(p + 8 * i));
    }
    void add(const uint8_t *p, size_t n) {
        size_t have = size_t(count % 32);
        count += n;
        if (have != 0) {
            size_t take = 32 - have < n ? 32 - have : n;
            memcpy(pending + have, p, take);
            p += take;
            n -= take;
            if (have + take < 32) return;
            block(pending);
        }
        for (; n >= 32; p += 32, n -= 32) block(p);
        memcpy(pending, p, n);
    }
    uint64_t value() const {
        Sum s = *this;
        size_t have = size_t(count % 32);
        if (have != 0) {
            memset(s.pending + have, 0, 32 - have);
            s.block(s.pending);
        }
        uint64_t h = count * K;
        for (int i = 0; i < 4; i++) h = step(h, s.lane[i]);
        h ^= h >> 29;
        h *= K;
        return h ^ (h >> 32);
    }
};

// The version 1 checksum, of copies an older run left.
struct Sum1 {
    uint64_t value = 0xcbf29ce484222325ull;
    void add(const uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; i++) {
            value ^= p[i];
            value *= 0x100000001b3ull;
        }
    }
};

void put64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}
uint64_t get64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

const char *base_of(const char *path) {
    const char *b = strrchr(path, '/');
    return b != nullptr ? b + 1 : path;
}

// The checksum of the first length bytes of an open file.
template <typename S>
int16_t sum_file(DISKFILE4 *file, uint32_t length, S *sum) {
    std::vector<uint8_t> buffer(CHUNK);
    for (uint32_t at = 0; at < length;) {
        uint32_t n = length - at < CHUNK ? length - at : CHUNK;
        int16_t rc = disk4read_span(file, at, buffer.data(), n);
        if (rc != 0) return rc < 0 ? rc : int16_t(-1);
        sum->add(buffer.data(), n);
        at += n;
    }
    return 0;
}

// The copies this process sealed: the file as it stood once synced, and
// the checksum of its index bytes, so that finishing one of them a moment
// later need not read it through again. A copy whose device, inode, length
// or change time differ from these is read and summed as any other.
struct Sealed {
    std::string path;
    FILE4STATUS status;
    Sum sum;
};
std::vector<Sealed> sealed_copies;

bool same_copy(const FILE4STATUS &a, const FILE4STATUS &b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.changed_sec == b.changed_sec &&
           a.changed_nsec == b.changed_nsec && a.regular && b.regular;
}

// Appends the trailer to the complete work copy and syncs it.
int16_t seal(ENGINE4 *engine, const char *work, const char *index_path, const FILE4STATUS &index_status,
             const uint8_t *head) {
    DISKFILE4 file;
    int16_t rc = disk4open(&file, engine, work, 1);
    if (rc != 0) return rc < 0 ? rc : int16_t(-1);
    int32_t length = disk4length(&file);
    rc = length < 0 ? int16_t(length) : 0;
    Sum sum;
    if (rc == 0) rc = sum_file(&file, uint32_t(length), &sum);
    Sum index_bytes = sum;
    uint8_t t[TRAILER_BYTES] = {};
    memcpy(t, TRAILER_MAGIC, sizeof TRAILER_MAGIC);
    put64(t + 16, uint64_t(length));
    put64(t + 24, index_status.device);
    put64(t + 32, index_status.inode);
    snprintf(reinterpret_cast<char *>(t + 40), NAME_BYTES, "%s", base_of(index_path));
    memcpy(t + 104, head, HEAD_BYTES);
    sum.add(t, SUMMED);
    put64(t + SUMMED, sum.value());
    if (rc == 0) rc = disk4write(&file, uint32_t(length), t, uint16_t(TRAILER_BYTES));
    if (rc == 0) rc = disk4sync(&file);
    FILE4STATUS status;
    if (rc == 0 && file4services()->file_status(file.handle, &status) == 0)
        sealed_copies.push_back(Sealed{work, status, index_bytes});
    int16_t closed = disk4close(&file);
    return rc != 0 ? rc : closed;
}

// Writes the work copy's index bytes over the index file in place, sets
// its length and syncs it.
int16_t copy_over(ENGINE4 *engine, DISKFILE4 *work, uint32_t length, const char *index_path) {
    DISKFILE4 index;
    int16_t rc = disk4open(&index, engine, index_path, 1);
    if (rc != 0) return rc < 0 ? rc : int16_t(-1);
    std::vector<uint8_t> buffer(CHUNK);
    for (uint32_t at = 0; rc == 0 && at < length;) {
        uint32_t n = length - at < CHUNK ? length - at : CHUNK;
        rc = disk4read_span(work, at, buffer.data(), n);
        if (rc == 0) rc = disk4write_span(&index, at, buffer.data(), n);
        at += n;
    }
    if (rc == 0) rc = disk4set_length(&index, length);
    if (rc == 0) rc = disk4sync(&index);
    int16_t closed = disk4close(&index);
    return rc != 0 ? rc : closed;
}

std::string dir_of(const char *path) {
    std::string p(path);
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : p.substr(0, slash));
}

// The first 32 bytes the data file holds now (zeros past its end).
int16_t data_head(ENGINE4 *engine, const TABLE4FILES *files, uint8_t *head) {
    memset(head, 0, HEAD_BYTES);
    DISKFILE4 data;
    int16_t rc = disk4open(&data, engine, files->data, 1);
    if (rc != 0) return rc < 0 ? rc : int16_t(-1);
    disk4read(&data, 0, head, uint16_t(HEAD_BYTES));
    int16_t closed = disk4close(&data);
    return engine->fault_code < 0 ? engine->fault_code : closed;
}

// A work copy found beside the data file: finished when whole, its own,
// naming the very index file under its name, and made for the data file's
// header as it is now (a repair the copy was made for that was undone
// leaves it unused); else removed. 0 or negative (reported).
int16_t finish_copy(ENGINE4 *engine, const TABLE4FILES *files, const char *work) {
    FILE4STATUS st;
    int exists = 0;
    int16_t rc = disk4status(engine, work, &st, &exists);
    if (rc < 0 || !exists) return rc;
    if (!st.regular || st.link || st.owner != uint32_t(geteuid()) || (st.mode & 077) != 0)
        return 0;  // not a copy this run made: left alone
    DISKFILE4 file;
    rc = disk4open(&file, engine, work, 1);
    if (rc != 0) return rc < 0 ? rc : int16_t(-1);
    bool whole = false;
    uint32_t length = 0;
    std::string index_path;
    int32_t size = disk4length(&file);
    if (size >= int32_t(TRAILER_BYTES)) {
        uint8_t t[TRAILER_BYTES];
        rc = disk4read_all(&file, uint32_t(size) - TRAILER_BYTES, t, uint16_t(TRAILER_BYTES));
        length = uint32_t(size) - TRAILER_BYTES;
        bool v2 = memcmp(t, TRAILER_MAGIC, sizeof TRAILER_MAGIC) == 0;
        bool v1 = memcmp(t, TRAILER_MAGIC_1, sizeof TRAILER_MAGIC_1) == 0;
        if (rc == 0 && (v1 || v2) && get64(t + 16) == length && memchr(t + 40, 0, NAME_BYTES) != nullptr) {
            const char *name = reinterpret_cast<const char *>(t + 40);
            uint64_t summed = 0;
            if (v2) {
                Sum sum;
                const Sealed *own = nullptr;
                for (const Sealed &c : sealed_copies)
                    if (c.path == work && same_copy(c.status, st)) own = &c;
                if (own != nullptr) sum = own->sum;
                else rc = sum_file(&file, length, &sum);
                sum.add(t, SUMMED);
                summed = sum.value();
            } else {
                Sum1 sum;
                rc = sum_file(&file, length, &sum);
                sum.add(t, SUMMED);
                summed = sum.value;
            }
            FILE4STATUS target;
            int target_exists = 0;
            index_path = dir_of(files->data) + "/" + name;
            uint8_t head[HEAD_BYTES] = {};
            if (rc == 0) rc = data_head(engine, files, head);
            if (rc == 0 && summed == get64(t + SUMMED) && name[0] != '\0' && strchr(name, '/') == nullptr &&
                memcmp(head, t + 104, HEAD_BYTES) == 0 &&
                disk4status(engine, index_path.c_str(), &target, &target_exists) == 0 && target_exists &&
                target.regular && !target.link && target.device == get64(t + 24) && target.inode == get64(t + 32))
                whole = true;
        }
    }
    if (rc == 0 && whole) rc = copy_over(engine, &file, length, index_path.c_str());
    int16_t closed = disk4close(&file);
    if (rc == 0) rc = closed;
    if (rc == 0) rc = disk4remove(engine, work);
    if (rc == 0) rc = disk4sync_dir(engine, dir_of(files->data).c_str());
    for (size_t i = 0; i < sealed_copies.size(); i++)
        if (sealed_copies[i].path == work) sealed_copies.erase(sealed_copies.begin() + long(i--));
    return rc;
}


// A line about the index file at path that the header's flag does not
// attach: "Index NAME " and what became of it.
void note_unattached(const TABLE4FILES *files, const char *path, const char *what, REPORT4 *report) {
    char shown[1024];
    table4files_shown(files, path, shown, sizeof shown);
    char text[REPORT4_INDEX_LINE];
    snprintf(text, sizeof text, "Index %.300s %s.", shown, what);
    add_line(report, text);
}

// Sets bit 0 of header byte 28 of the open data file: that one byte
// written, and synced. 0 or negative (reported).
int16_t set_index_flag(TABLE4 *table) {
    uint8_t flags = 0;
    int16_t rc = disk4read_all(&table->data, HEADER_FLAGS_AT, &flags, 1);
    if (rc != 0) return rc < 0 ? rc : int16_t(-1);
    if ((flags & INDEX_FLAG) != 0) return 0;
    flags = uint8_t(flags | INDEX_FLAG);
    rc = disk4write(&table->data, HEADER_FLAGS_AT, &flags, 1);
    if (rc == 0) rc = disk4sync(&table->data);
    return rc;
}

}  // namespace

int16_t index4run_check(TABLE4 *table, const TABLE4FILES *files, REPORT4 *report) {
    INDEX4FOUND found;
    int16_t rc = index4find(table, &found);
    if (rc == 0) rc = index4find_single(table, &found);
    // The unattached file that --reindex would attach again is checked
    // too (what it would refuse is said now), and still named as such.
    if (rc == 0 && found.unattached) {
        rc = index4list_unattached(table, &found);
        if (rc == 1) found.unattached = 1;
    }
    if (rc < 0) return rc;
    Lines lines{report, files, 1, nullptr, {}};
    int32_t findings = 0;
    rc = index4check(table, &found, on_note, &lines, &findings);
    if (rc == 0 && found.left_out > 0) add_left_out(files, &found, report);
    return rc;
}

int16_t index4run_prepare(TABLE4 *table, const TABLE4FILES *files, const uint8_t *head, int repair,
                          int with_structural, int *reattach, REPORT4 *report, char *advice, size_t advice_size,
                          int *copies) {
    ENGINE4 *engine = table->engine;
    if (advice != nullptr && advice_size > 0) advice[0] = '\0';
    if (copies != nullptr) *copies = 0;
    INDEX4FOUND all;
    int16_t rc = index4find(table, &all);
    if (rc == 0) rc = index4find_single(table, &all);
    if (rc < 0) return rc;
    // The file named like the table, whose flag an older version of this
    // tool cleared: rebuilt like the structural one, which it is.
    bool asked = reattach != nullptr && *reattach != 0;
    bool attach = false;
    if (asked) {
        rc = index4list_unattached(table, &all);
        if (rc < 0) return rc;
        attach = rc == 1;
        rc = 0;
    }
    if (reattach != nullptr) *reattach = 0;
    // Where it is not attached after all, the repair is planned again with
    // the flag clear, as it was: the copies are sealed for that header.
    uint8_t clear_head[HEAD_BYTES];
    memcpy(clear_head, head, HEAD_BYTES);
    clear_head[HEADER_FLAGS_AT] = uint8_t(clear_head[HEADER_FLAGS_AT] & ~INDEX_FLAG);
    if (asked && !attach) head = clear_head;
    // A repair of a table without index files makes no call for them.
    if (repair && all.count == 0 && all.left_out == 0) return 0;
    // A killed earlier run's sort files go first (the run holds the table).
    rc = index4remove_sort_files(table);
    if (rc < 0) return rc;
    Lines lines{report, files, 0, nullptr, {}};
    if ((!repair || asked) && (all.structural_missing || all.unattached)) {
        // Nothing to rebuild from: say so, and leave the table as it is.
        int32_t ignored = 0;
        INDEX4FOUND only = all;
        only.count = 0;
        index4check(table, &only, on_note, &lines, &ignored);
    }
    // What is rebuilt: --reindex every file found; a repair its structural
    // index (unless detached) and those single files that disagree with the
    // repaired table's records. A single file that agrees is left as it is.
    static INDEX4FOUND found;
    found = all;
    found.count = 0;
    static INDEX4FOUND singles;
    singles = all;
    singles.count = 0;
    for (int16_t i = 0; i < all.count; i++) {
        if (all.files[i].structural) {
            if (!repair || with_structural) found.files[found.count++] = all.files[i];
        } else if (repair) {
            singles.files[singles.count++] = all.files[i];
        } else {
            found.files[found.count++] = all.files[i];
        }
    }
    if (singles.count > 0) {
        show_phase("Checking the index files");
        SingleCheck c{&singles, files, std::vector<int>(size_t(singles.count), 0),
                      std::vector<std::vector<std::string>>(size_t(singles.count))};
        int32_t ignored = 0;
        singles.structural_missing = singles.unattached = 0;
        rc = index4check(table, &singles, on_single_check, &c, &ignored);
        if (rc < 0) return rc;
        for (int16_t i = 0; i < singles.count; i++) {
            if (c.rebuild[size_t(i)]) {
                found.files[found.count++] = singles.files[i];
                continue;
            }
            for (const std::string &line : c.lines[size_t(i)]) add_line(report, line.c_str());
        }
    }
    lines.found = &found;
    lines.refused.assign(size_t(found.count), 0);
    bool left_out = all.left_out > 0;
    if (left_out) {
        // The work copies are NAME.$T1IX0 to $T1IX7, the ones a later run
        // looks for: more files than that are not taken on at all.
        add_left_out(files, &all, report);
        report->index_refused++;
    }
    static char names[INDEX4_FILES_MAX][1100];
    const char *work[INDEX4_FILES_MAX];
    for (int16_t i = 0; rc == 0 && i < found.count; i++) {
        work_name(files, i, names[i], sizeof names[i]);
        work[i] = names[i];
        FILE4STATUS status;
        int exists = 0;
        rc = disk4status(engine, work[i], &status, &exists);
        if (rc == 0 && exists) rc = disk4remove(engine, work[i]);
    }
    if (rc < 0) return rc;
    if (left_out && repair) {
        // The files the repair would leave unchecked are refused like one
        // that cannot be rebuilt: nothing is made.
        if (advice != nullptr)
            snprintf(advice, advice_size,
                     "The table is left as it was: more than %d index files belong to it. Move the ones it no longer "
                     "needs out of the table's folder to repair it.\n",
                     INDEX4_FILES_MAX);
        return 1;
    }
    if (repair && found.count > 0) show_phase("Rebuilding the index");
    rc = found.count > 0 ? index4rebuild(table, &found, work, on_note, &lines) : 0;
    if (repair && rc == 1 && attach && lines.refused[0]) {
        bool others = false;
        for (int16_t i = 1; i < found.count; i++) others = others || lines.refused[size_t(i)];
        if (!others) {
            // The unattached file alone cannot be rebuilt (its lines say
            // why): the repair goes on without it, leaving it unattached as
            // it found it, and the others are rebuilt for that header.
            index4run_note_reattached(files, found.files[0].path, 0, report);
            memmove(&found.files[0], &found.files[1], sizeof found.files[0] * size_t(found.count - 1));
            found.count--;
            attach = false;
            head = clear_head;
            lines.refused.assign(size_t(found.count), 0);
            rc = found.count > 0 ? index4rebuild(table, &found, work, on_note, &lines) : 0;
        }
    }
    if (rc > 0 && advice != nullptr) {
        // Which files, and what the user can do.
        bool structural = false;
        std::vector<std::string> names_refused;
        for (int16_t i = 0; i < found.count; i++) {
            if (!lines.refused[size_t(i)]) continue;
            if (found.files[i].structural) {
                structural = true;
                continue;
            }
            char shown[1024];
            table4files_shown(files, found.files[i].path, shown, sizeof shown);
            names_refused.push_back(shown);
        }
        std::string text;
        if (structural)
            text = "The table is left as it was: its index cannot be rebuilt. --detach-index repairs it and clears the "
                   "header's index flag.\n";
        if (!names_refused.empty()) {
            std::string list;
            for (size_t i = 0; i < names_refused.size(); i++) list += (i > 0 ? ", " : "") + names_refused[i];
            bool one = names_refused.size() == 1;
            text += std::string(structural ? "Index file" : "The table is left as it was: index file") + (one ? " " : "s ") +
                    list + " cannot be rebuilt" + (structural ? " either" : "") + ". Move " + (one ? "it" : "them") +
                    " out of the table's folder to repair the table without " + (one ? "it" : "them") + ".\n";
        }
        snprintf(advice, advice_size, "%s", text.c_str());
    }
    // Refused: no copy was made. (--reindex of a table with files left
    // out rebuilds the others; their line counts as a refusal.)
    if (rc != 0) return rc;
    if (repair && found.count == 0) return 0;  // every single file current
    // Each complete copy sealed and synced with its folder, then written
    // over its index file, then removed (promises 3 and 4).
    std::string dir = dir_of(files->data);
    for (int16_t i = 0; i < found.count && rc == 0; i++) {
        // The copy names its index file by its own name in the data file's
        // folder: the file found must be the one under that name.
        std::string beside = dir + "/" + base_of(found.files[i].path);
        FILE4STATUS model, named;
        rc = disk4status(engine, found.files[i].path, &model, nullptr);
        if (rc == 0) rc = disk4status(engine, beside.c_str(), &named, nullptr);
        if (rc == 0 && (named.device != model.device || named.inode != model.inode || named.link || !named.regular))
            rc = fault4report(engine, FAULT4_OPENING_FILE, "File Name:", found.files[i].path,
                              "An index file that is not a plain file beside its table.", nullptr);
        if (rc == 0) rc = seal(engine, work[i], beside.c_str(), model, head);
    }
    if (rc == 0) rc = disk4sync_dir(engine, dir.c_str());
    if (rc != 0) {
        // No index file was touched: the copies go.
        int16_t held = fault4set(engine, 0);
        for (int16_t i = 0; i < found.count; i++) {
            FILE4STATUS st;
            int exists = 0;
            if (disk4status(engine, work[i], &st, &exists) == 0 && exists) disk4remove(engine, work[i]);
        }
        fault4set(engine, held);
        return rc < 0 ? rc : int16_t(-1);
    }
    if (copies != nullptr) *copies = found.count;
    if (reattach != nullptr) *reattach = attach ? 1 : 0;
    return 0;
}

int16_t index4run_reindex(TABLE4 *table, const TABLE4FILES *files, int reattach, REPORT4 *report) {
    INDEX4FOUND found;
    uint8_t head[HEAD_BYTES];
    int16_t rc = data_head(table->engine, files, head);
    if (rc == 0 && reattach) rc = index4find(table, &found);
    bool unattached = reattach && rc == 0 && found.unattached;
    int attaching = unattached ? 1 : 0;
    if (rc == 0) rc = index4run_prepare(table, files, head, 0, 1, &attaching, report, nullptr, 0, nullptr);
    if (rc == 1 && unattached) index4run_note_reattached(files, found.unattached_path, 0, report);
    if (rc == 0) rc = index4finish_left_copies(table->engine, files);
    // The rebuilt file is in place: only now the flag that makes other
    // programs open it (a kill before leaves the table unattached, as it
    // was, with its index old or new, and the next --reindex does it again).
    if (rc == 0 && attaching) rc = set_index_flag(table);
    if (rc == 0 && attaching) index4run_note_reattached(files, found.unattached_path, 1, report);
    return rc;
}

int16_t index4finish_left_copies(ENGINE4 *engine, const TABLE4FILES *files) {
    for (int i = 0; i < INDEX4_FILES_MAX; i++) {
        char work[1100];
        work_name(files, i, work, sizeof work);
        int16_t rc = finish_copy(engine, files, work);
        if (rc < 0) return rc;
    }
    return 0;
}

void index4run_note_reattached(const TABLE4FILES *files, const char *path, int reattached, REPORT4 *report) {
    note_unattached(files, path,
                    reattached ? "re-attached: the header's index flag set" : "left unattached: the header's index flag stays clear",
                    report);
}

void index4run_note_detached(const TABLE4FILES *files, const char *path, REPORT4 *report) {
    char shown[1024];
    table4files_shown(files, path, shown, sizeof shown);
    char text[REPORT4_INDEX_LINE];
    snprintf(text, sizeof text, "Index %.300s detached (--detach-index): the header's index flag cleared, the file left as it was.",
             shown);
    add_line(report, text);
}
