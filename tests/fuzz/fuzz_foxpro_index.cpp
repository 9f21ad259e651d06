// The FoxPro-family index readers and the expression parser on arbitrary
// bytes.
//
// Input: byte 0 chooses. Even: the rest (up to a zero byte) is an
// expression, compiled against a small fixed table and evaluated on each of
// its records. Odd: the rest is an index file, T.CDX or T.IDX by bit 1 of
// byte 0, beside the fixed table T.DBF (its structural flag set): opened,
// every tag walked, then the table's indexes found, checked and rebuilt. Refusals and faults are expected
// outcomes; a crash, a hang or a leak is a finding.
#include <cstring>
#include <string>

#include "engine/indexes/index4internal.hpp"
#include "fuzz_support.hpp"
#include "tests/support/memory_fs.hpp"

namespace {

const char *const EXTENSIONS[] = {"CDX", "IDX"};

ENGINE4 engine;  // keeps its table pool from run to run (fuzz_engine)

// T.DBF: dBase III layout, structural flag set, four records (one deleted).
std::string fixed_table() {
    struct Column {
        const char *name;
        char type;
        uint8_t width, decimals;
    };
    const Column columns[] = {{"ROOMNAME", 'C', 10, 0}, {"FACILITY", 'C', 10, 0}, {"AMOUNT", 'N', 8, 2},
                              {"BORN", 'D', 8, 0},      {"OK", 'L', 1, 0}};
    const char *rows[] = {" Lobby     AUDIO        12.5019991231T", "*Hall      FILM         -3.00        F",
                          " Attic     MAIN          0.0020240229?", "                                      "};
    const uint16_t header_length = 32 + 5 * 32 + 1, record_length = 38;
    std::string d(32, '\0');
    d[0] = 0x03;
    d[1] = 124, d[2] = 5, d[3] = 17;
    d[4] = 4;
    d[8] = char(header_length & 0xFF), d[9] = char(header_length >> 8);
    d[10] = char(record_length), d[11] = 0;
    d[28] = 0x01;
    for (const Column &c : columns) {
        std::string desc(32, '\0');
        memcpy(&desc[0], c.name, strlen(c.name));
        desc[11] = c.type;
        desc[16] = char(c.width);
        desc[17] = char(c.decimals);
        d += desc;
    }
    d += '\x0D';
    for (const char *row : rows) d += std::string(row, record_length);
    d += '\x1A';
    return d;
}

int walk_each(const uint8_t *, int32_t, void *) { return 0; }

void note_nothing(void *, const INDEX4NOTE *) {}

struct Input {
    uint8_t mode;
    std::string rest;
};

void exercise(void *context) {
    const Input *in = static_cast<const Input *>(context);
    fuzz_engine(&engine);
    engine.read_by_evidence = 1;
    engine.open_production_index = 0;
    TABLE4 *table = table4open(&engine, "T");
    if (table == nullptr) return;
    if ((in->mode & 1) == 0) {
        std::string source = in->rest.c_str();
        EXPR4REFUSAL refusal;
        EXPR4 *e = expr4compile_refusal(table, source.c_str(), &refusal);
        if (e != nullptr) {
            expr4length(e);
            int16_t numbers[8];
            expr4columns(e, numbers, 8);
            for (int32_t r = 1; r <= 4; r++) {
                if (table4go(table, r) != 0) break;
                EXPR4VALUE v;
                expr4evaluate(e, &v);
            }
            expr4free(e);
        }
        table4close(table);
        return;
    }
    const char *ext = EXTENSIONS[(in->mode >> 1) & 1];
    const INDEX4OPS *ops = index4ops(uint8_t(((in->mode >> 1) & 1) + INDEX4_CDX));
    std::string name = std::string("T.") + ext;
    INDEX4FILE index;
    if (ops != nullptr && ops->open(&index, &engine, name.c_str()) == 0) {
        for (int16_t t = 0; t < index.tag_count; t++) {
            uint32_t where;
            ops->walk(&index, &index.tags[t], walk_each, nullptr, &where);
            if (engine.fault_code < 0) break;
        }
        ops->close(&index);
    }
    fault4set(&engine, 0);
    INDEX4FOUND found;
    if (index4find(table, &found) == 0) {
        int32_t findings;
        index4check(table, &found, note_nothing, nullptr, &findings);
        fault4set(&engine, 0);
        static char paths[INDEX4_FILES_MAX][16];
        const char *work[INDEX4_FILES_MAX];
        for (int i = 0; i < INDEX4_FILES_MAX; i++) {
            snprintf(paths[i], sizeof paths[i], "NEW%d.IX", i);
            work[i] = paths[i];
        }
        index4rebuild(table, &found, work, note_nothing, nullptr);
    }
    fault4set(&engine, 0);
    table4close(table);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    fuzz_setup();
    if (size == 0) return 0;
    memfs_reset();
    memfs_put("T.DBF", fixed_table());
    Input in;
    in.mode = bytes[0];
    in.rest.assign(reinterpret_cast<const char *>(bytes) + 1, size - 1);
    if (in.mode & 1) memfs_put(std::string("T.") + EXTENSIONS[(in.mode >> 1) & 1], in.rest);
    fuzz_run(exercise, &in);
    return 0;
}
