// The check and the rebuild of a table's index files, alike for every
// format: each tag's key and FOR expressions compiled against the table,
// one pass over the data file feeding every tag's keys into its bounded
// sort, then per tag a merge of the sorted keys with the old file's keys
// (the check's verdict, and the rebuild's self-check), and for the rebuild
// the format's writer fed from the sorted keys again.
//
// The self-check before a rebuild: the old file's keys, walked from the
// tag's root, must come in the order the rebuild writes (else the old file
// uses a collation or encoding this engine does not reproduce), and most of
// those whose record still exists must equal the key recomputed from it; a
// tag whose old keys cannot be read at all is rebuilt from its definition
// alone, and said so.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/indexes/index4internal.hpp"
#include "engine/tables/table4internal.hpp"

namespace {

constexpr int STRUCTURAL_BIT = 0x01;
constexpr int HEADER_INDEX_FLAGS = 28;
constexpr size_t KEY_LIMIT = 512;  // longer than any format's key
constexpr uint32_t FEED_BLOCK = 1u << 20;  // bytes of records read at once
constexpr size_t FEED_THREADS = 4;         // threads evaluating keys side by side
constexpr size_t REST_OF_PROCESS = size_t(8) << 20;

struct TagWork {
    INDEX4TAG *tag = nullptr;
    EXPR4 *key = nullptr;
    EXPR4 *filter = nullptr;
    SORT4 *sort = nullptr;
    std::string work_name;
    std::string refusal;     // non-empty: the tag is refused, and why
    uint32_t duplicates = 0; // equal keys seen in a unique or candidate tag
    // the comparison with the old file
    uint32_t old_keys = 0, matched = 0, old_only_live = 0, old_past_count = 0, missing = 0, new_only = 0;
    bool out_of_order = false, unreadable = false;
    uint32_t keys_expected = 0;  // keys the rebuilt tag holds
    std::string damage;
};

struct Run {
    TABLE4 *table;
    ENGINE4 *engine;          // the table's
    ENGINE4 work_engine;      // the sort work files' when the table's engine only reads
    bool private_engine = false;
    const INDEX4PLACE *place = nullptr;
    INDEX4FILE index{};
    const INDEX4OPS *ops = nullptr;
    std::vector<TagWork> tags;
    int32_t count = 0;
    INDEX4NOTEFN note = nullptr;
    void *context = nullptr;
    int sharing = 1;          // index files whose sorts are held at once (a rebuild holds them all)
};

void send(Run &r, uint8_t kind, const INDEX4TAG *tag, uint32_t keys, const std::string &text) {
    if (r.note == nullptr) return;
    INDEX4NOTE n{};
    n.kind = kind;
    n.file = r.place->path;
    n.tag = tag != nullptr ? tag->name : nullptr;
    n.expression = tag != nullptr ? tag->expression : nullptr;
    n.filter = tag != nullptr ? tag->filter : nullptr;
    n.keys = keys;
    n.text = text.c_str();
    r.note(r.context, &n);
}

// Bit 0 of header byte 28 as the data file holds it (the header image of a
// table read by evidence has a repair's changes applied).
uint8_t structural_bit(TABLE4 *table) {
    uint8_t flags = 0;
    if (disk4read(&table->data, HEADER_INDEX_FLAGS, &flags, 1) != 1) return uint8_t(table->production_index & STRUCTURAL_BIT);
    return flags & STRUCTURAL_BIT;
}

// The data file's path on disk, and the same path with another extension.
bool table_path(TABLE4 *table, char *path, size_t size) {
    return table->data.name != nullptr && file4match_name(table->data.name, path, size) == 0;
}

std::string with_extension(const char *path, const char *ext) {
    std::string p(path);
    size_t slash = p.rfind('/');
    size_t dot = p.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) p.resize(dot);
    return p + "." + ext;
}

// The extensions a structural index of the table at path may have, the one
// its family writes first: a database container's (NAME.DBC) is its .DCX,
// in the .CDX layout; a dBase IV or later table's its .MDX; any other
// table's its .CDX (an .MDX also read).
int structural_extensions(const char *path, const LAYOUT4 *layout, const char *order[2]) {
    const char *slash = strrchr(path, '/');
    const char *dot = strrchr(path, '.');
    if (dot != nullptr && (slash == nullptr || dot > slash) && strcasecmp(dot, ".DBC") == 0) {
        order[0] = "DCX";
        return 1;
    }
    bool dbase = layout != nullptr && (layout->family == FAMILY4_DBASE4 || layout->family == FAMILY4_DBASE7);
    order[0] = dbase ? "MDX" : "CDX";
    order[1] = dbase ? "CDX" : "MDX";
    return 2;
}

