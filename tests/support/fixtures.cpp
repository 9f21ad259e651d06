/*
 * Shared helpers of the tests: they build table and memo files byte by byte, compare and read
 * bytes, and run code or the tblmend binary in child processes. The runners share one pattern:
 * output goes to a temporary file, the child is forked, waited for, and the file is read back and
 * removed. The terminal runner instead keeps a pseudo-terminal and types keys while the program
 * runs. InTempDir gives each test a folder of its own as the working directory, which is why tests
 * can use bare file names.
 */
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "support.hpp"

// A file that cannot be opened gives the same empty result as an empty file; use file_exists where
// the difference matters.
Bytes read_file(const std::string &path) {
    Bytes out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// A failed ASSERT leaves only this function; the calling test goes on with the failure recorded.
void write_file(const std::string &path, const Bytes &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

static void put16(Bytes &b, size_t at, uint32_t v) {
    b[at] = char(v & 0xFF);
    b[at + 1] = char((v >> 8) & 0xFF);
}

// Builds a table file from its columns and ready-made records. A negative length or count in shape
// means it is worked out here: columns of 10 and 5 give records of 1 + 10 + 5 = 16 bytes and a
// header of 32 * 3 + 1 = 97. Other values are written as given, even if they contradict the data,
// so damaged headers can be made.
Bytes dbf_bytes(const std::vector<Col> &cols, const std::vector<Bytes> &records, const DbfShape &shape) {
    // Starts at 1 for the deletion mark that record_of puts before the fields.
    int record_length = 1;
    for (const Col &c : cols) record_length += c.length;
    if (shape.record_length >= 0) record_length = shape.record_length;
    int header_length = shape.header_length >= 0 ? shape.header_length : int(32 * (cols.size() + 1) + 1);
    Bytes b(32, '\0');
    b[0] = char(shape.version);
    for (int i = 0; i < 3; i++) b[1 + i] = char(shape.date[i]);
    uint32_t count = shape.count >= 0 ? uint32_t(shape.count) : uint32_t(records.size());
    for (int i = 0; i < 4; i++) b[4 + i] = char((count >> (8 * i)) & 0xFF);
    put16(b, 8, uint32_t(header_length));
    put16(b, 10, uint32_t(record_length));
    for (const Col &c : cols) {
        Bytes d(32, '\0');
        memcpy(&d[0], c.name.data(), c.name.size() < 11 ? c.name.size() : 11);
        d[11] = c.type;
        d[16] = char(c.length & 0xFF);
        // For the listed types byte 17 holds the decimals; for others it is the high byte of the
        // length, so a C column of 300 (0x012C) gets 2C in byte 16 and 01 in byte 17.
        bool two_byte = !(strchr("NFLDMGP", c.type) != nullptr);
        d[17] = two_byte ? char((c.length >> 8) & 0xFF) : char(c.decimals);
        b += d;
    }
    if (shape.terminator) b += '\x0D';
    b += shape.trailer;
    // Brings the header to exactly header_length: zeros fill a longer one, and the resize cuts
    // descriptors or trailer off when shape asks for a shorter one. The records start right there.
    if (int(b.size()) < header_length) b.append(size_t(header_length) - b.size(), '\0');
    b.resize(size_t(header_length));
    for (const Bytes &r : records) b += r;
    if (shape.end_marker) b += '\x1A';
    return b;
}

// Values are cut or filled with blanks on the right to the column length, and absent ones become
// all blanks. Numbers must therefore come already right-aligned.
Bytes record_of(const std::vector<Col> &cols, const std::vector<Bytes> &values, char deleted) {
    Bytes r(1, deleted);
    for (size_t i = 0; i < cols.size(); i++) {
        Bytes v = i < values.size() ? values[i] : Bytes();
        v.resize(size_t(cols[i].length), ' ');
        r += v;
    }
    return r;
}

// A memo reference as a table field holds it: ten characters, right-aligned, so block 8 becomes
// nine blanks and an 8.
Bytes ref_of(int32_t block) {
    char buf[16];
    snprintf(buf, sizeof buf, "%10d", block);
    return Bytes(buf, 10);
}

static void putbe32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + size_t(i)] = char((v >> (24 - 8 * i)) & 0xFF);
}

