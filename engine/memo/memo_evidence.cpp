// The memo file read by evidence: every memo reference of the table is
// gathered first, then judged against what the memo file holds at the
// blocks the references name, so that a damaged reference, a damaged entry
// or a damaged memo header is found and named, and every text that reads
// whole is known to do so.
//
// What is judged:
// - the layout: .FPT entries (type and length, big-endian), dBase IV
//   entries (FF FF 08 00 and a length with the 8-byte header) or dBase III
//   texts (ended by 0x1A 0x1A), whatever the file's extension says: the
//   layout the table and the file name expect stands unless another reads
//   more of the referenced blocks, and most of them, as whole entries;
// - the block size: the header's, unless another size reads more of the
//   referenced blocks, and most of them, as whole entries (a header whose
//   size is 0, odd or overwritten);
// - each reference: a block number, past the memo header, inside the file,
//   an entry of a type and length that can be, ending inside the file, not
//   overlapping the entry of another reference, not shared with another
//   reference.
// Where two entries overlap, or two references name one entry, nothing
// tells which of them is the damaged one: every reference involved is set
// aside.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/engine4.hpp"
#include "engine/tables/table4internal.hpp"

namespace {

constexpr uint32_t WINDOW = 4096;
constexpr uint32_t CARVED_LIMIT = 100000;  // entries listed at most

bool dbt4_entry(const uint8_t *h) { return h[0] == 0xFF && h[1] == 0xFF && h[2] == 0x08 && h[3] == 0x00; }

uint64_t align_up(uint64_t pos, uint32_t block_size) { return (pos + block_size - 1) / block_size * block_size; }

// A read-ahead window over the memo file for scans byte by byte.
struct Window {
    DISKFILE4 *file;
    uint32_t length;
    uint32_t start;
    uint32_t count;
    uint8_t bytes[WINDOW];
};

// The byte at pos; -1 past the end, -2 after a failed read (reported).
int byte_at(Window *w, uint64_t pos) {
    if (pos >= w->length) return -1;
    if (pos < w->start || pos >= uint64_t(w->start) + w->count) {
        uint32_t n = w->length - uint32_t(pos) < WINDOW ? w->length - uint32_t(pos) : WINDOW;
        if (disk4read_all(w->file, uint32_t(pos), w->bytes, uint16_t(n)) != 0) {
            w->count = 0;
            return -2;
        }
        w->start = uint32_t(pos);
        w->count = n;
    }
    return w->bytes[pos - w->start];
}

// 8 bytes at pos into h: 1 read, 0 not all inside the file, -1 failed.
// An entry header is read by itself unless the window holds it already,
// so that judging many large entries does not read their texts.
int read8(Window *w, uint64_t pos, uint8_t *h) {
    if (pos + 8 > w->length) return 0;
    if (pos >= w->start && pos + 8 <= uint64_t(w->start) + w->count) {
        memcpy(h, w->bytes + (pos - w->start), 8);
        return 1;
    }
    return disk4read_all(w->file, uint32_t(pos), h, 8) == 0 ? 1 : -1;
}

// The block a reference names: 0 none, -1 not a block number in the
// table's encoding (width 10: ASCII digits between blanks; width 4: a
// little-endian uint32).
int64_t decode(const uint8_t *place, uint32_t width) {
    if (width == 4) return int64_t(get_le32(place));
    uint32_t i = 0;
    while (i < width && (place[i] == ' ' || place[i] == 0)) i++;
    if (i == width) return 0;
    uint64_t value = 0;
    uint32_t digits = 0;
    while (i < width && place[i] >= '0' && place[i] <= '9') {
        value = value * 10 + uint32_t(place[i] - '0');
        if (value > UINT32_MAX) return -1;
        digits++;
        i++;
    }
    while (i < width && (place[i] == ' ' || place[i] == 0)) i++;
    if (digits == 0 || i != width) return -1;
    return int64_t(value);
}

const char *base_name(const char *path) {
    const char *base = path;
    for (const char *p = path; *p != '\0'; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

// One referenced block: its verdict and the extent of its entry.
// One referenced block: its verdict and the extent of its entry.
// Positions are those of a proven entry, inside the 32-bit memo file
// (others keep what fits: they are not used).
struct Site {
    uint32_t block;
    uint32_t first;   // position of its first reference in the order array
    uint32_t count;   // references naming it
    uint32_t value;   // the entry header's type or length field, as the verdict names it
    uint32_t pos;
    uint32_t end;     // file position past the entry (its markers included)
    uint8_t reason;
};

uint32_t clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : uint32_t(v); }

struct Reading {
    uint8_t format;
    uint32_t block_size;
};

bool same_reading(Reading a, Reading b) { return a.format == b.format && a.block_size == b.block_size; }

uint32_t first_block_of(uint32_t block_size) { return (512 + block_size - 1) / block_size; }

// The verdict on one block by itself under a reading (a dBase III text's
// end is found later, with its neighbours). -1 after a failed read.
int judge_site(Window *w, Reading r, Site *s) {
    s->reason = MEMO4_PROVEN;
    s->value = 0;
    if (r.block_size == 0) {
        s->reason = MEMO4_NO_BLOCK_SIZE;
        return 0;
    }
    uint64_t pos = uint64_t(s->block) * r.block_size;
    s->pos = clamp32(pos);
    s->end = s->pos;
    if (s->block < first_block_of(r.block_size)) {
        s->reason = MEMO4_INTO_HEADER;
        return 0;
    }
    if (r.format == MEMO4_DBT3) {
        if (pos >= w->length) s->reason = MEMO4_PAST_END;
        return 0;
    }
    uint8_t h[8];
    uint64_t end = 0;
    int got = read8(w, pos, h);
    if (got < 0) return -1;
    if (got == 0) {
        s->reason = MEMO4_PAST_END;
        return 0;
    }
    if (r.format == MEMO4_FPT) {
        uint32_t type = get_be32(h);
        s->value = get_be32(h + 4);
        if (type > 2) {
            s->reason = MEMO4_BAD_TYPE;
            s->value = type;
            return 0;
        }
        end = pos + 8 + s->value;
    } else {
        if (!dbt4_entry(h)) {
            s->reason = MEMO4_NO_ENTRY;
            return 0;
        }
        s->value = get_le32(h + 4);
        if (s->value < 8) {
            s->reason = MEMO4_SHORT_LENGTH;
            return 0;
        }
        end = pos + s->value;
    }
    s->end = clamp32(end);
    if (end > w->length) s->reason = MEMO4_RUNS_PAST_END;
    return 0;
}

// The text bytes of a site's entry (a dBase III text with its markers).
uint64_t site_text(uint8_t format, const Site *s) {
    if (format == MEMO4_FPT) return s->value;
    if (format == MEMO4_DBT4) return s->value - 8;
    return s->end > s->pos ? s->end - s->pos : 0;
}

int16_t grow(ENGINE4 *engine, void **array, uint32_t *capacity, uint32_t count, size_t unit) {
    if (count < *capacity) return 0;
    uint32_t wanted = *capacity < 64 ? 64 : *capacity * 2;
    if (wanted <= *capacity) return fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
    void *bigger = realloc(*array, size_t(wanted) * unit);
    if (bigger == nullptr) return fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
    *array = bigger;
    *capacity = wanted;
    return 0;
}

void memo_name_of(TABLE4 *table, MEMOEVIDENCE4 *ev) {
    const LAYOUT4 *layout = table->layout;
    if (layout->memo_file_found && table->memo_file.file.name != nullptr) {
        snprintf(ev->memo_name, sizeof ev->memo_name, "%s", base_name(table->memo_file.file.name));
        return;
    }
    char name[TABLE4_NAME_BUFFER];
    u4copy_bounded(name, table->data.name, sizeof name);
    u4name_ext(name, TABLE4_NAME_BUFFER, layout->memo_extension[0] != '\0' ? layout->memo_extension : "FPT", 1);
    snprintf(ev->memo_name, sizeof ev->memo_name, "%s", base_name(name));
}

// Position k of the order array: the array itself, or, where the
// references already come in block order (as a writer that appends them
// leaves them), the reference k itself.
inline uint32_t order_at(const MEMOEVIDENCE4 *ev, uint32_t k) { return ev->order != nullptr ? ev->order[k] : k; }

// The referenced blocks, each once and in block order, are walked over the
// order array (the references with a block, sorted by block): one site is
// the run of references naming one block. Nothing is held for a site but
// while it is looked at, so that the reading costs the references' own
// bytes and an index each, whatever the table.
struct Walk {
    const MEMOEVIDENCE4 *ev;
    uint32_t m;  // references with a block
    uint32_t at; // next position in the order array
};

bool next_site(Walk *walk, Site *s) {
    if (walk->at >= walk->m) return false;
    s->first = walk->at;
    s->block = memo4ref(walk->ev, order_at(walk->ev, walk->at))->block;
    while (walk->at < walk->m && memo4ref(walk->ev, order_at(walk->ev, walk->at))->block == s->block) walk->at++;
    s->count = walk->at - s->first;
    return true;
}

// The same, from the last site back to the first.
bool previous_site(Walk *walk, Site *s) {
    if (walk->at == 0) return false;
    uint32_t end = walk->at;
    s->block = memo4ref(walk->ev, order_at(walk->ev, end - 1))->block;
    while (walk->at > 0 && memo4ref(walk->ev, order_at(walk->ev, walk->at - 1))->block == s->block) walk->at--;
    s->first = walk->at;
    s->count = end - walk->at;
    return true;
}

// How many sites read as whole entries by themselves under r; stops
// (giving what it has) once more than allowed_failures fail. Strict, for a
// reading other than the one expected, an empty entry counts for nothing:
// zero bytes read as one in any layout. -1 after a failed read.
int64_t score(Window *w, const MEMOEVIDENCE4 *ev, uint32_t m, Reading r, uint32_t allowed_failures,
              bool strict = false) {
    int64_t proven = 0;
    uint32_t failed = 0;
    Walk walk = {ev, m, 0};
    Site s;
    while (next_site(&walk, &s)) {
        if (judge_site(w, r, &s) < 0) return -1;
        bool empty = r.format != MEMO4_DBT3 && site_text(r.format, &s) == 0;
        if (s.reason == MEMO4_PROVEN && !(strict && empty)) {
            proven++;
        } else if (++failed > allowed_failures) {
            break;
        }
    }
    return proven;
}

// Puts a site's verdict onto its references (two references to one proven
// entry are both SHARED) with what their messages name (partner: a
// reference of the site the verdict names, UINT32_MAX for none), and adds
// a proven entry to the totals.
int16_t settle(TABLE4 *table, MEMOEVIDENCE4 *ev, const Site *s, uint32_t partner, uint32_t value) {
    for (uint32_t j = 0; j < s->count; j++) {
        uint32_t index = order_at(ev, s->first + j);
        MEMOREF4 *ref = memo4ref(ev, index);
        ref->reason = s->reason == MEMO4_PROVEN && s->count > 1 ? uint8_t(MEMO4_SHARED) : s->reason;
        if (ref->reason == MEMO4_PROVEN) {
            ev->texts++;
            ev->bytes += site_text(ev->format, s);
            uint32_t end_block = uint32_t((uint64_t(s->end) + ev->block_size - 1) / ev->block_size);
            if (end_block > ev->end_block) ev->end_block = end_block;
            continue;
        }
        MEMODETAIL4 d = {index, partner, value, 0, 0};
        if (ref->reason == MEMO4_SHARED) d.other = order_at(ev, s->first + (j == 0 ? 1 : 0));
        void *details = ev->details;
        if (grow(table->engine, &details, &ev->detail_capacity, ev->detail_count, sizeof(MEMODETAIL4)) < 0)
            return -920;
        ev->details = static_cast<MEMODETAIL4 *>(details);
        ev->details[ev->detail_count++] = d;
    }
    return 0;
}

// .FPT and dBase IV: each block by itself, then, walking in file order, an
// entry that starts inside the one before (the one reaching farthest) lies
// inside it, and that one runs into it. A site is settled once no later one
// can change its verdict: when another reaches farther, or at the end.
int16_t judge_headers(TABLE4 *table, MEMOEVIDENCE4 *ev, Window *w, uint32_t m, Reading r) {
    Walk walk = {ev, m, 0};
    Site s, cover = {};
    bool have_cover = false;
    uint32_t cover_partner = UINT32_MAX;
    while (next_site(&walk, &s)) {
        if (judge_site(w, r, &s) < 0) return -1;
        if (s.reason != MEMO4_PROVEN) {
            int16_t rc = settle(table, ev, &s, UINT32_MAX, s.value);
            if (rc != 0) return rc;
            continue;
        }
        if (have_cover && s.pos < cover.end) {
            if (cover.reason == MEMO4_PROVEN) {
                cover.reason = MEMO4_RUNS_INTO;
                cover_partner = order_at(ev, s.first);
            }
            s.reason = MEMO4_INSIDE;
            uint32_t partner = order_at(ev, cover.first);
            if (s.end > cover.end) {
                // It reaches farther: the cover is settled, this one covers on.
                int16_t rc = settle(table, ev, &cover, cover_partner, cover.value);
                if (rc != 0) return rc;
                cover = s;
                cover_partner = partner;
                continue;
            }
            int16_t rc = settle(table, ev, &s, partner, s.value);
            if (rc != 0) return rc;
            continue;
        }
        if (have_cover) {
            int16_t rc = settle(table, ev, &cover, cover_partner, cover.value);
            if (rc != 0) return rc;
        }
        cover = s;
        cover_partner = UINT32_MAX;
        have_cover = true;
    }
    return have_cover ? settle(table, ev, &cover, cover_partner, cover.value) : 0;
}

// dBase III: each text ends after the first 0x1A 0x1A before the next
// referenced block, else after its first 0x1A; a text whose first 0x1A lies
// past the next referenced block runs into that text (which then lies
// inside it), and one with none before the end of the file has no end. The
// sites are walked from the last, so that each byte is scanned once: a scan
// stops at the next site, whose first 0x1A is known by then. A site is
// settled once the one before it is judged.
int16_t judge_dbt3(TABLE4 *table, MEMOEVIDENCE4 *ev, Window *w, uint32_t m, Reading r) {
    Walk walk = {ev, m, m};
    Site s, next = {};
    bool have_next = false;
    uint32_t next_partner = UINT32_MAX;
    int64_t next_marker = -1;  // the first 0x1A at or after the next site's start
    uint64_t limit = w->length;
    while (previous_site(&walk, &s)) {
        judge_site(w, r, &s);
        if (s.reason != MEMO4_PROVEN) {
            int16_t rc = settle(table, ev, &s, UINT32_MAX, 0);
            if (rc != 0) return rc;
            continue;
        }
        int64_t pair = -1, single = -1;
        int previous = -1;
        for (uint64_t at = s.pos; at < limit; at++) {
            int b = byte_at(w, at);
            if (b == -2) return -1;
            if (b < 0) break;
            if (b == 0x1A) {
                if (single < 0) single = int64_t(at);
                if (previous == 0x1A) {
                    pair = int64_t(at) + 1;
                    break;
                }
            }
            previous = b;
        }
        int64_t marker = single >= 0 ? single : next_marker;
        uint32_t partner = UINT32_MAX;
        if (pair >= 0) {
            s.end = uint32_t(pair);
        } else if (single >= 0) {
            s.end = uint32_t(single) + 1;
        } else if (next_marker >= 0) {
            s.end = uint32_t(next_marker) + 1;
            s.reason = MEMO4_RUNS_INTO;
            partner = order_at(ev, next.first);
            if (next.reason == MEMO4_PROVEN) {
                next.reason = MEMO4_INSIDE;
                next_partner = order_at(ev, s.first);
            }
        } else {
            s.reason = MEMO4_NO_END_MARKER;
        }
        if (have_next) {
            int16_t rc = settle(table, ev, &next, next_partner, uint32_t(site_text(r.format, &next)));
            if (rc != 0) return rc;
        }
        next = s;
        next_partner = partner;
        have_next = true;
        next_marker = marker;
        limit = s.pos;
    }
    return have_next ? settle(table, ev, &next, next_partner, uint32_t(site_text(r.format, &next))) : 0;
}

// The records of the references the details name (each one and its
// other): the table's records walked again, its references counted in the
// order memo4evidence_add took them. Only a table with references that
// cannot be proven is walked so. 0, or the fault of a move (reported).
int16_t locate(TABLE4 *table, MEMOEVIDENCE4 *ev) {
    if (ev->detail_count == 0) return 0;
    // Every index wanted, with where its record goes, by index.
    struct Want {
        uint32_t index;
        int32_t *record;
    };
    Want *wants = static_cast<Want *>(malloc(sizeof(Want) * (size_t(ev->detail_count) * 2 + 1)));
    if (wants == nullptr) return fault4report(table->engine, FAULT4_OUT_OF_MEMORY, nullptr);
    uint32_t n = 0;
    for (uint32_t i = 0; i < ev->detail_count; i++) {
        MEMODETAIL4 *d = &ev->details[i];
        wants[n++] = Want{d->ref, &d->record};
        if (d->other < ev->ref_count) wants[n++] = Want{d->other, &d->other_record};
    }
    std::sort(wants, wants + n, [](const Want &a, const Want &b) { return a.index < b.index; });
    int16_t rc = table4top(table);
    if (rc == 3) rc = 0;
    uint32_t index = 0, w = 0;
    while (rc == 0 && table4eof(table) == 0 && w < n) {
        for (int i = 0; i < table->column_count; i++) {
            COLUMN4 *column = &table->columns[i];
            if (!table4column_holds_memo(table, column)) continue;
            const uint8_t *place = reinterpret_cast<const uint8_t *>(table->record) + column->offset;
            if (decode(place, column->length < 10 ? column->length : 10) == 0) continue;
            while (w < n && wants[w].index == index) *wants[w++].record = table->recno;
            index++;
        }
        rc = table4skip(table, 1);
        if (rc == 3) rc = 0;
    }
    free(wants);
    return rc < 0 ? rc : rc > 0 ? int16_t(-1) : int16_t(0);
}

}  // namespace

int memo4column_holds_reference(TABLE4 *table, COLUMN4 *column) { return table4column_holds_memo(table, column); }

int64_t memo4reference_block(const uint8_t *place, uint32_t width) { return decode(place, width); }

int16_t memo4evidence_add(TABLE4 *table, MEMOEVIDENCE4 *ev) {
    if (table == nullptr || table4pending(table)) return -1;
    if (table->layout == nullptr) return 0;
    for (int i = 0; i < table->column_count; i++) {
        COLUMN4 *column = &table->columns[i];
        if (!table4column_holds_memo(table, column)) continue;
        const uint8_t *place = reinterpret_cast<const uint8_t *>(table->record) + column->offset;
        uint32_t width = column->length < 10 ? column->length : 10;
        int64_t block = decode(place, width);
        if (block == 0) continue;
        // References live in chunks, so that holding many never moves them.
        if ((ev->ref_count & (MEMO4_CHUNK - 1)) == 0) {
            uint32_t chunk = ev->ref_count / MEMO4_CHUNK;
            void *chunks = ev->chunks;
            if (grow(table->engine, &chunks, &ev->chunk_capacity, chunk, sizeof(MEMOREF4 *)) < 0) return -920;
            ev->chunks = static_cast<MEMOREF4 **>(chunks);
            ev->chunks[chunk] = static_cast<MEMOREF4 *>(malloc(sizeof(MEMOREF4) * MEMO4_CHUNK));
            if (ev->chunks[chunk] == nullptr) return fault4report(table->engine, FAULT4_OUT_OF_MEMORY, nullptr);
            ev->chunk_count = chunk + 1;
        }
        MEMOREF4 *ref = memo4ref(ev, ev->ref_count++);
        ref->column = int16_t(i);
        ref->raw_length = uint8_t(width);
        ref->block = block < 0 ? 0 : uint32_t(block);
        ref->reason = block < 0 ? MEMO4_NOT_A_BLOCK : MEMO4_PROVEN;
    }
    return 0;
}

int16_t memo4evidence_judge(TABLE4 *table, MEMOEVIDENCE4 *ev) {
    if (table == nullptr || table4pending(table)) return -1;
    const LAYOUT4 *layout = table->layout;
    ev->texts = 0;
    ev->bytes = 0;
    ev->set_aside = 0;
    ev->end_block = 0;
    ev->detail_count = 0;
    ev->format_by_bytes = 0;
    ev->block_size_recovered = 0;
    ev->memo_found = layout != nullptr && layout->memo_file_found;
    if (layout == nullptr) return 0;
    memo_name_of(table, ev);
    for (uint32_t i = 0; i < ev->ref_count; i++) {
        MEMOREF4 *ref = memo4ref(ev, i);
        if (ref->reason != MEMO4_NOT_A_BLOCK) ref->reason = ev->memo_found ? MEMO4_PROVEN : MEMO4_NO_MEMO_FILE;
        if (ref->reason == MEMO4_PROVEN) continue;
        ev->set_aside++;
        void *details = ev->details;
        if (grow(table->engine, &details, &ev->detail_capacity, ev->detail_count, sizeof(MEMODETAIL4)) < 0)
            return -920;
        ev->details = static_cast<MEMODETAIL4 *>(details);
        ev->details[ev->detail_count++] = MEMODETAIL4{i, UINT32_MAX, 0, 0, 0};
    }
    if (!ev->memo_found) return locate(table, ev);

    // The references with a block, by block (the array is kept for the
    // judgements that follow and for carving).
    bool in_order = true;
    for (uint32_t i = 0; i < ev->ref_count && in_order; i++)
        in_order = memo4ref(ev, i)->reason == MEMO4_PROVEN && (i == 0 || memo4ref(ev, i - 1)->block <= memo4ref(ev, i)->block);
    uint32_t m = 0;
    if (in_order) {
        free(ev->order);
        ev->order = nullptr;
        ev->order_capacity = 0;
        m = ev->ref_count;
    } else {
        if (ev->order_capacity < ev->ref_count + 1) {
            free(ev->order);
            ev->order = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * (size_t(ev->ref_count) + 1)));
            ev->order_capacity = ev->order != nullptr ? ev->ref_count + 1 : 0;
            if (ev->order == nullptr) return fault4report(table->engine, FAULT4_OUT_OF_MEMORY, nullptr);
        }
        for (uint32_t i = 0; i < ev->ref_count; i++)
            if (memo4ref(ev, i)->reason == MEMO4_PROVEN) ev->order[m++] = i;
        std::sort(ev->order, ev->order + m, [ev](uint32_t a, uint32_t b) {
            uint32_t x = memo4ref(ev, a)->block, y = memo4ref(ev, b)->block;
            return x != y ? x < y : a < b;
        });
    }
    ev->order_count = m;
    uint32_t n = 0;  // sites
    for (uint32_t k = 0; k < m; k++)
        if (k == 0 || memo4ref(ev, order_at(ev, k))->block != memo4ref(ev, order_at(ev, k - 1))->block) n++;

    Window *w = static_cast<Window *>(malloc(sizeof(Window)));
    if (w == nullptr) return fault4report(table->engine, FAULT4_OUT_OF_MEMORY, nullptr);
    w->file = &table->memo_file.file;
    w->length = layout->memo_length;
    w->start = 0;
    w->count = 0;
    ev->memo_length = layout->memo_length;
    int16_t rc = 0;
    uint8_t h[512] = {};
    disk4read(w->file, 0, h, sizeof h);
    if (table4pending(table)) rc = -1;

    // The reading: the one the table and the file name expect, unless
    // another reads more of the referenced blocks, and most of them, as
    // whole entries.
    uint32_t fpt_size = uint32_t((h[6] << 8) | h[7]);
    uint32_t dbt_size20 = get_le16(h + 20), dbt_size4 = get_le16(h + 4);
    Reading expected = {layout->memo_format, layout->memo_block_size};
    Reading chosen = expected;
    int64_t best = rc == 0 && expected.block_size != 0 ? score(w, ev, m, expected, n) : 0;
    if (best < 0) rc = -1;
    if (rc == 0 && n > 0 && (best < int64_t(n) || expected.format == MEMO4_DBT3)) {
        const uint32_t fpt_sizes[] = {fpt_size, 64, 512, 32, 128, 256, 1, 16, 1024, 2048, 4096, 8192, 16384, 32768};
        const uint32_t dbt_sizes[] = {dbt_size20, dbt_size4, 512, 1024, 2048, 4096, 8192, 16384, 32768, 256, 128, 64};
        Reading candidates[32];
        int count = 0;
        for (uint32_t size : fpt_sizes) candidates[count++] = Reading{MEMO4_FPT, size};
        for (uint32_t size : dbt_sizes) candidates[count++] = Reading{MEMO4_DBT4, size};
        // A dBase III reading proves little (any block inside the file
        // reads as text): entry headers that read every block whole are
        // needed to set it aside.
        bool need_all = expected.format == MEMO4_DBT3;
        int64_t floor = need_all ? int64_t(n) - 1 : best;
        for (int c = 0; c < count && rc == 0; c++) {
            Reading r = candidates[c];
            if (r.block_size == 0 || same_reading(r, expected)) continue;
            bool seen = false;
            for (int d = 0; d < c; d++) seen = seen || same_reading(candidates[d], r);
            if (seen) continue;
            int64_t allowed = int64_t(n) - floor - 1;
            if (allowed < 0) break;
            int64_t got = score(w, ev, m, r, uint32_t(allowed), true);
            if (got < 0) rc = -1;
            // Another reading stands only on most of the blocks, not on a
            // few that happen to look like entries.
            if (got > floor && 2 * got > int64_t(n)) {
                chosen = r;
                floor = got;
                best = got;
            }
        }
        // A .DBT whose blocks hold no entry headers at all: dBase III text.
        if (rc == 0 && best == 0 && expected.format != MEMO4_DBT3 && strcmp(layout->memo_extension, "DBT") == 0) {
            Reading three = {MEMO4_DBT3, 512};
            int64_t got = score(w, ev, m, three, n);
            if (got < 0) rc = -1;
            if (got > 0) chosen = three;
        }
    }
    ev->format = chosen.format;
    ev->block_size = chosen.block_size;
    ev->format_by_bytes = chosen.format != expected.format;
    ev->header_block_size = chosen.format == MEMO4_FPT ? fpt_size : chosen.format == MEMO4_DBT4 ? dbt_size20 : 0;
    if (chosen.format == MEMO4_FPT)
        ev->block_size_recovered = chosen.block_size != fpt_size;
    else if (chosen.format == MEMO4_DBT4)
        ev->block_size_recovered =
            chosen.block_size != (dbt_size20 != 0 ? dbt_size20 : 512) && chosen.block_size != dbt_size4;
    if (chosen.format == expected.format) {
        ev->header_next_free = layout->memo_next_free;
        ev->next_free_be = layout->memo_next_free_be;
    } else {
        ev->next_free_be = chosen.format == MEMO4_FPT;
        ev->header_next_free = ev->next_free_be ? get_be32(h) : get_le32(h);
    }
    uint32_t bs = chosen.block_size;
    ev->first_block = bs != 0 ? first_block_of(bs) : 0;
    ev->blocks = bs != 0 ? uint32_t((uint64_t(w->length) + bs - 1) / bs) : 0;

    // Every site judged and settled onto its references.
    if (rc == 0) rc = chosen.format == MEMO4_DBT3 ? judge_dbt3(table, ev, w, m, chosen) : judge_headers(table, ev, w, m, chosen);
    free(w);
    if (rc != 0) return rc;
    std::sort(ev->details, ev->details + ev->detail_count,
              [](const MEMODETAIL4 &a, const MEMODETAIL4 &b) { return a.ref < b.ref; });
    rc = locate(table, ev);
    if (rc != 0) return rc;
    for (uint32_t k = 0; k < m; k++)
        if (memo4ref(ev, order_at(ev, k))->reason != MEMO4_PROVEN) ev->set_aside++;
    return 0;
}

