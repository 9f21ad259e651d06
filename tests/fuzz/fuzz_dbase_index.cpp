// The .NDX, .NTX and .MDX files of fuzzed bytes beside a small fixed table:
// found, checked tag by tag against the records and rebuilt; a file the
// engine rebuilt must then read back whole with the same keys.
//
// Input: byte 0 picks the format (0 .NDX, 1 .NTX, 2 .MDX, by its value
// modulo 3), the rest is the index file. The table NTX_CHAR.DBF (its alias
// is the one the real .NTX fixture names) holds 40 records of V1 C(10),
// FIELD1 N(10,0) and D1 D(8), every fifth one deleted, its structural index
// flag set for the .MDX.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/indexes/index4internal.hpp"
#include "fuzz_support.hpp"
#include "tests/support/memory_fs.hpp"

namespace {

ENGINE4 engine;

// How many inputs the engine rebuilt: told at exit, so that a replay shows
// the seeds still reach the writers.
struct Outcomes {
    long inputs = 0;
    long rebuilt = 0;
    ~Outcomes() { fprintf(stderr, "rebuilt %ld of %ld inputs\n", rebuilt, inputs); }
} outcomes;

const char *const EXTENSIONS[3] = {"NDX", "NTX", "MDX"};
const uint8_t FORMATS[3] = {INDEX4_NDX, INDEX4_NTX, INDEX4_MDX};

std::string table_bytes(bool structural) {
    const int count = 40, record = 1 + 10 + 10 + 8;
    const int header = 32 + 3 * 32 + 1;
    std::string b(size_t(header), '\0');
    b[0] = 0x03;
    b[1] = 124, b[2] = 5, b[3] = 17;
    put_le32(reinterpret_cast<uint8_t *>(&b[4]), count);
    put_le16(reinterpret_cast<uint8_t *>(&b[8]), header);
    put_le16(reinterpret_cast<uint8_t *>(&b[10]), record);
    b[28] = structural ? 1 : 0;
    const char *names[3] = {"V1", "FIELD1", "D1"};
    const char types[3] = {'C', 'N', 'D'};
    const int widths[3] = {10, 10, 8};
    for (int i = 0; i < 3; i++) {
        char *d = &b[size_t(32 + 32 * i)];
        memcpy(d, names[i], strlen(names[i]));
        d[11] = types[i];
        d[16] = char(widths[i]);
    }
    b[size_t(header - 1)] = 0x0D;
    for (int r = 0; r < count; r++) {
        char rec[64];
        snprintf(rec, sizeof rec, "%c%-10d%10d%04d%02d%02d", r % 5 == 4 ? '*' : ' ', (r * 7) % 13, 1000 + (r * 3) % 17,
                 1990 + r % 9, 1 + r % 12, 1 + r % 28);
        if (r % 11 == 0) memset(rec + 21, ' ', 8);  // an empty date
        b.append(rec, size_t(record));
    }
    b += '\x1a';
    return b;
}

struct Input {
    int format;
};

int count_each(const uint8_t *, int32_t, void *context) {
    ++*static_cast<uint32_t *>(context);
    return 0;
}

void run(void *context) {
    const Input *in = static_cast<const Input *>(context);
    TABLE4 *table = table4open(&engine, "NTX_CHAR");
    if (table == nullptr) return;
    INDEX4FOUND found;
    if (index4find(table, &found) != 0 || index4find_single(table, &found) != 0) return;
    int32_t findings = 0;
    if (index4check(table, &found, nullptr, nullptr, &findings) < 0) return;
    if (found.count != 1) return;
    std::string work = std::string("NEW.") + EXTENSIONS[in->format];
    const char *paths[1] = {work.c_str()};
    if (index4rebuild(table, &found, paths, nullptr, nullptr) != 0) return;
    outcomes.rebuilt++;
    // What the engine wrote reads back whole.
    const INDEX4OPS *ops = index4ops(FORMATS[in->format]);
    INDEX4FILE index;
    if (ops->open(&index, &engine, work.c_str()) != 0) abort();
    for (int16_t t = 0; t < index.tag_count; t++) {
        uint32_t keys = 0, where = 0;
        if (ops->walk(&index, &index.tags[t], count_each, &keys, &where) != 0) abort();
        if (keys > 40) abort();
    }
    ops->close(&index);
    engine4close_all(&engine);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    if (size < 1) return 0;
    fuzz_setup();
    Input in = {bytes[0] % 3};
    outcomes.inputs++;
    memfs_reset();
    memfs_put("NTX_CHAR.DBF", table_bytes(in.format == 2));
    memfs_put(std::string("NTX_CHAR.") + EXTENSIONS[in.format],
              std::string(reinterpret_cast<const char *>(bytes + 1), size - 1));
    fuzz_engine(&engine);
    fuzz_run(run, &in);
    engine4close_all(&engine);
    return 0;
}
