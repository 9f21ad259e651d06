// tblmend_index_tool: the engine's index formats driven from the command
// line, for the tests that judge their files with other readers
// (tests/indexes/*.py). Built with the tests only, never installed.
//
//   tblmend_index_tool rebuild TABLE INDEX NEW   writes NEW from TABLE's
//       records with INDEX's tag definitions; prints "TAG KEYS" per tag
//   tblmend_index_tool check TABLE INDEX         prints "TAG current" or
//       "TAG stale" per tag (exit 3 when any is stale)
//   tblmend_index_tool walk INDEX                prints each tag's keys in
//       stored order as "TAG RECNO HEX"
//   tblmend_index_tool table-check TABLE         the engine's own calls: the
//       table's index files found (structural and single), each tag noted
//   tblmend_index_tool table-rebuild TABLE       the same, every file found
//       rebuilt as NAME.new.EXT; one line per note: "KIND FILE TAG KEYS TEXT"
//
// The format is the index file's extension. Exit 0, 3 (stale), 1 (refused:
// the reason on standard error).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/indexes/index4internal.hpp"

namespace {

// Picks the format by extension, without regard to case: "people.ndx" gives "NDX", which is
// compared with each format's own extension. A path with no dot, or with an extension that matches
// none of the three, gives nullptr, and main turns that into a refusal.
const INDEX4OPS *ops_for(const char *path) {
    const char *dot = strrchr(path, '.');
    if (dot == nullptr) return nullptr;
    std::string ext;
    for (const char *p = dot + 1; *p; p++) ext += char(*p >= 'a' && *p <= 'z' ? *p - 32 : *p);
    for (const INDEX4OPS *ops : {&INDEX4_NDX_OPS, &INDEX4_NTX_OPS, &INDEX4_MDX_OPS})
        if (ext == ops->extension) return ops;
    return nullptr;
}

// One tag's working state: its sort and its compiled expressions. Everything starts as nullptr, so
// when sort_tags stops early the tags it never reached still hold null pointers for free_tags; a
// null filter also means that the tag takes every record.
struct TagSort {
    SORT4 *sort = nullptr;
    EXPR4 *key = nullptr;
    EXPR4 *filter = nullptr;
};

int refuse(const char *what, const char *word) {
    fprintf(stderr, "refused: %s %s\n", what, word ? word : "");
    return 1;
}

// Sorts every tag's keys from the table's records. 0 or 1 (refused).
int sort_tags(ENGINE4 *engine, TABLE4 *table, const INDEX4OPS *ops, INDEX4FILE *index, std::vector<TagSort> &tags,
              const std::string &work) {
    tags.resize(size_t(index->tag_count));
    // Every tag is compiled and its sort started before the first record is read, so an expression
    // that can't be used is refused without a pass over the table.
    for (int16_t t = 0; t < index->tag_count; t++) {
        INDEX4TAG *tag = &index->tags[t];
        if (tag->refusal) return refuse(tag->name, tag->refusal);
        EXPR4REFUSAL why = {};
        tags[t].key = expr4compile_refusal(table, tag->expression, &why);
        if (tags[t].key == nullptr) return refuse(tag->name, why.word);
        if (tag->filter[0]) {
            tags[t].filter = expr4compile_refusal(table, tag->filter, &why);
            if (tags[t].filter == nullptr) return refuse(tag->name, why.word);
            // The record loop reads value.logical from the filter's result, which has a meaning
            // only when the expression is logical.
            if (expr4type(tags[t].filter) != EXPR4_LOGICAL) return refuse(tag->name, "FOR is not logical");
        }
        // Each tag sorts into a work file of its own, since all the sorts are open at once: tag 0
        // of X.NDX gets X.NDX.sortwork.0, tag 1 gets X.NDX.sortwork.1.
        std::string name = work + "." + std::to_string(t);
        // The format's own comparison and the tag's direction go into the sort, so pairs come back
        // in the order the index is expected to store them.
        tags[t].sort = sort4start(engine, name.c_str(), tag->key_length, SORT4_DEFAULT_BUDGET, ops->compare, tag,
                                  tag->descending);
        if (tags[t].sort == nullptr) return 1;
    }
    // Key lengths are held in 16 bits, so no key is longer than 65535 bytes and one buffer serves
    // every tag.
    std::vector<uint8_t> key(65536);
    int32_t count = table4reccount(table);
    // One pass over the table in record order feeds all the tags. Nothing here tests for deleted
    // records; only a tag's filter keeps a record out.
    for (int32_t r = 1; r <= count; r++) {
        if (table4go(table, r) != 0) return refuse("record", std::to_string(r).c_str());
        for (int16_t t = 0; t < index->tag_count; t++) {
            EXPR4VALUE value;
            if (tags[t].filter) {
                if (expr4evaluate(tags[t].filter, &value) != 0) return refuse(index->tags[t].name, "FOR");
                // Skips this tag only; the same record can still give a key to the tags after it.
                if (!value.logical) continue;
            }
            if (expr4evaluate(tags[t].key, &value) != 0) return refuse(index->tags[t].name, "key");
            if (ops->encode(&index->tags[t], &value, key.data()) != 0)
                return refuse(index->tags[t].name, "key type");
            if (sort4add(tags[t].sort, key.data(), r) != 0) return 1;
        }
    }
    // Pairs can be taken from a sort only after it is finished, and next_pair, compare_each and
    // main all rely on that having happened here.
    for (auto &s : tags)
        if (sort4finish(s.sort) != 0) return 1;
    return 0;
}

void free_tags(std::vector<TagSort> &tags) {
    for (auto &s : tags) {
        sort4free(s.sort);
        expr4free(s.key);
        expr4free(s.filter);
    }
}

// Feeds the format's writer during a rebuild. The context is main's vector of TagSort, so the tag
// number must be a position in the same index the sorts were made from. Pairs with equal keys are
// passed on as they are, even for a unique tag.
int16_t next_pair(void *context, int16_t tag, const uint8_t **key, int32_t *recno) {
    auto *tags = static_cast<std::vector<TagSort> *>(context);
    return sort4next((*tags)[size_t(tag)].sort, key, recno);
}

// State for checking one tag, carried from one stored key to the next and then used by main once
// the walk has ended. The last expected key is kept as a copy, so it can still be compared after
// the sort has moved on.
struct Compare {
    TagSort *sort;
    uint16_t length;
    bool unique;
    bool differs;
    std::vector<uint8_t> last;
};

// Takes the next expected pair from the sort for each key the index holds and compares key and
// record number. With a unique tag and sorted pairs (A,1) (A,4) (B,2), the stored (A,1) matches,
// then (A,4) is passed over as a repeat of A, and the stored (B,2) is compared with (B,2).
int compare_each(const uint8_t *key, int32_t recno, void *context) {
    auto *c = static_cast<Compare *>(context);
    const uint8_t *expected = nullptr;
    int32_t expected_recno = 0;
    int16_t rc;
    // A unique tag holds the first record of each key only.
    while ((rc = sort4next(c->sort->sort, &expected, &expected_recno)) == 0 && c->unique && !c->last.empty() &&
           memcmp(c->last.data(), expected, c->length) == 0) {
    }
    if (rc == 0) c->last.assign(expected, expected + c->length);
    // A nonzero rc covers the case where the index holds more keys than the table gives: the sort
    // has run out while the walk still delivers.
    if (rc != 0 || expected_recno != recno ||
        memcmp(expected, key, c->length) != 0) {
        c->differs = true;
        return 1;
    }
    return 0;
}

struct Printer {
    const char *tag;
    uint16_t length;
};

int print_each(const uint8_t *key, int32_t recno, void *context) {
    auto *p = static_cast<Printer *>(context);
    printf("%s %d ", p->tag, int(recno));
    for (uint16_t i = 0; i < p->length; i++) printf("%02x", key[i]);
    printf("\n");
    return 0;
}

// Indexed by a note's kind, so the order must follow the engine's numbering; print_note's bound of
// 9 is the length of this list and has to change with it.
const char *const NOTE_KINDS[] = {"", "current", "stale", "rebuilt", "refused", "unreadable", "missing",
                                   "unattached", "unchecked"};

void print_note(void *, const INDEX4NOTE *note) {
    // A note without a tag prints "-" to keep the columns in place for a reader that splits at
    // spaces. The text comes last because it may be empty or hold spaces itself.
    printf("%s %s %s %u %s\n", note->kind < 9 ? NOTE_KINDS[note->kind] : "?", note->file,
           note->tag ? note->tag : "-", note->keys, note->text ? note->text : "");
}

// The engine's index calls on a table: find, then check or rebuild.
int table_calls(ENGINE4 *engine, const std::string &command, const char *table_name) {
    TABLE4 *table = table4open(engine, table_name);
    if (table == nullptr) return 1;
    INDEX4FOUND found;
    int status = 0;
    // Both searches add to the same result, so the check or rebuild below works on structural and
    // single files together.
    if (index4find(table, &found) != 0 || index4find_single(table, &found) != 0) status = 1;
    if (status == 0 && command == "table-check") {
        int32_t findings = 0;
        if (index4check(table, &found, print_note, nullptr, &findings) != 0) status = 1;
        else if (findings > 0) status = 3;
    } else if (status == 0) {
        std::vector<std::string> paths;
        std::vector<const char *> work;
        for (int16_t f = 0; f < found.count; f++) {
            std::string p = found.files[f].path;
            // Puts ".new" before the last four characters, the dot and a three-letter extension:
            // "rooms.cdx" becomes "rooms.new.cdx".
            paths.push_back(p.substr(0, p.size() - 4) + ".new" + p.substr(p.size() - 4));
        }
        // The pointers are taken only once the list of paths is complete, because a growing vector
        // moves its strings and would leave earlier pointers dangling.
        for (const std::string &p : paths) work.push_back(p.c_str());
        int16_t rc = index4rebuild(table, &found, work.data(), print_note, nullptr);
        status = rc == 0 ? 0 : (rc == 1 ? 3 : 1);
    }
    table4close(table);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: tblmend_index_tool rebuild|check|walk|table-check|table-rebuild ...\n");
        return 2;
    }
    std::string command = argv[1];
    ENGINE4 engine;
    engine4init(&engine);
    // These commands find the index files through the table, so they branch off before an index
    // path is asked for.
    if (command == "table-check" || command == "table-rebuild") return table_calls(&engine, command, argv[2]);
    const char *index_path = command == "walk" ? argv[2] : (argc > 3 ? argv[3] : "");
    const INDEX4OPS *ops = ops_for(index_path);
    if (ops == nullptr) return refuse("extension", index_path);
    INDEX4FILE index;
    if (ops->open(&index, &engine, index_path) != 0) return 1;
    int status = 0;
    if (command == "walk") {
        for (int16_t t = 0; t < index.tag_count; t++) {
            Printer p = {index.tags[t].name, index.tags[t].key_length};
            uint32_t where = 0;
            int16_t rc = ops->walk(&index, &index.tags[t], print_each, &p, &where);
            // Damage in one tag doesn't end the walk of the others; the exit status stays 1
            // whatever follows.
            if (rc != 0) {
                fprintf(stderr, "%s: damaged at %u\n", index.tags[t].name, where);
                status = 1;
            }
        }
        ops->close(&index);
        return status;
    }
    TABLE4 *table = table4open(&engine, argv[2]);
    if (table == nullptr) return 1;
    std::vector<TagSort> tags;
    std::string work = std::string(index_path) + ".sortwork";
    status = sort_tags(&engine, table, ops, &index, tags, work);
    if (status == 0 && command == "rebuild" && argc > 4) {
        // One element more than there are tags, so the array isn't empty even for an index without
        // tags.
        std::vector<uint32_t> written(size_t(index.tag_count) + 1);
        if (ops->write(&index, &engine, argv[4], next_pair, &tags, written.data()) != 0) status = 1;
        for (int16_t t = 0; status == 0 && t < index.tag_count; t++)
            printf("%s %u\n", index.tags[t].name, written[size_t(t)]);
    } else if (status == 0 && command == "check") {
        for (int16_t t = 0; t < index.tag_count; t++) {
            Compare c = {&tags[size_t(t)], index.tags[t].key_length, index.tags[t].unique != 0, false, {}};
            uint32_t where = 0;
            int16_t rc = ops->walk(&index, &index.tags[t], compare_each, &c, &where);
            const uint8_t *extra = nullptr;
            int32_t extra_recno = 0;
            int16_t more;
            // The walk ends with the index's last key, but the sort may still hold repeats of it.
            // For a unique tag these are no difference and are passed over; a pair with another
            // key ends the loop and counts as left over.
            while ((more = sort4next(tags[size_t(t)].sort, &extra, &extra_recno)) == 0 && c.unique &&
                   !c.last.empty() && memcmp(c.last.data(), extra, c.length) == 0) {
            }
            // A return of 3 from sort4next means the sort is used up. Anything else means that the
            // table gives keys the index lacks, or that the sort failed, and the tag can't be
            // called current.
            bool stale = rc != 0 || c.differs || more != 3;
            printf("%s %s\n", index.tags[t].name, stale ? "stale" : "current");
            if (stale) status = 3;
        }
    }
    free_tags(tags);
    table4close(table);
    ops->close(&index);
    return status;
}
