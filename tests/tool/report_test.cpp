// The report a run writes after its closing message, and --check, through
// the binary: each damage with its exact lines and status.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "../support/support.hpp"
#include "tool/tblmend.hpp"

namespace {

// Heads the expected output twice over: phases() puts it in front of the lines of a good run, and
// the open-failure test looks for it at the very start of the output. A change to the tool's
// banner is made here once.
const char banner[] = "            TBLMEND v1.1  xBase table header repair, by the TBLMEND developers\n";

// A record of these columns is 1 + 10 + 4 = 15 bytes with its deletion flag, and the header is 32
// + 2 * 32 + 1 = 97 bytes. The partial-record and header-length cases rest on these sizes, so a
// changed or added column changes their expected lines too.
std::vector<Col> plain_cols() { return {{"NAME", 'C', 10}, {"QTY", 'N', 4}}; }
std::vector<Col> memo_cols() { return {{"NAME", 'C', 10}, {"NOTES", 'M', 10}}; }

// Records are numbered from 1, as in the report, and deleted holds those numbers; in the returned
// vector record 3 is therefore at index 2. A number in deleted beyond n has no effect.
std::vector<Bytes> plain_records(int n, const std::vector<int> &deleted = {}) {
    std::vector<Bytes> out;
    for (int i = 1; i <= n; i++) {
        bool del = std::find(deleted.begin(), deleted.end(), i) != deleted.end();
        // Record 1 gets QTY "  11" and record 7 "  17": two spaces and two digits fill the
        // four-wide column. From n = 90 on the number has three digits and no longer fits.
        out.push_back(record_of(plain_cols(), {"Row " + std::to_string(i), "  " + std::to_string(10 + i)}, del ? '*' : ' '));
    }
    return out;
}

// A table CUST (in folder dir) of 7 records, changed by shape and tail.
void write_plain(const DbfShape &shape, const Bytes &tail = "", const std::vector<int> &deleted = {},
                 const std::string &dir = "") {
    if (!dir.empty()) mkdir(dir.c_str(), 0777);
    // What tail means depends on shape. With the end-of-file marker written, tail is stale data
    // behind it; with end_marker false it touches the last record and reads as the start of
    // another, as the 8 bytes of " Row 8  " do against a record length of 15.
    write_file((dir.empty() ? "" : dir + "/") + "CUST.DBF", dbf_bytes(plain_cols(), plain_records(7, deleted), shape) + tail);
}

// A FoxPro table of 4 records, three with memo texts (11, 0, 12, 7 bytes).
// Records numbered in deleted are marked deleted.
void write_memo(const DbfShape &given, const std::vector<int> &deleted = {}) {
    std::vector<Bytes> refs;
    // fpt_bytes fills refs with one reference per text, in the order given, and these go into the
    // NOTES column of records 1, 3 and 4. Record 2 gets ten spaces instead, which the report must
    // not count: hence 3 memo texts and 11 + 12 + 7 = 30 bytes for 4 records.
    Bytes memo = fpt_bytes(64, {{"first text."}, {"second text!"}, {"seventh"}}, &refs);
    auto flag = [&](int n) { return std::find(deleted.begin(), deleted.end(), n) != deleted.end() ? '*' : ' '; };
    std::vector<Bytes> records = {record_of(memo_cols(), {"Ann", refs[0]}, flag(1)),
                                  record_of(memo_cols(), {"Bob", Bytes(10, ' ')}, flag(2)),
                                  record_of(memo_cols(), {"Cid", refs[1]}, flag(3)),
                                  record_of(memo_cols(), {"Dee", refs[2]}, flag(4))};
    DbfShape shape = given;
    write_file("CUST.DBF", dbf_bytes(memo_cols(), records, shape));
    // Cases that want the memo file missing, damaged or of another kind call this function first
    // and then change CUST.FPT, since it is written afresh here.
    write_file("CUST.FPT", memo);
}

// Starts from the default shape, which gives a healthy table, so a case states just the fields it
// damages. The parameter is a plain function pointer: a lambda passed here cannot capture
// anything.
DbfShape shape_with(void (*change)(DbfShape *)) {
    DbfShape s;
    change(&s);
    return s;
}

// The lines of a run up to its closing message: a check reads every
// record, a repair only those of a table with memo columns, and says when
// it writes the repair.
std::string phases(const std::string &name, int records, bool check, bool memo, bool writes) {
    char progress[80];
    // Only the final count is expected, such as 7 out of 7, with the first number padded to ten
    // places.
    snprintf(progress, sizeof progress, "Checking Record: %10d out of %d\n", records, records);
    char working[80];
    // The width of 8 is a minimum: CUST gets four spaces in front, while my.data/cust is longer
    // and printed whole. The name appears as it was typed, not in the upper case and with the
    // extension that the report gives it.
    snprintf(working, sizeof working, "Working on File: %8s\n", name.c_str());
    return std::string(banner) + working + "Gathering Field Information for " + name + "\n" +
           (check || memo ? progress : "") + (writes ? "Writing the repair\n" : "") + "Normal Exit from TBLMEND\n";
}

// One damage and everything its run must print. The status is 0 when the table is sound or was
// repaired, and 3 when a check finds a repair due.
struct ReportCase {
    const char *what;
    // Writes its files into the current folder, so it has to run after the case's own folder has
    // been entered.
    std::function<void()> make;
    std::vector<std::string> args;
    // The whole records really in the table, not the number its header claims; the progress line
    // of phases() ends on it.
    int records;
    // The test also reads this text to choose the lines before it: "memo file" in it means a table
    // with memo columns, and "Repaired table" means that the run wrote something. A reworded
    // report has to keep these two phrases or the choice below changes.
    const char *report;  // the lines after the closing message
    int status;
};

class Report : public InTempDir {};

// Each case builds its table in a folder of its own, runs the tool there and compares the whole
// output, not just the report, so an extra or missing line anywhere fails it.
TEST_F(Report, EachDamageIsNamedAndWhatWasDone) {
    const std::vector<ReportCase> cases = {
        {"header claims 5 of 7", [] { write_plain(shape_with([](DbfShape *s) { s->count = 5; })); }, {"CUST"}, 7,
         "Header claimed 5 records; 7 whole records found.\n"
         "Repaired table: CUST.DBF\n",
         0},
        {"partial record", [] { write_plain(shape_with([](DbfShape *s) { s->end_marker = false; }), " Row 8  "); },
         {"CUST"}, 7,
         "Header claimed 7 records; 7 whole records found.\n"
         "Partial record of 8 bytes dropped.\n"
         "End-of-file marker added.\n"
         "Repaired table: CUST.DBF\n",
         0},
        {"impossible date",
         [] { write_plain(shape_with([](DbfShape *s) { s->date[1] = 13, s->date[2] = 45; })); }, {"CUST"}, 7,
         "Header claimed 7 records; 7 whole records found.\n"
         "Impossible date (year byte 124, month 13, day 45) replaced by today's.\n"
         "Repaired table: CUST.DBF\n",
         0},
        {"no end-of-file marker", [] { write_plain(shape_with([](DbfShape *s) { s->end_marker = false; })); }, {"CUST"}, 7,
         "Header claimed 7 records; 7 whole records found.\n"
         "End-of-file marker added.\n"
         "Repaired table: CUST.DBF\n",
         0},
        // A repair reads no record of a table without memo columns: --check counts them.
        {"deleted records", [] { write_plain(shape_with([](DbfShape *s) { s->count = 1; }), "", {2, 5}); }, {"CUST"}, 7,
         "Header claimed 1 record; 7 whole records found.\n"
         "Repaired table: CUST.DBF\n",
         0},
        {"deleted records of a memo table",
         [] { write_memo(shape_with([](DbfShape *s) { s->version = 0xF5, s->count = 2; }), {2}); }, {"CUST"}, 4,
         "Header claimed 2 records; 4 whole records found.\n"
         "1 deleted record carried, still marked deleted.\n"
         "3 memo texts carried (30 bytes).\n"
         "Repaired table: CUST.DBF (memo file CUST.FPT)\n",
         0},
        {"memo texts", [] { write_memo(shape_with([](DbfShape *s) { s->version = 0xF5, s->count = 2; })); }, {"CUST"}, 4,
         "Header claimed 2 records; 4 whole records found.\n"
         "3 memo texts carried (30 bytes).\n"
         "Repaired table: CUST.DBF (memo file CUST.FPT)\n",
         0},
        {"version byte without its memo bit", [] { write_memo(shape_with([](DbfShape *s) { s->version = 0xF5 & 0x7F; })); },
         {"CUST"}, 4,
         "Header claimed 4 records; 4 whole records found.\n"
         "Version byte 0x75 changed to 0xF5.\n"
         "3 memo texts carried (30 bytes).\n"
         "Repaired table: CUST.DBF (memo file CUST.FPT)\n",
         0},
        {"header length one short",
         [] {
             Bytes data = dbf_bytes(plain_cols(), plain_records(7));
             // Bytes 8 and 9 hold the header length, low byte first. The true value 97 fits in the
             // low byte, so changing this one byte makes the header say 96 while the records stay
             // where they are.
             data[8] = char(96);  // the terminator at 96, the records from 97
             write_file("CUST.DBF", data);
         },
         {"CUST"}, 7,
         "Header claimed 7 records; 7 whole records found.\n"
         "Header length 96 in the header set to 97, where the terminator puts the records.\n"
         "Repaired table: CUST.DBF\n",
         0},
        {"a record whose first byte is no deletion flag",
         [] {
             std::vector<Bytes> records = plain_records(7);
             // Index 2 is record 3, and '#' is 0x23, the byte the report names. The header count
             // of 5 given below is a damage of its own, so the run has a repair to make while it
             // carries this record along.
             records[2][0] = '#';
             write_file("CUST.DBF", dbf_bytes(plain_cols(), records, shape_with([](DbfShape *s) { s->count = 5; })));
         },
         {"CUST"}, 7,
         "Header claimed 5 records; 7 whole records found.\n"
         "Record 3 begins with 0x23, not a deletion flag: carried as it is.\n"
         "Repaired table: CUST.DBF\n",
         0},
        {"stale bytes after the end-of-file marker", [] { write_plain(shape_with([](DbfShape *s) { s->count = 5; }), "stale"); },
         {"CUST"}, 7,
         "Header claimed 5 records; 7 whole records found.\n"
         "5 bytes after the end-of-file marker left out.\n"
         "Repaired table: CUST.DBF\n",
         0},
        {"stale bytes after the marker of a healthy table", [] { write_plain(DbfShape{}, "stale"); }, {"CUST"}, 7,
         "Header claimed 7 records; 7 whole records found.\n"
         "No repair was needed: CUST.DBF is left as it was.\n",
         0},
        {"healthy table", [] { write_plain(DbfShape{}); }, {"CUST"}, 7,
         "Header claimed 7 records; 7 whole records found.\n"
         "No repair was needed: CUST.DBF is left as it was.\n",
         0},
        {"table in a dotted folder", [] { write_plain(shape_with([](DbfShape *s) { s->count = 5; }), "", {}, "my.data"); },
         {"my.data/cust"}, 7,
         "Header claimed 5 records; 7 whole records found.\n"
         "Repaired table: my.data/CUST.DBF\n",
         0},
        {"named from its own folder", [] { write_plain(shape_with([](DbfShape *s) { s->count = 6; })); }, {"./cust"}, 7,
         "Header claimed 6 records; 7 whole records found.\n"
         "Repaired table: ./CUST.DBF\n",
         0},
        {"check: healthy", [] { write_plain(DbfShape{}); }, {"--check", "CUST"}, 7,
         "Header claims 7 records; 7 whole records found.\n"
         "No repair needed: CUST.DBF.\n",
         0},
        {"check: damaged", [] { write_plain(shape_with([](DbfShape *s) { s->count = 5, s->end_marker = false; }), "", {3}); },
         {"-n", "CUST"}, 7,
         "Header claims 5 records; 7 whole records found.\n"
         "End-of-file marker would be added.\n"
         "1 deleted record would be carried, still marked deleted.\n"
         "Would repair CUST.DBF; nothing was changed.\n",
         3},
        {"check: memo texts", [] { write_memo(shape_with([](DbfShape *s) { s->version = 0xF5, s->date[0] = 0xFF; })); },
         {"CUST", "--check"}, 4,
         "Header claims 4 records; 4 whole records found.\n"
         "3 memo texts would be carried (30 bytes).\n"
         "No repair needed: CUST.DBF (memo file CUST.FPT).\n",
         0},
    };
    for (const ReportCase &c : cases) {
        // The folder is named by the case's index, found from its address in the vector; this
        // needs c to be a reference, as a copy would lie elsewhere. With a fresh folder, no file
        // of an earlier case can be picked up.
        enter_fresh_folder(std::to_string(&c - cases.data()));
        c.make();
        ChildResult r = run_tblmend(c.args);
        // Takes a run for a check when an option comes first or when there is more than one
        // argument. This holds because the two-argument cases in the table all ask for a check; a
        // case with another option, such as --keep-old, would need a different test here.
        bool check = c.args[0][0] == '-' || c.args.size() > 1;
        const std::string &name = c.args[0][0] == '-' ? c.args[1] : c.args[0];
        EXPECT_EQ(r.status, c.status) << c.what;
        std::string report = c.report;
        bool memo = report.find("memo file") != std::string::npos;
        bool writes = report.find("Repaired table") != std::string::npos;
        // timeless() leaves T in place of the seconds, the one part of the output that differs
        // between runs, so the rest can be compared exactly.
        EXPECT_EQ(timeless(r.output), phases(name, c.records, check, memo, writes) + c.report + "Time taken: T seconds\n")
            << c.what;
    }
}

// The names in the current folder, sorted.
std::vector<std::string> names_in_here() {
    std::vector<std::string> out;
    DIR *d = opendir(".");
    // When the folder cannot be opened the condition is null at once and the list comes back
    // empty, which differs from any list the tests expect.
    while (const dirent *e = d != nullptr ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    if (d != nullptr) closedir(d);
    // readdir gives names in no fixed order; sorting lets the tests compare with a written list.
    std::sort(out.begin(), out.end());
    return out;
}

// Every entry of a folder with its bytes, mode, size and times.
std::map<std::string, std::string> snapshot(const std::string &dir) {
    std::map<std::string, std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    // The entries "." and ".." are kept on purpose of the comparison: a file created and removed
    // again leaves no entry of its own, but it changes the times of its folder, and those are in
    // the line for ".".
    while (const dirent *e = readdir(d)) {
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        char line[160];
        // ctime is included because it also moves on a change of mode, owner or link count, and
        // cannot be set back as mtime can. The access time is left out, since a check reads the
        // files and may move it.
        snprintf(line, sizeof line, "mode %o size %lld mtime %lld.%09ld ctime %lld.%09ld", unsigned(st.st_mode),
                 (long long)st.st_size, (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec, (long long)st.st_ctim.tv_sec,
                 st.st_ctim.tv_nsec);
        // Only plain files have their bytes read; opening a FIFO here would wait for a writer.
        out[e->d_name] = std::string(line) + (S_ISREG(st.st_mode) ? "\n" + read_file(path) : "");
    }
    closedir(d);
    return out;
}

// A check in a folder nobody may write to, of files nobody may write: it
// reads everything, and every entry of both folders stays as it was.
TEST_F(Report, CheckInAReadOnlyFolderChangesNothing) {
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // the run goes as nobody when the test is root
    enter_fresh_folder("here");
    ASSERT_EQ(mkdir("ro", 0777), 0);
    ASSERT_EQ(chdir("ro"), 0);
    write_memo(shape_with([](DbfShape *s) { s->version = 0xF5, s->count = 1; }));
    ASSERT_EQ(chdir(".."), 0);
    // The permissions are taken away after the files are written, and both snapshots come after
    // that, because chmod itself changes the ctime that a snapshot records.
    for (const char *f : {"ro/CUST.DBF", "ro/CUST.FPT"}) ASSERT_EQ(chmod(f, 0444), 0);
    ASSERT_EQ(chmod("ro", 0555), 0);
    ASSERT_EQ(chmod(".", 0555), 0);
    auto folder_before = snapshot("ro"), here_before = snapshot(".");
    RunSetup setup;
    // Root is not held back by permission bits, so without this a run by root would prove nothing
    // about a read-only folder.
    setup.as_nobody = true;
    ChildResult r = run_tblmend_with({"--check", "ro/cust"}, setup);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(timeless(r.output), phases("ro/cust", 4, true, true, false) +
                                      "Header claims 1 record; 4 whole records found.\n"
                                      "3 memo texts would be carried (30 bytes).\n"
                                      "Would repair ro/CUST.DBF (memo file ro/CUST.FPT); nothing was changed.\n"
                                      "Time taken: T seconds\n");
    EXPECT_EQ(snapshot("ro"), folder_before);
    EXPECT_EQ(snapshot("."), here_before);
    // Both folders get their write permission back, since a user other than root cannot remove
    // entries from a folder without it.
    chmod(".", 0755);
    chmod("ro", 0755);
}

// Every open failure says why, for a repair and for a check alike; a file
// that is no table ends a check with that fault's status.
TEST_F(Report, OpenFailuresGiveTheSystemsReason) {
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    // The status is the error number in eight bits: -60 gives 256 - 60 = 196, -70 gives 186 and
    // -200 gives 56.
    struct Case {
        const char *what;
        std::function<void()> make;
        const char *name;
        const char *report;  // after the row with the table's name
        int status;
    } cases[] = {
        {"missing", [] {}, "CUST", "Error Number   -60\r\nOpening File\r\nFile Name:\r\nCUST.DBF\r\nNo such file or directory", 196},
        {"missing folder", [] {}, "gone/CUST",
         "Error Number   -60\r\nOpening File\r\nFile Name:\r\nGONE/CUST.DBF\r\nNo such file or directory", 196},
        {"a directory", [] { mkdir("CUST.DBF", 0777); }, "CUST",
         "Error Number   -60\r\nOpening File\r\nFile Name:\r\nCUST.DBF\r\nIs a directory", 196},
        // Refused without waiting for a writer to open its other end.
        {"a FIFO", [] { mkfifo("CUST.DBF", 0666); }, "CUST",
         "Error Number   -60\r\nOpening File\r\nFile Name:\r\nCUST.DBF\r\n"
         "Not a plain file (a FIFO, device or socket): it is not opened.",
         196},
        {"a memo file that is a FIFO",
         [] {
             write_memo(shape_with([](DbfShape *s) { s->version = 0xF5; }));
             // The plain memo file has to go first, as mkfifo fails on a name that exists. The
             // table itself stays sound, so the error must name CUST.FPT.
             unlink("CUST.FPT");
             mkfifo("CUST.FPT", 0666);
         },
         "CUST",
         "Error Number   -60\r\nOpening File\r\nFile Name:\r\nCUST.FPT\r\n"
         "Not a plain file (a FIFO, device or socket): it is not opened.",
         196},
        {"not permitted",
         [] {
             write_plain(DbfShape{});
             chmod("CUST.DBF", 0);
         },
         "CUST", "Error Number   -60\r\nOpening File\r\nFile Name:\r\nCUST.DBF\r\nPermission denied", 196},
        {"memo file missing",
         [] {
             write_memo(shape_with([](DbfShape *s) { s->version = 0xF5; }));
             unlink("CUST.FPT");
         },
         "CUST", "Error Number   -60\r\nOpening File\r\nFile Name:\r\nCUST.FPT\r\nNo such file or directory", 196},
        // No system call failed: no reason line.
        {"shorter than a header", [] { write_file("CUST.DBF", "hello, you"); }, "CUST",
         "Error Number   -70\r\nReading File\r\nFile Name:\r\nCUST.DBF", 186},
        {"not a table", [] { write_file("CUST.DBF", Bytes(100, 'x')); }, "CUST",
         "Error Number  -200\r\nFile is not a Data File\r\nCUST.DBF\r\nNo framing of the header fits the records\r\n"
         "Header length 30840; 0 descriptors end at 32\r\nRecord length 30840; the column widths give 1", 56},
    };
    for (const Case &c : cases) {
        for (bool check : {false, true}) {
            enter_fresh_folder(std::string(c.what) + (check ? " check" : ""));
            // Lets the run as nobody use the folder freely, so in the "not permitted" case the
            // refusal comes from the mode of CUST.DBF alone.
            chmod(".", 0777);
            c.make();
            RunSetup setup;
            setup.as_nobody = strcmp(c.what, "not permitted") == 0;  // root may open anything
            std::vector<std::string> args = {c.name};
            if (check) args.insert(args.begin(), "-n");
            ChildResult r = run_tblmend_with(args, setup);
            EXPECT_EQ(r.status, c.status) << c.what << check;
            char working[80];
            snprintf(working, sizeof working, "Working on File: %8s\n", c.name);
            // rfind with position 0 tries just the start of the output, so this asks that the
            // output begins with these two lines.
            EXPECT_EQ(r.output.rfind(std::string(banner) + working, 0), 0u) << r.output;
            // The report has to be followed directly by the key prompt. This is what shows that no
            // reason line was added where no system call failed, and that nothing stands between a
            // reason and the prompt.
            EXPECT_NE(r.output.find(std::string("\r\n\r\n") + c.report + "\r\nPress a key ...\n"), std::string::npos)
                << c.what << check << "\n" << r.output;
            EXPECT_FALSE(file_exists("CUST.DBF.$T1JNL")) << c.what;
        }
    }
}

// A write that finds the disk full says so; the table stays as it was.
TEST_F(Report, FullDiskIsNamedAsTheReason) {
    write_plain(shape_with([](DbfShape *s) { s->count = 5; }));
    Bytes before = read_file("CUST.DBF");
    // The tool ends its process when it is done, so it runs in a child, and the fault plan is set
    // up inside that child to leave the test's own file calls alone.
    ChildResult r = run_child([] {
        FaultPlan plan;
        plan.op = FsOp::write;
        // Counts the calls of kind write from 1, so the very first write of the run fails.
        plan.fail_at = 1;
        plan.error = ENOSPC;
        FaultScope scope(plan);
        // tblmend_main takes its arguments as main does, through char pointers, so they are
        // writable arrays and not string literals, with a null pointer at the end.
        char prog[] = "tblmend", name[] = "CUST";
        char *argv[] = {prog, name, nullptr};
        tblmend_main(2, argv);
    });
    EXPECT_EQ(r.status, 136);  // -120 in eight bits
    // The journal is the first file written, and it goes again.
    EXPECT_NE(r.output.find("Error Number  -120\r\nWriting to File\r\nCUST.DBF.$T1JNL\r\nNo space left on device\r\n"
                            "Press a key ...\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("CUST left unchanged"), std::string::npos) << r.output;
    EXPECT_EQ(read_file("CUST.DBF"), before);
    EXPECT_EQ(names_in_here(), std::vector<std::string>{"CUST.DBF"});
}

}  // namespace

// --keep-old: the damaged files stay beside the repaired ones under the first
// name not yet taken, and an existing file of that name is never overwritten.
TEST_F(Report, KeepOldKeepsTheDamagedFilesUnderFreeNames) {
    enter_fresh_folder("keep");
    write_memo(shape_with([](DbfShape *s) { s->version = 0xF5, s->count = 2; }));
    // A next-free block inside the header: the memo file is replaced too.
    Bytes memo = read_file("CUST.FPT");
    // The first four bytes of the memo file hold the number of its next free block. Zero points at
    // the file's very beginning, while the entries themselves stay readable.
    memo.replace(0, 4, Bytes(4, '\0'));
    write_file("CUST.FPT", memo);
    const Bytes damaged_data = read_file("CUST.DBF");
    // Takes the first name the data file would be kept under. The memo side has no such file, so
    // the two are numbered apart: the data file goes to .old.2 and the memo file to .old.
    write_file("CUST.DBF.old", "someone's own file");

    ChildResult r = run_tblmend({"--keep-old", "CUST"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Damaged files kept as CUST.DBF.old.2 and CUST.FPT.old\n"), std::string::npos) << r.output;
    EXPECT_EQ(read_file("CUST.DBF.old"), "someone's own file");
    EXPECT_EQ(read_file("CUST.DBF.old.2"), damaged_data);
    EXPECT_EQ(read_file("CUST.FPT.old"), memo);
    EXPECT_NE(read_file("CUST.DBF"), damaged_data);
    EXPECT_NE(read_file("CUST.FPT"), memo);
    // The full list also shows that the run left no journal or other work file behind.
    EXPECT_EQ(names_in_here(), (std::vector<std::string>{"CUST.DBF", "CUST.DBF.old", "CUST.DBF.old.2", "CUST.FPT",
                                                         "CUST.FPT.old"}));

    // Once more on the repaired table: nothing needs a repair, so nothing is
    // replaced or kept and the table keeps its bytes, date included.
    const Bytes repaired = read_file("CUST.DBF");
    r = run_tblmend({"--keep-old", "CUST"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("No repair was needed: CUST.DBF (memo file CUST.FPT) is left as it was.\n"),
              std::string::npos) << r.output;
    // With .old and .old.2 taken, this is the name a second kept data file would have received.
    EXPECT_FALSE(file_exists("CUST.DBF.old.3"));
    EXPECT_EQ(read_file("CUST.DBF"), repaired);
}
