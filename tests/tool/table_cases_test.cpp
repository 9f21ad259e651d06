// Whole runs of the built binary on tables as users keep them: two runs at
// once, the access of the files (mode, owner, group) before, during and
// after the repair, and tables reached through symbolic links.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>

#include "salvage_case.hpp"
#include "tool/tblmend.hpp"

namespace {

// The memo header's next free block set inside the entries: the run then
// replaces the memo file too (with that one field set past them again).
void damage_next_free(const std::string &memo) {
    Bytes m = read_file(memo);
    m[0] = m[1] = m[2] = 0;
    m[3] = 1;
    write_file(memo, m);
}

// Every entry of a folder: its kind, and the bytes of a file or the target
// of a link.
std::map<std::string, std::string> entries(const std::string &dir) {
    std::map<std::string, std::string> out;
    for (const std::string &n : names_in(dir)) {
        std::string path = dir + "/" + n;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[1024];
            ssize_t len = readlink(path.c_str(), target, sizeof target);
            out[n] = "link " + std::string(target, size_t(len > 0 ? len : 0));
        } else {
            out[n] = "file " + (S_ISREG(st.st_mode) ? read_file(path) : Bytes());
        }
    }
    return out;
}

int status_of(int16_t code) { return code & 0xFF; }

// A group other than root's for files made by a root test; 0 when none.
gid_t other_group() {
    for (const char *name : {"users", "nogroup"}) {
        const group *g = getgrnam(name);
        if (g != nullptr && g->gr_gid != 0) return g->gr_gid;
    }
    return 0;
}

class TableCases : public InTempDir {};

