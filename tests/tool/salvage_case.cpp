/*
 * Turns one SalvageCase into a damaged table on disk and, separately, into the bytes its repair
 * must give. Both sides take the same path: entries() gives each memo text a block and fills the
 * references, then records() puts those references in place of the texts. The damaged and the
 * expected data therefore differ only in header fields, end marker and tail. Nothing is kept
 * between calls, so the expected bytes come from the case and not from the files.
 */
#include "salvage_case.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

namespace {

bool is_memo(char type) { return type == 'M' || type == 'G' || type == 'P'; }

std::string base(const SalvageCase &c) { return c.lower_names ? "cust" : "CUST"; }

// An empty directory gives no slash, since "/CUST.DBF" would name a file in the root folder.
std::string prefix(const SalvageCase &c) { return c.dir.empty() ? "" : c.dir + "/"; }

// Records as the data file holds them, with the given memo references.
std::vector<Bytes> records(const SalvageCase &c, const std::vector<std::vector<Bytes>> &refs) {
    // refs needs a slot for every row and column, memo or not, as entries() sizes it. Rows beyond
    // the end of c.deleted count as not deleted.
    std::vector<Bytes> out;
    for (size_t r = 0; r < c.rows.size(); r++) {
        std::vector<Bytes> values = c.rows[r];
        for (size_t k = 0; k < c.cols.size(); k++)
            if (is_memo(c.cols[k].type)) values[k] = refs[r][k];
        out.push_back(record_of(c.cols, values, r < c.deleted.size() ? c.deleted[r] : ' '));
    }
    return out;
}

// The memo entries in the order the copy stores them, and the references.
std::vector<MemoEntry> entries(const SalvageCase &c, std::vector<std::vector<Bytes>> *refs, int block_size,
                               bool blank_for_empty) {
    std::vector<MemoEntry> list;
    // The first 512 bytes are the memo header, so blocks of 64 start at number 8. In memo_table()
    // the 10-byte text takes block 8, and the 300-byte one starts at 9 and fills five blocks: (300
    // + 8 + 63) / 64 = 5.
    uint32_t next = block_size <= 512 ? uint32_t(512 / block_size) : 1;
    refs->assign(c.rows.size(), std::vector<Bytes>(c.cols.size()));
    for (size_t r = 0; r < c.rows.size(); r++) {
        for (size_t k = 0; k < c.cols.size(); k++) {
            if (!is_memo(c.cols[k].type)) continue;
            const Bytes &text = c.rows[r][k];
            // An empty text takes no block: next stays where it is and the list gets no entry.
            if (text.empty()) {
                (*refs)[r][k] = blank_for_empty ? Bytes(10, ' ') : ref_of(0);
                continue;
            }
            // Entry types as the writers use them: 1 text, 2 object, 0 picture.
            uint32_t type = c.cols[k].type == 'M' ? 1 : (c.cols[k].type == 'G' ? 2 : 0);
            list.push_back(MemoEntry{text, type});
            (*refs)[r][k] = ref_of(int32_t(next));
            next += uint32_t((text.size() + 8 + size_t(block_size) - 1) / size_t(block_size));
        }
    }
    return list;
}

}  // namespace

bool has_memo(const SalvageCase &c) {
    for (const Col &col : c.cols)
        if (is_memo(col.type)) return true;
    return false;
}

std::string data_path(const SalvageCase &c) { return prefix(c) + base(c) + (c.lower_names ? ".dbf" : ".DBF"); }
std::string memo_path(const SalvageCase &c) { return prefix(c) + base(c) + (c.lower_names ? ".fpt" : ".FPT"); }

std::string write_damaged(const SalvageCase &c) {
    if (!c.dir.empty()) mkdir(c.dir.c_str(), 0777);
    std::vector<std::vector<Bytes>> refs;
    std::vector<MemoEntry> list = entries(c, &refs, c.memo_block, false);
    DbfShape shape = c.shape;
    // The marker is left out even if the case's shape asks for one; a case that wants one puts it
    // in its tail.
    shape.end_marker = false;
    Bytes data = dbf_bytes(c.cols, records(c, refs), shape) + c.tail;
    write_file(data_path(c), data);
    if (has_memo(c) && c.memo_file) write_file(memo_path(c), fpt_bytes(c.memo_block, list, nullptr));
    return prefix(c) + "cust";
}

// The repair keeps every header byte but the count, the date (today, in the
// table's own year convention) and a version byte its family does not know;
// it keeps every record byte, memo references included, and the memo file.
Bytes expected_data(const SalvageCase &c) {
    std::vector<std::vector<Bytes>> refs;
    entries(c, &refs, c.memo_block, false);
    DbfShape shape = c.shape;
    shape.count = -1;
    shape.end_marker = true;
    bool memo_file = has_memo(c) && c.memo_file;
    uint8_t v = c.shape.version;
    shape.version = memo_file ? ((v == 0xF5 || v == 0xFB) ? v : 0xF5) : 0x03;
    bool valid = c.shape.date[1] >= 1 && c.shape.date[1] <= 12 && c.shape.date[2] >= 1 && c.shape.date[2] <= 31;
    // Worked out before today's date overwrites the bytes it reads. A year byte under 100 means
    // two digits are kept, so 125 becomes (125 + 1900) % 100 = 25. An impossible month or day also
    // gives two digits.
    bool mod100 = valid ? c.shape.date[0] < 100 : true;
    u4stamp_today(shape.date);
    if (mod100) shape.date[0] = uint8_t((shape.date[0] + 1900) % 100);
    return dbf_bytes(c.cols, records(c, refs), shape);
}

Bytes expected_memo(const SalvageCase &c) {
    std::vector<std::vector<Bytes>> refs;
    return fpt_bytes(c.memo_block, entries(c, &refs, c.memo_block, false), nullptr);
}

SalvageCase memo_table() {
    SalvageCase c;
    c.cols = {{"NAME", 'C', 12}, {"NOTES", 'M', 10}};
    c.rows = {{"one", "first memo"}, {"two", ""}, {"three", Bytes(300, 'm')}};
    c.shape.version = 0xF5;
    c.shape.count = 1;
    return c;
}

SalvageCase small_memo_table() {
    SalvageCase c;
    c.cols = {{"NAME", 'C', 12}, {"N", 'N', 6, 1}, {"NOTES", 'M', 10}};
    c.rows = {{"one", "   1.5", "first memo"}, {"two", "  -2.0", ""}, {"three", "  33.3", Bytes(700, 'm')}};
    c.shape.version = 0xF5;
    c.shape.count = 1;
    c.lower_names = true;
    return c;
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A folder that cannot be opened looks the same as an empty one.
    if (d == nullptr) return names;
    while (const dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}
