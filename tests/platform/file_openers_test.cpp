/*
 * Checks that process4find_opener reports another process holding a listed file, using a forked
 * child as the holder. Two pipes fix the order: the child reports on ready once its file is open,
 * and holds it until a byte arrives on done.
 */
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "../support/support.hpp"

namespace {

class FileOpeners : public InTempDir {};

// A child holds the file open (by another name: a second link); this
// process's own descriptors on it do not count.
TEST_F(FileOpeners, AnotherProcessIsFoundByTheFileNotTheName) {
    write_file("T.DBF", "table");
    write_file("OTHER.DBF", "other");
    ASSERT_EQ(link("T.DBF", "ALIAS.DBF"), 0);
    int own = open("T.DBF", O_RDONLY);
    // MISSING.DBF sits at index 0, so the expected which of 1 shows that it counts places in this
    // list.
    const char *paths[] = {"MISSING.DBF", "T.DBF"};
    PROCESS4OPENER opener = {};
    EXPECT_EQ(process4find_opener(paths, 2, &opener), 0) << "found process " << opener.pid;

    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_NAME, "holder");
        int fd = open("ALIAS.DBF", O_RDONLY);
        (void)!write(ready[1], "k", 1);
        char c;
        (void)!read(done[0], &c, 1);
        close(fd);
        // _exit keeps the child from running the rest of the tests.
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    opener = {};
    EXPECT_EQ(process4find_opener(paths, 2, &opener), 1);
    EXPECT_EQ(opener.pid, child);
    EXPECT_STREQ(opener.name, "holder");
    EXPECT_EQ(opener.which, 1);
    const char *other[] = {"OTHER.DBF"};
    EXPECT_EQ(process4find_opener(other, 1, &opener), 0);
    ASSERT_EQ(write(done[1], "d", 1), 1);
    int status;
    waitpid(child, &status, 0);
    EXPECT_EQ(process4find_opener(paths, 2, &opener), 0);
    close(own);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

}  // namespace