int16_t memo4evidence_carve(TABLE4 *table, MEMOEVIDENCE4 *ev) {
    if (table == nullptr || table4pending(table)) return -1;
    ev->carved_count = 0;
    if (!ev->memo_found || ev->block_size == 0) return 0;
    uint32_t bs = ev->block_size;
    Window *w = static_cast<Window *>(malloc(sizeof(Window)));
    if (w == nullptr) return fault4report(table->engine, FAULT4_OUT_OF_MEMORY, nullptr);
    w->file = &table->memo_file.file;
    w->length = ev->memo_length;
    w->start = 0;
    w->count = 0;
    // The proven entries, in file order, walked beside the carving: the
    // next one's extent is known when the walk reaches it.
    Reading r = {ev->format, bs};
    Walk walk = {ev, ev->order_count, 0};
    Site next = {};
    bool have_next = false;
    int16_t rc = 0;
    auto advance = [&]() -> int {
        have_next = false;
        while (next_site(&walk, &next)) {
            if (memo4ref(ev, order_at(ev, next.first))->reason != MEMO4_PROVEN) continue;
            if (judge_site(w, r, &next) < 0) return -1;
            if (ev->format == MEMO4_DBT3) {
                // Its end as judged: the first 0x1A 0x1A before the next
                // referenced block, else the first 0x1A.
                uint64_t limit = walk.at < walk.m ? uint64_t(memo4ref(ev, order_at(ev, walk.at))->block) * bs : w->length;
                int64_t pair = -1, single = -1;
                int previous = -1;
                for (uint64_t at = next.pos; at < w->length; at++) {
                    int b = byte_at(w, at);
                    if (b == -2) return -1;
                    if (b < 0) break;
                    if (b == 0x1A && single < 0) single = int64_t(at);
                    if (b == 0x1A && previous == 0x1A && at < limit) {
                        pair = int64_t(at) + 1;
                        break;
                    }
                    if (at >= limit && single >= 0) break;
                    previous = b;
                }
                next.end = pair >= 0 ? uint32_t(pair) : single >= 0 ? uint32_t(single) + 1 : next.pos;
            }
            have_next = true;
            return 0;
        }
        return 0;
    };
    if (advance() < 0) rc = -1;
    uint64_t p = uint64_t(ev->first_block) * bs;
    while (rc == 0 && p < w->length && ev->carved_count < CARVED_LIMIT) {
        while (rc == 0 && have_next && next.end <= p && next.end > next.pos)
            if (advance() < 0) rc = -1;
        if (rc != 0) break;
        if (have_next && next.pos <= p) {
            p = align_up(next.end > p ? next.end : p + 1, bs);
            continue;
        }
        uint64_t limit = have_next ? next.pos : w->length;
        uint64_t end = 0;
        uint32_t length = 0, type = 1;
        if (ev->format == MEMO4_DBT3) {
            int first = byte_at(w, p);
            if (first == -2) rc = -1;
            if (first > 0 && first != 0x1A) {
                int previous = -1;
                for (uint64_t at = p; at < limit; at++) {
                    int b = byte_at(w, at);
                    if (b == -2) rc = -1;
                    if (b < 0) break;
                    if (b == 0x1A && previous == 0x1A) {
                        end = at + 1;
                        break;
                    }
                    previous = b;
                }
            }
            if (end == 0) {
                // No whole text here: on to the next proven entry.
                uint64_t to = align_up(limit, bs);
                p = to > p ? to : p + bs;
                continue;
            }
            length = uint32_t(end - p);
        } else {
            uint8_t h[8];
            int got = read8(w, p, h);
            if (got < 0) rc = -1;
            if (got == 1) {
                if (ev->format == MEMO4_FPT && get_be32(h) <= 2 && get_be32(h + 4) > 0) {
                    type = get_be32(h);
                    length = get_be32(h + 4);
                    end = p + 8 + length;
                } else if (ev->format == MEMO4_DBT4 && dbt4_entry(h) && get_le32(h + 4) > 8) {
                    length = get_le32(h + 4) - 8;
                    end = p + 8 + length;
                }
            }
            if (end == 0 || end > limit) {
                p += bs;
                continue;
            }
        }
        void *carved = ev->carved;
        if (grow(table->engine, &carved, &ev->carved_capacity, ev->carved_count, sizeof(MEMOCARVED4)) < 0) {
            rc = -920;
            break;
        }
        ev->carved = static_cast<MEMOCARVED4 *>(carved);
        ev->carved[ev->carved_count++] = MEMOCARVED4{uint32_t(p / bs), length, type};
        uint32_t end_block = uint32_t((end + bs - 1) / bs);
        if (end_block > ev->end_block) ev->end_block = end_block;
        p = align_up(end, bs);
    }
    free(w);
    return rc;
}

