// What the fuzz targets share: the input split into a data file and a memo
// file, the in-memory file services, and runs that end through the exit
// routine coming back to the target instead of ending the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/engine4.hpp"

// Input layout: 4 bytes little-endian, the data length n in the low 24 bits
// and the file names in the top byte (FUZZ_NAMES_...), n bytes of data file,
// the rest the memo file (absent when the input ends with the data file).
constexpr uint8_t FUZZ_NAMES_DBT = 0x80;  // the memo file is T.DBT, not T.FPT
constexpr uint8_t FUZZ_NAMES_DBC = 0x40;  // a database container: T.DBC with T.DCT
struct FuzzFiles {
    std::string data;
    std::string memo;
    bool has_memo = false;
    const char *data_name = "T.DBF";
    const char *memo_name = "T.FPT";
};
FuzzFiles fuzz_split(const uint8_t *bytes, size_t size);
std::string fuzz_join(const std::string &data, const std::string *memo, uint8_t names = 0);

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
