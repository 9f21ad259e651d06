// File services that forward to the real ones and fail a chosen call with a
// chosen errno: the way every fault path of the engine is driven in tests.
#include "support.hpp"

// Shared by all the services below: the plan and its running counts, replaced whole by each
// FaultScope.
FaultPlan fault_plan;
// Position and length of each write asked for. FaultScope empties it on entry but not on exit, so
// it can still be read after the scope.
std::vector<WriteRecord> write_log;

namespace {

const FILE4SERVICES *real() { return file4services_posix(); }

// Counts only the calls that match the plan's op, starting at 1. With op write and fail_at 3,
// writes 1 and 2 go through and write 3 fails; fail_all_after makes 4, 5 and so on fail too. A
// fail_at of 0 or less turns both failing and counting off.
bool should_fail(FsOp op) {
    if (fault_plan.fail_at <= 0) return false;
    if (fault_plan.op != FsOp::any && fault_plan.op != op) return false;
    fault_plan.calls++;
    bool fail = fault_plan.calls == fault_plan.fail_at ||
                (fault_plan.fail_all_after && fault_plan.calls > fault_plan.fail_at);
    if (fail) fault_plan.failed++;
    return fail;
}

// A planned failure returns the negated errno and leaves the real service uncalled; the other
// services do the same, except close.
int f_open(const char *p, int c, int x) { return should_fail(FsOp::open) ? -fault_plan.error : real()->open(p, c, x); }
int f_close(int fd) {
    if (should_fail(FsOp::close)) {
        real()->close(fd);  // the descriptor is gone all the same
        return -fault_plan.error;
    }
    return real()->close(fd);
}
long f_read(int fd, uint32_t pos, void *b, uint32_t n) {
    return should_fail(FsOp::read) ? -fault_plan.error : real()->read_at(fd, pos, b, n);
}
long f_write(int fd, uint32_t pos, const void *b, uint32_t n) {
    // Logged before the verdict, so a write that is made to fail is in the log as well.
    write_log.push_back(WriteRecord{pos, n});
    return should_fail(FsOp::write) ? -fault_plan.error : real()->write_at(fd, pos, b, n);
}
int64_t f_length(int fd) { return should_fail(FsOp::length) ? -fault_plan.error : real()->length(fd); }
int f_set_length(int fd, uint32_t n) {
    return should_fail(FsOp::set_length) ? -fault_plan.error : real()->set_length(fd, n);
}
int f_lock(int fd, uint32_t p, uint32_t n) { return should_fail(FsOp::lock) ? -fault_plan.error : real()->lock(fd, p, n); }
// Shares FsOp::lock with f_lock, so a plan for lock counts both kinds in one sequence.
int f_lock_shared(int fd, uint32_t p, uint32_t n) {
    return should_fail(FsOp::lock) ? -fault_plan.error : real()->lock_shared(fd, p, n);
}
int f_unlock(int fd, uint32_t p, uint32_t n) {
    return should_fail(FsOp::unlock) ? -fault_plan.error : real()->unlock(fd, p, n);
}
int f_sync(int fd) { return should_fail(FsOp::sync) ? -fault_plan.error : real()->sync(fd); }
int f_remove(const char *p) { return should_fail(FsOp::remove) ? -fault_plan.error : real()->remove(p); }
int f_rename(const char *a, const char *b) {
    return should_fail(FsOp::rename) ? -fault_plan.error : real()->rename(a, b);
}
int f_link(const char *a, const char *b) { return should_fail(FsOp::link) ? -fault_plan.error : real()->link(a, b); }
int f_list_dir(const char *d, int (*each)(const char *, void *), void *c) {
    return should_fail(FsOp::list_dir) ? -fault_plan.error : real()->list_dir(d, each, c);
}
int f_sync_dir(const char *d) { return should_fail(FsOp::sync_dir) ? -fault_plan.error : real()->sync_dir(d); }
int f_same_file(int fd, const char *p) {
    return should_fail(FsOp::same_file) ? -fault_plan.error : real()->same_file(fd, p);
}

int f_status(const char *p, FILE4STATUS *s) {
    return should_fail(FsOp::status) ? -fault_plan.error : real()->status(p, s);
}
int f_resolve(const char *p, char *out, size_t n) {
    return should_fail(FsOp::resolve) ? -fault_plan.error : real()->resolve(p, out, n);
}

int f_file_status(int fd, FILE4STATUS *s) {
    return should_fail(FsOp::file_status) ? -fault_plan.error : real()->file_status(fd, s);
}
int f_clone(int from, int to) { return should_fail(FsOp::clone) ? -fault_plan.error : real()->clone(from, to); }
// Has no FsOp of its own: it is never failed and does not count, not even under FsOp::any.
int64_t f_user() { return real()->user(); }

// Filled by position, so the order must follow the members of FILE4SERVICES. Several entries have
// the same signature, such as f_lock and f_unlock, and the compiler would accept them swapped.
const FILE4SERVICES failing = {f_open,   f_close,  f_read,     f_write,    f_length,      f_set_length,
                               f_lock,   f_unlock, f_sync,     f_remove,   f_rename,      f_link,
                               f_list_dir, f_sync_dir, f_lock_shared, f_same_file, f_status,
                               f_resolve, f_file_status, f_clone, f_user};

}  // namespace

const FILE4SERVICES *fault_services() { return &failing; }

// The plan is in place before the services are switched, so the first call through them is already
// counted.
FaultScope::FaultScope(FaultPlan plan) {
    fault_plan = plan;
    write_log.clear();
    file4services_set(&failing);
}

// Goes back to the default, not to what was set before, so scopes must not be nested: the end of
// an inner one would end the outer one too.
FaultScope::~FaultScope() {
    file4services_set(nullptr);
    fault_plan = FaultPlan{};
}

int16_t rebuild_failing(TABLE4 *table, const INDEX4FOUND *found, const char *const *paths, FaultPlan plan,
                        long *failed) {
    int16_t rc = 0;
    // Lives until the return, so the count of failures has to be copied out inside this function:
    // the destructor resets the plan.
    FaultScope scope(plan);
    capture_stdout([&] { rc = index4rebuild(table, found, paths, nullptr, nullptr); });
    *failed = fault_plan.failed;
    return rc;
}
