// The whole repair over fuzzed files in memory. The property is checked, not
// only the absence of crashes: either the run ends with status 0 and the
// repaired table holds every whole record of the input byte for byte with
// its memo texts, or it ends with a nonzero status and the input files are
// unchanged.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tests/support/memory_fs.hpp"
#include "tool/tblmend.hpp"

namespace {

ENGINE4 source, target;

void repair(void *) {
    SALVAGE4OPTIONS options = {};
    REPORT4 report = {};
    salvage4run("T", &source, &target, &options, &report);
}

uint32_t le(const std::string &b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v |= uint32_t(uint8_t(b[at + size_t(i)])) << (8 * i);
    return v;
}
uint32_t be(const std::string &b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | uint8_t(b[at + size_t(i)]);
    return v;
}

struct Column {
    char type;
    uint32_t offset, length;
};

// The columns as the data file's descriptors give them.
std::vector<Column> columns_of(const std::string &data) {
    std::vector<Column> cols;
    uint32_t header = le(data, 8, 2);
    uint32_t offset = 1;
    for (uint32_t at = 32; at + 32 <= header && data[at] != 0x0D; at += 32) {
        char type = data[at + 11];
        if (type >= 'a' && type <= 'z') type = char(type - 32);
        uint32_t length = uint8_t(data[at + 16]);
        if (!(type == 'N' || type == 'F' || type == 'L' || type == 'D' || type == 'M' || type == 'G' || type == 'P'))
            length += 256u * uint8_t(data[at + 17]);
        cols.push_back(Column{type, offset, length});
        offset += length;
    }
    return cols;
}

// A block reference read the way xBase readers read it: at most 127
// characters, up to a zero byte, blanks skipped, a sign, digits modulo 2^32.
int32_t reference_of(const std::string &chars) {
    std::string s = chars.substr(0, 127);
    s = s.c_str();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= 9 && s[i] <= 13))) i++;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    uint32_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10u + uint32_t(s[i++] - '0');
    return int32_t(negative ? 0u - v : v);
}

// The memo text a reference points at, as the memo file holds it.
std::string memo_text(const std::string &memo, const std::string &reference) {
    int32_t block = reference_of(reference);
    if (block <= 0 || memo.size() < 8) return std::string();
    uint64_t size = be(memo, 6, 2);
    uint64_t at = uint64_t(block) * size;
    if (at + 8 > memo.size()) abort();  // the copy would have had to fail
    uint32_t length = be(memo, size_t(at) + 4, 4);
    if (at + 8 + length > memo.size()) abort();
    return memo.substr(size_t(at) + 8, length);
}

void check_repaired(const FuzzFiles &in) {
    std::string out = memfs_get("T.DBF");
    uint32_t header = le(in.data, 8, 2), record = le(in.data, 10, 2);
    uint32_t header_out = le(out, 8, 2);
    if (record == 0 || le(out, 10, 2) != record) abort();
    uint32_t count = uint32_t((in.data.size() - header) / record);
    if (le(out, 4, 4) != count) abort();
    if (out.size() != header_out + size_t(count) * record + 1 || out.back() != 0x1A) abort();
    std::vector<Column> cols = columns_of(in.data);
    std::string memo_out = memfs_get("T.FPT");
    for (uint32_t r = 0; r < count; r++) {
        std::string a = in.data.substr(header + size_t(r) * record, record);
        std::string b = out.substr(header_out + size_t(r) * record, record);
        if (a[0] != b[0]) abort();  // the deletion flag
        for (const Column &c : cols) {
            std::string x = a.substr(c.offset, c.length), y = b.substr(c.offset, c.length);
            if (c.type == 'M' || c.type == 'G' || c.type == 'P') {
                if (memo_text(in.memo, x) != memo_text(memo_out, y)) abort();
            } else if (x != y) {
                abort();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    fuzz_setup();
    FuzzFiles in = fuzz_split(bytes, size);
    memfs_reset();
    memfs_set_capacity(size_t(16) << 20);
    memfs_put("T.DBF", in.data);
    if (in.has_memo) memfs_put("T.FPT", in.memo);
    fuzz_engine(&source);
    fuzz_engine(&target);
    source.open_production_index = 0;
    source.exclusive_create = 0;
    int status = fuzz_run(repair, nullptr);
    engine4close_all(&source);
    engine4close_all(&target);
    if (status == FUZZ_RETURNED || status == 0) {
        check_repaired(in);
        if (memfs_exists("$T1.DBF") || memfs_exists("$T1.FPT")) abort();
    } else {
        if (memfs_get("T.DBF") != in.data) abort();
        if (in.has_memo != memfs_exists("T.FPT") || (in.has_memo && memfs_get("T.FPT") != in.memo)) abort();
    }
    return 0;
}
