/*
 * Checks how memo text travels between a column's buffer, the ten-character reference in the
 * record and the memo file. Some tests create a table through the engine, assign text, move or
 * close, and then read the stored bytes; others write table and memo files by hand to bring in odd
 * references and failing reads. Text is loaded on demand for the current record, so the order of
 * moving, reading the text and asking for its length matters throughout.
 */
#include "../support/support.hpp"

namespace {

class MemoColumns : public InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        engine = fresh_engine();
    }
    // One character column and one memo column; the empty entry ends the list. The tests count on
    // this layout for their byte offsets.
    TABLE4 *create() {
        COLUMN4SPEC columns_wanted[] = {{"NAME", 'C', 8, 0}, {"NOTES", 'M', 10, 0}, {}};
        return table4create(&engine, "T", columns_wanted, nullptr);
    }
    ENGINE4 engine;
};

TEST_F(MemoColumns, AssignedTextReachesTheMemoFileWhenTheRecordIsFlushed) {
    TABLE4 *t = create();
    ASSERT_NE(t, nullptr);
    COLUMN4 *notes = column4by_number(t, 2);
    ASSERT_EQ(table4append_blank(t), 0);
    Bytes memo_before = read_file("T.FPT");
    Bytes hundred(100, 'h');
    ASSERT_EQ(column4memo_assign(notes, hundred.c_str()), 0);
    // Assigning changes neither the memo file nor the record's reference, which is still ten
    // blanks. The text is stored later, when the next append or the close leaves the record.
    EXPECT_EQ(read_file("T.FPT"), memo_before);
    EXPECT_EQ(Bytes(column4place(notes), 10), Bytes(10, ' '));
    ASSERT_EQ(table4append_blank(t), 0);
    ASSERT_EQ(column4memo_assign_n(notes, "second", 6), 0);
    ASSERT_EQ(table4append_blank(t), 0);
    ASSERT_EQ(column4memo_assign(notes, ""), 0);
    EXPECT_EQ(table4close(t), 0);
    Bytes data = read_file("T.DBF");
    // The header is 32 + 2 * 32 + 1 = 97 bytes and a record 1 + 8 + 10 = 19, so the reference
    // starts 9 bytes into each record.
    size_t first = 97;  // header length; the record length is 19
    EXPECT_EQ(data.substr(first + 9, 10), "         1");
    EXPECT_EQ(data.substr(first + 19 + 9, 10), "         2");
    // An empty text on a record that never had one takes no block and leaves the reference blank.
    EXPECT_EQ(data.substr(first + 38 + 9, 10), Bytes(10, ' '));
    Bytes memo = read_file("T.FPT");
    // Blocks 1 and 2 are taken, so the next free one is 3. With blocks of 1024 bytes the texts
    // begin at 1024 and 2048, each behind an 8-byte entry header, and the last entry isn't padded
    // to a full block.
    EXPECT_EQ(be32(memo, 0), 3u);
    EXPECT_EQ(memo.substr(1024 + 8, 100), hundred);
    EXPECT_EQ(memo.size(), 2048u + 8 + 6);
}

TEST_F(MemoColumns, TextIsReadOnceAndBlankOrOddReferencesAreEmpty) {
    std::vector<Col> cols = {{"M", 'M', 10}};
    std::vector<Bytes> refs;
    write_file("T.FPT", fpt_bytes(64, {{"the text"}}, &refs));
    DbfShape shape;
    shape.version = 0xF5;
    write_file("T.DBF", dbf_bytes(cols, {record_of(cols, {refs[0]}), record_of(cols, {""}),
                                          record_of(cols, {"        -3"}), record_of(cols, {"abc"})},
                                  shape));
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    COLUMN4 *m = column4by_number(t, 1);
    ASSERT_EQ(table4top(t), 0);
    {
        FaultScope scope(FaultPlan{});
        fault_plan.op = FsOp::read;
        // Set far beyond the reads made here, so none fails and the plan serves only to count
        // them.
        fault_plan.fail_at = 1000000;
        EXPECT_STREQ(column4memo_text(m), "the text");
        EXPECT_STREQ(column4memo_text(m), "the text");
        EXPECT_EQ(fault_plan.calls, 2);  // entry header and text, once
    }
    // Records 2 to 4 hold a blank, a negative and a non-numeric reference, and each must read as
    // empty text, not as a fault.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(table4skip(t, 1), 0);
        EXPECT_STREQ(column4memo_text(m), "");
        EXPECT_EQ(column4memo_length(m), 0);
    }
    EXPECT_EQ(table4close(t), 0);
}

TEST_F(MemoColumns, ZeroBytesSurviveTheLengthAwareCopy) {
    TABLE4 *t = create();
    ASSERT_NE(t, nullptr);
    COLUMN4 *notes = column4by_number(t, 2);
    ASSERT_EQ(table4append_blank(t), 0);
    ASSERT_EQ(column4memo_assign_n(notes, "a\0b", 3), 0);
    ASSERT_EQ(table4append_blank(t), 0);
    ASSERT_EQ(column4memo_assign(notes, Bytes("c\0d", 3).c_str()), 0);  // cut at the zero byte
    auto text_of = [&] {
        // Two statements on purpose: inside one constructor call the arguments may be evaluated in
        // either order, and the length could be asked for before the text is loaded.
        const char *text = column4memo_text(notes);  // loads the text, then its length is known
        return Bytes(text, column4memo_length(notes));
    };
    ASSERT_EQ(table4top(t), 0);
    EXPECT_EQ(text_of(), Bytes("a\0b", 3));
    ASSERT_EQ(table4skip(t, 1), 0);
    EXPECT_EQ(text_of(), "c");
    table4close(t);
}