void release_tags(Run &r) {
    for (TagWork &t : r.tags) {
        expr4free(t.key);
        expr4free(t.filter);
        t.key = t.filter = nullptr;
        if (t.sort != nullptr) sort4free(t.sort);
        t.sort = nullptr;
    }
}

// Frees the run and closes its index file: 0, or the close's fault.
int16_t end_run(Run &r) {
    release_tags(r);
    // A fault of the sort's own engine (a check's work file) is the run's.
    if (r.private_engine && r.work_engine.fault_code < 0 && r.engine->fault_code >= 0)
        fault4set(r.engine, r.work_engine.fault_code);
    int16_t rc = 0;
    if (r.ops != nullptr && r.index.tags != nullptr) rc = r.ops->close(&r.index);
    else if (disk4is_open(&r.index.file)) rc = disk4close(&r.index.file);
    r.ops = nullptr;
    return rc;
}

std::string refusal_text(const EXPR4REFUSAL &refusal, const char *which) {
    std::string s = refusal.reason != nullptr ? refusal.reason : "refused";
    if (refusal.word[0] != '\0') s += std::string(" ") + refusal.word;
    return s + " in the " + which + " expression";
}

uint8_t key_type_of(uint8_t expr_type) { return expr_type; }

// Compiles every tag's expressions; a refused tag keeps its reason.
void prepare_tags(Run &r) {
    r.tags.resize(size_t(r.index.tag_count));
    for (int16_t i = 0; i < r.index.tag_count; i++) {
        TagWork &t = r.tags[size_t(i)];
        t.tag = &r.index.tags[i];
        if (t.tag->refusal != nullptr) {
            t.refusal = t.tag->refusal;
            if (strcmp(t.tag->refusal, "collation") == 0) t.refusal += std::string(" ") + t.tag->collation;
            continue;
        }
        EXPR4REFUSAL refusal;
        t.key = expr4compile_refusal(r.table, t.tag->expression, &refusal);
        if (t.key == nullptr) {
            t.refusal = refusal_text(refusal, "key");
            continue;
        }
        t.tag->key_type = key_type_of(expr4type(t.key));
        if (t.tag->filter[0] != '\0') {
            t.filter = expr4compile_refusal(r.table, t.tag->filter, &refusal);
            if (t.filter == nullptr) {
                t.refusal = refusal_text(refusal, "FOR");
                continue;
            }
            if (expr4type(t.filter) != EXPR4_LOGICAL) {
                t.refusal = "a FOR expression that is not logical";
                continue;
            }
        }
    }
}

int16_t start_sorts(Run &r) {
    int live = 0;
    for (TagWork &t : r.tags)
        if (t.refusal.empty()) live++;
    if (live == 0) return 0;
    // The sorts share the 64 MiB a rebuild may hold, less what the rest of
    // the process holds beside them (the record blocks, the writer's and
    // the copy's buffers, the program itself), with the sorts of the other
    // index files held at the same time.
    size_t budget = (SORT4_DEFAULT_BUDGET - REST_OF_PROCESS) / size_t(live) / size_t(r.sharing);
    char base[1024];
    bool beside = !r.engine->read_only && table_path(r.table, base, sizeof base);
    ENGINE4 *sort_engine = r.engine;
    if (!beside) {
        // The table's settings, able to create (engine4init would empty the
        // process-wide pool chains the open tables' pools are in).
        r.work_engine = *r.engine;
        memset(&r.work_engine.tables, 0, sizeof r.work_engine.tables);
        r.work_engine.table_pool = nullptr;
        r.work_engine.read_only = 0;
        r.work_engine.exclusive_create = 1;
        r.work_engine.fault_code = 0;
        r.private_engine = true;
        sort_engine = &r.work_engine;
    }
    static int serial = 0;  // work names stay apart across the index files of one process
    for (TagWork &t : r.tags) {
        if (!t.refusal.empty()) continue;
        int n = serial++ % INDEX4_SORT_NAMES;
        char name[1100];
        if (beside) {
            std::string s = with_extension(base, "");  // "NAME." : the dot goes
            s.pop_back();
            snprintf(name, sizeof name, "%s.$T1S%03d", s.c_str(), n);
        } else {
            const char *dir = getenv("TMPDIR");
            if (dir == nullptr || dir[0] != '/') dir = "/tmp";
            snprintf(name, sizeof name, "%s/tblmend-%ld-%03d.sort", dir, long(getpid()), n);
        }
        t.work_name = name;
        // Keys the format orders by bytes of their own, or by bytes an
        // order function writes, are sorted by those bytes; others by the
        // format's comparison.
        SORT4COMPARE compare = r.ops->compare;
        SORT4ORDER order = nullptr;
        uint16_t order_length = 0;
        if (compare != nullptr && r.ops->sort_order != nullptr) order_length = r.ops->sort_order(t.tag, &order);
        if (order_length == t.tag->key_length && order == nullptr) compare = nullptr;
        if (order != nullptr && order_length > 0 && order_length <= KEY_LIMIT)
            t.sort = sort4start_ordered(sort_engine, t.work_name.c_str(), t.tag->key_length, budget, order,
                                        order_length, t.tag, t.tag->descending);
        else
            t.sort = sort4start(sort_engine, t.work_name.c_str(), t.tag->key_length, budget, compare, t.tag,
                                t.tag->descending);
        if (t.sort == nullptr) return FAULT4_OUT_OF_MEMORY;
    }
    return 0;
}

