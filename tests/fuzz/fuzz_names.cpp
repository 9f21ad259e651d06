// The name utilities and the file layer's name matching on arbitrary names.
// A severe fault for a name that does not fit is an expected outcome.
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "tests/support/memory_fs.hpp"

namespace {

struct Names {
    std::string name;
    int flags;
};

void exercise(void *context) {
    const Names *n = static_cast<const Names *>(context);
    char buffer[258];
    u4copy_bounded(buffer, n->name.c_str(), sizeof buffer);
    char piece[258];
    u4name_piece(piece, sizeof piece, buffer, n->flags & 1, n->flags & 2);
    char path[1024];
    file4match_name(buffer, path, sizeof path);
    file4name_exists(buffer);
    u4name_ext(buffer, int16_t(sizeof buffer), (n->flags & 4) ? ".FPT" : "DBF", n->flags & 8);
    char alias[11];
    u4name_piece(alias, sizeof alias, buffer, 0, 0);  // severe beyond ten characters
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    fuzz_setup();
    if (size == 0) return 0;
    memfs_reset();
    memfs_put("DATA/Cust.dbf", "x");
    memfs_put("data/CUST.DBF", "y");
    memfs_put("a.b/c", "z");
    Names n;
    n.flags = bytes[0];
    n.name.assign(reinterpret_cast<const char *>(bytes) + 1, size - 1);
    n.name = n.name.c_str();  // a text ends at its first zero byte
    fuzz_run(exercise, &n);
    return 0;
}