void table4keep_memo_version(TABLE4 *table) {
    LAYOUT4 *layout = table != nullptr ? table->layout : nullptr;
    if (layout == nullptr || layout->memo_file_found || layout->image == nullptr) return;
    const uint8_t announcing[] = {0x83, 0x8B, 0x7B, 0xCB, 0x8C, 0xF5, 0xFB};
    for (uint8_t v : announcing)
        if (layout->found_version == v) layout->image[0] = v;
}

void memo4evidence_free(MEMOEVIDENCE4 *ev) {
    for (uint32_t i = 0; i < ev->chunk_count; i++) free(ev->chunks[i]);
    free(ev->chunks);
    free(ev->order);
    free(ev->details);
    free(ev->carved);
    memset(ev, 0, sizeof *ev);
}

void memo4evidence_line(TABLE4 *table, const MEMOEVIDENCE4 *ev, uint32_t index, char *line, size_t size) {
    const MEMOREF4 *ref = memo4ref(ev, index);
    const char *column = ref->column >= 0 && ref->column < table->column_count ? table->columns[ref->column].name : "?";
    int32_t record = memo4evidence_record(ev, index);
    int n = snprintf(line, size, "record %ld, %s: ", long(record), column);
    if (n < 0 || size_t(n) >= size) return;
    char *at = line + n;
    size_t room = size - size_t(n);
    const char *memo = ev->memo_name;
    // What the judgement named besides the reference.
    uint32_t lo = 0, hi = ev->detail_count;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (ev->details[mid].ref < index) lo = mid + 1;
        else hi = mid;
    }
    MEMODETAIL4 detail = lo < ev->detail_count && ev->details[lo].ref == index ? ev->details[lo]
                                                                                : MEMODETAIL4{index, UINT32_MAX, 0, 0, 0};
    const MEMOREF4 *other = detail.other < ev->ref_count ? memo4ref(ev, detail.other) : nullptr;
    const char *other_column = other != nullptr && other->column >= 0 && other->column < table->column_count
                                   ? table->columns[other->column].name
                                   : "?";
    long other_record = other != nullptr ? long(detail.other_record) : 0;
    uint32_t other_block = other != nullptr ? other->block : 0;
    switch (ref->reason) {
    case MEMO4_NOT_A_BLOCK: {
        uint8_t raw[10] = {};
        if (memo4evidence_raw(table, ev, index, raw) != 0) memset(raw, '?', sizeof raw);
        char shown[48];
        size_t s = 0;
        for (uint32_t i = 0; i < ref->raw_length && s + 5 < sizeof shown; i++) {
            uint8_t c = raw[i];
            if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
                shown[s++] = char(c);
            else
                s += size_t(snprintf(shown + s, sizeof shown - s, "\\x%02X", c));
        }
        shown[s] = '\0';
        snprintf(at, room, "reference \"%s\" is not a block number", shown);
        break;
    }
    case MEMO4_NO_MEMO_FILE:
        snprintf(at, room, "block %lu: the memo file %s is missing", (unsigned long)ref->block, memo);
        break;
    case MEMO4_NO_BLOCK_SIZE:
        snprintf(at, room, "block %lu cannot be found: the block size of %s is %lu, and no other reads its entries",
                 (unsigned long)ref->block, memo, (unsigned long)ev->header_block_size);
        break;
    case MEMO4_INTO_HEADER:
        snprintf(at, room, "block %lu lies in the header of %s (blocks 0 to %lu)", (unsigned long)ref->block, memo,
                 (unsigned long)(ev->first_block > 0 ? ev->first_block - 1 : 0));
        break;
    case MEMO4_PAST_END:
        snprintf(at, room, "block %lu is past the end of %s (%lu blocks)", (unsigned long)ref->block, memo,
                 (unsigned long)ev->blocks);
        break;
    case MEMO4_NO_ENTRY:
        snprintf(at, room, "block %lu of %s holds no entry", (unsigned long)ref->block, memo);
        break;
    case MEMO4_BAD_TYPE:
        snprintf(at, room, "the entry at block %lu of %s has type %lu, which no writer uses", (unsigned long)ref->block,
                 memo, (unsigned long)detail.value);
        break;
    case MEMO4_SHORT_LENGTH:
        snprintf(at, room, "the entry at block %lu of %s gives a length of %lu, shorter than its own header",
                 (unsigned long)ref->block, memo, (unsigned long)detail.value);
        break;
    case MEMO4_RUNS_PAST_END:
        snprintf(at, room, "the entry at block %lu (%lu bytes) runs past the end of %s (%lu bytes)",
                 (unsigned long)ref->block, (unsigned long)detail.value, memo, (unsigned long)ev->memo_length);
        break;
    case MEMO4_NO_END_MARKER:
        snprintf(at, room, "the text at block %lu has no end marker before the end of %s", (unsigned long)ref->block,
                 memo);
        break;
    case MEMO4_RUNS_INTO:
        snprintf(at, room, "the entry at block %lu runs into the entry at block %lu (record %ld, %s)",
                 (unsigned long)ref->block, (unsigned long)other_block, other_record, other_column);
        break;
    case MEMO4_INSIDE:
        snprintf(at, room, "block %lu lies inside the entry at block %lu (record %ld, %s)", (unsigned long)ref->block,
                 (unsigned long)other_block, other_record, other_column);
        break;
    case MEMO4_SHARED:
        snprintf(at, room, "block %lu is also referred to by record %ld, %s", (unsigned long)ref->block, other_record,
                 other_column);
        break;
    default:
        snprintf(at, room, "block %lu reads whole", (unsigned long)ref->block);
        break;
    }
}

