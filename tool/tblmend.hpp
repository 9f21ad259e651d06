// The salvage tool's own pieces: the entry, the salvage run, and the
// replacement of the damaged table's files by the repaired copy.
#pragma once

#include "engine/engine4.hpp"

// The whole program; ends the process (it never returns).
[[noreturn]] void tblmend_main(int argc, char **argv);

// Copies the table 'name' (as typed) into $T1 and puts the copy in its
// place; returns only when the table was repaired.
void salvage4run(const char *name, ENGINE4 *source, ENGINE4 *target);

// Which files a run replaces, worked out before the copy starts.
struct REPLACE4 {
    char old_data[1024];      // exact name of the damaged data file on disk
    char old_memo[1024];      // exact name of its memo file, or empty
    char new_memo_name[1024]; // name for a memo file the old table lacked
    char dir[1024];           // directory holding the damaged table
    int new_has_memo;
};

// Fills plan for the table 'name' (as typed); 0, or -1 when a name does
// not fit.
int replace4plan(REPLACE4 *plan, const char *name, int new_has_memo);
// Syncs $T1.DBF (and $T1.FPT), renames them over the old names and syncs
// the directory. On failure reports through the engine and gives the
// negative fault code, with the damaged table's files as they were.
int16_t replace4commit(const REPLACE4 *plan, ENGINE4 *engine);
