/*
 * Lets a target call engine code that may end the process and still go on to the next input.
 * fuzz_setup installs an exit hook, fuzz_run marks the point to come back to, and the hook stores
 * the status and jumps there. The hook may therefore fire only while fuzz_run is active, so
 * fuzz_setup and fuzz_engine come first.
 */
#include "fuzz_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>

#include "platform/platform4.hpp"
#include "tests/support/memory_fs.hpp"

namespace {

jmp_buf exit_point;
int exit_status = 0;

void back_to_target(int status) {
    exit_status = status;
    longjmp(exit_point, 1);
}

}  // namespace

FuzzFiles fuzz_split(const uint8_t *bytes, size_t size) {
    FuzzFiles files;
    if (size < 4) {
        files.data.assign(reinterpret_cast<const char *>(bytes), size);
        return files;
    }
    size_t n = size_t(bytes[0]) | size_t(bytes[1]) << 8 | size_t(bytes[2]) << 16;
    if (bytes[3] & FUZZ_NAMES_DBC) {
        files.data_name = "T.DBC";
        files.memo_name = "T.DCT";
    } else if (bytes[3] & FUZZ_NAMES_DBT) {
        files.memo_name = "T.DBT";
    }
    // A length beyond the input is cut to what is there: 10 bytes claiming 500 give 6 bytes of
    // data and no memo file.
    if (n > size - 4) n = size - 4;
    files.data.assign(reinterpret_cast<const char *>(bytes) + 4, n);
    if (4 + n < size) {
        files.has_memo = true;
        files.memo.assign(reinterpret_cast<const char *>(bytes) + 4 + n, size - 4 - n);
    }
    return files;
}

std::string fuzz_join(const std::string &data, const std::string *memo, uint8_t names) {
    uint32_t n = uint32_t(data.size());
    std::string out;
    for (int i = 0; i < 3; i++) out += char((n >> (8 * i)) & 0xFF);
    out += char(names);
    out += data;
    if (memo != nullptr) out += *memo;
    return out;
}

void fuzz_setup() {
    static bool done = false;
    if (done) return;
    done = true;
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    close(null_fd);
    screen4init(Screen4Mode::none);
    file4services_set(memfs_services());
    process4set_exit_hook(back_to_target);
}

void fuzz_engine(ENGINE4 *engine) {
    static ENGINE4 defaults;
    static bool made = false;
    if (!made) {
        engine4init(&defaults);  // empties the process-wide pool chains, once
        made = true;
    }
    // The copy of the defaults would overwrite the pool pointer, so it is held aside and put back.
    POOL4 *pool = engine->table_pool;
    *engine = defaults;
    engine->table_pool = pool;
}

int fuzz_run(void (*fn)(void *), void *context) {
    // After the jump setjmp returns a second time, and fn is not run again.
    if (setjmp(exit_point) != 0) return exit_status;
    fn(context);
    return FUZZ_RETURNED;
}
