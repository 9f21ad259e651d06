/*
 * Checks column lookup, reading and assignment against a real table file. The fixture writes a
 * one-record T.DBF, opens it and moves to that record. The tests then fetch a column by its number
 * from 1, read or assign it, and compare the raw bytes of its place in the record buffer. Teardown
 * closes the tables before the temporary directory's own teardown.
 */
#include "../support/support.hpp"

namespace {

class Columns : public InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        cols = {{"NAME", 'C', 300}, {"AMOUNT", 'N', 8, 2}, {"OK", 'L', 3}, {"NOTE", 'C', 6}, {"NIL", 'C', 0}};
        Bytes rec = record_of(cols, {Bytes(300, 'x'), "   12.50", "T", Bytes("ab\0cd", 5) + "e"});
        // Marks the column's byte 256, the first one past the text cut; the leading 1 skips the
        // byte before the first column. A text reading one byte too many would end in Y.
        rec.replace(1 + 256, 1, "Y");
        write_file("T.DBF", dbf_bytes(cols, {rec}));
        engine = fresh_engine();
        table = table4open(&engine, "T");
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(table4top(table), 0);
    }
    void TearDown() override {
        engine4close_all(&engine);
        InTempDir::TearDown();
    }
    std::vector<Col> cols;
    ENGINE4 engine;
    TABLE4 *table = nullptr;
};

TEST_F(Columns, DescriptionByNumber) {
    COLUMN4 *first = column4by_number(table, 1);
    COLUMN4 *last = column4by_number(table, 5);
    EXPECT_STREQ(column4name(first), "NAME");
    EXPECT_EQ(column4length(first), 300);
    EXPECT_EQ(column4type(column4by_number(table, 2)), 'N');
    EXPECT_EQ(column4decimals(column4by_number(table, 2)), 2);
    EXPECT_STREQ(column4name(last), "NIL");
    // A zero-width column still gets an offset: 1 + 300 + 8 + 3 + 6 = 318, just past the last byte
    // in use.
    EXPECT_EQ(last->offset, 1 + 300 + 8 + 3 + 6);
}

TEST_F(Columns, NumbersOutsideTheColumnsGiveNone) {
    for (int16_t n : {int16_t(0), int16_t(-1), int16_t(6), int16_t(INT16_MAX), int16_t(INT16_MIN)})
        EXPECT_EQ(column4by_number(table, n), nullptr) << n;
    // A number out of range is an ordinary answer, so it leaves no fault pending that would block
    // later calls.
    EXPECT_EQ(engine.fault_code, 0);
}

// Widths are unsigned 16-bit: a character column of 40000 reads 40000.
TEST_F(Columns, WidthsAboveInt16ReadWhole) {
    std::vector<Col> wide = {{"BIG", 'C', 40000}, {"MOST", 'C', 65000}};
    for (size_t i = 0; i < wide.size(); i++) {
        // Both rounds reuse the name W.DBF, so the table is closed before the next round rewrites
        // it. Read as signed 16-bit, 40000 would come out as -25536.
        write_file("W.DBF", dbf_bytes({wide[i]}, {record_of({wide[i]}, {"w"})}));
        TABLE4 *w = table4open(&engine, "W");
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(column4length(column4by_number(w, 1)), wide[i].length);
        EXPECT_EQ(table4close(w), 0);
    }
}

TEST_F(Columns, TextIsCutAt256AndAssignBlankFills) {
    COLUMN4 *name = column4by_number(table, 1);
    const char *text = column4text(name);
    EXPECT_EQ(strlen(text), 256u);
    EXPECT_EQ(Bytes(text, 256), Bytes(256, 'x'));
    // Cleared first so that the 1 below can come from the assignment alone.
    table->record_changed = 0;
    column4assign(name, text);
    EXPECT_EQ(table->record_changed, 1);
    // 256 characters go back and the other 300 - 256 = 44 bytes, the Y among them, turn blank.
    EXPECT_EQ(Bytes(column4place(name) + 256, 44), Bytes(44, ' '));
}

TEST_F(Columns, ZeroByteEndsTheTextButNotThePlace) {
    COLUMN4 *note = column4by_number(table, 4);
    EXPECT_STREQ(column4text(note), "ab");
    EXPECT_EQ(Bytes(column4place(note), 6), Bytes("ab\0cde", 6));
    column4assign(note, column4text(note));
    EXPECT_EQ(Bytes(column4place(note), 6), "ab    ");
    // Eight bytes are offered to a place of six: the zero byte is copied like any other and the
    // rest is cut after 5. The literal is split so that the digits do not join the octal escape.
    column4assign_n(note, "1\0" "2345678", 8);
    EXPECT_EQ(Bytes(column4place(note), 6), Bytes("1\0" "2345", 6));
}

TEST_F(Columns, NumbersAreCopiedAsCharacters) {
    COLUMN4 *amount = column4by_number(table, 2);
    EXPECT_STREQ(column4text(amount), "   12.50");
    // No alignment or decimal formatting for a numeric column: five characters go in from the left
    // and three blanks follow.
    column4assign(amount, "12.50");
    EXPECT_EQ(Bytes(column4place(amount), 8), "12.50   ");
    EXPECT_STREQ(column4text(column4by_number(table, 5)), "");
}

TEST_F(Columns, CharacterAndWholeNumbers) {
    COLUMN4 *ok = column4by_number(table, 3);
    EXPECT_EQ(column4char(ok), 'T');
    column4assign_char(ok, 'F');
    EXPECT_EQ(Bytes(column4place(ok), 3), "F  ");
    COLUMN4 *note = column4by_number(table, 4);
    struct Case {
        const char *chars;
        int32_t value;
    } reads[] = {{"      ", 0}, {"    12", 12}, {"-3    ", -3}, {"12abcd", 12}};
    for (const Case &c : reads) {
        column4assign(note, c.chars);
        EXPECT_EQ(column4long(note), c.value) << c.chars;
    }
    column4assign_long(note, 1);
    EXPECT_EQ(Bytes(column4place(note), 6), "     1");
    // 1000 needs four characters and the place has three, so it is filled with stars, not cut
    // digits.
    column4assign_long(ok, 1000);
    EXPECT_EQ(Bytes(column4place(ok), 3), "***");
}

TEST_F(Columns, NoTableIsSevereAPendingFaultGivesNone) {
    // Column 1 exists, but a pending fault makes the lookup give null until the code is cleared.
    engine.fault_code = -70;
    EXPECT_EQ(column4by_number(table, 1), nullptr);
    engine.fault_code = 0;
    ChildResult r = run_child([] { column4by_number(nullptr, 1); });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("  -930\r\nUnexpected Parameter\r\nNull Data File Pointer"), std::string::npos);
}

}  // namespace
