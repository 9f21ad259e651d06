/*
 * Runs tblmend_main in a forked child on a file store held in memory, and brings back what became
 * of it. run_in_memory loads an image and a plan into the child, where the l_ functions pass file
 * calls through gate, which counts them and can make one fail or end the run there. hand_back then
 * sends the counters, the screen rows and the store, before and after a power loss, through a pipe
 * as fields that the parent reads in the same order. The remaining functions build tables for such
 * runs and judge the files left. The store is one per process, so loading an image replaces its
 * contents.
 */
#include "memory_run.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "../support/memory_fs.hpp"
#include "salvage_case.hpp"
#include "tool/tblmend.hpp"

namespace {

// plan and run are filled in the child after the fork; the copies in the parent stay as they were,
// which is why the results have to travel through the pipe.
MemoryPlan plan;
MemoryRun run;
int out_fd = -1;

// A field is its length in 8 bytes followed by its bytes, so texts and images may hold zero bytes
// and line ends. The length is in the machine's own byte order, which serves because both ends are
// the same program.
void put(std::string &out, const std::string &s) {
    uint64_t n = s.size();
    out.append(reinterpret_cast<const char *>(&n), sizeof n);
    out += s;
}

// Reads the field at the given position and moves past it. Returns false when the input ends
// inside the length or the text, leaving *s alone; the position is then of no further use.
bool get(const std::string &in, size_t &at, std::string *s) {
    uint64_t n = 0;
    if (at + sizeof n > in.size()) return false;
    memcpy(&n, in.data() + at, sizeof n);
    at += sizeof n;
    if (at + n > in.size()) return false;
    *s = in.substr(at, n);
    at += n;
    return true;
}

// What the child hands back, then its end.
[[noreturn]] void hand_back(bool stopped, int status) {
    // The order of these fields is the protocol: run_in_memory reads them back by position, so a
    // field added or moved here has to be added or moved there too. A stopped run sends its screen
    // rows as empty texts, which keeps the number of fields the same.
    std::string out;
    put(out, stopped ? "1" : "0");
    put(out, std::to_string(status));
    put(out, std::to_string(run.calls));
    put(out, std::to_string(run.counted));
    put(out, std::to_string(run.failed));
    put(out, std::to_string(run.read_bytes));
    put(out, stopped ? "" : screen4row_text(22));
    put(out, stopped ? "" : screen4row_text(23));
    put(out, stopped ? "" : screen4row_text(24));
    put(out, run.trace);
    put(out, memfs_image());
    // The power loss changes the store itself, so the image of the store as the run left it has to
    // be taken before this call.
    memfs_power_loss();
    put(out, memfs_image());
    // A write to a pipe may take only part of the data, so it goes on from where the last one
    // ended.
    for (size_t at = 0; at < out.size();) {
        ssize_t w = write(out_fd, out.data() + at, out.size() - at);
        if (w <= 0) break;
        at += size_t(w);
    }
    // Ends the child without the exit handlers and stdio buffers it inherited from the test
    // program.
    _exit(0);
}

// Cuts the status to one byte as a real process end would, so -60 comes back as 196.
void at_exit_hook(int status) { hand_back(false, status & 0xFF); }

// Gives the folder of a path in one spelling: "data/cust.dbf", "./data/cust.dbf" and
// "/data/cust.dbf" give "data", while "cust.dbf", "./cust.dbf" and "/cust.dbf" give an empty text.
// Without this, a rename inside one folder could look like one between two.
std::string dir_part(const char *path) {
    const char *slash = strrchr(path, '/');
    std::string dir = slash == nullptr ? "" : std::string(path, size_t(slash - path));
    // "./x" and "x" are one folder; a resolved path names the same store.
    while (dir.compare(0, 2, "./") == 0) dir.erase(0, 2);
    if (dir == "." || dir == "/") dir = "";
    if (!dir.empty() && dir[0] == '/') dir.erase(0, 1);
    return dir;
}

// Counts the call; 0 to go on, else the negative errno the call gives.
int gate(FsOp op, const char *path = nullptr, const char *to = nullptr) {
    // calls numbers the calls of whatever kind, from 1, while counted numbers just those that
    // match fail_op. With fail_op write and fail_calls {2}, the second write fails even if it is
    // the seventh call.
    run.calls++;
    if (plan.trace) {
        // Indexed by the value of op, so the names must stay in the order of the FsOp enumerators.
        static const char *const names[] = {"any", "open", "close", "read", "write", "length", "set_length",
                                            "lock", "unlock", "sync", "remove", "rename", "link", "list_dir",
                                            "sync_dir", "status", "resolve", "same_file",
                                            "file_status", "clone", "user"};
        run.trace += std::to_string(run.calls) + " " + names[int(op)] + (path ? std::string(" ") + path : "") +
                     (to ? std::string(" ") + to : "") + "\n";
    }
    // The run ends before the call reaches the store: stop_at 5 leaves the effects of the first
    // four calls. The fifth is already counted and traced. 0 means no stop.
    if (plan.stop_at > 0 && run.calls == plan.stop_at) hand_back(true, 0);
    if (plan.fail_op == FsOp::any || plan.fail_op == op) {
        run.counted++;
        // fail_calls picks single calls, and fail_from makes the call of that number and those
        // after it fail. With neither set nothing fails, but counted still tells how many calls a
        // later plan could choose from.
        if (std::find(plan.fail_calls.begin(), plan.fail_calls.end(), run.counted) != plan.fail_calls.end() ||
            (plan.fail_from > 0 && run.counted >= plan.fail_from)) {
            run.failed++;
            return -plan.fail_error;
        }
    }
    return 0;
}

const FILE4SERVICES *mem() { return memfs_services(); }

// The pattern of most of the wrappers: when gate refuses, its error is returned and the store is
// not called, so a failed call has no effect on the files.
int l_open(const char *p, int c, int x) {
    int rc = gate(FsOp::open, p);
    return rc != 0 ? rc : mem()->open(p, c, x);
}
int l_close(int fd) {
    int rc = gate(FsOp::close);
    int closed = mem()->close(fd);  // the descriptor is gone all the same
    return rc != 0 ? rc : closed;
}
long l_read(int fd, uint32_t pos, void *b, uint32_t n) {
    int rc = gate(FsOp::read);
    if (rc != 0) return rc;
    long got = mem()->read_at(fd, pos, b, n);
    // Adds the bytes really delivered, not those asked for; errors and reads at the end of a file
    // add nothing.
    if (got > 0) run.read_bytes += got;
    return got;
}
long l_write(int fd, uint32_t pos, const void *b, uint32_t n) {
    int rc = gate(FsOp::write);
    return rc != 0 ? rc : mem()->write_at(fd, pos, b, n);
}
int64_t l_length(int fd) {
    int rc = gate(FsOp::length);
    return rc != 0 ? rc : mem()->length(fd);
}
int l_set_length(int fd, uint32_t n) {
    int rc = gate(FsOp::set_length);
    return rc != 0 ? rc : mem()->set_length(fd, n);
}
int l_lock(int fd, uint32_t p, uint32_t n) {
    int rc = gate(FsOp::lock);
    return rc != 0 ? rc : mem()->lock(fd, p, n);
}
// Shares FsOp::lock with l_lock, so a plan that fails locks counts both kinds in one sequence.
int l_lock_shared(int fd, uint32_t p, uint32_t n) {
    int rc = gate(FsOp::lock);
    return rc != 0 ? rc : mem()->lock_shared(fd, p, n);
}
int l_unlock(int fd, uint32_t p, uint32_t n) {
    int rc = gate(FsOp::unlock);
    return rc != 0 ? rc : mem()->unlock(fd, p, n);
}
int l_sync(int fd) {
    int rc = gate(FsOp::sync);
    return rc != 0 ? rc : mem()->sync(fd);
}
int l_remove(const char *p) {
    int rc = gate(FsOp::remove, p);
    return rc != 0 ? rc : mem()->remove(p);
}
int l_rename(const char *a, const char *b) {
    int rc = gate(FsOp::rename, a, b);
    if (rc != 0) return rc;
    // Makes folders behave like separate file systems, where rename gives EXDEV. This refusal
    // comes after gate, so it is not added to run.failed.
    if (plan.across && dir_part(a) != dir_part(b)) return -EXDEV;
    return mem()->rename(a, b);
}
int l_link(const char *a, const char *b) {
    int rc = gate(FsOp::link, a, b);
    if (rc != 0) return rc;
    // Stands in for a file system without hard links. As with the refused rename, run.failed does
    // not count it.
    if (plan.links_refused) return -EPERM;
    return mem()->link(a, b);
}
int l_list_dir(const char *d, int (*each)(const char *, void *), void *c) {
    int rc = gate(FsOp::list_dir, d);
    return rc != 0 ? rc : mem()->list_dir(d, each, c);
}
int l_sync_dir(const char *d) {
    int rc = gate(FsOp::sync_dir, d);
    return rc != 0 ? rc : mem()->sync_dir(d);
}
int l_same_file(int fd, const char *p) {
    int rc = gate(FsOp::same_file);
    return rc != 0 ? rc : mem()->same_file(fd, p);
}
int l_status(const char *p, FILE4STATUS *s) {
    int rc = gate(FsOp::status, p);
    return rc != 0 ? rc : mem()->status(p, s);
}
int l_resolve(const char *p, char *out, size_t n) {
    int rc = gate(FsOp::resolve);
    return rc != 0 ? rc : mem()->resolve(p, out, n);
}

int l_file_status(int fd, FILE4STATUS *s) {
    int rc = gate(FsOp::file_status);
    return rc != 0 ? rc : mem()->file_status(fd, s);
}
int l_clone(int from, int to) {
    int rc = gate(FsOp::clone);
    return rc != 0 ? rc : mem()->clone(from, to);
}
// Goes straight to the store without gate, so this call is not counted and cannot fail or stop a
// run.
int64_t l_user() { return mem()->user(); }

// Filled by position, so the order has to follow the members of FILE4SERVICES. Neighbours such as
// l_lock and l_unlock have the same signature, and the compiler would accept them swapped.
const FILE4SERVICES layer = {l_open,     l_close,    l_read,        l_write,     l_length,  l_set_length, l_lock,
                             l_unlock,   l_sync,     l_remove,      l_rename,    l_link,    l_list_dir,   l_sync_dir,
                             l_lock_shared, l_same_file, l_status, l_resolve,
                             l_file_status, l_clone, l_user};

// No other process has the files in memory open.
int no_opener(const char *const *, int, PROCESS4OPENER *) { return 0; }

// Loads the image into the store of the calling process and reads the files out again. Whatever
// that store held is replaced, so an earlier content that is still needed must be kept as an image
// first.
std::map<std::string, std::string> files_of(const std::string &image) {
    memfs_load_image(image);
    std::map<std::string, std::string> out;
    for (const std::string &path : memfs_paths()) out[path] = memfs_get(path);
    return out;
}

}  // namespace

