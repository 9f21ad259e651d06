// The expression evaluator on records of a small table: every form and
// function of the subset, and the refusals that name the word.
#include <cmath>

#include "../support/support.hpp"
#include "engine/indexes/index4internal.hpp"

namespace {

// Compiles expressions against a small customer table and checks their values, natural lengths and
// refusals. The fixture writes three records to a temporary folder and opens them as a table; a
// test then compiles a source text for that table, moves to a record and evaluates. A compiled
// expression belongs to no single record, so it can be evaluated again after a move or on raw
// record bytes. Expressions have to be freed by the test, while the fixture closes whatever table
// is open at the end.
class Expression : public InTempDir {
protected:
    void SetUp() override {
        // The base class goes first, since the table file is written under a relative name.
        InTempDir::SetUp();
        engine = fresh_engine();
        // Record numbers in the tests follow this order: 1 is ordinary with leading blanks in the
        // name, 2 is blank and marked deleted, 3 has an undecided logical and a code that stops
        // being a number after 7.5.
        std::vector<Bytes> recs = {
            record_of(cols, {"  Smith", "Oslo", "  -12.50", "20240229", "T", "0042"}),
            record_of(cols, {"", "", "", "", "F", ""}, '*'),
            record_of(cols, {"abc", "Rome", " 1234.56", "19991231", "?", " 7.5x"}),
        };
        write_file("CUST.DBF", dbf_bytes(cols, recs));
        table = table4open(&engine, "cust");
        ASSERT_NE(table, nullptr);
    }
    void TearDown() override {
        // The table stays null when the set-up stopped early, and there is nothing to close then.
        if (table != nullptr) table4close(table);
        InTempDir::TearDown();
    }
    ENGINE4 engine;
    TABLE4 *table = nullptr;
    // The expected lengths come from these widths: CITY with 6 and NAME with 10 make 16 when
    // joined.
    std::vector<Col> cols = {{"NAME", 'C', 10}, {"CITY", 'C', 6}, {"AMOUNT", 'N', 8, 2},
                             {"BORN", 'D', 8},  {"OK", 'L', 1},   {"CODE", 'C', 5}};
};

struct Case {
    int32_t recno;
    const char *source;
    char type;
    // Known from the expression alone, so it can exceed the value's length: TRIM(name) has length
    // 10 while its text on record 1 has 7 characters.
    uint32_t length;   // natural length
    const char *text;  // character result, or the logical ".T."/".F.", or null
    double number;     // numeric result, or a date's Julian day
};

TEST_F(Expression, EveryFormGivesItsValueTypeAndLength) {
    // Some results need a word. The minus between texts moves the blanks of the left one to the
    // end: Oslo, then the ten characters of the name, then two blanks. STR rounds halves away from
    // zero, so 2.5 gives 3 and -12.5 gives -13, and it fills a field that is too narrow with
    // stars. A single = stops at the end of the right operand, so city = 'Os' holds but 'Os' =
    // city does not. BINTOC flips the sign bit, high byte first, turning -2 into 7f ff ff fe, so
    // that negative numbers sort first.
    const Case cases[] = {
        {1, "name", 'C', 10, "  Smith   ", 0},
        {1, "CUST->city + Name", 'C', 16, "Oslo    Smith   ", 0},
        {1, "cust.CITY", 'C', 6, "Oslo  ", 0},
        {1, "city - name", 'C', 16, "Oslo  Smith     ", 0},
        {1, "UPPER(name)", 'C', 10, "  SMITH   ", 0},
        {1, "LOWER(city)", 'C', 6, "oslo  ", 0},
        {1, "TRIM(name)", 'C', 10, "  Smith", 0},
        {1, "RTRIM(city)+'|'", 'C', 7, "Oslo|", 0},
        {1, "LTRIM(name)", 'C', 10, "Smith   ", 0},
        {1, "ALLTRIM(name)+'|'", 'C', 11, "Smith|", 0},
        {1, "STR(amount)", 'C', 10, "       -13", 0},
        {1, "STR(amount, 8, 2)", 'C', 8, "  -12.50", 0},
        {1, "STR(amount, 5, 1)", 'C', 5, "-12.5", 0},
        {1, "STR(amount, 3)", 'C', 3, "-13", 0},
        {1, "STR(amount, 2)", 'C', 2, "**", 0},
        {3, "STR(amount, 7, 1)", 'C', 7, " 1234.6", 0},
        {1, "STR(2.5)", 'C', 10, "         3", 0},
        {1, "DTOS(born)", 'C', 8, "20240229", 0},
        {2, "DTOS(born)", 'C', 8, "        ", 0},
        {1, "DTOC(born)", 'C', 8, "02/29/24", 0},
        {2, "DTOC(born)", 'C', 8, "  /  /  ", 0},
        {1, "SUBSTR(name, 3, 3)", 'C', 3, "Smi", 0},
        {1, "SUBSTR(name, 8)", 'C', 3, "   ", 0},
        {1, "SUBSTR(city, 9, 2)", 'C', 2, "", 0},
        {1, "LEFT(city, 2) + RIGHT(name, 5)", 'C', 7, "Osth   ", 0},
        {1, "PADL(TRIM(city), 6)", 'C', 6, "  Oslo", 0},
        {1, "PADR(TRIM(city), 6, '*')", 'C', 6, "Oslo**", 0},
        {1, "PADR(name, 3)", 'C', 3, "  S", 0},
        {1, "IIF(ok, city, 'none')", 'C', 6, "Oslo  ", 0},
        {2, "IIF(ok, city, 'none')", 'C', 6, "none  ", 0},
        {1, "BINTOC(-2) + BINTOC(16843009)", 'C', 8, "\x7f\xff\xff\xfe\x81\x01\x01\x01", 0},
        {1, "amount", 'N', 8, nullptr, -12.5},
        {2, "amount", 'N', 8, nullptr, 0},
        {1, "amount * 2 + 1", 'N', 8, nullptr, -24},
        {1, "2 + 3 * 4 ** 2 / 8 - -1", 'N', 8, nullptr, 9},
        {1, "(2 + 3) * 4 % 3", 'N', 8, nullptr, 2},
        {1, "VAL(code)", 'N', 8, nullptr, 42},
        {3, "VAL(code)", 'N', 8, nullptr, 7.5},
        {2, "VAL(code)", 'N', 8, nullptr, 0},
        {1, "born", 'D', 8, nullptr, 2460370},
        {2, "born", 'D', 8, nullptr, 0},
        {1, "born + 1", 'D', 8, nullptr, 2460371},
        {1, "born - 60", 'D', 8, nullptr, 2460310},
        {3, "born - born", 'N', 8, nullptr, 0},
        {1, "ok", 'L', 1, ".T.", 0},
        {2, "ok", 'L', 1, ".F.", 0},
        {3, "ok", 'L', 1, ".F.", 0},
        {2, "DELETED()", 'L', 1, ".T.", 0},
        {1, "DELETED()", 'L', 1, ".F.", 0},
        {1, ".NOT. DELETED() .AND. ok", 'L', 1, ".T.", 0},
        {1, "!ok .OR. amount < 0", 'L', 1, ".T.", 0},
        {1, "city = 'Os'", 'L', 1, ".T.", 0},
        {1, "city == 'Os'", 'L', 1, ".F.", 0},
        {1, "city == 'Oslo  '", 'L', 1, ".T.", 0},
        {1, "'Os' = city", 'L', 1, ".F.", 0},
        {1, "TRIM(UPPER(city)) == \"OSLO\"", 'L', 1, ".T.", 0},
        {1, "city <> 'Rome' .AND. city # 'Lima' .AND. city != 'X'", 'L', 1, ".T.", 0},
        {1, "'sl' $ city", 'L', 1, ".T.", 0},
        {3, "amount >= 1234.56 .AND. amount <= 1234.56 .AND. born > born - 1", 'L', 1, ".T.", 0},
        {3, "city < name .AND. name > city", 'L', 1, ".T.", 0},
        {1, "[br]+'a'+\"c\"", 'C', 4, "brac", 0},
        {1, ".T. .AND. .y. .AND. !.F. .AND. !.n.", 'L', 1, ".T.", 0},
    };
    for (const Case &c : cases) {
        EXPR4REFUSAL refusal;
        EXPR4 *e = expr4compile_refusal(table, c.source, &refusal);
        ASSERT_NE(e, nullptr) << c.source << ": " << refusal.reason << " " << refusal.word;
        // The move comes after compiling, so the value has to be read from the record at
        // evaluation.
        ASSERT_EQ(table4go(table, c.recno), 0);
        EXPR4VALUE v;
        EXPECT_EQ(expr4evaluate(e, &v), 0) << c.source;
        EXPECT_EQ(char(v.type), c.type) << c.source;
        EXPECT_EQ(expr4length(e), c.length) << c.source;
        if (c.type == 'C') {
            // Explicit lengths make trailing blanks count. The expected text is measured with
            // strlen, so a case cannot contain a zero byte.
            EXPECT_EQ(Bytes(v.text, v.length), Bytes(c.text, strlen(c.text))) << c.source;
        } else if (c.type == 'L') {
            // Anything but a true value reads as false here, including the question mark in record
            // 3.
            EXPECT_STREQ(v.logical ? ".T." : ".F.", c.text) << c.source;
        } else if (c.type == 'D') {
            EXPECT_EQ(v.julian, int32_t(c.number)) << c.source;
        } else {
            EXPECT_NEAR(v.number, c.number, 1e-9) << c.source;
        }
        expr4free(e);
    }
}

// A key that is one character column is read from the record's bytes
// without the interpreter: it must give what the interpreter gives for
// the same text (here through a concatenation with nothing), on every
// record, deleted and blank ones among them, and on a raw record of other
// bytes than the table's current one.
TEST_F(Expression, APlainColumnGivesWhatTheInterpreterGives) {
    for (const char *name : {"NAME", "city", "CUST.CODE"}) {
        EXPR4REFUSAL refusal;
        EXPR4 *plain = expr4compile_refusal(table, name, &refusal);
        // Adding an empty literal keeps text and length the same, but the expression is no longer
        // a bare column.
        EXPR4 *through = expr4compile_refusal(table, (std::string(name) + "+''").c_str(), &refusal);
        ASSERT_NE(plain, nullptr) << name;
        ASSERT_NE(through, nullptr) << name;
        EXPECT_EQ(expr4length(plain), expr4length(through)) << name;
        // A byte outside ASCII in all columns shows whether either path alters the data; the first
        // byte is the deletion mark.
        Bytes odd(table->record_length, '\xE9');
        odd[0] = '*';
        // Number 0 stands for the made-up record, which is evaluated without moving the table; 1
        // to 3 are the stored ones.
        for (int32_t recno = 0; recno <= 3; recno++) {
            const char *record = odd.data();
            if (recno > 0) {
                ASSERT_EQ(table4go(table, recno), 0);
                record = table->record;
            }
            EXPR4VALUE a, b;
            ASSERT_EQ(expr4evaluate_record(plain, record, &a), 0);
            // The first result is still read after this second evaluation, so the two expressions
            // must not share a buffer for their text.
            ASSERT_EQ(expr4evaluate_record(through, record, &b), 0);
            EXPECT_EQ(a.type, b.type) << name << " " << recno;
            EXPECT_EQ(Bytes(a.text, a.length), Bytes(b.text, b.length)) << name << " " << recno;
            EXPECT_EQ(a.logical, b.logical);
            EXPECT_EQ(a.empty, b.empty);
        }
        expr4free(plain);
        expr4free(through);
    }
}

TEST_F(Expression, JulianDaysRoundTrip) {
    EXPECT_EQ(expr4julian(1970, 1, 1), 2440588);
    EXPECT_EQ(expr4julian(1997, 9, 9), 2450701);
    // A round trip alone would miss an error made alike in both directions, which is why two known
    // dates are checked first. Among these days, 2460370 is the leap day 2024-02-29 from record 1.
    for (int32_t day : {1721426, 2299161, 2440588, 2451545, 2460370, 5373484}) {
        int32_t y, m, d;
        expr4calendar(day, &y, &m, &d);
        EXPECT_EQ(expr4julian(y, m, d), day);
    }
}

struct Refusal {
    const char *source;
    int16_t code;
    // Spelled as in the source, so nosuch stays in lower case, and an unterminated string keeps
    // its opening quote.
    const char *word;
    const char *reason;
};

TEST_F(Expression, RefusalsNameTheWord) {
    // For incomplete input the word is the last one read, as the plus in "name +", and it is empty
    // for an empty source. An open bracket is named itself, not the place where its partner was
    // expected.
    const Refusal cases[] = {
        {"MYFUNC(name)", FAULT4_UNRECOGNIZED_FUNCTION, "MYFUNC", "user function"},
        {"UPPER(nosuch)", FAULT4_DATA_NAME_NOT_LOCATED, "nosuch", "unknown name"},
        {"other->name", FAULT4_DATA_NAME_NOT_LOCATED, "other", "another alias"},
        {"cust->nosuch", FAULT4_DATA_NAME_NOT_LOCATED, "nosuch", "unknown name"},
        {"born > CTOD('01/01/99')", FAULT4_UNRECOGNIZED_FUNCTION, "CTOD", "user function"},
        {"name + amount", FAULT4_SUBEXPRESSION_TYPE, "+", "type mismatch"},
        {"UPPER(amount)", FAULT4_SUBEXPRESSION_TYPE, "UPPER", "type mismatch"},
        {"SUBSTR(name)", FAULT4_PARAMETER_COUNT, "SUBSTR", "parameter count"},
        {"STR(amount, 1, 2, 3)", FAULT4_PARAMETER_COUNT, "STR", "parameter count"},
        {"'abc", FAULT4_UNTERMINATED_STRING, "'abc", "unterminated string"},
        {"(name", FAULT4_RIGHT_BRACKET_MISSING, "(", "syntax"},
        {"name city", FAULT4_UNEXPECTED_INFORMATION, "city", "syntax"},
        {"", FAULT4_EXPRESSION_INCOMPLETE, "", "syntax"},
        {"name +", FAULT4_EXPRESSION_INCOMPLETE, "+", "syntax"},
        {".NOT. name", FAULT4_SUBEXPRESSION_TYPE, ".NOT.", "type mismatch"},
        {"STR(amount, code)", FAULT4_SUBEXPRESSION_TYPE, "STR", "type mismatch"},
    };
    for (const Refusal &c : cases) {
        EXPR4REFUSAL refusal;
        EXPR4 *e = expr4compile_refusal(table, c.source, &refusal);
        EXPECT_EQ(e, nullptr) << c.source;
        // On the expected path e is null here, so expr4free has to accept null; it frees something
        // only when the compile wrongly succeeded.
        expr4free(e);
        EXPECT_EQ(refusal.code, c.code) << c.source;
        EXPECT_STREQ(refusal.word, c.word) << c.source;
        EXPECT_STREQ(refusal.reason, c.reason) << c.source;
    }
}

TEST_F(Expression, MemoColumnsAreRefused) {
    // The member is reused for a second table, so the first is closed here and TearDown closes the
    // new one.
    table4close(table);
    std::vector<Col> memo_cols = {{"NAME", 'C', 10}, {"NOTES", 'M', 10}};
    write_file("MEMO.DBF", dbf_bytes(memo_cols, {record_of(memo_cols, {"a", ""})}));
    table = table4open(&engine, "memo");
    ASSERT_NE(table, nullptr);
    EXPR4REFUSAL refusal;
    EXPECT_EQ(expr4compile_refusal(table, "name + notes", &refusal), nullptr);
    // NAME is a valid column, so the refusal must point at the memo column even though it comes
    // second.
    EXPECT_STREQ(refusal.word, "notes");
    EXPECT_STREQ(refusal.reason, "memo column");
}

TEST_F(Expression, DeepNestingIsRefusedNotOverflowed) {
    std::string deep;
    // The brackets are balanced and the expression is otherwise valid, so the depth is the only
    // ground for refusing it.
    for (int i = 0; i < 5000; i++) deep += "(";
    deep += "name";
    for (int i = 0; i < 5000; i++) deep += ")";
    EXPR4REFUSAL refusal;
    EXPECT_EQ(expr4compile_refusal(table, deep.c_str(), &refusal), nullptr);
    EXPECT_STREQ(refusal.reason, "too complex");
    std::string wide = "name";
    // A long chain has no brackets to nest, yet it must be refused as well: 5001 names of 10
    // characters would make a key of 50010.
    for (int i = 0; i < 5000; i++) wide += "+name";
    EXPECT_EQ(expr4compile_refusal(table, wide.c_str(), &refusal), nullptr);
}

}  // namespace
