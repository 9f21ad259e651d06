// Bottom-up tree building from sorted keys (see tree4build.hpp).
//
// Each level keeps a window of two nodes. dBase family (copy_keys_only): a
// level above the leaves holds (last key of the child, child address)
// pairs; a node of it with c children stores c - 1 of those keys and the
// c-th child as its last pointer, and its own last key goes up. Clipper
// family: a level holds keys with their records and the left child of
// each; when the window is full its first node is written and the key after
// it goes up as a separator whose left child is that node.
#include "engine/indexes/tree4build.hpp"

#include <cstring>

namespace {

constexpr int MAX_LEVELS = 40;  // a node holds at least 3 children: 3^40 keys

struct LEVEL4 {
    uint8_t *keys;       // capacity keys of key_length bytes
    uint32_t *records;   // capacity
    uint32_t *children;  // capacity + 1
    uint32_t count;
    uint8_t written;     // a node of this level has been written
};

}  // namespace

struct TREE4BUILD {
    ENGINE4 *engine;
    TREE4SHAPE shape;
    int copy_keys_only;
    LEVEL4 levels[MAX_LEVELS];
    uint32_t first_leaf;
    uint32_t last_leaf;
    uint32_t nodes;
    uint8_t any_leaf;
};

namespace {

// Window capacity of a level, in entries (keys or children).
uint32_t capacity(const TREE4BUILD *b, int level) {
    if (b->copy_keys_only)
        return level == 0 ? 2u * b->shape.leaf_keys : 2u * (b->shape.branch_keys + 1u);
    return 2u * (level == 0 ? b->shape.leaf_keys : b->shape.branch_keys) + 1u;
}

// Entries of one node when the window is split while filling.
uint32_t node_entries(const TREE4BUILD *b, int level) {
    if (b->copy_keys_only) return level == 0 ? b->shape.leaf_keys : b->shape.branch_keys + 1u;
    return level == 0 ? b->shape.leaf_keys : b->shape.branch_keys;
}

int16_t too_deep(TREE4BUILD *b) {
    return fault4report(b->engine, FAULT4_EVALUATION_OVERFLOW, "index tree too deep", nullptr);
}

int16_t level_ready(TREE4BUILD *b, int level) {
    LEVEL4 *lv = &b->levels[level];
    if (lv->keys != nullptr) return 0;
    uint32_t cap = capacity(b, level);
    lv->keys = static_cast<uint8_t *>(pool4heap_alloc_records(size_t(cap) * b->shape.key_length + 1));
    lv->records = static_cast<uint32_t *>(pool4heap_alloc_records(sizeof(uint32_t) * cap));
    lv->children = static_cast<uint32_t *>(pool4heap_alloc_records(sizeof(uint32_t) * (cap + 1)));
    if (lv->keys == nullptr || lv->records == nullptr || lv->children == nullptr)
        return fault4report(b->engine, FAULT4_OUT_OF_MEMORY, nullptr);
    return 0;
}

const uint8_t *key_at(const TREE4BUILD *b, const LEVEL4 *lv, uint32_t i) {
    return lv->keys + size_t(i) * b->shape.key_length;
}

// Writes n entries of a level starting at first as one node.
int16_t emit(TREE4BUILD *b, int level, uint32_t first, uint32_t n, uint32_t *address) {
    LEVEL4 *lv = &b->levels[level];
    const uint8_t *keys = key_at(b, lv, first);
    int16_t rc;
    if (level == 0) {
        rc = b->shape.write_node(b->shape.context, uint16_t(n), keys, lv->records + first, nullptr, address);
    } else if (b->copy_keys_only) {
        // n children: n - 1 keys, the n-th child as the last pointer.
        rc = b->shape.write_node(b->shape.context, uint16_t(n - 1), keys, nullptr, lv->children + first, address);
    } else {
        rc = b->shape.write_node(b->shape.context, uint16_t(n), keys, lv->records + first, lv->children + first,
                                 address);
    }
    if (rc < 0) return rc;
    b->nodes++;
    if (level == 0) {
        if (!b->any_leaf) b->first_leaf = *address;
        b->last_leaf = *address;
        b->any_leaf = 1;
    }
    lv->written = 1;
    return 0;
}

void drop_front(TREE4BUILD *b, LEVEL4 *lv, uint32_t n) {
    uint32_t rest = lv->count - n;
    memmove(lv->keys, key_at(b, lv, n), size_t(rest) * b->shape.key_length);
    memmove(lv->records, lv->records + n, sizeof(uint32_t) * rest);
    memmove(lv->children, lv->children + n, sizeof(uint32_t) * (rest + 1));
    lv->count = rest;
}

// dBase family: adds (key, value) to a level; value is a record on the
// leaves, a child address above them, key then the child's last key.
int16_t plus_push(TREE4BUILD *b, int level, const uint8_t *key, uint32_t value) {
    if (level < 0 || level >= MAX_LEVELS) return too_deep(b);
    int16_t rc = level_ready(b, level);
    if (rc < 0) return rc;
    LEVEL4 *lv = &b->levels[level];
    if (lv->count == capacity(b, level)) {
        uint32_t n = node_entries(b, level), address = 0;
        if ((rc = emit(b, level, 0, n, &address)) < 0) return rc;
        if ((rc = plus_push(b, level + 1, key_at(b, lv, n - 1), address)) < 0) return rc;
        drop_front(b, lv, n);
    }
    memcpy(lv->keys + size_t(lv->count) * b->shape.key_length, key, b->shape.key_length);
    if (level == 0)
        lv->records[lv->count] = value;
    else
        lv->children[lv->count] = value;
    lv->count++;
    return 0;
}

int16_t plus_finish(TREE4BUILD *b, int level, uint32_t *root, uint16_t *levels) {
    if (level < 0 || level >= MAX_LEVELS) return too_deep(b);
    LEVEL4 *lv = &b->levels[level];
    uint32_t count = lv->count, address = 0;
    uint32_t node_cap = level == 0 ? b->shape.leaf_keys : b->shape.branch_keys + 1u;
    int16_t rc;
    if (!lv->written) {
        if (level > 0 && count == 1) {  // a lone child is the root
            *root = lv->children[0];
            *levels = uint16_t(level);
            return 0;
        }
        if (count <= node_cap) {
            if ((rc = emit(b, level, 0, count, root)) < 0) return rc;
            *levels = uint16_t(level + 1);
            return 0;
        }
    }
    // Two nodes share what is left, each at least half full.
    uint32_t first = count / 2;
    if ((rc = emit(b, level, 0, first, &address)) < 0) return rc;
    if ((rc = plus_push(b, level + 1, key_at(b, lv, first - 1), address)) < 0) return rc;
    if ((rc = emit(b, level, first, count - first, &address)) < 0) return rc;
    if ((rc = plus_push(b, level + 1, key_at(b, lv, count - 1), address)) < 0) return rc;
    return plus_finish(b, level + 1, root, levels);
}

// Clipper family: adds a key with its record and its left child.
int16_t tree_push(TREE4BUILD *b, int level, const uint8_t *key, uint32_t record, uint32_t left) {
    if (level < 0 || level >= MAX_LEVELS) return too_deep(b);
    int16_t rc = level_ready(b, level);
    if (rc < 0) return rc;
    LEVEL4 *lv = &b->levels[level];
    if (lv->count == capacity(b, level)) {
        uint32_t n = node_entries(b, level), address = 0;
        if ((rc = emit(b, level, 0, n, &address)) < 0) return rc;
        if ((rc = tree_push(b, level + 1, key_at(b, lv, n), lv->records[n], address)) < 0) return rc;
        drop_front(b, lv, n + 1);
    }
    memcpy(lv->keys + size_t(lv->count) * b->shape.key_length, key, b->shape.key_length);
    lv->records[lv->count] = record;
    lv->children[lv->count] = left;
    lv->count++;
    return 0;
}

int16_t tree_finish(TREE4BUILD *b, int level, uint32_t right, uint32_t *root, uint16_t *levels) {
    if (level < 0 || level >= MAX_LEVELS) return too_deep(b);
    int16_t rc = level_ready(b, level);
    if (rc < 0) return rc;
    LEVEL4 *lv = &b->levels[level];
    lv->children[lv->count] = right;
    uint32_t count = lv->count, address = 0;
    uint32_t node_cap = level == 0 ? b->shape.leaf_keys : b->shape.branch_keys;
    if (!lv->written && count <= node_cap) {
        if ((rc = emit(b, level, 0, count, root)) < 0) return rc;
        *levels = uint16_t(level + 1);
        return 0;
    }
    uint32_t first = count / 2;
    if ((rc = emit(b, level, 0, first, &address)) < 0) return rc;
    if ((rc = tree_push(b, level + 1, key_at(b, lv, first), lv->records[first], address)) < 0) return rc;
    if ((rc = emit(b, level, first + 1, count - first - 1, &address)) < 0) return rc;
    return tree_finish(b, level + 1, address, root, levels);
}

}  // namespace

