/*
 * Checks the conversions between fixed-width text and numbers, blank trimming and upper-casing,
 * mostly at the edges of their widths.
 */
#include "../support/support.hpp"

namespace {

// Reading skips leading blanks and tabs and stops at the first character that is no digit, a zero
// byte included. The value wraps to 32 bits: 4294967297 is 2^32 + 1 and gives 1.
TEST(TextToLong, Cases) {
    struct Case {
        Bytes text;
        int32_t value;
    } cases[] = {
        {"          ", 0},    {"        12", 12}, {"\t-7", -7},     {"12a3", 12},
        {"+", 0},             {"-3", -3},         {"4294967297", 1}, {Bytes("1\0" "2", 3), 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(conv4text_to_long(c.text.data(), int16_t(c.text.size())), c.value) << c.text;
    Bytes wide(200, ' ');
    wide[150] = '9';  // past the 127 characters that count
    EXPECT_EQ(conv4text_to_long(wide.data(), 200), 0);
    // Index 126 is the 127th character, the last one that counts; the 9 at index 150 stays
    // ignored.
    wide[126] = '8';
    EXPECT_EQ(conv4text_to_long(wide.data(), 200), 8);
}

TEST(LongToText, Cases) {
    struct Case {
        int32_t value;
        int16_t width;
        const char *text;
    } cases[] = {
        {1, 10, "         1"}, {0, 10, "         0"}, {-920, 6, "  -920"}, {-12345, 5, "*****"},
        {100000, 5, "*****"},  {-60, 6, "   -60"},     {0, 6, "     0"},  {99999, 5, "99999"},
        {INT32_MIN, 11, "-2147483648"},
    };
    for (const Case &c : cases) {
        char buf[16] = {};
        conv4long_to_text(c.value, buf, c.width);
        EXPECT_EQ(Bytes(buf, size_t(c.width)), c.text) << c.value;
    }
}

TEST(TrimBlanks, Cases) {
    char a[11] = "NAME      ";
    conv4trim_blanks(a, 11);
    EXPECT_STREQ(a, "NAME");
    // No terminator here: size 11 makes index 10 the end, so K gives way to the zero byte and the
    // # past it must survive.
    char b[12] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', '#'};
    conv4trim_blanks(b, 11);
    EXPECT_STREQ(b, "ABCDEFGHIJ");
    EXPECT_EQ(b[11], '#');
    char c[6] = {' ', ' ', ' ', ' ', ' ', '#'};
    conv4trim_blanks(c, 5);
    EXPECT_STREQ(c, "");
    EXPECT_EQ(c[5], '#');
}

TEST(Upper, OnlyAsciiLetters) {
    // The literal is split because a hex escape would otherwise take the 9 as a further digit.
    char name[] = "c:\\Data\\cust.dbf\xE4" "9";
    EXPECT_STREQ(conv4upper(name), "C:\\DATA\\CUST.DBF\xE4" "9");
}

}  // namespace
