// A damaged table for the end-to-end tests, and the exact bytes its repair
// must give.
#pragma once

#include "../support/support.hpp"

struct SalvageCase {
    std::string what;
    std::vector<Col> cols;
    std::vector<std::vector<Bytes>> rows;  // memo columns hold the text itself
    std::vector<char> deleted;             // per row, ' ' when empty
    DbfShape shape;                        // count, version, date, end marker
    Bytes tail;                            // bytes after the last whole record
    std::string dir;                       // directory part of the name
    bool lower_names = false;              // files on disk in lower case
    int memo_block = 64;                   // block size of the damaged memo file
    bool memo_file = true;                 // the damaged table has its memo file
};

bool has_memo(const SalvageCase &c);
// Writes the damaged table; gives the name to type.
std::string write_damaged(const SalvageCase &c);
std::string data_path(const SalvageCase &c);
std::string memo_path(const SalvageCase &c);
// What the repaired data and memo files must hold.
Bytes expected_data(const SalvageCase &c);
Bytes expected_memo(const SalvageCase &c);

// Small FoxPro tables with memo texts, header count 1: three records of a
// name and a text (one empty, one of 300 bytes), and, with a number column,
// lower-case file names and a text of 700 bytes.
SalvageCase memo_table();
SalvageCase small_memo_table();
// The names in a folder, sorted, without "." and "..".
std::vector<std::string> names_in(const std::string &dir);
// The fault line of a run that meets another live run's work files (its
// output not a terminal).
constexpr const char *another_run_line =
    "tblmend: cust: cannot lock $T1.LCK Another run of TBLMEND in this directory is using its work files "
    "$T1.DBF and its memo file Nothing was changed. Run again when that run has ended. (fault -50)\n";
