// Writes the seed corpus of the fuzz targets with the project's own table
// writer: small tables of every column type, with and without memo texts,
// and each damage the end-to-end tests use. Usage: make_corpus FOLDER
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/platform4.hpp"

namespace {

// A file that cannot be opened reads as empty, as T.FPT may for a table without memo columns.
std::string read_all(const char *path) {
    std::string out;
    FILE *f = fopen(path, "rb");
    if (f == nullptr) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

void write_all(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) exit(1);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Makes table T with the engine: columns_wanted, then rows of texts per column.
bool make_table(const std::vector<COLUMN4SPEC> &columns_wanted, const std::vector<std::vector<std::string>> &rows,
                const std::vector<char> &deleted) {
    // Files of the previous seed go first, so that a table without memo columns is not left beside
    // another table's T.FPT.
    remove("T.DBF");
    remove("T.FPT");
    ENGINE4 engine;
    engine4init(&engine);
    // No column count is passed: the empty entry that closes columns_wanted ends the list.
    TABLE4 *t = table4create(&engine, "T", columns_wanted.data(), nullptr);
    if (t == nullptr) return false;
    for (size_t r = 0; r < rows.size(); r++) {
        if (table4append_blank(t) != 0) return false;
        for (size_t k = 0; k < rows[r].size(); k++) {
            // The engine numbers columns from 1, the row's texts from 0. A row may be shorter than
            // the column list; the columns after its last text stay as the blank append left them.
            COLUMN4 *c = column4by_number(t, int16_t(k + 1));
            const std::string &v = rows[r][k];
            if (column4type_is_memo(column4type(c)))
                column4memo_assign_n(c, v.data(), uint16_t(v.size()));
            else
                column4assign_n(c, v.data(), uint16_t(v.size()));
        }
        // A list shorter than the rows leaves the later records' flags alone: with {' ', '*'} only
        // the second record is marked deleted.
        if (r < deleted.size()) table4assign_deletion_flag(t, deleted[r]);
    }
    // The table is closed before the caller reads the files back, and a failed close counts as a
    // failed table.
    return engine4close_all(&engine) == 0;
}

// Overwrites in place and never changes the size: a patch that would run past the end is dropped
// whole.
void set_bytes(std::string &data, size_t at, const std::string &bytes) {
    if (at + bytes.size() <= data.size()) data.replace(at, bytes.size(), bytes);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    // The result is not looked at because the folder may already exist; realpath below fails if
    // there is none.
    mkdir(argv[1], 0777);
    char absolute[4096];
    // The path is made absolute before the move to the scratch folder, where a relative one would
    // point elsewhere.
    if (realpath(argv[1], absolute) == nullptr) return 1;
    std::string out = absolute;
    for (const char *target : {"open_walk", "repair", "names"}) mkdir((out + "/" + target).c_str(), 0777);
    char scratch[] = "/tmp/tblmend-corpus-XXXXXX";
    if (mkdtemp(scratch) == nullptr || chdir(scratch) != 0) return 1;
    screen4init(Screen4Mode::none);

    std::vector<COLUMN4SPEC> every = {{"NAME", 'C', 12, 0}, {"AMOUNT", 'N', 10, 2}, {"RATE", 'F', 8, 3},
                                      {"SINCE", 'D', 8, 0}, {"OK", 'L', 1, 0},     {"NOTES", 'M', 10, 0},
                                      {"OLE", 'G', 10, 0},  {"PIC", 'P', 10, 0},   {"ODD", 'X', 5, 0},
                                      {}};
    std::vector<std::vector<std::string>> rows;
    // Texts vary by row: row 2 has no NOTES text, OLE grows through 0, 300, 600 and 900 bytes, and
    // only row 1 has a PIC text, of 1017 bytes.
    for (int i = 0; i < 4; i++)
        rows.push_back({"row " + std::to_string(i), "  " + std::to_string(i * 37) + ".50", "   1.250", "19990305",
                        i % 2 ? "T" : "F", i == 2 ? "" : "memo text " + std::to_string(i), std::string(i * 300, 'g'),
                        i == 1 ? std::string(1017, 'p') : "", "x\0y" + std::to_string(i)});
    std::vector<COLUMN4SPEC> plain = {{"NAME", 'C', 12, 0}, {"AMOUNT", 'N', 10, 2}, {"OK", 'L', 1, 0}, {}};
    std::vector<std::vector<std::string>> plain_rows = {{"a", "1.00", "T"}, {"b", "2.00", "F"}, {"c", "3.00", "T"}};

    // The damage function changes the two files' bytes in memory, after the table is closed. With
    // memo false, fuzz_join gets no memo file, so whatever is done to the second string is lost.
    struct Seed {
        const char *name;
        bool memo;
        std::function<void(std::string &, std::string &)> damage;
    };
    // Offsets are those of the table header: the date from 1, the record count from 4, the header
    // length at 8 and 9, low byte first. The seed "deleted" uses that length as the position of
    // the first record's flag, and "count5of7" leaves a count of 1 over four records. In the memo
    // file, bytes 6 and 7 are the block size, high byte first, so "memoshort" cuts the file just
    // before it.
    const std::vector<Seed> seeds = {
        {"sound", true, [](std::string &, std::string &) {}},
        {"count5of7", true, [](std::string &d, std::string &) { set_bytes(d, 4, std::string("\x01\0\0\0", 4)); }},
        {"count0", true, [](std::string &d, std::string &) { set_bytes(d, 4, std::string(4, '\0')); }},
        {"count4e9", true, [](std::string &d, std::string &) { set_bytes(d, 4, "\x00\x28\x6B\xEE"); }},
        {"dateFF", true, [](std::string &d, std::string &) { set_bytes(d, 1, "\xFF\xFF\xFF"); }},
        {"version", true, [](std::string &d, std::string &) { d[0] = char(0xB7); }},
        {"partial", true, [](std::string &d, std::string &) { d.back() = 'Z'; d += "partial"; }},
        {"noeof", true, [](std::string &d, std::string &) { d.pop_back(); }},
        {"deleted", true, [](std::string &d, std::string &) { d[size_t(uint8_t(d[8]) | uint8_t(d[9]) << 8)] = '*'; }},
        {"memoblock1", true, [](std::string &, std::string &m) { m[6] = 0; m[7] = 1; }},
        {"memoshort", true, [](std::string &, std::string &m) { m.resize(6); }},
        {"plain", false, [](std::string &, std::string &) {}},
        {"plainversion", false, [](std::string &d, std::string &) { d[0] = 0x30; }},
        {"plainpartial", false, [](std::string &d, std::string &) { d += "12"; }},
    };
    int n = 0;
    for (const Seed &s : seeds) {
        // Each seed starts from a newly made table, so no damage carries over to the next.
        bool ok = s.memo ? make_table(every, rows, {' ', '*'}) : make_table(plain, plain_rows, {});
        if (!ok) return 1;
        std::string data = read_all("T.DBF"), memo = read_all("T.FPT");
        s.damage(data, memo);
        std::string input = fuzz_join(data, s.memo ? &memo : nullptr);
        // Both targets take their input apart with fuzz_split, so the same bytes serve both.
        for (const char *target : {"open_walk", "repair"}) write_all(out + "/" + target + "/" + s.name, input);
        n++;
    }
    // Wide and many columns, and an empty table.
    std::vector<COLUMN4SPEC> wide = {{"WIDE", 'C', 300, 0}, {}};
    // A width of 300 does not fit one byte. Split in two it is 44 low and 1 high, which columns_of
    // in fuzz_repair.cpp joins again as 44 + 256 * 1.
    if (!make_table(wide, {{std::string(300, 'w')}, {"short"}}, {})) return 1;
    std::string wide_input = fuzz_join(read_all("T.DBF"), nullptr);
    std::vector<COLUMN4SPEC> many;
    static char names[200][8];
    for (int i = 0; i < 200; i++) {
        snprintf(names[i], sizeof names[i], "C%d", i);
        // Types alternate between C and N, all 3 wide, so a record takes 200 * 3 bytes and its
        // deletion flag, 601 in all.
        many.push_back({names[i], i % 2 ? 'N' : 'C', 3, 0});
    }
    many.push_back({});
    if (!make_table(many, {{"1", "2"}}, {})) return 1;
    std::string many_input = fuzz_join(read_all("T.DBF"), nullptr);
    // No rows at all: the table has its columns but no record.
    if (!make_table(plain, {}, {})) return 1;
    std::string empty_input = fuzz_join(read_all("T.DBF"), nullptr);
    for (const char *target : {"open_walk", "repair"}) {
        write_all(out + "/" + target + "/wide300", wide_input);
        write_all(out + "/" + target + "/columns200", many_input);
        write_all(out + "/" + target + "/empty", empty_input);
    }
    // The first byte holds the flags that exercise in fuzz_names.cpp tests bit by bit, 1, 2, 4 and
    // 8; 0x0F sets all four. ABCDEFGHIJK has eleven characters, one more than the alias buffer
    // there can hold with its closing zero.
    const char *const names_seeds[] = {"\x00" "CUST",     "\x01..\\DATA\\CUST", "\x03" "C:\\DATA\\CUST.DBF",
                                       "\x08" "cust.",    "\x02" "a.b/cust",    "\x0F" "data/cust",
                                       "\x00" "ABCDEFGHIJK", "\x04" "//\\\\x"};
    int k = 0;
    for (const char *seed : names_seeds) {
        // The flag byte is copied by itself because it may be zero, which would end the text if
        // the seed were appended from its start.
        std::string bytes(1, seed[0]);
        bytes += seed + 1;
        write_all(out + "/names/seed" + std::to_string(k++), bytes);
    }
    // The names are relative, so the files go before the folder is left, and rmdir needs it empty.
    remove("T.DBF");
    remove("T.FPT");
    if (chdir("/") == 0) rmdir(scratch);
    // The 3 are the wide, many-column and empty tables made after the loop; each table seed counts
    // once though it is written for two targets.
    printf("%d table seeds, %d name seeds in %s\n", n + 3, k, out.c_str());
    return 0;
}