TREE4BUILD *tree4start(ENGINE4 *engine, const TREE4SHAPE *shape, int copy_keys_only) {
    if (shape->leaf_keys < 1 || shape->branch_keys < 2 || shape->key_length == 0) {
        fault4report(engine, FAULT4_UNEXPECTED_PARAMETER, "index page holds too few keys", nullptr);
        return nullptr;
    }
    TREE4BUILD *b = static_cast<TREE4BUILD *>(pool4heap_alloc_records(sizeof(TREE4BUILD)));
    if (b == nullptr) {
        fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
        return nullptr;
    }
    b->engine = engine;
    b->shape = *shape;
    b->copy_keys_only = copy_keys_only;
    if (level_ready(b, 0) < 0) {
        tree4free(b);
        return nullptr;
    }
    return b;
}

int16_t tree4add(TREE4BUILD *b, const uint8_t *key, uint32_t record) {
    if (b->copy_keys_only) return plus_push(b, 0, key, record);
    return tree_push(b, 0, key, record, 0);
}

int16_t tree4add_all(TREE4BUILD *b, int16_t (*next)(void *, int16_t, const uint8_t **, int32_t *), void *context,
                     int16_t tag, uint16_t key_length, bool unique, uint8_t *last, uint32_t *written) {
    const uint8_t *key = nullptr;
    int32_t recno = 0;
    int16_t rc;
    while ((rc = next(context, tag, &key, &recno)) == 0) {
        if (unique && *written > 0 && memcmp(last, key, key_length) == 0) continue;
        if ((rc = tree4add(b, key, uint32_t(recno))) < 0) break;
        memcpy(last, key, key_length);
        (*written)++;
    }
    return rc;
}

int16_t tree4finish(TREE4BUILD *b, uint32_t *root, uint16_t *levels) {
    *root = 0;
    *levels = 0;
    if (b->copy_keys_only) return plus_finish(b, 0, root, levels);
    return tree_finish(b, 0, 0, root, levels);
}

uint32_t tree4first_leaf(const TREE4BUILD *b) { return b->first_leaf; }
uint32_t tree4last_leaf(const TREE4BUILD *b) { return b->last_leaf; }
uint32_t tree4nodes(const TREE4BUILD *b) { return b->nodes; }

void tree4free(TREE4BUILD *b) {
    if (b == nullptr) return;
    for (LEVEL4 &lv : b->levels) {
        pool4heap_free(lv.keys);
        pool4heap_free(lv.records);
        pool4heap_free(lv.children);
    }
    pool4heap_free(b);
}