// Where a tag's part of the pass over one block of records stands.
struct FeedPlace {
    TagWork *tag;
    uint32_t at;       // the block's next record for this tag
    bool blocked;      // stopped at a full arena: a run to write first
};

// Feeds the tag the block's records from place.at on, until the block ends
// or its sort needs a file call (place.blocked).
void feed_tag(Run &r, FeedPlace &place, const char *block, uint32_t n, int32_t first) {
    TagWork &t = *place.tag;
    uint16_t width = r.table->record_length;
    uint8_t key[KEY_LIMIT];
    place.blocked = false;
    for (; place.at < n; place.at++) {
        if (!t.refusal.empty()) return;
        if (sort4room(t.sort) == 0) {
            place.blocked = true;
            return;
        }
        const char *record = block + size_t(place.at) * width;
        EXPR4VALUE value;
        if (t.filter != nullptr) {
            expr4evaluate_record(t.filter, record, &value);
            if (!value.logical) continue;
        }
        if (expr4evaluate_record(t.key, record, &value) != 0) {
            t.refusal = "a key longer than 64 KiB";
            return;
        }
        if (r.ops->encode(t.tag, &value, key) != 0) {
            char why[96];
            snprintf(why, sizeof why, "a %c key that does not fit the key length %u", char(value.type),
                     unsigned(t.tag->key_length));
            t.refusal = why;
            return;
        }
        sort4put(t.sort, key, first + int32_t(place.at));
    }
}

// A block of records and the tags' places in it, as the workers see it.
struct FeedBlock {
    Run *run;
    std::vector<FeedPlace> *places;
    size_t workers;
    const char *records;
    uint32_t n;
    int32_t first;
};

// A worker's share of a block: the tags w, w + workers, ... fed on; a
// full arena sorted here (side by side with the others) for the calling
// thread to write out.
void feed_share(void *context, size_t w) {
    FeedBlock &b = *static_cast<FeedBlock *>(context);
    for (size_t i = w; i < b.places->size(); i += b.workers) {
        FeedPlace &place = (*b.places)[i];
        if (place.at >= b.n && !place.blocked) continue;
        feed_tag(*b.run, place, b.records, b.n, b.first);
        if (place.blocked) sort4prepare_room(place.tag->sort);
    }
}

void order_held(void *context, size_t i) {
    FeedPlace &place = (*static_cast<std::vector<FeedPlace> *>(context))[i];
    if (place.tag->refusal.empty()) sort4order_held(place.tag->sort);
}

