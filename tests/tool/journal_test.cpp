// The journal a run stopped before its first change leaves, and what the
// next run does with it, through whole runs: a whole journal is finished, one
// cut short or failing its checksum is removed, and one that is not the
// run's to act on stops the run with nothing changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "salvage_case.hpp"
#include "tool/tblmend.hpp"

namespace {

int status_of(int16_t code) { return code & 0xFF; }

// A run that ends (as a kill would) at its first change: the journal is
// whole and synced, the table untouched.
bool journal_synced = false;
const FILE4SERVICES *real = nullptr;
int stopping_sync_dir(const char *dir) {
    int rc = real->sync_dir(dir);
    journal_synced = true;
    return rc;
}
long stopping_write(int fd, uint32_t pos, const void *buffer, uint32_t count) {
    if (journal_synced) _exit(9);
    return real->write_at(fd, pos, buffer, count);
}
int stopping_set_length(int fd, uint32_t length) {
    if (journal_synced) _exit(9);
    return real->set_length(fd, length);
}

void stop_at_first_change(const std::string &name) {
    ChildResult r = run_child([&] {
        real = file4services_posix();
        static FILE4SERVICES stopping = *real;
        stopping.sync_dir = stopping_sync_dir;
        stopping.write_at = stopping_write;
        stopping.set_length = stopping_set_length;
        file4services_set(&stopping);
        std::string arg = name;
        char prog[] = "tblmend";
        char *argv[] = {prog, &arg[0], nullptr};
        tblmend_main(2, argv);
    });
    EXPECT_EQ(r.status, 9) << r.output;
}

class Journal : public InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        c_ = small_memo_table();
        c_.tail = "part";
        name_ = write_damaged(c_);
        data_ = read_file(data_path(c_));
        memo_ = read_file(memo_path(c_));
        stop_at_first_change(name_);
        journal_ = data_path(c_) + ".$T1JNL";
        ASSERT_TRUE(file_exists(journal_));
        ASSERT_EQ(read_file(data_path(c_)), data_);
        bytes_ = read_file(journal_);
    }
    bool repaired() { return read_file(data_path(c_)) == expected_data(c_) && read_file(memo_path(c_)) == expected_memo(c_); }
    bool unchanged() { return read_file(data_path(c_)) == data_ && read_file(memo_path(c_)) == memo_; }

    SalvageCase c_;
    std::string name_, journal_;
    Bytes data_, memo_, bytes_;
};

