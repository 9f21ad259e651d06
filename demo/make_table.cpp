// Makes the demo and benchmark tables with the project's own engine, then
// damages their headers the way a crash does.
//
//   tblmend-maketable sample NAME          12 customers with memo notes
//   tblmend-maketable plain NAME COUNT     C 40, N 12.2, D 8, L 1, C 38
//   tblmend-maketable memo NAME COUNT      C 20 and a memo of 50-400 bytes
//
// The header of each table is left claiming a wrong record count (and the
// sample also an odd date), which is what the repair mends.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/engine4.hpp"
#include "platform/platform4.hpp"

namespace {

// Builds a table through the engine, then overwrites bytes in the header of the closed DBF file.
// main picks the column set for the kind, creates the table, locks it whole, fills one appended
// record after another and closes the engine, which writes out the last record and the block
// buffers. Only after that does damage_header patch the file with plain stdio, so the engine's own
// header writing cannot undo the patch. Field values come from the record number and a fixed seed,
// so equal arguments give equal field contents.
uint32_t next_random(uint32_t *state) {
    *state = *state * 1664525u + 1013904223u;
    // The low bits of a generator modulo 2^32 repeat after short periods, so the lowest eight are
    // dropped; results stay below 2^24.
    return *state >> 8;
}

bool damage_header(const std::string &path, uint32_t claimed, bool odd_date) {
    // r+b patches the existing file in place and fails when it is missing; wb would empty it.
    FILE *f = fopen(path.c_str(), "r+b");
    if (f == nullptr) return false;
    // Lowest byte first: a claimed count of 5 is written as 05 00 00 00 at offset 4.
    unsigned char count[4] = {uint8_t(claimed), uint8_t(claimed >> 8), uint8_t(claimed >> 16),
                              uint8_t(claimed >> 24)};
    bool ok = fseek(f, 4, SEEK_SET) == 0 && fwrite(count, 1, 4, f) == 4;
    if (odd_date) {
        const unsigned char date[3] = {0xFF, 0xFF, 0xFF};
        ok = ok && fseek(f, 1, SEEK_SET) == 0 && fwrite(date, 1, 3, f) == 3;
    }
    // fclose is evaluated first, so the file is closed even when a write failed, and a failed
    // flush also counts as failure.
    return fclose(f) == 0 && ok;
}

const char *const names[] = {"Ada Lovelace",  "Grace Hopper",    "Alan Turing",  "Edsger Dijkstra",
                             "Barbara Liskov", "Donald Knuth",   "Frances Allen", "Niklaus Wirth",
                             "Margaret Hamilton", "Ken Thompson", "Dennis Ritchie", "Radia Perlman"};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s sample|plain|memo NAME [COUNT]\n", argv[0]);
        return 2;
    }
    std::string kind = argv[1];
    std::string name = argv[2];
    long count = argc > 3 ? atol(argv[3]) : 12;
    screen4init(Screen4Mode::none);
    ENGINE4 engine;
    engine4init(&engine);
    // With this off, a second run under the same name empties the old files instead of being
    // refused.
    engine.exclusive_create = 0;
    engine.lock_on_read = 0;

    // The largest kind fills five entries, so a zeroed one with a null name is left to end the
    // array.
    COLUMN4SPEC columns_wanted[6] = {};
    if (kind == "sample") {
        columns_wanted[0] = {"NAME", 'C', 20, 0};
        columns_wanted[1] = {"BALANCE", 'N', 10, 2};
        columns_wanted[2] = {"SINCE", 'D', 8, 0};
        columns_wanted[3] = {"ACTIVE", 'L', 1, 0};
        columns_wanted[4] = {"NOTES", 'M', 10, 0};
    } else if (kind == "plain") {
        columns_wanted[0] = {"TITLE", 'C', 40, 0};
        columns_wanted[1] = {"AMOUNT", 'N', 12, 2};
        columns_wanted[2] = {"BOOKED", 'D', 8, 0};
        columns_wanted[3] = {"PAID", 'L', 1, 0};
        columns_wanted[4] = {"REMARK", 'C', 38, 0};
    } else if (kind == "memo") {
        columns_wanted[0] = {"TITLE", 'C', 20, 0};
        columns_wanted[1] = {"BODY", 'M', 10, 0};
    } else {
        fprintf(stderr, "unknown kind %s\n", kind.c_str());
        return 2;
    }
    TABLE4 *table = table4create(&engine, name.c_str(), columns_wanted, nullptr);
    if (table == nullptr) return 1;

    // Locked whole, the records and memo texts are written in blocks.
    if (table4lock_all(table) != 0) return 1;
    uint32_t seed = 12345;
    char text[512];
    char body[401];
    for (long i = 1; i <= count; i++) {
        if (table4append_blank(table) != 0) return 1;
        if (kind == "sample") {
            const char *who = names[(i - 1) % 12];
            column4assign(column4by_number(table, 1), who);
            // Record 1 gives 1234 / 7, written as 176.29; the remainder keeps values below 14286,
            // well within ten characters.
            snprintf(text, sizeof text, "%10.2f", double(i * 1234 % 100000) / 7.0);
            column4assign(column4by_number(table, 2), text);
            // Days stop at 28 so that they exist in each month; record 1 gives 19710202.
            snprintf(text, sizeof text, "19%02ld%02ld%02ld", 70 + i % 30, 1 + i % 12, 1 + i % 28);
            column4assign(column4by_number(table, 3), text);
            column4assign_char(column4by_number(table, 4), i % 3 == 0 ? 'F' : 'T');
            // column4text hands out one shared buffer, so only one such call may feed a single
            // snprintf.
            snprintf(text, sizeof text,
                     "Customer %ld, %s.\r\nFirst order in %s; prefers invoices by post.%s", i, who,
                     column4text(column4by_number(table, 3)),
                     i % 4 == 0 ? "\r\nAccount reviewed after the crash." : "");
            // Records 5 and 10 of the default twelve keep an empty memo.
            if (i % 5 != 0) column4memo_assign(column4by_number(table, 5), text);
            if (i == 7) table4assign_deletion_flag(table, '*');
        } else if (kind == "plain") {
            snprintf(text, sizeof text, "Invoice %08ld for goods delivered", i);
            column4assign(column4by_number(table, 1), text);
            snprintf(text, sizeof text, "%12.2f", double(next_random(&seed) % 10000000) / 100.0);
            column4assign(column4by_number(table, 2), text);
            snprintf(text, sizeof text, "20%02ld%02ld%02ld", i % 25, 1 + i % 12, 1 + i % 28);
            column4assign(column4by_number(table, 3), text);
            column4assign_char(column4by_number(table, 4), (i & 1) ? 'T' : 'F');
            snprintf(text, sizeof text, "remark %ld", long(next_random(&seed)));
            column4assign(column4by_number(table, 5), text);
        } else {
            snprintf(text, sizeof text, "Entry %ld", i);
            column4assign(column4by_number(table, 1), text);
            // Remainders 0 to 350 give 50 to 400 bytes, which body holds; it gets no ending zero,
            // so the length is passed along.
            uint32_t n = 50 + next_random(&seed) % 351;
            // Steps of 7 reach all 26 letters, as 7 and 26 share no factor; record 1 starts with
            // b, i, p.
            for (uint32_t k = 0; k < n; k++) body[k] = char('a' + (k * 7 + uint32_t(i)) % 26);
            column4memo_assign_n(column4by_number(table, 2), body, uint16_t(n));
        }
    }
    if (engine4close_all(&engine) != 0) return 1;

    char data_name[300];
    snprintf(data_name, sizeof data_name, "%s.DBF", name.c_str());
    // Integer halving: 1001 records claim 500.
    uint32_t claimed = kind == "sample" ? 5u : uint32_t(count / 2);
    if (!damage_header(data_name, claimed, kind == "sample")) return 1;
    printf("%s: %ld records written, header now claims %u\n", data_name, count, claimed);
    return 0;
}