// One pass over the data file, read in large blocks: every live tag's key
// of every record its FOR admits goes into its sort. The tags' keys are
// evaluated on worker threads while the calling thread reads the next
// block; every file call (the reads, a full arena written as a run) is
// made on the calling thread, in the same order on every run.
int16_t feed(Run &r) {
    TABLE4 *table = r.table;
    uint16_t width = table->record_length;
    if (width == 0 || r.count <= 0) return 0;
    std::vector<FeedPlace> places;
    for (TagWork &t : r.tags)
        if (t.refusal.empty() && t.sort != nullptr) places.push_back(FeedPlace{&t, 0, false});
    if (places.empty()) return 0;
    uint32_t per_read = FEED_BLOCK / width;
    if (per_read == 0) per_read = 1;
    size_t bytes = size_t(per_read) * width + 1;
    char *blocks[2] = {static_cast<char *>(pool4heap_alloc_records(bytes)),
                       static_cast<char *>(pool4heap_alloc_records(bytes))};
    if (blocks[0] == nullptr || blocks[1] == nullptr) {
        pool4heap_free(blocks[0]);
        pool4heap_free(blocks[1]);
        return fault4report(r.engine, FAULT4_OUT_OF_MEMORY, "Reading records", nullptr);
    }
    INDEX4TEAM *team = index4team_start(index4threads(places.size() < FEED_THREADS ? places.size() : FEED_THREADS));
    FeedBlock fb{&r, &places, team != nullptr ? index4team_size(team) : 1, nullptr, 0, 0};
    // Reads the records from first on (at most per_read) into block.
    auto read_block = [&](int32_t first, char *block, uint32_t *n) -> int16_t {
        *n = uint32_t(r.count - first + 1) < per_read ? uint32_t(r.count - first + 1) : per_read;
        if (!table4record_fits(table, first + int32_t(*n) - 1, 0))
            return fault4report(r.engine, FAULT4_READING_FILE, table->data.name, nullptr);
        int16_t rc = disk4read_span(&table->data, uint32_t(table4record_offset(table, first)), block, *n * width);
        if (rc > 0) rc = fault4report(r.engine, FAULT4_READING_FILE, table->data.name, nullptr);
        return rc;
    };
    uint32_t n = 0;
    int16_t rc = read_block(1, blocks[0], &n);
    for (int32_t first = 1, k = 0; rc == 0 && first <= r.count; k ^= 1) {
        fb.records = blocks[k];
        fb.n = n;
        fb.first = first;
        for (FeedPlace &p : places) {
            p.at = 0;
            p.blocked = false;
        }
        int32_t following = first + int32_t(n);
        uint32_t next_n = 0;
        if (team != nullptr) {
            index4team_post(team, feed_share, &fb);
            if (following <= r.count) rc = read_block(following, blocks[k ^ 1], &next_n);
            index4team_wait(team);
        } else {
            feed_share(&fb, 0);
        }
        for (;;) {
            bool blocked = false;
            for (FeedPlace &p : places)
                if (rc == 0 && p.blocked) {
                    rc = sort4make_room(p.tag->sort);
                    blocked = true;
                }
            if (rc != 0 || !blocked) break;
            if (team != nullptr) {
                index4team_post(team, feed_share, &fb);
                index4team_wait(team);
            } else {
                feed_share(&fb, 0);
            }
        }
        if (rc == 0 && team == nullptr && following <= r.count) rc = read_block(following, blocks[k ^ 1], &next_n);
        first = following;
        n = next_n;
    }
    if (rc == 0) {
        // Each tag's last arena sorted side by side, then finished in order.
        if (team != nullptr) {
            index4team_end(team);
            team = nullptr;
        }
        index4parallel(places.size(), index4threads(places.size()), order_held, &places);
        for (FeedPlace &p : places)
            if (rc == 0 && p.tag->refusal.empty()) rc = sort4finish(p.tag->sort);
    }
    index4team_end(team);
    pool4heap_free(blocks[0]);
    pool4heap_free(blocks[1]);
    return rc < 0 ? rc : 0;
}

// The merge of a tag's sorted keys with the old file's keys in stored order.
struct Compare {
    Run *run;
    TagWork *work;
    const INDEX4OPS *ops;
    uint16_t kl;
    std::vector<uint8_t> prev_old;
    int32_t prev_old_recno = 0;
    bool have_prev_old = false;
    const uint8_t *next_key = nullptr;  // the sorted stream's current pair
    int32_t next_recno = 0;
    bool next_valid = false;
    std::vector<uint8_t> prev_new;
    bool have_prev_new = false;
    std::vector<uint8_t> in_old;        // bitmap of the old file's record numbers whose keys met no equal new one
    std::vector<uint8_t> new_only;      // bitmap of record numbers only the records give
    int16_t fault = 0;
};

int order_of(const Compare &c, const uint8_t *a, int32_t ra, const uint8_t *b, int32_t rb) {
    int k = c.ops->compare != nullptr ? c.ops->compare(a, b, c.kl, c.work->tag) : memcmp(a, b, c.kl);
    if (c.work->tag->descending) k = -k;
    if (k != 0) return k;
    return ra < rb ? -1 : (ra > rb ? 1 : 0);
}

void mark(std::vector<uint8_t> &bits, int32_t recno) {
    if (recno >= 0 && size_t(recno) / 8 < bits.size()) bits[size_t(recno) / 8] |= uint8_t(1u << (recno % 8));
}

bool marked(const std::vector<uint8_t> &bits, int32_t recno) {
    return recno >= 0 && size_t(recno) / 8 < bits.size() && (bits[size_t(recno) / 8] & (1u << (recno % 8)));
}