std::map<std::string, std::string> MemoryRun::files() const { return files_of(image); }
std::map<std::string, std::string> MemoryRun::files_after_loss() const { return files_of(after_loss); }

// Starts from an empty store, so the image holds the given files and nothing from an earlier use.
std::string memory_store(const std::map<std::string, std::string> &files) {
    memfs_reset();
    for (const auto &f : files) memfs_put(f.first, f.second);
    return memfs_image();
}

std::map<std::string, std::string> memory_files(const std::string &image) { return files_of(image); }

MemoryRun run_in_memory(const std::string &image, const std::vector<std::string> &args, const MemoryPlan &p) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Writes out buffered text before the fork, so the child does not start with a copy of it.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        out_fd = fds[1];
        // The tool reads an ended input and its output is dropped; the results go through out_fd,
        // apart from these three descriptors.
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        close(null_fd);
        memfs_load_image(image);
        plan = p;
        // Cleared before the layer is installed, so call 1 is the first one made through it.
        run = MemoryRun{};
        process4set_opener_scan(no_opener);
        process4set_exit_hook(at_exit_hook);
        file4services_set(&layer);
        // argv needs writable characters, so the arguments are copied. The pointers stay valid
        // because words is not changed after they are taken. The closing null is not part of the
        // count: two arguments give four entries and a count of 3.
        std::vector<std::string> words = args;
        std::vector<char *> argv;
        static char prog[] = "tblmend";
        argv.push_back(prog);
        for (std::string &w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        tblmend_main(int(argv.size() - 1), argv.data());
    }
    // While the parent kept this end open, its own read would not see the end of the pipe after
    // the child is gone.
    close(fds[1]);
    std::string in;
    char buffer[65536];
    // The pipe is emptied before waitpid: a child with more to send than the pipe holds blocks in
    // write, and waiting for it first would leave both stuck.
    for (;;) {
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        in.append(buffer, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    MemoryRun r;
    size_t at = 0;
    std::string stopped, exit_status, calls, counted, failed, read_bytes;
    // && runs from left to right and stops at the first field that is cut short, so the reads
    // follow the order written by hand_back.
    bool whole = get(in, at, &stopped) && get(in, at, &exit_status) && get(in, at, &calls) && get(in, at, &counted) &&
                 get(in, at, &failed) && get(in, at, &read_bytes) && get(in, at, &r.row22) && get(in, at, &r.row23) && get(in, at, &r.row24) && get(in, at, &r.trace) && get(in, at, &r.image) &&
                 get(in, at, &r.after_loss);
    EXPECT_TRUE(whole) << "the child ended without handing the store back (wait status " << status << ")";
    // Leaves before the conversions, since std::stoi and std::stol throw on an empty text.
    if (!whole) return r;
    r.stopped = stopped == "1";
    r.status = std::stoi(exit_status);
    r.calls = std::stol(calls);
    r.counted = std::stol(counted);
    r.failed = std::stol(failed);
    r.read_bytes = std::stol(read_bytes);
    return r;
}

PairHolds pair_holds(const TablePair &pair, const std::map<std::string, std::string> &files) {
    auto at = [&](const std::string &name) {
        auto it = files.find(name);
        return it == files.end() ? std::string("<none>") : it->second;
    };
    std::string data = at(pair.data_name), memo = at(pair.memo_name);
    bool data_old = data == pair.old_data, data_new = data == pair.new_data;
    bool memo_old = memo == pair.old_memo, memo_new = memo == pair.new_memo;
    if (data_new && memo_new) return PairHolds::new_pair;
    if (data_old && memo_old) return PairHolds::old_pair;
    if ((data_old || data_new) && (memo_old || memo_new)) return PairHolds::mixed;
    return PairHolds::broken;
}

const char *pair_holds_text(PairHolds holds) {
    switch (holds) {
    case PairHolds::old_pair: return "the old pair";
    case PairHolds::new_pair: return "the repaired pair";
    case PairHolds::mixed: return "a repaired file beside an old one";
    case PairHolds::broken: return "a file that is neither old nor repaired";
    }
    return "?";
}

// Picks the paths with "$T1" in them, such as cust.dbf.$T1JNL; an empty result means that no work
// file was left behind.
std::vector<std::string> work_names(const std::map<std::string, std::string> &files) {
    std::vector<std::string> out;
    for (const auto &f : files)
        if (f.first.find("$T1") != std::string::npos) out.push_back(f.first);
    return out;
}

// Joins the names with single spaces. The map is sorted, so equal sets of files give equal texts.
std::string names_of(const std::map<std::string, std::string> &files) {
    std::string out;
    for (const auto &f : files) out += (out.empty() ? "" : " ") + f.first;
    return out;
}

// Writes the case as files first and reads them back, so the caller needs a current folder where
// they may be made. The pair then holds both files as they are before a repair and as they should
// be after it.
TablePair memory_table(bool memo_rebuilt, bool in_folder, std::string *name, const std::string &tail) {
    SalvageCase c = small_memo_table();
    if (in_folder) c.dir = "data";
    c.tail = tail;
    *name = write_damaged(c);
    TablePair pair;
    pair.data_name = data_path(c);
    pair.memo_name = memo_path(c);
    pair.old_data = read_file(data_path(c));
    pair.old_memo = read_file(memo_path(c));
    // The next free block (big-endian) at the first entry's block.
    if (memo_rebuilt) pair.old_memo.replace(0, 4, std::string("\0\0\0\x08", 4));
    pair.new_data = expected_data(c);
    pair.new_memo = expected_memo(c);
    // Guards what callers of pair_holds rely on: the two memo versions differ exactly when
    // memo_rebuilt was asked for.
    EXPECT_EQ(memo_rebuilt, pair.old_memo != pair.new_memo);
    return pair;
}

std::string pair_store(const TablePair &pair) {
    return memory_store({{pair.data_name, pair.old_data}, {pair.memo_name, pair.old_memo}});
}