// Builds a memo file, giving each entry the next free block and, if refs is not null, its
// reference in the same order. block_size must be above zero, as it is divided by.
Bytes fpt_bytes(int block_size, const std::vector<MemoEntry> &entries, std::vector<Bytes> *refs) {
    Bytes b(512, '\0');
    uint32_t next = block_size <= 512 ? uint32_t(512 / block_size) : 1;
    b[6] = char((block_size >> 8) & 0xFF);
    b[7] = char(block_size & 0xFF);
    for (const MemoEntry &e : entries) {
        size_t at = size_t(next) * size_t(block_size);
        if (b.size() < at) b.resize(at, '\0');
        Bytes h(8, '\0');
        putbe32(h, 0, e.type);
        putbe32(h, 4, uint32_t(e.text.size()));
        // Fills the gap up to the block's start, so the text goes exactly there. The last text is
        // not padded, and the file ends with it.
        b.resize(at);
        b += h + e.text;
        if (refs != nullptr) refs->push_back(ref_of(int32_t(next)));
        // Rounds up to whole blocks, with the 8 bytes before the text included: at block size 512
        // a text of 5 takes 1 block, and one of 65534 takes 129, since 65542 is 6 more than 128
        // blocks.
        next += uint32_t((e.text.size() + 8 + size_t(block_size) - 1) / size_t(block_size));
    }
    // Only now is the next free block known; it goes into the header's first four bytes.
    putbe32(b, 0, next);
    return b;
}

::testing::AssertionResult same_bytes(const Bytes &actual, const Bytes &expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    // If one side is merely the beginning of the other, this stops at the shorter length, and the
    // dump of the shorter side is empty.
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) at++;
    auto show = [](const Bytes &b, size_t from) {
        std::string out;
        char hex[4];
        for (size_t i = from; i < b.size() && i < from + 16; i++) {
            snprintf(hex, sizeof hex, "%02X ", uint8_t(b[i]));
            out += hex;
        }
        return out;
    };
    return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                         << ", first difference at byte " << at << ": actual " << show(actual, at)
                                         << "| expected " << show(expected, at);
}

// The bytes go through uint8_t because a plain char from 0x80 up may be negative and would spill
// ones into the upper bits. The caller must see to it that the bytes exist; nothing is checked
// here.
uint16_t le16(const Bytes &b, size_t at) { return uint16_t(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8)); }
uint32_t le32(const Bytes &b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}
uint32_t be32(const Bytes &b, size_t at) {
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
           uint32_t(uint8_t(b[at + 3]));
}

// Redirects descriptor 1 itself, not a stream, so fn must have flushed any buffered stdio text
// before it returns. The saved duplicate brings the real output back.
Bytes capture_stdout(const std::function<void()> &fn) {
    char path[] = "/tmp/tblmend-out-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(1);
    dup2(fd, 1);
    fn();
    dup2(saved, 1);
    close(saved);
    close(fd);
    Bytes out = read_file(path);
    unlink(path);
    return out;
}

// Gives the exit code, or 128 plus the signal number as a shell does: a child ended by SIGKILL (9)
// gives 137. The output file is read only after the child is gone, then removed.
static ChildResult wait_child(pid_t pid, const char *path) {
    ChildResult result;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
    result.output = read_file(path);
    unlink(path);
    return result;
}

// Standard input becomes /dev/null, so a child that waits for a key gets end of file instead of
// hanging the test.
static void child_io(int out_fd) {
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    close(null_fd);
    dup2(out_fd, 1);
    close(out_fd);
}

// Runs fn in a forked copy of the test. A failed EXPECT inside fn is recorded only in the child,
// so fn has to report through its output or its own _exit code.
ChildResult run_child(const std::function<void()> &fn) {
    char path[] = "/tmp/tblmend-child-XXXXXX";
    int fd = mkstemp(path);
    // Text still buffered at the fork would exist in both processes and could be written twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        child_io(fd);
        fn();
        _exit(0);
    }
    close(fd);
    return wait_child(pid, path);
}

// Fills three bytes: the year counted from 1900, so 2024 is 124, then the month and the day.
// tm_mon starts at 0, hence the 1 added.
void local_today(uint8_t *stamp) {
    time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    stamp[0] = uint8_t(local.tm_year);
    stamp[1] = uint8_t(local.tm_mon + 1);
    stamp[2] = uint8_t(local.tm_mday);
}