TEST_F(MemoColumns, ReplacingATextOnAStoredRecord) {
    TABLE4 *t = create();
    ASSERT_NE(t, nullptr);
    COLUMN4 *notes = column4by_number(t, 2);
    ASSERT_EQ(table4append_blank(t), 0);
    ASSERT_EQ(column4memo_assign(notes, "short"), 0);
    ASSERT_EQ(table4append_blank(t), 0);
    ASSERT_EQ(table4go(t, 1), 0);
    ASSERT_EQ(column4memo_assign(notes, "longer but still one block"), 0);
    // Leaving record 1 and coming back makes the engine store the new text, so the checks below
    // see the stored state.
    ASSERT_EQ(table4go(t, 2), 0);
    ASSERT_EQ(table4go(t, 1), 0);
    // The new text takes 8 + 26 = 34 bytes, which fits the block "short" was in, so the reference
    // stays 1.
    EXPECT_EQ(column4long(notes), 1);  // replaced in place
    EXPECT_STREQ(column4memo_text(notes), "longer but still one block");
    ASSERT_EQ(column4memo_assign(notes, ""), 0);
    table4close(t);
    // Emptying a text that had a block writes a reference of 0, unlike the blanks of a record that
    // never had one.
    EXPECT_EQ(read_file("T.DBF").substr(97 + 9, 10), "         0");
}

TEST_F(MemoColumns, MemoReferencePastTheEndGivesNoneAndAFault) {
    std::vector<Col> cols = {{"M", 'M', 10}};
    write_file("T.FPT", fpt_bytes(64, {}, nullptr));
    DbfShape shape;
    shape.version = 0xF5;
    // Block 4000 at 64 bytes a block would start at byte 256000, far past the end of a memo file
    // without entries.
    write_file("T.DBF", dbf_bytes(cols, {record_of(cols, {ref_of(4000)})}, shape));
    TABLE4 *t = table4open(&engine, "T");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(table4top(t), 0);
    // Starts as something other than null, so the null checked below must come from the call.
    const char *text = "x";
    Bytes out = capture_stdout([&] { text = column4memo_text(column4by_number(t, 1)); });
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(engine.fault_code, -70);
    EXPECT_EQ(column4memo_assign(column4by_number(t, 1), text), -1);
    EXPECT_EQ(t->memos[0].must_reread, 1);
    table4close(t);
}

// A read that fails leaves no text: the length is 0, not the capacity of
// the buffer an earlier text left.
TEST_F(MemoColumns, FailedReadLeavesLengthZero) {
    std::vector<Col> cols = {{"M", 'M', 10}};
    std::vector<Bytes> refs;
    write_file("T.FPT", fpt_bytes(64, {{"a text of some length"}}, &refs));
    DbfShape shape;
    shape.version = 0xF5;
    write_file("T.DBF", dbf_bytes(cols, {record_of(cols, {refs[0]}), record_of(cols, {ref_of(4000)}),
                                          record_of(cols, {refs[0]})},
                                  shape));
    struct Case {
        const char *what;
        int32_t recno;
        FsOp op;  // any: no call fails
    } cases[] = {{"entry past the end", 2, FsOp::any}, {"failed read of the entry", 3, FsOp::read}};
    // Each case first loads a good text, so that a filled buffer exists when the next read fails.
    // Record 3 has the same valid reference as record 1, so there only the failing read call can
    // cause the null.
    for (const Case &c : cases) {
        engine = fresh_engine();
        TABLE4 *t = table4open(&engine, "T");
        ASSERT_NE(t, nullptr);
        COLUMN4 *m = column4by_number(t, 1);
        ASSERT_EQ(table4top(t), 0);
        EXPECT_STREQ(column4memo_text(m), "a text of some length");
        ASSERT_EQ(table4go(t, c.recno), 0);
        FaultPlan plan;
        plan.op = c.op;
        plan.fail_at = c.op == FsOp::any ? 0 : 1;
        {
            FaultScope scope(plan);
            capture_stdout([&] { EXPECT_EQ(column4memo_text(m), nullptr) << c.what; });
        }
        EXPECT_LT(engine.fault_code, 0) << c.what;
        EXPECT_EQ(column4memo_length(m), 0) << c.what;
        // Cleared so that the close runs on an engine without a pending fault.
        engine.fault_code = 0;
        table4close(t);
    }
}

TEST_F(MemoColumns, AllocationTakesTheAppendLock) {
    TABLE4 *t = create();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(table4append_blank(t), 0);
    ASSERT_EQ(column4memo_assign(column4by_number(t, 2), "text"), 0);
    ASSERT_EQ(table4flush_record(t), 0);
    EXPECT_EQ(t->append_locked, 1);  // taken for the allocation, next to the record lock
    // The append lock is tracked in its own field and isn't counted here; the one lock held is the
    // record's.
    EXPECT_EQ(t->locks_held, 1);
    table4close(t);
}

}  // namespace
