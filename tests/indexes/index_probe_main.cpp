// tblmend_index_probe: the engine's index check and rebuild of a table, as
// the tool calls them, driven from the command line for the tests that judge
// the files with other readers (tests/indexes/foxpro_indexes.py). Built with
// the tests only, never installed.
//
//   tblmend_index_probe check TABLE           one line per note; exit 3 when
//                                             anything is found
//   tblmend_index_probe rebuild TABLE NEW...  the table's index files
//                                             rebuilt into NEW... (one per
//                                             file found); exit 1 refused
//   tblmend_index_probe rebuild-file TABLE INDEX NEW  one index file of
//                                             the table (a single .IDX, a
//                                             standalone .CDX) rebuilt
//   tblmend_index_probe check-file TABLE INDEX     and checked
//   tblmend_index_probe walk INDEX            each tag's keys in stored
//                                             order: "TAG RECNO HEX"
//   tblmend_index_probe expr TABLE RECNO EXPR the expression's value on the
//                                             record: "TYPE LENGTH HEX"
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine4.hpp"
#include "engine/indexes/index4internal.hpp"

namespace {

const char *kind_name(uint8_t kind) {
    switch (kind) {
    case INDEX4_NOTE_CURRENT: return "current";
    case INDEX4_NOTE_STALE: return "stale";
    case INDEX4_NOTE_REBUILT: return "rebuilt";
    case INDEX4_NOTE_REFUSED: return "refused";
    case INDEX4_NOTE_UNREADABLE: return "unreadable";
    case INDEX4_NOTE_MISSING: return "missing";
    case INDEX4_NOTE_UNATTACHED: return "unattached";
    default: return "unknown";
    }
}

void print_note(void *, const INDEX4NOTE *n) {
    printf("%s %s keys=%u expr=[%s] for=[%s] %s\n", kind_name(n->kind), n->tag != nullptr ? n->tag : "-",
           unsigned(n->keys), n->expression != nullptr ? n->expression : "", n->filter != nullptr ? n->filter : "",
           n->text != nullptr ? n->text : "");
}

int print_key(const uint8_t *key, int32_t recno, void *context) {
    auto *tag = static_cast<INDEX4TAG *>(context);
    printf("%s %d ", tag->name, int(recno));
    for (uint16_t i = 0; i < tag->key_length; i++) printf("%02x", key[i]);
    printf("\n");
    return 0;
}

const INDEX4OPS *ops_for(const char *path) {
    const char *dot = strrchr(path, '.');
    if (dot == nullptr) return nullptr;
    std::string ext;
    for (const char *p = dot + 1; *p; p++) ext += char(*p >= 'a' && *p <= 'z' ? *p - 32 : *p);
    for (uint8_t f = 1; f <= 5; f++)
        if (index4ops(f) != nullptr && ext == index4ops(f)->extension) return index4ops(f);
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: tblmend_index_probe check|rebuild|walk|expr ...\n");
        return 2;
    }
    ENGINE4 engine;
    engine4init(&engine);
    engine.read_by_evidence = 1;
    engine.open_production_index = 0;
    std::string command = argv[1];
    if (command == "walk") {
        const INDEX4OPS *ops = ops_for(argv[2]);
        if (ops == nullptr) return 2;
        INDEX4FILE index;
        int16_t rc = ops->open(&index, &engine, argv[2]);
        if (rc != 0) {
            fprintf(stderr, "open: %d %s\n", int(rc), index.damage != nullptr ? index.damage : "");
            return 1;
        }
        int status = 0;
        for (int16_t t = 0; t < index.tag_count; t++) {
            INDEX4TAG *tag = &index.tags[t];
            uint32_t where = 0;
            EXPR4VALUE probe{};
            (void)probe;
            // character keys unless the caller's expression says otherwise: blank fill
            rc = ops->walk(&index, tag, print_key, tag, &where);
            if (rc != 0) {
                fprintf(stderr, "walk %s: %d at %u\n", tag->name, int(rc), unsigned(where));
                status = 1;
            }
        }
        ops->close(&index);
        return status;
    }
    TABLE4 *table = table4open(&engine, argv[2]);
    if (table == nullptr) return 1;
    if (command == "expr" && argc >= 5) {
        EXPR4REFUSAL refusal;
        EXPR4 *e = expr4compile_refusal(table, argv[4], &refusal);
        if (e == nullptr) {
            printf("refused %s %s\n", refusal.reason, refusal.word);
            return 1;
        }
        table4go(table, int32_t(atoi(argv[3])));
        EXPR4VALUE v;
        expr4evaluate(e, &v);
        printf("%c %u ", char(v.type), unsigned(expr4length(e)));
        if (v.type == EXPR4_CHARACTER) {
            printf("[%.*s]\n", int(v.length), v.text);
        } else if (v.type == EXPR4_LOGICAL) {
            printf("%s\n", v.logical ? ".T." : ".F.");
        } else {
            printf("%.6f %d\n", v.number, int(v.julian));
        }
        expr4free(e);
        return 0;
    }
    INDEX4FOUND found;
    if (command == "rebuild-file" || command == "check-file") {
        if (argc < 4 || ops_for(argv[3]) == nullptr) return 2;
        memset(&found, 0, sizeof found);
        found.count = 1;
        snprintf(found.files[0].path, sizeof found.files[0].path, "%s", argv[3]);
        found.files[0].format = ops_for(argv[3])->format;
        command = command == "rebuild-file" ? "rebuild" : "check";
        argv += 1;
        argc -= 1;
    } else if (index4find(table, &found) != 0) {
        return 1;
    }
    if (command == "check") {
        int32_t findings = 0;
        int16_t rc = index4check(table, &found, print_note, nullptr, &findings);
        table4close(table);
        if (rc < 0) return 1;
        return findings > 0 ? 3 : 0;
    }
    if (command == "rebuild") {
        std::vector<const char *> paths;
        for (int i = 3; i < argc; i++) paths.push_back(argv[i]);
        if (int(paths.size()) < found.count) {
            fprintf(stderr, "%d index files, %d names\n", int(found.count), int(paths.size()));
            return 2;
        }
        int16_t rc = index4rebuild(table, &found, paths.data(), print_note, nullptr);
        table4close(table);
        return rc == 0 ? 0 : 1;
    }
    return 2;
}