// Asks whether a write lock on one byte would be refused, without taking it. The question comes
// from a freshly opened description, so locks this process holds through another descriptor count
// too.
bool byte_is_held(const char *path, off_t at) {
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        ADD_FAILURE() << "the lock probe cannot open " << path << ": " << strerror(errno);
        return false;
    }
    // The zeroed l_pid matters: the F_OFD commands refuse any other value.
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = at;
    probe.l_len = 1;
    int rc = fcntl(fd, F_OFD_GETLK, &probe);
    // Kept because close may change errno before the message is built.
    int error = errno;
    close(fd);
    if (rc != 0) {
        ADD_FAILURE() << "the lock probe cannot ask about byte " << at << " of " << path << ": " << strerror(error);
        return false;
    }
    // The kernel sets F_UNLCK when nothing conflicts; otherwise it fills in the lock that stands
    // in the way.
    return probe.l_type != F_UNLCK;
}

std::string tblmend_path() {
    const char *bin = getenv("TBLMEND_BIN");
    if (bin != nullptr) return bin;
    // Run by hand: the test executables sit in tests/ of the build folder.
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "tblmend";
    // readlink writes no terminator, which is why one byte of self was held back.
    self[n] = '\0';
    std::string dir(self);
    dir.erase(dir.rfind('/'));
    return dir + "/../tblmend";
}

// Replaces each measured time by T, so that outputs of two runs can be compared: "Time taken:
// 1.25" becomes "Time taken: T".
Bytes timeless(const Bytes &output) {
    const std::string key = "Time taken: ";
    Bytes out = output;
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
        size_t from = at + key.size(), to = from;
        while (to < out.size() && (isdigit(static_cast<unsigned char>(out[to])) || out[to] == '.')) to++;
        out.replace(from, to - from, "T");
    }
    return out;
}

ChildResult run_tblmend(const std::vector<std::string> &args) { return run_tblmend_with(args, RunSetup{}); }

