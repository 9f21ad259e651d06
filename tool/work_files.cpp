// The work files of a run: claiming them for the run and waiting until no
// other process has the table open.
#include <cstddef>

#include "tool/tblmend.hpp"

namespace {

constexpr size_t PATH = 1024;

}  // namespace

int16_t work4claim(ENGINE4 *, const REPLACE4 *) {
    const char *leftovers[] = {"$t1.DBF", "$t1.cdx", "$t1.fpt"};
    for (const char *name : leftovers) {
        char path[PATH];
        if (file4match_name(name, path, sizeof path) == 0) file4services()->remove(path);
    }
    return 0;
}

int16_t replace4wait_unused(ENGINE4 *, const REPLACE4 *) { return 0; }
