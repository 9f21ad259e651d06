// The bounded external sort of (key, record number) pairs an index rebuild
// and check feed every record's key through.
//
// Each pair is held as one entry: the key bytes, then the record number as
// 4 bytes big-endian, so that for machine order one byte comparison of the
// whole entry gives the key order with equal keys by ascending record
// number (a descending tag's keys are held with every bit inverted, and
// given back as they came). Entries fill an arena up to the memory budget;
// a full arena is sorted and written as one run to the work file; at the
// end every run is merged through a tournament of losers (one comparison
// per level for each pair given), each run read back through its own
// buffer. Nothing but the arena (with, for an order of the format's
// own, an array of entry numbers) and the run buffers is held, so the peak
// stays within the budget whatever the table's size.
//
// Machine order sorts the arena in place by the bytes of the entries, most
// significant first (a byte every entry shares costs one counting pass;
// small groups are finished by insertion); an order of the format's own
// sorts entry numbers with its comparison and then moves the entries.
#include <algorithm>
#include <cstring>

#include "engine/indexes/index4internal.hpp"

namespace {

constexpr uint32_t RUN_BUFFER = 60 * 1024;  // bytes per run read while merging; a write chunk too
constexpr uint32_t MIN_ENTRIES = 64;
constexpr uint32_t KEY4_ENTRY_MAX = 2 * 512 + 4;  // longest entry: order bytes, record number, key
constexpr uint32_t WRITE_SPAN = 4u << 20;         // bytes per write of a sorted arena
constexpr size_t INSERTION_LIMIT = 48;           // groups this small are sorted by insertion
constexpr size_t SORT_THREADS = 4;               // threads sorting one arena's groups
constexpr size_t PARALLEL_ENTRIES = 65536;       // arenas smaller than this are sorted by one

struct RunReader {
    uint64_t next;   // work file position of the next unread byte of the run
    uint64_t end;    // position past the run
    uint8_t *buffer;
    uint32_t filled; // bytes in the buffer
    uint32_t at;     // offset of the current entry in the buffer
    uint64_t head;   // machine order: the current entry's first 8 bytes as one number (zero padded);
                     // all ones once spent; zero for a live run in a format's own order
    bool spent;      // no entry left (so are the merge's leaves past the runs)
};

}  // namespace

struct SORT4 {
    ENGINE4 *engine;
    const char *work_name;
    uint16_t key_length;
    uint16_t order_length;  // bytes the entries are ordered by (machine order: the key's, or the order's)
    SORT4ORDER order_of;    // null: the key's own bytes
    uint32_t entry_size;
    size_t budget;
    SORT4COMPARE compare;
    void *context;
    int descending;
    bool machine;        // compare is null: entries sorted by their bytes in place

    uint8_t *arena;      // allocated entries
    uint64_t *order;     // an order of the format's own: entry numbers, sorted before a spill or the read
    uint32_t allocated;  // entries the arena has room for now
    uint32_t capacity;   // entries the budget allows the arena
    uint32_t held;       // entries in the arena
    bool held_sorted;    // the held entries are in order (sort4order_held)
    uint32_t count;      // pairs added

    DISKFILE4 work;
    bool work_open;
    uint64_t work_length;
    uint64_t *run_starts;  // runs + 1 positions
    uint32_t runs;
    uint32_t run_capacity;

    // reading
    bool finished;
    uint32_t emitted;      // entries given from the arena (no runs)
    RunReader *readers;
    // The merge's tournament over leaves run numbers 0 .. leaves-1 (leaves a
    // power of two, those past the runs always spent): tree[0] the run whose
    // entry is least, tree[n] the run that lost the match at node n.
    uint32_t *tree;
    uint32_t leaves;
    bool first_pop;
    uint8_t given[KEY4_ENTRY_MAX];  // a descending machine-order key as it came
};