// The pointers lead into bin and args, which must stay alive and unchanged until execv; the null
// pointer ends the list for it.
static std::vector<char *> argv_of(const std::string &bin, const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(bin.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Called in the child, so the test's own environment stays as it is. A name in both lists ends up
// unset.
static void set_env(const std::vector<std::pair<std::string, std::string>> &env, const std::vector<std::string> &unset) {
    for (const auto &e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
    for (const std::string &name : unset) unsetenv(name.c_str());
}

// The binary where user nobody can run it: a copy in a folder of its own
// that everyone may enter, made once per process and removed at its exit
// (the build folder may lie under one only its owner enters). Empty when
// it cannot be made.
static std::string nobody_dir;

static void remove_nobody_binary() {
    if (nobody_dir.empty()) return;
    unlink((nobody_dir + "/tblmend").c_str());
    rmdir(nobody_dir.c_str());
}

// made is set only once everything has worked, so a failed attempt is tried again on the next
// call. The removal is registered before the copying, which covers a half-made folder too.
static std::string binary_for_nobody() {
    static std::string made;
    if (!made.empty()) return made;
    char dir[] = "/tmp/tblmend-bin-XXXXXX";
    if (mkdtemp(dir) == nullptr || chmod(dir, 0755) != 0) return "";
    nobody_dir = dir;
    atexit(remove_nobody_binary);
    std::string copy = nobody_dir + "/tblmend";
    Bytes bytes = read_file(tblmend_path());
    if (bytes.empty()) return "";
    write_file(copy, bytes);
    if (chmod(copy.c_str(), 0755) != 0) return "";
    made = copy;
    return made;
}

// Some statuses come from the runner itself: 125 when no copy could be made, 126 when the child
// could not become nobody, 127 when execv failed. Without root, as_nobody has no effect.
ChildResult run_tblmend_with(const std::vector<std::string> &args, const RunSetup &setup) {
    char path[] = "/tmp/tblmend-run-XXXXXX";
    char errors[] = "/tmp/tblmend-err-XXXXXX";
    int fd = mkstemp(path);
    int err_fd = setup.capture_errors ? mkstemp(errors) : -1;
    bool nobody = setup.as_nobody && geteuid() == 0;
    std::string bin = nobody ? binary_for_nobody() : tblmend_path();
    if (bin.empty()) {
        ChildResult failed;
        failed.status = 125;
        failed.output = "the binary could not be copied where nobody can run it";
        return failed;
    }
    std::vector<char *> argv = argv_of(bin, args);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        child_io(fd);
        if (err_fd >= 0) dup2(err_fd, 2);
        set_env(setup.env, setup.unset);
        // The user id goes last: once it is no longer root, the process may not change its groups.
        if (setup.as_nobody && geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    close(fd);
    ChildResult result = wait_child(pid, path);
    if (err_fd >= 0) {
        close(err_fd);
        result.errors = read_file(errors);
        unlink(errors);
    }
    return result;
}

// Runs the binary on a pseudo-terminal and types one k for each prompt noticed, up to run.keys.
// Bytes shown on the terminal go to result.terminal; result.output fills only when standard output
// is not the terminal.
TtyResult run_tblmend_tty(const std::vector<std::string> &args, const TtyRun &run) {
    TtyResult result;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return result;
    std::string slave_name = ptsname(master);
    winsize size = {};
    size.ws_col = static_cast<unsigned short>(run.columns);
    size.ws_row = static_cast<unsigned short>(run.rows);
    // Set before the fork, so the program finds the right size from its first look.
    ioctl(master, TIOCSWINSZ, &size);
    char path[] = "/tmp/tblmend-tty-XXXXXX";
    int out_fd = mkstemp(path);
    std::string bin = tblmend_path();
    std::vector<char *> argv = argv_of(bin, args);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // A new session has no controlling terminal, so on Linux the first terminal opened next
        // becomes it.
        setsid();
        int slave = open(slave_name.c_str(), O_RDWR);  // the controlling terminal
        if (slave < 0) _exit(126);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(run.input_terminal ? slave : null_fd, 0);
        dup2(run.output_terminal ? slave : out_fd, 1);
        dup2(slave, 2);
        close(slave);
        close(null_fd);
        close(out_fd);
        close(master);
        set_env(run.env, run.unset);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    close(out_fd);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int status = 0;
    bool ended = false;
    size_t prompts_seen = 0;
    for (;;) {
        // Waits at most 50 ms, so the child's end and the time limit are looked at even when
        // nothing is printed.
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) result.terminal.append(buf, size_t(n));
        }
        // Counted anew over the whole text each round, since a prompt may arrive split between two
        // reads.
        size_t prompts = 0;
        for (size_t at = result.terminal.find("Press a key"); at != std::string::npos;
             at = result.terminal.find("Press a key", at + 1))
            prompts++;
        if (prompts > prompts_seen && result.keys_typed < run.keys) {
            prompts_seen = prompts;
            usleep(100000);  // the terminal is in its key mode by now
            if (write(master, "k", 1) == 1) result.keys_typed++;
        }
        if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
        // After the child has ended, reading goes on for as long as a round still finds input.
        if (ended && !(p.revents & POLLIN)) break;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!ended && now.tv_sec - start.tv_sec >= run.seconds) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(master);
            result.output = read_file(path);
            unlink(path);
            return result;  // status -1: the run did not end by itself
        }
    }
    close(master);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
    result.output = read_file(path);
    unlink(path);
    return result;
}

static int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// The previous folder is remembered so that TearDown can step out of the temporary one before
// deleting it.
void InTempDir::SetUp() {
    char here[4096];
    previous_ = getcwd(here, sizeof here) ? here : "/";
    char tmpl[] = "/tmp/tblmend-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
}

// Built on dir_, not on the current folder, so folders from repeated calls lie side by side.
void InTempDir::enter_fresh_folder(const std::string &name) {
    std::string path = dir_ + "/" + name;
    mkdir(path.c_str(), 0777);
    ASSERT_EQ(chdir(path.c_str()), 0);
}

void InTempDir::TearDown() {
    if (chdir(previous_.c_str()) != 0) return;
    // FTW_DEPTH hands over contents before their folder, as remove takes only empty folders;
    // FTW_PHYS removes links themselves without following them.
    nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

ENGINE4 fresh_engine() {
    ENGINE4 e;
    engine4init(&e);
    return e;
}