// The next pair the rebuilt tag holds (a unique tag: the first of each key).
bool advance_new(Compare &c) {
    for (;;) {
        const uint8_t *key;
        int32_t recno;
        int16_t rc = sort4next(c.work->sort, &key, &recno);
        if (rc < 0) {
            c.fault = rc;
            c.next_valid = false;
            return false;
        }
        if (rc == 3) {
            c.next_valid = false;
            return false;
        }
        bool same = c.have_prev_new && memcmp(c.prev_new.data(), key, c.kl) == 0;
        if (same) c.work->duplicates++;
        if (same && c.work->tag->unique) continue;
        memcpy(c.prev_new.data(), key, c.kl);
        c.have_prev_new = true;
        c.next_key = key;
        c.next_recno = recno;
        c.next_valid = true;
        c.work->keys_expected++;
        return true;
    }
}

int compare_each(const uint8_t *key, int32_t recno, void *context) {
    Compare &c = *static_cast<Compare *>(context);
    TagWork &t = *c.work;
    t.old_keys++;
    if (c.have_prev_old && order_of(c, c.prev_old.data(), c.prev_old_recno, key, recno) > 0) t.out_of_order = true;
    memcpy(c.prev_old.data(), key, c.kl);
    c.prev_old_recno = recno;
    c.have_prev_old = true;
    if (recno > c.run->count) t.old_past_count++;
    int order = 0;
    while (c.next_valid && (order = order_of(c, c.next_key, c.next_recno, key, recno)) < 0) {
        t.new_only++;
        mark(c.new_only, c.next_recno);
        advance_new(c);
        if (c.fault < 0) return c.fault;
    }
    if (c.next_valid && order == 0) {
        t.matched++;
        advance_new(c);
        if (c.fault < 0) return c.fault;
    } else if (recno <= c.run->count) {
        t.old_only_live++;
        // Only a record whose old key found no equal new one can be among
        // the records a new key alone holds (a record has one new key):
        // the others need no mark for the count of missing records.
        mark(c.in_old, recno);
    }
    return 0;
}

int16_t compare_tag(Run &r, TagWork &t) {
    Compare c;
    c.run = &r;
    c.work = &t;
    c.ops = r.ops;
    c.kl = t.tag->key_length;
    c.prev_new.resize(c.kl);
    c.prev_old.resize(c.kl);
    size_t bytes = size_t(r.count) / 8 + 1;
    c.in_old.assign(bytes, 0);
    c.new_only.assign(bytes, 0);
    int16_t rc = sort4rewind(t.sort);
    if (rc < 0) return rc;
    t.keys_expected = 0;
    t.duplicates = 0;
    advance_new(c);
    if (c.fault < 0) return c.fault;
    uint32_t where = 0;
    rc = r.ops->walk(&r.index, t.tag, compare_each, &c, &where);
    if (c.fault < 0) return c.fault;
    if (rc < 0 && rc != FAULT4_NOT_INDEX_FILE) return rc;
    if (rc == FAULT4_NOT_INDEX_FILE) {
        t.unreadable = true;
        char why[96];
        snprintf(why, sizeof why, "a damaged key page at offset %lu", (unsigned long)where);
        t.damage = why;
    }
    // The walk is over, so the old file's record numbers are all known:
    // a key left is missing unless its record has an old key elsewhere
    // (each record gives a tag one key at most).
    uint32_t walk_new_only = t.new_only;
    t.missing = 0;
    if (t.old_keys == 0 && !t.tag->unique && !t.tag->candidate && c.next_valid) {
        // No old key at all: every pair the sort holds is a key the tag
        // misses, one per record (no pair is skipped where keys may repeat,
        // and the first is the one in hand), so they are counted, not
        // merged against nothing.
        uint32_t rest = sort4count(t.sort);
        t.new_only += rest;
        t.missing += rest;
        t.keys_expected = rest;
        c.next_valid = false;
    }
    while (c.next_valid) {
        t.new_only++;
        if (t.old_keys == 0 || !marked(c.in_old, c.next_recno)) t.missing++;
        advance_new(c);
        if (c.fault < 0) return c.fault;
    }
    if (walk_new_only > 0)
        for (int32_t i = 1; i <= r.count; i++)
            if (marked(c.new_only, i) && !marked(c.in_old, i)) t.missing++;
    return 0;
}

