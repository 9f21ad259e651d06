// What the fuzz targets share: the input split into a data file and a memo
// file, the in-memory file services, and runs that end through the exit
// routine coming back to the target instead of ending the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/engine4.hpp"

// Input layout: 4 bytes little-endian data length n, n bytes of data file,
// the rest the memo file (absent when the input ends with the data file).
struct FuzzFiles {
    std::string data;
    std::string memo;
    bool has_memo = false;
};
FuzzFiles fuzz_split(const uint8_t *bytes, size_t size);
std::string fuzz_join(const std::string &data, const std::string *memo);

// Standard input and output to /dev/null, no screen renderer, the
// in-memory file services installed. Safe to call more than once.
void fuzz_setup();
// An engine with its defaults that keeps the pool it already has, so that
// runs after the first reuse the pool's units instead of growing it.
void fuzz_engine(ENGINE4 *engine);
// Runs fn(context); gives the status passed to the exit routine, or
// FUZZ_RETURNED when fn came back without ending the process.
constexpr int FUZZ_RETURNED = -100000;
int fuzz_run(void (*fn)(void *), void *context);
