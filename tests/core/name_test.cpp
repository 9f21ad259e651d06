#include "../support/support.hpp"

namespace {

// Without force an extension already there is kept, and a bare trailing dot counts as one. With
// force it is replaced. Dots in the directory part, as in ..\DATA\CUST, do not count, and a
// leading dot in the given extension is not doubled.
TEST(NameExt, Cases) {
    struct Case {
        const char *name, *ext;
        int force;
        const char *result;
    } cases[] = {
        {"CUST", "DBF", 0, "CUST.DBF"},
        {"cust.dbf", "DBF", 0, "CUST.DBF"},
        {"CUST.DBF", "FPT", 1, "CUST.FPT"},
        {"..\\DATA\\CUST", "DBF", 0, "..\\DATA\\CUST.DBF"},
        {"../data/cust", "DBF", 0, "../DATA/CUST.DBF"},
        {"CUST.", "DBF", 0, "CUST."},
        {"CUST.", "DBF", 1, "CUST.DBF"},
        {"CUST", ".FPT", 0, "CUST.FPT"},
        {"", "DBF", 0, ".DBF"},
        {"CUST", "MEMO", 0, "CUST.MEM"},  // at most the three characters the fit test counts
        {"CUST.DBF", ".TEXTS", 1, "CUST.TEX"},
    };
    for (const Case &c : cases) {
        char buf[258];
        // The name is changed in place, so the literal is first copied to a buffer with room to
        // grow.
        strcpy(buf, c.name);
        u4name_ext(buf, sizeof buf, c.ext, c.force);
        EXPECT_STREQ(buf, c.result) << c.name;
    }
}

TEST(NameExt, NameThatDoesNotFitIsSevere) {
    ChildResult r = run_child([] {
        char buf[8] = "ABCD";
        u4name_ext(buf, sizeof buf, "DBF", 0);  // 4 + 3 + 2 is not below 8... 9 >= 8
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("u4name_ext()"), std::string::npos);
    EXPECT_EQ(run_child([] {
                  // The same sum, 4 + 3 + 2 = 9, is below 10, so this buffer passes and the child
                  // ends normally.
                  char buf[10] = "ABCD";
                  u4name_ext(buf, sizeof buf, "DBF", 0);
              }).status,
              0);
}

// The fit test counts three characters of a longer extension; only those
// are copied, so a buffer that passed the test is never written past.
TEST(NameExt, LongerExtensionStaysInsideTheBuffer) {
    EXPECT_EQ(run_child([] {
                  char small[10] = "ABCD";
                  // Copied whole, ABCD.FPTEXTRA would need 14 bytes with its terminator; the
                  // buffer has 10.
                  u4name_ext(small, sizeof small, "FPTEXTRA", 0);
                  if (strcmp(small, "ABCD.FPT") != 0) _exit(3);
              }).status,
              0);
}

// The two flags choose whether the directory and the extension stay in the result. The dot in
// A.B\CUST belongs to the directory, so the name has no extension to drop.
TEST(NamePiece, Cases) {
    struct Case {
        const char *name;
        int path, ext;
        const char *result;
    } cases[] = {
        {"C:\\DATA\\CUST.DBF", 0, 0, "CUST"},
        {"C:\\DATA\\CUST.DBF", 1, 0, "C:\\DATA\\CUST"},
        {"C:\\DATA\\CUST.DBF", 0, 1, "CUST.DBF"},
        {"C:\\DATA\\cust.dbf", 1, 1, "C:\\DATA\\CUST.DBF"},
        {"A.B\\CUST", 0, 0, "CUST"},
        {"a.b/cust.dbf", 0, 0, "CUST"},
        {"", 0, 0, ""},
    };
    for (const Case &c : cases) {
        char out[64];
        u4name_piece(out, sizeof out, c.name, c.path, c.ext);
        EXPECT_STREQ(out, c.result) << c.name;
    }
}

TEST(NamePiece, ElevenByteResultTakesTenCharacters) {
    EXPECT_EQ(run_child([] {
                  // The size that matters is the result's, not the input's: ten characters and the
                  // terminator fill the 11 bytes, and the dropped .DBF costs nothing. One letter
                  // more is severe.
                  char out[11];
                  u4name_piece(out, sizeof out, "ABCDEFGHIJ.DBF", 0, 0);
              }).status,
              0);
    ChildResult r = run_child([] {
        char out[11];
        u4name_piece(out, sizeof out, "ABCDEFGHIJK.DBF", 0, 0);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("u4name_piece()"), std::string::npos);
}

TEST(CopyBounded, CutsAndEnds) {
    char buf[19];
    EXPECT_EQ(u4copy_bounded(buf, "MM/DD/YY", sizeof buf), 8);
    EXPECT_STREQ(buf, "MM/DD/YY");
    char small[11];
    // The count returned is of characters copied, without the terminator: 11 bytes hold 10 of the
    // 12 letters.
    EXPECT_EQ(u4copy_bounded(small, "ABCDEFGHIJKL", sizeof small), 10);
    EXPECT_STREQ(small, "ABCDEFGHIJ");
}

TEST(StampToday, YearLessNineteenHundred) {
    int y, m, d;
    clock4today(&y, &m, &d);
    uint8_t stamp[3];
    u4stamp_today(stamp);
    // One byte holds the year as an offset from 1900, so 2024 is stored as 124; the cast gives the
    // expected value the same eight-bit range.
    EXPECT_EQ(stamp[0], uint8_t(y - 1900));
    EXPECT_EQ(stamp[1], m);
    EXPECT_EQ(stamp[2], d);
}

}  // namespace
