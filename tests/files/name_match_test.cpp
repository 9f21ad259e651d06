#include <sys/stat.h>

#include "../support/support.hpp"

namespace {

class NameMatch : public InTempDir {};

std::string match(const char *name) {
    char path[1024];
    EXPECT_EQ(file4match_name(name, path, sizeof path), 0) << name;
    return path;
}

TEST_F(NameMatch, ComponentsMatchWithoutRegardToCase) {
    // One folder down, so that ".." is the test's own folder and not the
    // shared temporary folder, where any other program may put an "x".
    enter_fresh_folder("work");
    mkdir("data", 0777);
    write_file("data/cust.dbf", "x");
    write_file("data/Cust.fpt", "x");
    write_file("data/CUST.FPT", "x");
    EXPECT_EQ(match("DATA\\CUST.DBF"), "data/cust.dbf");
    EXPECT_EQ(match("DATA/CUST.DBF"), "data/cust.dbf");
    EXPECT_EQ(match("DATA/CUST.FPT"), "data/CUST.FPT");   // the exact match wins
    EXPECT_EQ(match("data/cust.FPT"), "data/CUST.FPT");   // first in byte order
    EXPECT_EQ(match("DATA/NEW.DBF"), "data/NEW.DBF");     // a new file keeps its name
    EXPECT_EQ(match("..\\X"), "../X");
    EXPECT_TRUE(file4name_exists("data/CUST.DBF"));
    EXPECT_FALSE(file4name_exists("data/CUST.CDX"));
}

TEST_F(NameMatch, OpenFindsTheFileAsDosWould) {
    mkdir("Data", 0777);
    write_file("Data/orders.dbf", "abc");
    ENGINE4 e = fresh_engine();
    DISKFILE4 f;
    ASSERT_EQ(disk4open(&f, &e, "DATA\\ORDERS.DBF", 1), 0);
    EXPECT_EQ(disk4length(&f), 3);
    EXPECT_STREQ(f.name, "DATA\\ORDERS.DBF");
    disk4close(&f);
}

TEST_F(NameMatch, ArbitraryNamesNeverOverflow) {
    std::string long_component(300, 'N');
    char small[16];
    EXPECT_EQ(file4match_name(long_component.c_str(), small, sizeof small), -1);
    EXPECT_EQ(file4match_name("ABCDEFGHIJKLMNOPQRSTU", small, sizeof small), -1);
    EXPECT_EQ(file4match_name("", small, sizeof small), 0);
    EXPECT_STREQ(small, ".");
    EXPECT_EQ(file4match_name("//\\\\", small, sizeof small), 0);
    EXPECT_STREQ(small, "/");
}

}  // namespace