std::string stale_text(const TagWork &t) {
    std::string s;
    auto add = [&](uint32_t n, const char *what) {
        if (n == 0) return;
        if (!s.empty()) s += ", ";
        s += std::to_string(n) + " " + what;
    };
    if (t.unreadable) s = t.damage;
    if (t.out_of_order) add(1, "place where the keys are out of order");
    add(t.old_only_live, t.old_only_live == 1 ? "key that disagrees with its record" : "keys that disagree with their records");
    add(t.missing, t.missing == 1 ? "record missing from the tag" : "records missing from the tag");
    add(t.old_past_count, t.old_past_count == 1 ? "record number past the record count" : "record numbers past the record count");
    if (t.tag->candidate && t.duplicates > 0) add(t.duplicates, "duplicate keys in a candidate tag");
    return s;
}

bool tag_current(const TagWork &t) {
    return !t.unreadable && !t.out_of_order && t.old_only_live == 0 && t.missing == 0 && t.old_past_count == 0 &&
           !(t.tag->candidate && t.duplicates > 0) && t.new_only == 0;
}

// Opens the index file and gets every tag's keys sorted. 0, 1 when the file
// cannot be read (noted), negative on a fault.
int16_t begin_file(Run &r, const INDEX4PLACE *place) {
    r.place = place;
    r.ops = index4ops(place->format);
    if (r.ops == nullptr) {
        send(r, INDEX4_NOTE_UNREADABLE, nullptr, 0, "an index format this engine does not read");
        return 1;
    }
    int16_t rc = r.ops->open(&r.index, r.engine, place->path);
    if (rc == FAULT4_NOT_INDEX_FILE) {
        send(r, INDEX4_NOTE_UNREADABLE, nullptr, 0, r.index.damage != nullptr ? r.index.damage : "not an index file");
        r.ops = nullptr;
        return 1;
    }
    if (rc != 0) {
        r.ops = nullptr;
        return rc < 0 ? rc : FAULT4_OPENING_FILE;
    }
    prepare_tags(r);
    rc = start_sorts(r);
    if (rc < 0) return rc;
    rc = feed(r);
    return rc;
}

int16_t prepare_run(Run &r, TABLE4 *table, INDEX4NOTEFN note, void *context) {
    r.table = table;
    r.engine = table->engine;
    r.note = note;
    r.context = context;
    if (r.engine->fault_code < 0) return -1;
    r.count = table4reccount(table);
    if (r.count < 0) return -1;
    return 0;
}

// Removes the rebuilt files written so far, whatever fault is pending.
void remove_work_files(ENGINE4 *engine, const char *const *work_paths, int16_t count) {
    int16_t held = fault4set(engine, 0);
    for (int16_t g = 0; g < count; g++) {
        char path[1024];
        if (file4match_existing(work_paths[g], path, sizeof path) == 1) disk4remove(engine, path);
    }
    fault4set(engine, held);
}

struct WriteSource {
    Run *run;
};

int16_t write_next(void *context, int16_t tag, const uint8_t **key, int32_t *recno) {
    Run &r = *static_cast<WriteSource *>(context)->run;
    return sort4next(r.tags[size_t(tag)].sort, key, recno);
}

}  // namespace

int16_t index4find(TABLE4 *table, INDEX4FOUND *found) {
    memset(found, 0, sizeof *found);
    if (table->engine->fault_code < 0) return -1;
    char data[1024];
    if (!table_path(table, data, sizeof data)) return 0;
    found->structural_bit = structural_bit(table);
    const char *order[2] = {nullptr, nullptr};
    int extensions = structural_extensions(data, table4layout(table), order);
    for (int e = 0; e < extensions; e++) {
        const char *ext = order[e];
        std::string want = with_extension(data, ext);
        char path[1024];
        int exists = file4match_existing(want.c_str(), path, sizeof path);
        if (exists < 0) {
            table->engine->last_errno = 0;
            return fault4report(table->engine, FAULT4_OPENING_FILE, "File Name:", want.c_str(), nullptr);
        }
        if (exists == 0) continue;
        if (found->structural_bit) {
            INDEX4PLACE *place = &found->files[found->count++];
            u4copy_bounded(place->path, path, sizeof place->path);
            place->format = strcmp(ext, "MDX") == 0 ? INDEX4_MDX : INDEX4_CDX;
            place->structural = 1;
            return 0;
        }
        // With the bit clear, a file named for it is unattached (the
        // family's own structural file first).
        if (!found->unattached) {
            found->unattached = 1;
            u4copy_bounded(found->unattached_path, path, sizeof found->unattached_path);
        }
    }
    if (found->structural_bit) found->structural_missing = 1;
    return 0;
}

