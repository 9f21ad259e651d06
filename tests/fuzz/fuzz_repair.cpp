// The whole repair over fuzzed files in memory, every family. The property
// is checked, not only the absence of crashes: either the run ends with
// status 0, the repaired table holds every record of the input byte for
// byte under the framing its repaired header gives, every memo reference it holds resolves
// in the memo file, and the memo file is kept; or it ends with a nonzero
// status and the input files are unchanged.
//
// Each input is then repaired again with --salvage: a run that comes back
// holds every whole record byte for byte but for memo references blanked
// (and then listed in T.rejected), every reference it kept resolves whole
// in its memo file, whose entries are the input's bytes at their blocks
// (only the header's next free block and block size may differ); a run
// that does not come back left the input files unchanged and no list.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tests/support/memory_fs.hpp"
#include "tool/tblmend.hpp"

namespace {

ENGINE4 source;

void repair(void *context) {
    SALVAGE4OPTIONS options = {};
    options.salvage = context != nullptr ? 1 : 0;
    REPORT4 report = {};
    salvage4run("T", &source, &options, &report);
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

// How the repaired data file frames its records, from its own header: a
// dBase II header (count at 1-2, record length at 6-7, records at 521) for
// a dBase II input, else the 32-byte header's count, header and record
// lengths. The file is the header, the records, then a 0x1A (and, in a
// table that needed no repair, what followed its marker).
struct Frame {
    uint32_t header, record, count;
    bool dbase2;
};

bool ends_at_marker(const std::string &out, uint64_t end) { return out.size() > end && out[size_t(end)] == 0x1A; }

bool frame_of(const std::string &in, const std::string &out, Frame *f) {
    if (out.size() < 32) return false;
    if (uint8_t(in[0]) == 0x02 && out.size() >= 522) {
        *f = Frame{521, le(out, 6, 2), le(out, 1, 2), true};
        if (f->record != 0 && ends_at_marker(out, 521 + uint64_t(f->count) * f->record)) return true;
    }
    *f = Frame{le(out, 8, 2), le(out, 10, 2), le(out, 4, 4), false};
    return f->record != 0 && ends_at_marker(out, f->header + uint64_t(f->count) * f->record);
}

struct Column {
    char type;
    uint32_t offset, length;
};

// The columns as the input's descriptors give them (48-byte descriptors
// from 68 for a dBase 7 version byte, else 32-byte ones from 32), with byte
// 17 as the width's high byte where the widths then add up to the record
// length. Empty when the widths do not add up to it either way: where the
// columns lie is then not known here.
std::vector<Column> columns_of(const std::string &data, const Frame &f) {
    struct Raw {
        char type;
        uint32_t low, high;
    };
    auto read = [&](uint32_t first, uint32_t size, uint32_t type_at, uint32_t width_at) {
        std::vector<Raw> raw;
        for (uint32_t at = first; at + size <= f.header && at < data.size() && data[at] != 0x0D; at += size) {
            if (at + size > data.size()) break;
            // A descriptor of nothing but zero bytes ends them, as the
            // manual's reading rule says, also before a later terminator.
            if (data.find_first_not_of('\0', at) >= at + size) break;
            char type = data[at + type_at];
            if (type >= 'a' && type <= 'z') type = char(type - 32);
            raw.push_back(Raw{type, uint8_t(data[at + width_at]), size == 32 ? uint8_t(data[at + 17]) : 0u});
        }
        return raw;
    };
    uint8_t bare = uint8_t(data[0]) & 0x7F;
    std::vector<Raw> raw = (bare == 0x04 || bare == 0x0C) ? read(68, 48, 32, 33) : read(32, 32, 11, 16);
    uint64_t one = 1, two = 1;
    for (const Raw &r : raw) {
        one += r.low;
        two += r.low + (r.type == 'C' || r.type == 'V' || r.type == 'Q' ? 256u * r.high : 0u);
    }
    bool wide = one != f.record && two == f.record;
    if (one != f.record && !wide) return {};
    std::vector<Column> cols;
    uint32_t offset = 1;
    for (const Raw &r : raw) {
        uint32_t length = r.low + (wide && (r.type == 'C' || r.type == 'V' || r.type == 'Q') ? 256u * r.high : 0u);
        cols.push_back(Column{r.type, offset, length});
        offset += length;
    }
    return cols;
}

bool holds_memo(const Column &c) {
    if (c.length != 10 && c.length != 4) return false;
    return c.type == 'M' || c.type == 'G' || c.type == 'P' || (c.type == 'W' && c.length == 4);
}

// The block a reference names: 4 bytes little-endian, or ASCII digits
// between blanks (zero bytes count as blanks); 0 for none. A reference in
// neither form cannot have been copied by a run that succeeded.
uint32_t block_of(const std::string &place) {
    if (place.size() == 4) return le(place, 0, 4);
    size_t i = 0;
    while (i < place.size() && (place[i] == ' ' || place[i] == '\0')) i++;
    uint64_t v = 0;
    while (i < place.size() && place[i] >= '0' && place[i] <= '9') v = v * 10 + uint32_t(place[i++] - '0');
    while (i < place.size() && (place[i] == ' ' || place[i] == '\0')) i++;
    if (i != place.size() || v > UINT32_MAX) abort();
    return uint32_t(v);
}

// How the repaired data file out frames the input's records, its header
// area checked against the input's.
Frame checked_frame(const FuzzFiles &in, const std::string &out) {
    Frame f;
    if (!frame_of(in.data, out, &f) || in.data.size() < f.header) abort();
    // The header area as it was but for the date, the count, the version
    // byte, a rewritten header or record length, the cleared flags, and one
    // terminator put back where the descriptors end.
    int restored = 0;
    for (uint32_t i = 1; i < f.header; i++) {
        bool may_change = f.dbase2 ? i <= 5 : (i <= 11 || i == 14 || i == 28);
        if (may_change || out[i] == in.data[i]) continue;
        bool descriptors_end = (i >= 32 && (i - 32) % 32 == 0) || (i >= 68 && (i - 68) % 48 == 0);
        if (out[i] != 0x0D || !descriptors_end || restored++ > 0) abort();
    }
    if (!f.dbase2 && (out[14] != 0 || uint8_t(out[28]) != (uint8_t(in.data[28]) & 0xFE))) abort();
    // Every record, byte for byte: the whole slots up to the first that
    // begins with the end-of-file marker.
    uint64_t whole = (in.data.size() - f.header) / f.record;
    if (f.count > whole) abort();
    for (uint64_t k = 0; k < f.count; k++)
        if (uint8_t(in.data[size_t(f.header + k * f.record)]) == 0x1A) abort();
    if (f.count < whole && uint8_t(in.data[size_t(f.header + uint64_t(f.count) * f.record)]) != 0x1A) abort();
    return f;
}

// A reference a run that succeeded carried (with or without --salvage):
// whole in the memo file under one of the readings its header allows (an .FPT entry at the header's block size, a
// dBase IV entry at one of its sizes, dBase III text ended by a 0x1A),
// whatever the file's name says.
void check_kept_reference(const std::string &m, uint32_t block) {
    if (block == 0) return;
    if (m.size() >= 8 && be(m, 6, 2) != 0) {
        uint64_t at = uint64_t(block) * be(m, 6, 2);
        if (at >= 512 && at + 8 <= m.size() && be(m, size_t(at), 4) <= 2 && at + 8 + be(m, size_t(at) + 4, 4) <= m.size())
            return;
    }
    if (m.size() >= 22) {
        for (uint64_t size : {uint64_t(le(m, 20, 2)), uint64_t(le(m, 4, 2)), uint64_t(512)}) {
            uint64_t at = uint64_t(block) * size;
            if (size == 0 || at < 512 || at + 8 > m.size()) continue;
            if (m.compare(size_t(at), 4, "\xFF\xFF\x08\x00", 4) == 0 && le(m, size_t(at) + 4, 4) >= 8 &&
                at + le(m, size_t(at) + 4, 4) <= m.size())
                return;
        }
    }
    uint64_t at = uint64_t(block) * 512;
    if (at >= 512 && at < m.size() && m.find('\x1A', size_t(at)) != std::string::npos) return;
    abort();
}

void check_salvaged(const FuzzFiles &in) {
    std::string out = memfs_get(in.data_name);
    Frame f = checked_frame(in, out);
    std::string memo_out = in.has_memo ? memfs_get(in.memo_name) : std::string();
    if (in.has_memo) {
        // The entries as they were; only the header's next free block
        // (0-3) and block size (6-7 .FPT, 20-21 dBase IV) may differ, and
        // a file shorter than those fields may have grown to hold them.
        if (memo_out.size() != in.memo.size() && !(in.memo.size() < 22 && memo_out.size() <= 22)) abort();
        for (size_t i = 0; i < in.memo.size() && i < memo_out.size(); i++) {
            bool field = i <= 3 || i == 6 || i == 7 || i == 20 || i == 21;
            if (!field && memo_out[i] != in.memo[i]) abort();
        }
    } else if (memfs_exists(in.memo_name)) {
        abort();  // a missing memo file stays missing
    }
    std::vector<Column> memo_cols;
    if (!f.dbase2)
        for (const Column &c : columns_of(in.data, f))
            if (holds_memo(c) && c.offset + c.length <= f.record) memo_cols.push_back(c);
    size_t blanked = 0;
    for (uint32_t r = 0; r < f.count; r++) {
        size_t at = f.header + size_t(r) * f.record;
        std::string a = in.data.substr(at, f.record), b = out.substr(at, f.record);
        for (const Column &c : memo_cols) {
            std::string was = a.substr(c.offset, c.length), now = b.substr(c.offset, c.length);
            if (now != was) {
                if (now != std::string(c.length, c.length == 4 ? '\0' : ' ')) abort();
                blanked++;
                a.replace(c.offset, c.length, now);
            } else if (in.has_memo) {
                check_kept_reference(memo_out, block_of(now));
            }
        }
        // Every other byte as it was, but where the engine found a memo
        // column that this reading of the descriptors does not know: there
        // only blanking (spaces or zero bytes) may have changed a byte.
        for (size_t q = 0; q < a.size(); q++) {
            if (a[q] == b[q]) continue;
            if (b[q] != ' ' && b[q] != '\0') abort();
            blanked++;
        }
    }
    if (blanked != 0 && !memfs_exists("T.rejected")) abort();
}

void check_repaired(const FuzzFiles &in) {
    std::string out = memfs_get(in.data_name);
    Frame f = checked_frame(in, out);
    if (out.compare(f.header, size_t(f.count) * f.record, in.data, f.header, size_t(f.count) * f.record) != 0) abort();
    if (!f.dbase2) {
        for (const Column &c : columns_of(in.data, f)) {
            if (!holds_memo(c) || c.offset + c.length > f.record) continue;
            for (uint32_t r = 0; r < f.count; r++)
                check_kept_reference(in.memo, block_of(in.data.substr(f.header + size_t(r) * f.record + c.offset, c.length)));
        }
    }
    // The memo file as it was, or with only its next free block moved on.
    if (in.has_memo) {
        std::string memo_out = memfs_get(in.memo_name);
        if (memo_out.size() != in.memo.size()) abort();
        if (memo_out.size() > 4 && memo_out.compare(4, std::string::npos, in.memo, 4, std::string::npos) != 0) abort();
    }
}

// How many inputs ended repaired: told at exit, so that a replay shows the
// target still reaches the replacement and does not pass on refusals alone.
struct Outcomes {
    long inputs = 0;
    long repaired = 0;
    long salvaged = 0;
    ~Outcomes() { fprintf(stderr, "repaired %ld of %ld inputs, %ld with --salvage\n", repaired, inputs, salvaged); }
} outcomes;

void put_input(const FuzzFiles &in) {
    memfs_reset();
    memfs_set_capacity(size_t(16) << 20);
    memfs_put(in.data_name, in.data);
    if (in.has_memo) memfs_put(in.memo_name, in.memo);
    fuzz_engine(&source);
    source.open_production_index = 0;
    source.exclusive_create = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    fuzz_setup();
    FuzzFiles in = fuzz_split(bytes, size);
    put_input(in);
    int status = fuzz_run(repair, nullptr);
    engine4close_all(&source);
    outcomes.inputs++;
    if (status == FUZZ_RETURNED || status == 0) {
        outcomes.repaired++;
        check_repaired(in);
        // Nothing but the table's own files stays: no journal, no copy.
        if (memfs_paths().size() != (in.has_memo ? 2u : 1u)) abort();
    } else {
        if (memfs_get(in.data_name) != in.data) abort();
        if (in.has_memo != memfs_exists(in.memo_name) || (in.has_memo && memfs_get(in.memo_name) != in.memo)) abort();
    }

    put_input(in);
    static int salvage_flag = 1;
    status = fuzz_run(repair, &salvage_flag);
    engine4close_all(&source);
    if (status == FUZZ_RETURNED || status == 0) {
        outcomes.salvaged++;
        check_salvaged(in);
        // Nothing but the table's own files and the list stays.
        if (memfs_paths().size() != (in.has_memo ? 2u : 1u) + (memfs_exists("T.rejected") ? 1u : 0u)) abort();
    } else {
        if (memfs_get(in.data_name) != in.data || memfs_exists("T.rejected")) abort();
        if (in.has_memo != memfs_exists(in.memo_name) || (in.has_memo && memfs_get(in.memo_name) != in.memo)) abort();
    }
    return 0;
}