int32_t memo4evidence_record(const MEMOEVIDENCE4 *ev, uint32_t i) {
    uint32_t lo = 0, hi = ev->detail_count;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (ev->details[mid].ref < i) lo = mid + 1;
        else hi = mid;
    }
    return lo < ev->detail_count && ev->details[lo].ref == i ? ev->details[lo].record : 0;
}

int16_t memo4evidence_raw(TABLE4 *table, const MEMOEVIDENCE4 *ev, uint32_t i, uint8_t *raw) {
    const MEMOREF4 *ref = memo4ref(ev, i);
    int32_t record = memo4evidence_record(ev, i);
    const COLUMN4 *column = ref->column >= 0 && ref->column < table->column_count ? &table->columns[ref->column] : nullptr;
    if (column == nullptr || record <= 0) return -1;
    uint64_t at = table4record_offset(table, record) + column->offset;
    if (at + ref->raw_length > UINT32_MAX) return -1;
    return disk4read_all(&table->data, uint32_t(at), raw, ref->raw_length);
}

uint32_t memo4evidence_next_free(const MEMOEVIDENCE4 *ev) {
    // Past every proven (and carved) entry, and no further than the file's
    // end where the field points far past it (a damaged field: the next
    // text would go there).
    uint64_t next = ev->header_next_free;
    if (ev->block_size != 0 && next > uint64_t(ev->blocks) + 1) next = ev->blocks;
    if (ev->end_block > next) next = ev->end_block;
    return uint32_t(next);
}

int memo4evidence_header_wrong(const MEMOEVIDENCE4 *ev) {
    if (!ev->memo_found || ev->block_size == 0) return 0;
    return ev->block_size_recovered || memo4evidence_next_free(ev) != ev->header_next_free ? 1 : 0;
}

uint32_t memo4evidence_header_span(const MEMOEVIDENCE4 *ev) {
    if (ev->block_size_recovered) return ev->format == MEMO4_DBT4 ? 22 : 8;
    return 4;
}

void memo4evidence_patch_header(const MEMOEVIDENCE4 *ev, uint8_t *header) {
    uint32_t next = memo4evidence_next_free(ev);
    if (ev->format == MEMO4_FPT)
        put_be32(header, next);
    else
        put_le32(header, next);
    if (ev->block_size_recovered && ev->format == MEMO4_FPT) put_be16(header + 6, uint16_t(ev->block_size));
    if (ev->block_size_recovered && ev->format == MEMO4_DBT4) put_le16(header + 20, uint16_t(ev->block_size));
}