int16_t index4list_unattached(TABLE4 *table, INDEX4FOUND *found) {
    if (table->engine->fault_code < 0) return -1;
    if (!found->unattached || found->count >= INDEX4_FILES_MAX) return 0;
    // Bit 0 of byte 28 means a production .MDX in dBase IV and later, a
    // structural .CDX in the FoxPro family, nothing in dBase II: a file is
    // attached only by the bit of its own family.
    // A table whose version byte the families share (0x03: no memo file
    // to tell dBase III, IV and FoxPro apart) may have either; one the
    // FoxPro family alone writes (0x30-0x32, 0xF5, 0xFB) no .MDX.
    const LAYOUT4 *layout = table4layout(table);
    uint8_t family = layout != nullptr ? uint8_t(layout->family) : uint8_t(FAMILY4_UNDECIDED);
    uint8_t version = 0;
    if (layout != nullptr && layout->image != nullptr) version = layout->image[0];
    else if (disk4read(&table->data, 0, &version, 1) != 1 && table->engine->fault_code < 0) return -1;
    const char *dot = strrchr(found->unattached_path, '.');
    bool mdx = dot != nullptr && strcasecmp(dot, ".MDX") == 0;
    bool fox = family == FAMILY4_VFP || version == 0xF5 || version == 0xFB || (version & 0xF0) == 0x30;
    bool dbase = family == FAMILY4_DBASE4 || family == FAMILY4_DBASE7;
    if (family == FAMILY4_DBASE2 || (mdx && fox) || (!mdx && dbase)) return 0;
    // Only a file that reads as its format (its tag definitions) is the
    // structural index it is named for; an .MDX also says it is a
    // production file (header byte 24).
    const INDEX4OPS *ops = index4ops(mdx ? INDEX4_MDX : INDEX4_CDX);
    INDEX4FILE probe{};
    int16_t rc = ops != nullptr ? ops->open(&probe, table->engine, found->unattached_path) : FAULT4_NOT_INDEX_FILE;
    if (rc == FAULT4_NOT_INDEX_FILE) return 0;
    if (rc != 0) return rc < 0 ? rc : FAULT4_OPENING_FILE;
    bool production = !mdx || (probe.header != nullptr && probe.header_length > MDX4_PRODUCTION_FLAG &&
                               probe.header[MDX4_PRODUCTION_FLAG] == 1);
    rc = ops->close(&probe);
    if (rc != 0) return rc < 0 ? rc : FAULT4_CLOSING_FILE;
    if (!production) return 0;
    memmove(&found->files[1], &found->files[0], sizeof found->files[0] * size_t(found->count));
    INDEX4PLACE *place = &found->files[0];
    memset(place, 0, sizeof *place);
    u4copy_bounded(place->path, found->unattached_path, sizeof place->path);
    place->format = mdx ? INDEX4_MDX : INDEX4_CDX;
    place->structural = 1;
    found->count++;
    found->unattached = 0;
    return 1;
}

int16_t index4check(TABLE4 *table, const INDEX4FOUND *found, INDEX4NOTEFN note, void *context, int32_t *findings) {
    *findings = 0;
    INDEX4NOTE n{};
    if (found->structural_missing) {
        char data[1024] = "";
        table_path(table, data, sizeof data);
        const char *order[2] = {nullptr, nullptr};
        structural_extensions(data, table4layout(table), order);
        std::string want = with_extension(data, order[0]);
        n.kind = INDEX4_NOTE_MISSING;
        n.file = want.c_str();
        n.text = "the structural index flag is set and no index file is beside the table";
        if (note != nullptr) note(context, &n);
        (*findings)++;
    }
    if (found->unattached) {
        n = INDEX4NOTE{};
        n.kind = INDEX4_NOTE_UNATTACHED;
        n.file = found->unattached_path;
        n.text = "an index file named like the table, whose structural index flag is clear";
        if (note != nullptr) note(context, &n);
        (*findings)++;
    }
    for (int16_t f = 0; f < found->count; f++) {
        Run r;
        int16_t rc = prepare_run(r, table, note, context);
        if (rc < 0) return rc;
        rc = begin_file(r, &found->files[f]);
        if (rc == 1) {
            (*findings)++;
            end_run(r);
            continue;
        }
        if (rc < 0) {
            end_run(r);
            return rc;
        }
        for (TagWork &t : r.tags) {
            if (!t.refusal.empty()) {
                send(r, INDEX4_NOTE_REFUSED, t.tag, 0, t.refusal);
                (*findings)++;
                continue;
            }
            rc = compare_tag(r, t);
            if (rc < 0) {
                end_run(r);
                return rc;
            }
            if (tag_current(t)) {
                send(r, INDEX4_NOTE_CURRENT, t.tag, t.old_keys, "");
            } else {
                send(r, INDEX4_NOTE_STALE, t.tag, t.old_keys, stale_text(t));
                (*findings)++;
            }
        }
        rc = end_run(r);
        if (rc < 0) return rc;
    }
    return 0;
}