namespace {

int compare_entries(const SORT4 *s, const uint8_t *a, const uint8_t *b) {
    int c;
    if (s->machine) return memcmp(a, b, s->entry_size);  // descending keys are held inverted
    {
        c = s->compare(a, b, s->key_length, s->context);
        if (s->descending) c = -c;
    }
    if (c != 0) return c;
    return memcmp(a + s->order_length, b + s->order_length, 4);
}

// Copies one entry (sizes 8 to 16 without a call).
inline void copy_entry(uint8_t *to, const uint8_t *from, uint32_t size) {
    if (size >= 8 && size <= 16) {
        uint64_t a, b;
        memcpy(&a, from, 8);
        memcpy(&b, from + size - 8, 8);
        memcpy(to, &a, 8);
        memcpy(to + size - 8, &b, 8);
    } else {
        memcpy(to, from, size);
    }
}

// The 8 bytes at p as one big-endian number.
inline uint64_t be64_at(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// <0, 0, >0 as memcmp of the n bytes at a and b.
inline int compare_bytes(const uint8_t *a, const uint8_t *b, uint32_t n) {
    while (n >= 8) {
        uint64_t x = be64_at(a), y = be64_at(b);
        if (x != y) return x < y ? -1 : 1;
        a += 8;
        b += 8;
        n -= 8;
    }
    for (uint32_t i = 0; i < n; i++)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// Sorts n entries that agree on their first depth bytes, by the rest.
void insertion_sort(uint8_t *base, size_t n, uint32_t size, uint32_t depth, uint8_t *spare) {
    uint32_t rest = size - depth;
    for (size_t i = 1; i < n; i++) {
        uint8_t *e = base + i * size;
        if (compare_bytes(e - size + depth, e + depth, rest) <= 0) continue;
        copy_entry(spare, e, size);
        size_t j = i;
        while (j > 0 && compare_bytes(base + (j - 1) * size + depth, spare + depth, rest) > 0) {
            copy_entry(base + j * size, base + (j - 1) * size, size);
            j--;
        }
        copy_entry(base + j * size, spare, size);
    }
}

// Groups n entries by their byte at depth, in place: the entries counted,
// then moved into their groups along the cycles of the permutation.
// count[b] and start[b] tell group b for lo <= b <= hi; false (nothing
// moved) when every entry has the same byte there.
bool partition(uint8_t *base, size_t n, uint32_t size, uint32_t depth, uint8_t *spare, size_t *count,
               size_t *start, int *lo_out, int *hi_out) {
    {
        memset(count, 0, 256 * sizeof(size_t));
        const uint8_t *p = base + depth;
        for (size_t i = 0; i < n; i++) count[p[i * size]]++;
        int lo = 0, hi = 255;
        while (count[lo] == 0) lo++;
        while (count[hi] == 0) hi--;
        *lo_out = lo;
        *hi_out = hi;
        if (lo == hi) return false;
        size_t next[256];
        size_t sum = 0;
        for (int b = lo; b <= hi; b++) {
            start[b] = next[b] = sum;
            sum += count[b];
        }
        uint8_t *hold = spare, *other = spare + size;
        for (int b = lo; b <= hi; b++) {
            size_t end = start[b] + count[b];
            while (next[b] < end) {
                uint8_t *e = base + next[b] * size;
                uint8_t c = e[depth];
                if (c == b) {
                    next[b]++;
                    continue;
                }
                copy_entry(hold, e, size);
                do {
                    uint8_t *to = base + next[c]++ * size;
                    uint8_t displaced = to[depth];
                    copy_entry(other, to, size);
                    copy_entry(to, hold, size);
                    uint8_t *t = hold;
                    hold = other;
                    other = t;
                    c = displaced;
                } while (c != b);
                copy_entry(e, hold, size);
                next[b]++;
            }
        }
        return true;
    }
}

// Sorts n entries that agree on their first depth bytes by the bytes from
// depth on, in place, most significant first: each group of a partition
// sorted by the following bytes; small groups by insertion. spare: room
// for two entries.
void radix_sort(uint8_t *base, size_t n, uint32_t size, uint32_t depth, uint8_t *spare) {
    for (; depth < size && n >= 2; depth++) {
        if (n <= INSERTION_LIMIT) {
            insertion_sort(base, n, size, depth, spare);
            return;
        }
        size_t count[256], start[256];
        int lo, hi;
        if (!partition(base, n, size, depth, spare, count, start, &lo, &hi)) continue;  // the next byte decides
        for (int b = lo; b <= hi; b++)
            if (count[b] > 1) radix_sort(base + start[b] * size, count[b], size, depth + 1, spare);
        return;
    }
}

struct Groups {
    uint8_t *base;
    uint32_t size;
    uint32_t depth;
    int lo;
    size_t count[256], start[256];
};

void sort_group(void *context, size_t i) {
    Groups *g = static_cast<Groups *>(context);
    int b = g->lo + int(i);
    uint8_t spare[2 * KEY4_ENTRY_MAX];
    if (g->count[b] > 1) radix_sort(g->base + g->start[b] * g->size, g->count[b], g->size, g->depth + 1, spare);
}

// radix_sort of a whole arena, the groups of its first partition spread
// over up to SORT_THREADS threads (the calling one among them).
void radix_sort_arena(uint8_t *base, size_t n, uint32_t size) {
    uint8_t spare[2 * KEY4_ENTRY_MAX];
    size_t threads = index4threads(SORT_THREADS);
    if (threads <= 1 || n < PARALLEL_ENTRIES) {
        radix_sort(base, n, size, 0, spare);
        return;
    }
    Groups g;
    g.base = base;
    g.size = size;
    g.depth = 0;
    int hi = 0;
    while (g.depth < size && !partition(base, n, size, g.depth, spare, g.count, g.start, &g.lo, &hi)) g.depth++;
    if (g.depth >= size) return;
    index4parallel(size_t(hi - g.lo + 1), threads, sort_group, &g);
}

// Sorts the arena: machine order in place; another order through the
// slots, by the format's comparison.
void sort_arena(SORT4 *s) {
    if (s->held_sorted) return;
    s->held_sorted = true;
    if (s->machine) {
        radix_sort_arena(s->arena, s->held, s->entry_size);
        return;
    }
    const uint8_t *arena = s->arena;
    uint32_t size = s->entry_size;
    for (uint32_t i = 0; i < s->held; i++) s->order[i] = i;
    std::sort(s->order, s->order + s->held, [s, arena, size](uint64_t x, uint64_t y) {
        return compare_entries(s, arena + size_t(x) * size, arena + size_t(y) * size) < 0;
    });
}

// Puts the arena's entries in their sorted places (following each cycle of
// the permutation once), so that reading them in order is sequential.
void permute_arena(SORT4 *s) {
    if (s->machine) return;  // sorted in place
    uint32_t size = s->entry_size;
    uint8_t spare[512];
    for (uint32_t i = 0; i < s->held; i++) {
        if (uint32_t(s->order[i]) == i) continue;
        memcpy(spare, s->arena + size_t(i) * size, size);
        uint32_t j = i;
        for (;;) {
            uint32_t k = uint32_t(s->order[j]);
            s->order[j] = j;
            if (k == i) {
                memcpy(s->arena + size_t(j) * size, spare, size);
                break;
            }
            memcpy(s->arena + size_t(j) * size, s->arena + size_t(k) * size, size);
            j = k;
        }
    }
}

int16_t write_work(SORT4 *s, const uint8_t *bytes, size_t n) {
    while (n > 0) {
        uint32_t chunk = n > WRITE_SPAN ? WRITE_SPAN : uint32_t(n);
        if (s->work_length + chunk > 0xFFFFFFFFull) {
            s->engine->last_errno = 27;  // EFBIG: past the 32-bit positions of the disk layer
            return fault4report(s->engine, FAULT4_WRITING_FILE, "File Name:", s->work_name, nullptr);
        }
        int16_t rc = disk4write_span(&s->work, uint32_t(s->work_length), bytes, chunk);
        if (rc < 0) return rc;
        s->work_length += chunk;
        bytes += chunk;
        n -= chunk;
    }
    return 0;
}

// Sorts the arena and writes it out as the next run.
int16_t spill(SORT4 *s) {
    if (!s->work_open) {
        int16_t rc = disk4create(&s->work, s->engine, s->work_name, 1);
        if (rc != 0) return rc < 0 ? rc : FAULT4_CREATING_FILE;
        s->work_open = true;
    }
    if (s->runs + 1 >= s->run_capacity) {
        uint32_t grown = s->run_capacity * 2 + 8;
        uint64_t *starts = static_cast<uint64_t *>(pool4heap_alloc_records(size_t(grown) * sizeof(uint64_t)));
        if (starts == nullptr) return fault4report(s->engine, FAULT4_OUT_OF_MEMORY, "Sorting keys", nullptr);
        if (s->run_starts != nullptr) memcpy(starts, s->run_starts, sizeof(uint64_t) * (s->runs + 1));
        pool4heap_free(s->run_starts);
        s->run_starts = starts;
        s->run_capacity = grown;
        s->run_starts[0] = 0;
    }
    sort_arena(s);
    if (s->machine) {
        // The arena itself is in sorted order.
        int16_t rc = write_work(s, s->arena, size_t(s->held) * s->entry_size);
        if (rc < 0) return rc;
    } else {
        // Entries go out in sorted order, gathered into chunks.
        uint8_t chunk[RUN_BUFFER];
        uint32_t used = 0;
        for (uint32_t i = 0; i < s->held; i++) {
            if (used + s->entry_size > sizeof chunk) {
                int16_t rc = write_work(s, chunk, used);
                if (rc < 0) return rc;
                used = 0;
            }
            memcpy(chunk + used, s->arena + size_t(uint32_t(s->order[i])) * s->entry_size, s->entry_size);
            used += s->entry_size;
        }
        if (used > 0) {
            int16_t rc = write_work(s, chunk, used);
            if (rc < 0) return rc;
        }
    }
    s->runs++;
    s->run_starts[s->runs] = s->work_length;
    s->held = 0;
    s->held_sorted = false;
    return 0;
}

int16_t fill_reader(SORT4 *s, RunReader *r) {
    uint32_t keep = r->filled - r->at;
    memmove(r->buffer, r->buffer + r->at, keep);
    r->filled = keep;
    r->at = 0;
    uint32_t room = (RUN_BUFFER / s->entry_size) * s->entry_size - keep;
    uint64_t left = r->end - r->next;
    uint32_t want = left < room ? uint32_t(left) : room;
    if (want == 0) return 0;
    int16_t rc = disk4read_all(&s->work, uint32_t(r->next), r->buffer + keep, uint16_t(want));
    if (rc < 0) return rc;
    if (rc != 0) return fault4report(s->engine, FAULT4_READING_FILE, "File Name:", s->work_name, nullptr);
    r->next += want;
    r->filled += want;
    return 0;
}

bool reader_has(const SORT4 *s, const RunReader *r) { return r->at + s->entry_size <= r->filled; }

const uint8_t *reader_entry(const RunReader *r) { return r->buffer + r->at; }

// Keeps whether the run is spent and the head number of its current entry
// (machine order; all ones once spent, zero in a format's own order).
void take_head(const SORT4 *s, RunReader *r) {
    r->spent = !reader_has(s, r);
    r->head = r->spent ? UINT64_MAX : 0;
    if (!s->machine || r->spent) return;
    const uint8_t *e = reader_entry(r);
    if (s->entry_size >= 8) {
        r->head = be64_at(e);
    } else {
        uint64_t v = 0;
        for (uint32_t i = 0; i < 8; i++) v = (v << 8) | (i < s->entry_size ? e[i] : 0);
        r->head = v;
    }
}

// Whether run x's current entry comes before run y's: a spent run (or a
// leaf past the runs) comes after every other, equal entries by run number.
bool run_less(const SORT4 *s, uint32_t x, uint32_t y) {
    const RunReader &rx = s->readers[x], &ry = s->readers[y];
    if (rx.head != ry.head) return rx.head < ry.head;  // a spent run's is all ones
    if (rx.spent || ry.spent) return !rx.spent;
    const uint8_t *a = reader_entry(&rx), *b = reader_entry(&ry);
    int c = s->machine ? (s->entry_size > 8 ? compare_bytes(a + 8, b + 8, s->entry_size - 8) : 0)
                       : compare_entries(s, a, b);
    return c < 0 || (c == 0 && x < y);
}

// Plays the whole tournament from every run's current entry (winners[]
// has room for 2 x leaves numbers).
void build_tree(SORT4 *s, uint32_t *winners) {
    uint32_t n = s->leaves;
    for (uint32_t i = 0; i < n; i++) winners[n + i] = i;
    for (uint32_t node = n - 1; node >= 1; node--) {
        uint32_t a = winners[2 * node], b = winners[2 * node + 1];
        bool a_wins = run_less(s, a, b);
        winners[node] = a_wins ? a : b;
        s->tree[node] = a_wins ? b : a;
    }
    s->tree[0] = n > 1 ? winners[1] : 0;
}

// Plays run w's new entry up from its leaf against the losers kept there.
void replay(SORT4 *s, uint32_t w) {
    for (uint32_t node = (w + s->leaves) / 2; node >= 1; node /= 2) {
        if (run_less(s, s->tree[node], w)) std::swap(s->tree[node], w);
    }
    s->tree[0] = w;
}

// Whether the tournament's winner has an entry left (the merge is not over).
bool tree_live(const SORT4 *s) { return !s->readers[s->tree[0]].spent; }

}  // namespace

SORT4 *sort4start(ENGINE4 *engine, const char *work_name, uint16_t key_length, size_t budget,
                  SORT4COMPARE compare, void *context, int descending) {
    SORT4 *s = static_cast<SORT4 *>(pool4heap_alloc_records(sizeof(SORT4)));
    if (s == nullptr) {
        fault4report(engine, FAULT4_OUT_OF_MEMORY, "Sorting keys", nullptr);
        return nullptr;
    }
    memset(s, 0, sizeof *s);
    s->engine = engine;
    s->work_name = work_name;
    s->key_length = key_length;
    s->order_length = key_length;
    s->entry_size = uint32_t(key_length) + 4;
    s->budget = budget;
    s->compare = compare;
    s->context = context;
    s->descending = descending;
    s->machine = compare == nullptr;
    s->work.handle = -1;
    // The arena and its slots take what the budget leaves after the merge's
    // run buffers (allocated as sort4add says).
    size_t reserve = size_t(RUN_BUFFER) * 72;
    size_t usable = budget > reserve * 2 ? budget - reserve : budget / 2;
    size_t per = size_t(s->entry_size) + (s->machine ? 0 : sizeof(uint64_t));
    size_t cap = usable / per;
    if (cap < MIN_ENTRIES) cap = MIN_ENTRIES;
    if (cap > 0x7FFFFFFF) cap = 0x7FFFFFFF;
    s->capacity = uint32_t(cap);
    return s;
}

SORT4 *sort4start_ordered(ENGINE4 *engine, const char *work_name, uint16_t key_length, size_t budget,
                          SORT4ORDER order, uint16_t order_length, void *context, int descending) {
    SORT4 *s = sort4start(engine, work_name, key_length, budget, nullptr, context, descending);
    if (s == nullptr || order == nullptr) return s;
    s->order_of = order;
    s->order_length = order_length;
    s->entry_size = uint32_t(order_length) + 4 + key_length;
    size_t reserve = size_t(RUN_BUFFER) * 72;
    size_t usable = budget > reserve * 2 ? budget - reserve : budget / 2;
    size_t cap = usable / s->entry_size;
    if (cap < MIN_ENTRIES) cap = MIN_ENTRIES;
    if (cap > 0x7FFFFFFF) cap = 0x7FFFFFFF;
    s->capacity = uint32_t(cap);
    return s;
}

namespace {

// Entries a first arena holds; a tag with more gets the whole capacity.
constexpr uint32_t FIRST_ENTRIES = 65536;

// Allocates the arena and its slots for want entries, keeping the pairs
// held. False without memory.
bool allocate_arena(SORT4 *s, uint32_t want) {
    uint8_t *arena = static_cast<uint8_t *>(pool4heap_alloc_records(size_t(want) * s->entry_size));
    uint64_t *order = s->machine ? nullptr
                                 : static_cast<uint64_t *>(pool4heap_alloc_records(size_t(want) * sizeof(uint64_t)));
    if (arena == nullptr || (order == nullptr && !s->machine)) {
        pool4heap_free(arena);
        pool4heap_free(order);
        return false;
    }
    if (s->arena != nullptr) memcpy(arena, s->arena, size_t(s->held) * s->entry_size);
    pool4heap_free(s->arena);
    pool4heap_free(s->order);
    s->arena = arena;
    s->order = order;
    s->allocated = want;
    return true;
}

}  // namespace

uint32_t sort4room(const SORT4 *s) { return s->finished ? 0 : s->allocated - s->held; }

int16_t sort4make_room(SORT4 *s) {
    if (s->engine->fault_code < 0) return -1;
    if (s->finished) return fault4report(s->engine, FAULT4_UNEXPECTED_PARAMETER, "Sorting keys", nullptr);
    if (s->held < s->allocated) return 0;
    // A small first arena; past it the whole capacity at once (mapped
    // lazily, so only the pages the pairs reach become resident, and
    // copied into once); past that, runs.
    uint32_t want = s->arena == nullptr && s->capacity > FIRST_ENTRIES ? FIRST_ENTRIES : s->capacity;
    if (s->allocated < want) {
        if (!allocate_arena(s, want)) return fault4report(s->engine, FAULT4_OUT_OF_MEMORY, "Sorting keys", nullptr);
        return 0;
    }
    return spill(s);
}

void sort4put(SORT4 *s, const uint8_t *key, int32_t recno) {
    uint8_t *entry = s->arena + size_t(s->held) * s->entry_size;
    if (s->order_of != nullptr) {
        s->order_of(key, s->key_length, entry, s->context);
        memcpy(entry + s->order_length + 4, key, s->key_length);
    } else {
        memcpy(entry, key, s->key_length);
    }
    if (s->machine && s->descending)
        for (uint32_t i = 0; i < s->order_length; i++) entry[i] = uint8_t(~entry[i]);
    put_be32(entry + s->order_length, uint32_t(recno));
    s->held++;
    s->count++;
    s->held_sorted = false;
}

void sort4order_held(SORT4 *s) {
    if (!s->finished) sort_arena(s);
}

void sort4prepare_room(SORT4 *s) {
    if (!s->finished && s->held == s->allocated && s->allocated >= s->capacity) sort_arena(s);
}

int16_t sort4add(SORT4 *s, const uint8_t *key, int32_t recno) {
    if (s->engine->fault_code < 0) return -1;
    if (s->finished) return fault4report(s->engine, FAULT4_UNEXPECTED_PARAMETER, "Sorting keys", nullptr);
    if (s->held == s->allocated) {
        int16_t rc = sort4make_room(s);
        if (rc < 0) return rc;
    }
    sort4put(s, key, recno);
    return 0;
}

int16_t sort4finish(SORT4 *s) {
    if (s->engine->fault_code < 0) return -1;
    if (s->finished) return 0;
    s->finished = true;
    s->first_pop = true;
    if (s->runs == 0) {
        sort_arena(s);
        permute_arena(s);
        return 0;
    }
    if (s->held > 0) {
        int16_t rc = spill(s);
        if (rc < 0) return rc;
    }
    // The arena is no longer needed: the runs' buffers take its place.
    pool4heap_free(s->arena);
    pool4heap_free(s->order);
    s->arena = nullptr;
    s->order = nullptr;
    s->allocated = 0;
    s->leaves = 1;
    while (s->leaves < s->runs) s->leaves *= 2;
    // A reader for every leaf (those past the runs spent for good); the
    // tree's losers, and the winners of its first play after them.
    s->readers = static_cast<RunReader *>(pool4heap_alloc_records(sizeof(RunReader) * s->leaves));
    s->tree = static_cast<uint32_t *>(pool4heap_alloc_records(sizeof(uint32_t) * 3 * s->leaves));
    if (s->readers == nullptr || s->tree == nullptr)
        return fault4report(s->engine, FAULT4_OUT_OF_MEMORY, "Sorting keys", nullptr);
    memset(s->readers, 0, sizeof(RunReader) * s->leaves);
    for (uint32_t i = s->runs; i < s->leaves; i++) {
        s->readers[i].spent = true;
        s->readers[i].head = UINT64_MAX;
    }
    for (uint32_t i = 0; i < s->runs; i++) {
        RunReader *r = &s->readers[i];
        r->next = s->run_starts[i];
        r->end = s->run_starts[i + 1];
        r->buffer = static_cast<uint8_t *>(pool4heap_alloc_records(RUN_BUFFER));
        if (r->buffer == nullptr) return fault4report(s->engine, FAULT4_OUT_OF_MEMORY, "Sorting keys", nullptr);
        int16_t rc = fill_reader(s, r);
        if (rc < 0) return rc;
        take_head(s, r);
    }
    build_tree(s, s->tree + s->leaves);
    return 0;
}

int16_t sort4next(SORT4 *s, const uint8_t **key, int32_t *recno) {
    if (s->engine->fault_code < 0) return -1;
    if (!s->finished) {
        int16_t rc = sort4finish(s);
        if (rc < 0) return rc;
    }
    const uint8_t *entry;
    if (s->runs == 0) {
        if (s->emitted >= s->held) return 3;
        entry = s->arena + size_t(s->emitted++) * s->entry_size;
    } else {
        // Advance the run the previous pair came from, then take the least.
        if (!s->first_pop && tree_live(s)) {
            uint32_t w = s->tree[0];
            RunReader *r = &s->readers[w];
            r->at += s->entry_size;
            if (!reader_has(s, r)) {
                int16_t rc = fill_reader(s, r);
                if (rc < 0) return rc;
            }
            take_head(s, r);
            replay(s, w);
        }
        s->first_pop = false;
        if (!tree_live(s)) return 3;
        entry = reader_entry(&s->readers[s->tree[0]]);
    }
    *recno = int32_t(get_be32(entry + s->order_length));
    if (s->order_of != nullptr) {
        entry += s->order_length + 4;  // the key as it came, carried after the order bytes
    } else if (s->machine && s->descending) {
        for (uint32_t i = 0; i < s->key_length; i++) s->given[i] = uint8_t(~entry[i]);
        entry = s->given;
    }
    *key = entry;
    return 0;
}

int16_t sort4rewind(SORT4 *s) {
    if (s->engine->fault_code < 0) return -1;
    if (!s->finished) return sort4finish(s);
    s->emitted = 0;
    s->first_pop = true;
    if (s->runs == 0) return 0;
    for (uint32_t i = 0; i < s->runs; i++) {
        RunReader *r = &s->readers[i];
        r->next = s->run_starts[i];
        r->end = s->run_starts[i + 1];
        r->filled = 0;
        r->at = 0;
        int16_t rc = fill_reader(s, r);
        if (rc < 0) return rc;
        take_head(s, r);
    }
    build_tree(s, s->tree + s->leaves);
    return 0;
}

uint32_t sort4count(const SORT4 *s) { return s->count; }

uint32_t sort4runs(const SORT4 *s) { return s->runs; }

int16_t sort4free(SORT4 *s) {
    if (s == nullptr) return 0;
    int16_t result = 0;
    if (s->readers != nullptr)
        for (uint32_t i = 0; i < s->runs; i++) pool4heap_free(s->readers[i].buffer);
    pool4heap_free(s->readers);
    pool4heap_free(s->tree);
    pool4heap_free(s->arena);
    pool4heap_free(s->order);
    pool4heap_free(s->run_starts);
    if (s->work_open) {
        // The work file goes whatever fault is pending: it holds only copies.
        ENGINE4 *engine = s->engine;
        int16_t held = fault4set(engine, 0);
        int16_t rc = disk4close(&s->work);
        char path[1024];
        int16_t rm = file4match_name(s->work_name, path, sizeof path) == 0 ? disk4remove(engine, path)
                                                                           : disk4remove(engine, s->work_name);
        if (held < 0) fault4set(engine, held);
        result = rc < 0 ? rc : (rm < 0 ? rm : 0);
    }
    pool4heap_free(s);
    return result;
}