TEST_F(Journal, AWholeJournalIsFinishedByTheNextRun) {
    struct stat st;
    ASSERT_EQ(stat(journal_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // No path in it: it names the files by device and inode.
    EXPECT_EQ(bytes_.find("cust"), std::string::npos);
    ChildResult r = run_tblmend({name_});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Finished the interrupted repair of cust.dbf\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("No repair was needed"), std::string::npos) << r.output;
    EXPECT_TRUE(repaired());
    EXPECT_FALSE(file_exists(journal_));
}

// Cut short at every length, or any byte changed: never synced whole, so
// nothing was changed by it; it goes and the run repairs the table itself.
TEST_F(Journal, AJournalCutShortOrFailingItsChecksumIsRemoved) {
    std::vector<Bytes> broken;
    for (size_t n = 0; n < bytes_.size(); n += (n < 64 ? 1 : 7)) broken.push_back(bytes_.substr(0, n));
    for (size_t at = 0; at < bytes_.size(); at += 5) {
        Bytes b = bytes_;
        b[at] = char(b[at] ^ 0x20);
        broken.push_back(b);
    }
    for (const Bytes &b : broken) {
        write_file(data_path(c_), data_);
        write_file(journal_, b);
        chmod(journal_.c_str(), 0600);
        ChildResult r = run_tblmend({name_});
        EXPECT_EQ(r.status, 0) << b.size() << "\n" << r.output;
        EXPECT_EQ(r.output.find("Finished the interrupted repair"), std::string::npos) << b.size();
        EXPECT_NE(r.output.find("Repaired table: cust.dbf"), std::string::npos) << b.size() << "\n" << r.output;
        EXPECT_TRUE(repaired()) << b.size();
        EXPECT_FALSE(file_exists(journal_)) << b.size();
    }
}

// Journals that are not the run's to act on: each stops the run before it
// changes anything, naming the journal, and the journal stays.
TEST_F(Journal, AJournalNotTheRunsToActOnStopsIt) {
    struct Case {
        const char *what;
        std::function<void()> make;
        const char *said;
    } cases[] = {
        {"writable by others", [&] { chmod(journal_.c_str(), 0666); }, "Other users may write it."},
        {"writable by the group", [&] { chmod(journal_.c_str(), 0620); }, "Other users may write it."},
        {"another user's",
         [&] {
             if (geteuid() == 0) chown(journal_.c_str(), 65534, 65534);
         },
         "It belongs to another user."},
        {"a symbolic link",
         [&] {
             rename(journal_.c_str(), "elsewhere");
             symlink("elsewhere", journal_.c_str());
         },
         "It is a symbolic link."},
        {"a FIFO",
         [&] {
             unlink(journal_.c_str());
             mkfifo(journal_.c_str(), 0600);
         },
         "It is not a plain file."},
        {"of another table's files",
         [&] {
             // The same bytes on another inode (the old file kept aside, so
             // that its inode is not given again): the journal names the old one.
             Bytes data = read_file(data_path(c_));
             rename(data_path(c_).c_str(), "aside");
             write_file(data_path(c_), data);
             data_ = data;
         },
         "This repair journal is of other files than the table's."},
        {"of a table changed since",
         [&] {
             int fd = open(data_path(c_).c_str(), O_WRONLY | O_APPEND);
             (void)!write(fd, "more", 4);
             close(fd);
             data_ = read_file(data_path(c_));
         },
         "The table was changed after this repair journal was written."},
    };
    for (const Case &k : cases) {
        if (std::string(k.what) == "another user's" && geteuid() != 0) continue;
        SCOPED_TRACE(k.what);
        if (file_exists("aside")) rename("aside", data_path(c_).c_str());  // the file the journal names
        write_file(data_path(c_), data_);
        unlink(journal_.c_str());
        unlink("elsewhere");
        write_file(journal_, bytes_);
        chmod(journal_.c_str(), 0600);
        k.make();
        Bytes data = read_file(data_path(c_)), memo = read_file(memo_path(c_));
        ChildResult r = run_tblmend({name_});
        EXPECT_EQ(r.status, status_of(FAULT4_UNEXPECTED_INFORMATION)) << r.output;
        EXPECT_NE(r.output.find(k.said), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("cust.dbf.$T1JNL"), std::string::npos) << r.output;
        EXPECT_EQ(read_file(data_path(c_)), data);
        EXPECT_EQ(read_file(memo_path(c_)), memo);
        struct stat st;
        EXPECT_EQ(lstat(journal_.c_str(), &st), 0) << "the journal went";
        // --check only tells of it.
        ChildResult check = run_tblmend({"--check", name_});
        EXPECT_NE(check.output.find("An interrupted repair of cust.dbf was found"), std::string::npos) << check.output;
        EXPECT_EQ(read_file(data_path(c_)), data);
    }
}

// An older version's intent record beside the table, for the data file:
// its line for a file, and the record around the lines.
std::string named(const char *key, const std::string &path) {
    struct stat st = {};
    stat(path.c_str(), &st);
    return std::string(key) + " " + path + " " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
           std::to_string(st.st_size) + "\n";
}

std::string old_record(const std::string &dir, const std::string &name_line, int keep_old = 0) {
    return "TBLMEND replacement 1\n" + name_line + "had 1\n" + named("second", dir + "/cust.dbf.$T1OLD") +
           named("fresh", dir + "/cust.dbf.$T1NEW") + named("made", dir + "/cust.dbf.$T1NEW") + "keep-old " +
           std::to_string(keep_old) + "\nend\n";
}

// Acted on where every file it names is this user's plain file in the
// table's folder with the recorded inode: finished where the repaired file
// is still there, else undone; the run then goes on. Anything else stops
// the run with nothing changed.
TEST_F(Journal, AnOlderVersionsIntentRecordIsFinishedUndoneOrLeft) {
    unlink(journal_.c_str());
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    const std::string dir = here, data = dir + "/cust.dbf", record = data + ".$T1RPL";
    const Bytes repaired = expected_data(c_);
    auto reset = [&] {
        for (const char *f : {"cust.dbf.$T1OLD", "cust.dbf.$T1NEW", "cust.dbf.$T1RPL", "cust.dbf.old"}) unlink(f);
        unlink(data.c_str());
        write_file(data, data_);
        write_file(memo_path(c_), memo_);
    };

    // Stopped before its rename: the repaired file beside the old one.
    reset();
    ASSERT_EQ(link(data.c_str(), (data + ".$T1OLD").c_str()), 0);
    write_file(data + ".$T1NEW", repaired);
    write_file(record, old_record(dir, named("name", data), 1));
    chmod(record.c_str(), 0600);
    ChildResult r = run_tblmend({name_});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Finished the interrupted repair of cust.dbf\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("No repair was needed"), std::string::npos) << r.output;
    EXPECT_EQ(read_file(data), repaired);
    EXPECT_EQ(read_file(data + ".old"), data_) << "keep-old of the record";
    EXPECT_EQ(names_in("."), (std::vector<std::string>{"cust.dbf", "cust.dbf.old", "cust.fpt"}));

    // The repaired file gone before its rename: undone (the old file stood
    // under its name all along), then this run repairs it in place.
    reset();
    ASSERT_EQ(link(data.c_str(), (data + ".$T1OLD").c_str()), 0);
    write_file(data + ".$T1NEW", repaired);
    write_file(record, old_record(dir, named("name", data)));
    unlink((data + ".$T1NEW").c_str());
    chmod(record.c_str(), 0600);
    r = run_tblmend({name_});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Undid the interrupted repair of cust.dbf; it is as it was\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Repaired table: cust.dbf"), std::string::npos) << r.output;
    EXPECT_TRUE(repaired == read_file(data));
    EXPECT_EQ(names_in("."), (std::vector<std::string>{"cust.dbf", "cust.fpt"}));

    // Left as they are: a record that does not parse, one naming a file
    // elsewhere, one whose second name is a link, one writable by others.
    struct Case {
        const char *what;
        std::function<void()> make;
        const char *said;
    } cases[] = {
        {"not a record", [&] { write_file(record, "TBLMEND replacement 1\nname /etc/passwd 1 2 3\n"); },
         "It cannot be read as a whole record."},
        {"a file elsewhere",
         [&] {
             std::string text = old_record(dir, named("name", data));
             size_t at = text.find(dir + "/cust.dbf.$T1OLD");
             text.replace(at, dir.size(), "/etc");
             write_file(record, text);
         },
         "It names files outside the table's folder."},
        {"a second name that is a link",
         [&] {
             write_file(record, old_record(dir, named("name", data)));
             unlink((data + ".$T1OLD").c_str());
             symlink("/etc/passwd", (data + ".$T1OLD").c_str());
         },
         "Its files have changed since."},
        {"writable by others",
         [&] {
             write_file(record, old_record(dir, named("name", data)));
             chmod(record.c_str(), 0666);
         },
         "It is not a plain file of this user's"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        reset();
        ASSERT_EQ(link(data.c_str(), (data + ".$T1OLD").c_str()), 0);
        write_file(data + ".$T1NEW", repaired);
        chmod(record.c_str(), 0600);
        k.make();
        std::vector<std::string> before = names_in(".");
        r = run_tblmend({name_});
        EXPECT_EQ(r.status, status_of(FAULT4_UNEXPECTED_INFORMATION)) << r.output;
        EXPECT_NE(r.output.find("cust.dbf.$T1RPL\r\nAn older version of TBLMEND left this record"), std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find(k.said), std::string::npos) << r.output;
        EXPECT_TRUE(unchanged());
        EXPECT_EQ(names_in("."), before);
    }
}

}  // namespace
