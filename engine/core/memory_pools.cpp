// Memory pools: units of one size handed out from heap blocks that are never
// given back, plus the zero-filling heap operations every buffer uses.
#include <cstdlib>
#include <cstring>

#include "engine/engine4.hpp"

namespace {

// Process-wide chains shared by all engines.
CHAIN4 spare_pools;
// Holds private pools as well as shared ones; pool4create searches it for a pool to share.
CHAIN4 used_pools;
// Each group block begins with a link of its own, which keeps the block reachable from here.
CHAIN4 pool_groups;

constexpr int POOLS_PER_GROUP = 10;

}  // namespace

void pool4reset_all() {
    spare_pools = CHAIN4{};
    used_pools = CHAIN4{};
    pool_groups = CHAIN4{};
}

void *pool4heap_alloc(uint32_t n) {
    if (n == 0 || n > 65535) return nullptr;
    return calloc(1, n);
}

void *pool4heap_alloc_records(size_t n) {
    if (n == 0) return nullptr;
    return calloc(1, n);
}

void pool4heap_free(void *block) { free(block); }

POOL4 *pool4create(int16_t first_count, uint16_t unit_size, int16_t growth_count, int private_pool) {
    if (!private_pool) {
        for (CHAIN4LINK *link = chain4first(&used_pools); link != nullptr;
             link = chain4next(&used_pools, link)) {
            POOL4 *pool = reinterpret_cast<POOL4 *>(link);
            // Private pools carry users = -1 and so are passed over.
            if (pool->unit_size == unit_size && pool->users > 0) {
                // Sharers get the larger of the requested counts; first_count matters only until
                // the pool has its first block.
                if (pool->first_count < first_count) pool->first_count = first_count;
                if (pool->growth_count < growth_count) pool->growth_count = growth_count;
                pool->users++;
                return pool;
            }
        }
    }
    // Pool records are made ten at a time, in one block laid out as a link followed by the
    // records.
    if (spare_pools.last == nullptr) {
        char *group =
            static_cast<char *>(pool4heap_alloc(sizeof(CHAIN4LINK) + POOLS_PER_GROUP * sizeof(POOL4)));
        if (group == nullptr) return nullptr;
        POOL4 *records = reinterpret_cast<POOL4 *>(group + sizeof(CHAIN4LINK));
        for (int i = 0; i < POOLS_PER_GROUP; i++) chain4add(&spare_pools, &records[i].link);
        chain4add(&pool_groups, reinterpret_cast<CHAIN4LINK *>(group));
    }
    POOL4 *pool = reinterpret_cast<POOL4 *>(chain4pop(&spare_pools));
    // Clears the old link and makes blocks and free_units valid empty chains.
    memset(pool, 0, sizeof *pool);
    chain4add(&used_pools, &pool->link);
    pool->first_count = first_count;
    pool->unit_size = unit_size;
    pool->growth_count = growth_count;
    pool->users = private_pool ? -1 : 1;
    return pool;
}

void *pool4alloc(POOL4 *pool) {
    if (pool == nullptr) return nullptr;
    CHAIN4LINK *unit = chain4pop(&pool->free_units);
    if (unit == nullptr) {
        // The first block is sized by first_count, later ones by growth_count.
        int32_t count = pool->blocks.last == nullptr ? pool->first_count : pool->growth_count;
        if (count <= 0) return nullptr;
        uint32_t size = uint32_t(sizeof(CHAIN4LINK)) + uint32_t(count) * pool->unit_size;
        // Link and units together must fit in 65535 bytes, or this gives null.
        char *block = static_cast<char *>(pool4heap_alloc(size));
        if (block == nullptr) return nullptr;
        // A free unit holds its chain link in its own first bytes, so unit_size must be at least
        // sizeof(CHAIN4LINK).
        for (int32_t i = 0; i < count; i++)
            chain4add(&pool->free_units,
                      reinterpret_cast<CHAIN4LINK *>(block + sizeof(CHAIN4LINK) + size_t(i) * pool->unit_size));
        chain4add(&pool->blocks, reinterpret_cast<CHAIN4LINK *>(block));
        unit = chain4pop(&pool->free_units);
    }
    // Wipes the link and whatever an earlier user left in the unit.
    memset(unit, 0, pool->unit_size);
    return unit;
}

// The link overwrites the start of the unit at once. The unit must come from this pool and be
// given back once only, or the free chain breaks.
void pool4free(POOL4 *pool, void *unit) { chain4add(&pool->free_units, static_cast<CHAIN4LINK *>(unit)); }
