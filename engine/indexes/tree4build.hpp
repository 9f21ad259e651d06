// Bottom-up building of an index tree from keys in their final order, for
// the formats whose pages are written here from sorted keys: the dBase
// family's trees (.NDX, .MDX), whose interior keys repeat the last key of
// each child, and the Clipper family's true B-tree (.NTX), whose interior
// keys are records of their own.
//
// The builder holds at most two nodes per level, so its memory does not grow
// with the table; the last two nodes of each level are balanced at the end,
// so only the root may hold fewer than half of what a node can. Nodes are
// handed to the format's write_node in the order they are finished: every
// child before its parent, the root last.
#pragma once

#include <cstdint>

#include "engine/engine4.hpp"

// The format's side of a build.
struct TREE4SHAPE {
    uint16_t key_length;
    uint16_t leaf_keys;    // most keys a leaf holds (at least 1)
    uint16_t branch_keys;  // most keys an interior node holds (at least 2)
    // Writes one node and gives the address its parent stores for it in
    // *address. keys: n keys of key_length bytes, one after another;
    // records: n record numbers (null for an interior node of the dBase
    // family, whose keys carry none); children: n + 1 child addresses (null
    // for a leaf). 0 or a negative code (reported by the format).
    int16_t (*write_node)(void *context, uint16_t n, const uint8_t *keys, const uint32_t *records,
                          const uint32_t *children, uint32_t *address);
    void *context;
};

struct TREE4BUILD;  // tree4build.cpp

// Starts a build: copy_keys_only: interior keys repeat each child's last key
// (dBase family); else they are records (Clipper family). Null (reported
// FAULT4_OUT_OF_MEMORY through engine) when memory is short.
TREE4BUILD *tree4start(ENGINE4 *engine, const TREE4SHAPE *shape, int copy_keys_only);
// Adds the next key in order. 0 or the negative code of a node write.
int16_t tree4add(TREE4BUILD *build, const uint8_t *key, uint32_t record);
// Adds the keys next gives for tag (its context; 0 each time until its
// end, 3) in their order; of equal keys only the first when unique. last:
// room for a key. *written: the keys added. 3 at the end, else the
// negative code of a node write or what next gave.
int16_t tree4add_all(TREE4BUILD *build, int16_t (*next)(void *, int16_t, const uint8_t **, int32_t *), void *context,
                     int16_t tag, uint16_t key_length, bool unique, uint8_t *last, uint32_t *written);
// Writes what is held and gives the root's address (an empty leaf for no
// keys) and the number of levels. 0 or negative.
int16_t tree4finish(TREE4BUILD *build, uint32_t *root, uint16_t *levels);
// Leftmost and rightmost leaf written (valid after tree4finish).
uint32_t tree4first_leaf(const TREE4BUILD *build);
uint32_t tree4last_leaf(const TREE4BUILD *build);
uint32_t tree4nodes(const TREE4BUILD *build);  // nodes written
void tree4free(TREE4BUILD *build);             // null does nothing