int16_t index4rebuild(TABLE4 *table, const INDEX4FOUND *found, const char *const *work_paths, INDEX4NOTEFN note,
                      void *context) {
    // Everything is prepared and checked before the first file is written.
    std::vector<Run> runs(size_t(found->count));
    int16_t result = 0;
    for (int16_t f = 0; f < found->count; f++) {
        Run &r = runs[size_t(f)];
        int16_t rc = prepare_run(r, table, note, context);
        r.sharing = found->count;  // every file's sorts are held until the last is written
        if (rc == 0) rc = begin_file(r, &found->files[f]);
        if (rc == 1) {
            send(r, INDEX4_NOTE_REFUSED, nullptr, 0, "its tag definitions cannot be read");
            result = 1;
            continue;
        }
        if (rc < 0) {
            for (Run &e : runs) end_run(e);
            return rc;
        }
        for (TagWork &t : r.tags) {
            if (t.refusal.empty()) {
                rc = compare_tag(r, t);
                if (rc < 0) {
                    for (Run &e : runs) end_run(e);
                    return rc;
                }
                uint32_t comparable = t.matched + t.old_only_live;
                if (t.out_of_order) t.refusal = "old keys in an order this engine does not reproduce";
                else if (comparable > 0 && t.matched * 2 < comparable)
                    t.refusal = "old keys that disagree with most records (" + std::to_string(t.old_only_live) + " of " +
                                std::to_string(comparable) + "): an encoding this engine does not reproduce";
                else if (t.old_only_live > 0 && (expr4met_code_page(t.key) || (t.filter && expr4met_code_page(t.filter))))
                    t.refusal = "UPPER or LOWER over bytes past 0x7F, whose case the writer's code page decides, and " +
                                std::to_string(t.old_only_live) + " old keys that disagree";
                else if (t.tag->candidate && t.duplicates > 0)
                    t.refusal = std::to_string(t.duplicates) + " duplicate keys in a candidate tag";
            }
            if (!t.refusal.empty()) {
                send(r, INDEX4_NOTE_REFUSED, t.tag, 0, t.refusal);
                result = 1;
            }
        }
    }
    if (result != 0) {
        for (Run &e : runs) end_run(e);
        return 1;
    }
    for (int16_t f = 0; f < found->count; f++) {
        Run &r = runs[size_t(f)];
        int16_t rc = 0;
        for (TagWork &t : r.tags) {
            rc = sort4rewind(t.sort);
            if (rc < 0) break;
        }
        std::vector<uint32_t> keys(r.tags.size() + 1, 0);
        WriteSource source{&r};
        if (rc == 0) rc = r.ops->write(&r.index, r.engine, work_paths[f], write_next, &source, keys.data());
        if (rc < 0) {
            remove_work_files(r.engine, work_paths, int16_t(f + 1));
            for (Run &e : runs) end_run(e);
            return rc;
        }
        for (size_t i = 0; i < r.tags.size(); i++) {
            TagWork &t = r.tags[i];
            send(r, INDEX4_NOTE_REBUILT, t.tag, keys[i], t.unreadable ? "rebuilt from its definition: " + t.damage : "");
        }
    }
    int16_t closed = 0;
    for (Run &e : runs) {
        int16_t rc = end_run(e);
        if (rc < 0 && closed == 0) closed = rc;
    }
    if (closed < 0) {
        // A fault after the files were written still fails the rebuild: the
        // caller never puts in place what a reported fault went with.
        remove_work_files(table->engine, work_paths, found->count);
        return closed;
    }
    return 0;
}

int16_t index4remove_sort_files(TABLE4 *table) {
    if (table->engine->fault_code < 0) return -1;
    char base[1024];
    if (!table_path(table, base, sizeof base)) return 0;
    std::string stem = with_extension(base, "");
    stem.pop_back();
    for (int n = 0; n < INDEX4_SORT_NAMES; n++) {
        char name[1100];
        snprintf(name, sizeof name, "%s.$T1S%03d", stem.c_str(), n);
        FILE4STATUS status;
        int exists = 0;
        int16_t rc = disk4status(table->engine, name, &status, &exists);
        if (rc < 0) return rc;
        if (exists && status.regular) {
            rc = disk4remove(table->engine, name);
            if (rc < 0) return rc;
        }
    }
    return 0;
}