// Takes (F_WRLCK) or releases (F_UNLCK) the region a run locks to hold
// the table whole, as a program of the lock convention does.
bool lock_whole(int fd, short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 1000000000;
    lock.l_len = off_t(0x100000000ll - 1000000000);
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

pid_t start_binary(const std::string &name, const char *out_file) {
    std::string bin = tblmend_path();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out, 1);
        execl(bin.c_str(), bin.c_str(), name.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

// Two runs on one table while a program holds it locked whole: both wait
// for the lock, neither for the other (a run holding the table open does
// not hold up another); once it is let go one run repairs the table and the
// other finds nothing to repair. A program that merely keeps the table open
// reads the repaired header through its descriptor.
TEST_F(TableCases, TwoRunsWaitForTheLockAndOneRepairs) {
    SalvageCase c = memo_table();
    std::string name = write_damaged(c);
    const Bytes data = read_file(data_path(c));
    int holder = open(data_path(c).c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(lock_whole(holder, F_WRLCK));
    int reader = open(data_path(c).c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    struct stat before;
    ASSERT_EQ(fstat(reader, &before), 0);
    pid_t first = start_binary(name, "first.out");
    pid_t second = start_binary(name, "second.out");
    usleep(400000);
    EXPECT_TRUE(same_bytes(read_file(data_path(c)), data)) << "a run did not wait for the lock";
    ASSERT_TRUE(lock_whole(holder, F_UNLCK));
    int status[2] = {0, 0};
    waitpid(first, &status[0], 0);
    waitpid(second, &status[1], 0);
    close(holder);
    std::string out[2] = {read_file("first.out"), read_file("second.out")};
    int repairs = 0, nothing = 0;
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(WIFEXITED(status[i]));
        EXPECT_EQ(WEXITSTATUS(status[i]), 0) << out[i];
        if (out[i].find("Repaired table: CUST.DBF (memo file CUST.FPT)") != std::string::npos) repairs++;
        if (out[i].find("No repair was needed: CUST.DBF (memo file CUST.FPT) is left as it was.") != std::string::npos)
            nothing++;
    }
    EXPECT_EQ(repairs, 1) << out[0] << out[1];
    EXPECT_EQ(nothing, 1) << out[0] << out[1];
    EXPECT_TRUE(same_bytes(read_file(data_path(c)), expected_data(c)));
    EXPECT_TRUE(same_bytes(read_file(memo_path(c)), expected_memo(c)));
    EXPECT_EQ(names_in("."), (std::vector<std::string>{"CUST.DBF", "CUST.FPT", "first.out", "second.out"}));
    // The same file all along: the open descriptor reads the repair.
    Bytes header(32, '\0');
    ASSERT_EQ(pread(reader, &header[0], 32, 0), 32);
    EXPECT_EQ(header, expected_data(c).substr(0, 32));
    struct stat after;
    ASSERT_EQ(stat(data_path(c).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    close(reader);
}

struct Access {
    mode_t mode;
    uid_t owner;
    gid_t group;
};

Access access_of(const std::string &path) {
    struct stat st = {};
    stat(path.c_str(), &st);
    return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

struct AccessCase {
    const char *what;
    mode_t mode;
    bool other_group;  // the files' group is not the user's
    bool as_nobody;    // the files are nobody's and nobody runs the repair
    mode_t after;      // the mode the repaired files have
};

const AccessCase access_cases[] = {
    {"0600, another group", 0600, true, false, 0600},
    {"0640, another group", 0640, true, false, 0640},
    {"0640, the user's group", 0640, false, false, 0640},
    {"0644", 0644, false, false, 0644},
    // The files are repaired where they are: a group the user is not in
    // stays, and so does its access.
    {"0640, a group the user is not in", 0640, true, true, 0640},
    {"0664, a group the user is not in", 0664, true, true, 0664},
};

// Both files of the pair changed: each is the same file as before (its
// inode), with its mode, owner and group.
TEST_F(TableCases, RepairedFilesKeepModeOwnerAndGroup) {
    if (geteuid() != 0 || other_group() == 0) GTEST_SKIP() << "needs root and a second group";
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    int n = 0;
    for (const AccessCase &k : access_cases) {
        enter_fresh_folder("access" + std::to_string(n++));
        ASSERT_EQ(chmod(".", 0777), 0);
        SalvageCase c = memo_table();
        std::string name = write_damaged(c);
        damage_next_free(memo_path(c));
        uid_t owner = k.as_nobody ? 65534 : 0;
        gid_t group = k.other_group ? other_group() : (k.as_nobody ? 65534 : 0);
        std::vector<ino_t> inodes;
        for (const std::string &f : {data_path(c), memo_path(c)}) {
            ASSERT_EQ(chown(f.c_str(), owner, group), 0);
            ASSERT_EQ(chmod(f.c_str(), k.mode), 0);
            struct stat st;
            ASSERT_EQ(stat(f.c_str(), &st), 0);
            inodes.push_back(st.st_ino);
        }
        RunSetup setup;
        setup.as_nobody = k.as_nobody;
        ChildResult r = run_tblmend_with({name}, setup);
        EXPECT_EQ(r.status, 0) << k.what << "\n" << r.output;
        EXPECT_NE(r.output.find("Next free block of the memo file set past its entries."), std::string::npos)
            << r.output;
        EXPECT_TRUE(same_bytes(read_file(data_path(c)), expected_data(c))) << k.what;
        const std::string pair[] = {data_path(c), memo_path(c)};
        for (int i = 0; i < 2; i++) {
            const std::string &f = pair[i];
            Access a = access_of(f);
            EXPECT_EQ(a.mode, k.after) << k.what << " " << f << std::oct << " mode " << a.mode;
            EXPECT_EQ(a.owner, owner) << k.what << " " << f;
            EXPECT_EQ(a.group, group) << k.what << " " << f;
            struct stat st;
            ASSERT_EQ(stat(f.c_str(), &st), 0);
            EXPECT_EQ(st.st_ino, inodes[size_t(i)]) << k.what;
        }
        EXPECT_EQ(names_in("."), (std::vector<std::string>{"CUST.DBF", "CUST.FPT"})) << k.what;
    }
}

// While the run goes, after every call that makes, moves or changes a
// file: no file of the folder is readable by anyone the table's files did
// not let read them (work files are made 0600, the old access is given to
// the repaired files only).
struct Watch {
    mode_t allowed;  // group and other bits the table's files have
    gid_t group;     // their group
    std::vector<std::string> wider;
};
Watch watch;
const FILE4SERVICES *real = nullptr;

void look() {
    for (const std::string &n : names_in(".")) {
        struct stat st;
        if (lstat(n.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        mode_t extra = st.st_mode & 077 & ~watch.allowed;
        bool group_bits = (st.st_mode & 070) != 0;
        if (extra != 0 || (group_bits && st.st_gid != watch.group)) {
            char line[200];
            snprintf(line, sizeof line, "%s mode %o group %u", n.c_str(), unsigned(st.st_mode & 0777), unsigned(st.st_gid));
            watch.wider.push_back(line);
        }
    }
}
int watched_open(const char *path, int how, int exclusive) {
    int fd = real->open(path, how, exclusive);
    look();
    return fd;
}
int watched_rename(const char *from, const char *to) {
    int rc = real->rename(from, to);
    look();
    return rc;
}
int watched_link(const char *from, const char *to) {
    int rc = real->link(from, to);
    look();
    return rc;
}
long watched_write(int fd, uint32_t pos, const void *buffer, uint32_t count) {
    long n = real->write_at(fd, pos, buffer, count);
    look();
    return n;
}

TEST_F(TableCases, NoFileIsReadableByOthersWhileTheRunGoes) {
    gid_t group = geteuid() == 0 ? other_group() : getegid();
    for (mode_t mode : {mode_t(0600), mode_t(0640)}) {
        enter_fresh_folder("mode" + std::to_string(mode));
        SalvageCase c = memo_table();
        std::string name = write_damaged(c);
        damage_next_free(memo_path(c));
        for (const std::string &f : {data_path(c), memo_path(c)}) {
            if (geteuid() == 0) {
                ASSERT_EQ(chown(f.c_str(), 0, group), 0);
            }
            ASSERT_EQ(chmod(f.c_str(), mode), 0);
        }
        ChildResult r = run_child([&] {
            watch = {mode & 077, group, {}};
            real = file4services_posix();
            static FILE4SERVICES watching = *real;
            watching.open = watched_open;
            watching.rename = watched_rename;
            watching.link = watched_link;
            watching.write_at = watched_write;
            file4services_set(&watching);
            process4set_exit_hook([](int status) {
                FILE *f = fopen("wider.txt", "w");
                for (const std::string &w : watch.wider) fprintf(f, "%s\n", w.c_str());
                fclose(f);
                _exit(status & 0xFF);
            });
            std::string arg = name;
            char prog[] = "tblmend";
            char *argv[] = {prog, &arg[0], nullptr};
            tblmend_main(2, argv);
        });
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(read_file("wider.txt"), "") << std::oct << mode;
        EXPECT_TRUE(same_bytes(read_file(data_path(c)), expected_data(c)));
        EXPECT_EQ(access_of(data_path(c)).mode, mode);
        EXPECT_EQ(access_of(memo_path(c)).mode, mode);
    }
}

// The table reached through a symbolic link: the link stays a link and its
// target is repaired, with the memo file beside the link; the report names
// the files as typed. A memo file that is a link is not followed: the run
// refuses, naming it, and changes nothing.
TEST_F(TableCases, LinksStayAndTheirTargetsAreRepaired) {
    struct Case {
        const char *what;
        bool data_link, memo_link;
        const char *memo_dir;  // where the memo file's target lies, from the table's folder
        bool refused;
    } cases[] = {
        {"data file a link", true, false, "real", false},
        {"both links", true, true, "real", true},
        {"memo file a link", false, true, "real", true},
        {"memo file a link into another folder", false, true, "other", true},
    };
    int n = 0;
    for (const Case &k : cases) {
        enter_fresh_folder("links" + std::to_string(n++));
        SalvageCase c = memo_table();
        std::string name = write_damaged(c);
        damage_next_free(memo_path(c));
        mkdir("real", 0777);
        mkdir("other", 0777);
        std::string data_target = k.data_link ? "real/CUST.DBF" : "CUST.DBF";
        std::string memo_target = k.memo_link ? std::string(k.memo_dir) + "/CUST.FPT" : "CUST.FPT";
        if (k.data_link) {
            ASSERT_EQ(rename("CUST.DBF", data_target.c_str()), 0);
            ASSERT_EQ(symlink(data_target.c_str(), "CUST.DBF"), 0);
        }
        if (k.memo_link) {
            ASSERT_EQ(rename("CUST.FPT", memo_target.c_str()), 0);
            ASSERT_EQ(symlink(memo_target.c_str(), "CUST.FPT"), 0);
        }
        const Bytes data_before = read_file(data_target), memo_before = read_file(memo_target);
        auto before = entries(".");
        ChildResult r = run_tblmend({name});
        if (k.refused) {
            EXPECT_EQ(r.status, status_of(FAULT4_OPENING_FILE)) << k.what << "\n" << r.output;
            EXPECT_NE(r.output.find("File Name:\r\nCUST.FPT\r\nA symbolic link"), std::string::npos) << r.output;
            EXPECT_EQ(read_file(data_target), data_before) << k.what;
            EXPECT_EQ(read_file(memo_target), memo_before) << k.what;
            EXPECT_EQ(entries("."), before) << k.what;
            continue;
        }
        EXPECT_EQ(r.status, 0) << k.what << "\n" << r.output;
        EXPECT_NE(r.output.find("Repaired table: CUST.DBF (memo file CUST.FPT)"), std::string::npos) << r.output;
        struct stat st;
        ASSERT_EQ(lstat("CUST.DBF", &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), k.data_link) << k.what;
        ASSERT_EQ(lstat("CUST.FPT", &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), k.memo_link) << k.what;
        EXPECT_TRUE(same_bytes(read_file(data_target), expected_data(c))) << k.what;
        Bytes memo_after = read_file(memo_target);
        EXPECT_EQ(be32(memo_after, 0), be32(expected_memo(c), 0)) << k.what << ": next free block";
        EXPECT_EQ(memo_after.substr(4), memo_before.substr(4)) << k.what;
        EXPECT_EQ(names_in("."), (std::vector<std::string>{"CUST.DBF", "CUST.FPT", "other", "real"})) << k.what;
        std::vector<std::string> real_names;
        if (k.data_link) real_names.push_back("CUST.DBF");
        if (k.memo_link) real_names.push_back("CUST.FPT");
        EXPECT_EQ(names_in("real"), real_names) << k.what;
    }
}

// A link under the table's name in a folder others may write is followed
// only where it is the user's own or the folder owner's: another user's
// link would steer the run into a file of his choosing.
TEST_F(TableCases, AnotherUsersLinkInASharedFolderIsNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the link to another user";
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    for (bool his : {true, false}) {
        enter_fresh_folder(his ? "his" : "mine");
        mkdir("vault", 0700);
        SalvageCase c = memo_table();
        c.dir = "vault";
        write_damaged(c);
        const Bytes data = read_file(data_path(c));
        mkdir("shared", 0777);
        ASSERT_EQ(chmod("shared", 01777), 0);
        ASSERT_EQ(symlink("../vault/CUST.DBF", "shared/T.DBF"), 0);
        ASSERT_EQ(symlink("../vault/CUST.FPT", "shared/T.FPT"), 0);
        if (his) {
            ASSERT_EQ(lchown("shared/T.DBF", 65534, 65534), 0);
        }
        ChildResult r = run_tblmend({"shared/t"});
        if (his) {
            EXPECT_EQ(r.status, status_of(FAULT4_OPENING_FILE)) << r.output;
            EXPECT_NE(r.output.find("A symbolic link of another user in a folder others may write"), std::string::npos)
                << r.output;
            EXPECT_EQ(read_file(data_path(c)), data);
            EXPECT_EQ(names_in("vault"), (std::vector<std::string>{"CUST.DBF", "CUST.FPT"}));
        } else {
            // The memo file is a link too: refused, the data file untouched.
            EXPECT_EQ(r.status, status_of(FAULT4_OPENING_FILE)) << r.output;
            EXPECT_NE(r.output.find("A symbolic link: a memo file"), std::string::npos) << r.output;
            EXPECT_EQ(read_file(data_path(c)), data);
            // With the memo file a plain file beside the link, the user's
            // own link is followed and its target repaired.
            ASSERT_EQ(unlink("shared/T.FPT"), 0);
            ASSERT_EQ(rename("vault/CUST.FPT", "shared/T.FPT"), 0);
            r = run_tblmend({"shared/t"});
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_TRUE(same_bytes(read_file(data_path(c)), expected_data(c)));
        }
    }
}

// A link to nowhere or a loop of links, as the data or the memo file: the
// run refuses, naming the file and the system's reason, and every entry of
// the folder stays as it was.
TEST_F(TableCases, DanglingOrLoopingLinkIsRefusedNamingTheFile) {
    struct Case {
        const char *what;
        std::function<void()> make;
        const char *report;
    } cases[] = {
        {"data file a link to nowhere", [] { symlink("gone.dbf", "CUST.DBF"); },
         "Opening File\r\nFile Name:\r\nCUST.DBF\r\nNo such file or directory\r\n"},
        {"data file a loop of links",
         [] {
             symlink("LOOP.DBF", "CUST.DBF");
             symlink("CUST.DBF", "LOOP.DBF");
         },
         "Opening File\r\nFile Name:\r\nCUST.DBF\r\nToo many levels of symbolic links\r\n"},
        // A memo file is never opened through a link.
        {"memo file a link to nowhere",
         [] {
             write_damaged(memo_table());
             unlink("CUST.FPT");
             symlink("gone.fpt", "CUST.FPT");
         },
         "Opening File\r\nFile Name:\r\nCUST.FPT\r\nA symbolic link: a memo file is opened only as a plain file "
         "beside its table.\r\n"},
        {"memo file a link to itself",
         [] {
             write_damaged(memo_table());
             unlink("CUST.FPT");
             symlink("CUST.FPT", "CUST.FPT");
         },
         "Opening File\r\nFile Name:\r\nCUST.FPT\r\nA symbolic link: a memo file is opened only as a plain file "
         "beside its table.\r\n"},
    };
    int n = 0;
    for (const Case &k : cases) {
        for (bool check : {false, true}) {
            enter_fresh_folder("dangling" + std::to_string(n++));
            k.make();
            auto before = entries(".");
            std::vector<std::string> args = {"cust"};
            if (check) args.insert(args.begin(), "--check");
            ChildResult r = run_tblmend(args);
            EXPECT_EQ(r.status, status_of(FAULT4_OPENING_FILE)) << k.what << "\n" << r.output;
            EXPECT_NE(r.output.find(k.report), std::string::npos) << k.what << check << "\n" << r.output;
            EXPECT_EQ(r.output.find("Error Number", r.output.find("Error Number") + 1), std::string::npos)
                << "reported twice: " << r.output;
            EXPECT_EQ(entries("."), before) << k.what;
        }
    }
}

}  // namespace
