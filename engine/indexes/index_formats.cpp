// The index formats the engine knows, by format number. Each format's file
// defines its operations table (INDEX4_..._OPS).
#include "engine/indexes/index4internal.hpp"

const INDEX4OPS *index4ops(uint8_t format) {
    switch (format) {
    case INDEX4_CDX: return &INDEX4_CDX_OPS;
    case INDEX4_IDX: return &INDEX4_IDX_OPS;
    case INDEX4_MDX: return &INDEX4_MDX_OPS;
    case INDEX4_NDX: return &INDEX4_NDX_OPS;
    case INDEX4_NTX: return &INDEX4_NTX_OPS;
    default: return nullptr;
    }
}
