// The report of what a run found and did, written after the closing message
// as plain lines. With --check the same findings are worded as what a repair
// would do, and nothing has been done.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/platform4.hpp"
#include "tool/command.hpp"

namespace {

// Where the lines go while report4lines runs.
void (*line_sink)(const char *line, void *context) = nullptr;
// Handed back unchanged with each line, so a callback can reach its own state. It is set together
// with line_sink at the start of report4lines and the pair is shared by the whole file, so a
// callback must not start another report: the rest of the outer one would go to the inner one's
// sink.
void *line_context = nullptr;

// The attribute lets the compiler check the arguments against the format, which matters with so
// many PRI macros and casts below.
void line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Formats one line on the stack and passes it to the sink without a newline. The text is gone once
// this returns, so a sink that keeps lines must copy them. The buffer takes two paths and the
// words around them; longer text is cut but still terminated, and a line that fails to format is
// skipped.
void line(const char *format, ...) {
    char text[2 * REPORT4_PATH + 128];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    line_sink(text, line_context);
}

// The sink for the console. It adds the newline that line() leaves out and has no use for a
// context.
void print_line(const char *text, void *) {
    console4puts(text);
    console4puts("\n");
}

// The stored date bytes as a date (year byte, month, day).
void date_text(const uint8_t *date, char *text, size_t size) {
    // Month and day are printed unchecked, so a damaged byte may take three digits: with a
    // four-digit year, 255 and 255 give 12 characters, which still fit the callers' 16 bytes.
    snprintf(text, size, "%04u-%02u-%02u", header4year(date[0]), unsigned(date[1]), unsigned(date[2]));
}

// Zero takes the "s" too: "0 whole records". A negative count cast to uint64_t becomes huge and so
// reads as a plural.
const char *plural(uint64_t count) { return count == 1 ? "" : "s"; }

// One repair: the wording of a repair done, and of one a check found.
struct Wording {
    const char *done;
    const char *would;
};

// Callers pass a temporary Wording. The result stays valid because it points to a string literal,
// not into the temporary.
const char *say(const Wording &w, int check) { return check ? w.would : w.done; }

}  // namespace

void report4print(const REPORT4 *report, int check) { report4lines(report, check, print_line, nullptr); }

// Calls the callback once per line, in order, before returning. It must not be null: the header,
// outcome and time lines are written for every report.
void report4lines(const REPORT4 *report, int check, void (*each)(const char *line, void *context), void *context) {
    line_sink = each;
    line_context = context;
    // Ready-made text goes through "%s", so a percent sign in it is not taken as a format.
    if (report->recovered[0] != '\0') line("%s", report->recovered);
    line("Header %s %" PRId64 " record%s; %ld whole record%s found.", check ? "claims" : "claimed",
         report->claimed_records, plural(uint64_t(report->claimed_records)), long(report->records),
         plural(uint64_t(report->records)));
    // The partial record follows the whole ones, hence the + 1: with 10 whole records and 7 bytes
    // left over, this reads "Partial record 11 of 7 bytes dropped."
    if (report->partial_bytes != 0)
        line("Partial record %ld of %" PRIu32 " byte%s %s.", long(report->records) + 1, report->partial_bytes,
             plural(report->partial_bytes), say({"dropped", "would be dropped"}, check));
    if (report->date_fixed)
        line("Impossible date (year byte %u, month %u, day %u) %s today's.", unsigned(report->old_date[0]),
             unsigned(report->old_date[1]), unsigned(report->old_date[2]),
             say({"replaced by", "would be replaced by"}, check));
    // An impossible date already has its line above, so this one covers only a valid date in a
    // table that is rewritten.
    if (!report->date_fixed && report->changed && report->opened) {
        // A valid date is replaced too: the repaired table is written today.
        char old_text[16], new_text[16];
        date_text(report->old_date, old_text, sizeof old_text);
        // A check words the new date as "today's" and compares nothing. A repair names the date
        // written, and stays silent if it is unknown or its three bytes equal the old ones.
        if (check) {
            line("Last update date %s would be replaced by today's.", old_text);
        } else if (report->new_date_known && memcmp(report->new_date, report->old_date, 3) != 0) {
            date_text(report->new_date, new_text, sizeof new_text);
            line("Last update date %s replaced by %s.", old_text, new_text);
        }
    }
    if (report->version_fixed)
        line("Version byte 0x%02X %s 0x%02X.", unsigned(report->old_version),
             say({"changed to", "would be changed to"}, check), unsigned(report->new_version));
    if (report->eof_marker_added) line("End-of-file marker %s.", say({"added", "would be added"}, check));
    if (report->record_length_fixed)
        line("Record length in the header %s the column widths.", say({"set to", "would be set to"}, check));
    if (report->header_length_fixed)
        line("Header length %u in the header %s %u, where the terminator puts the records.",
             unsigned(report->old_header_length), say({"set to", "would be set to"}, check),
             unsigned(report->new_header_length));
    if (report->terminator_fixed)
        line("Terminator after the column descriptors %s.", say({"restored", "would be restored"}, check));
    // Zero means no such record, so record numbers count from 1 here.
    if (report->damaged_record != 0)
        line("Record %ld begins with 0x%02X, not a deletion flag: %s as it is.", long(report->damaged_record),
             unsigned(report->damaged_flag), say({"carried", "would be carried"}, check));
    // Stale bytes alone are not reported: they are left out only when the table is written anew,
    // which changed tells.
    if (report->stale_bytes != 0 && report->changed)
        line("%" PRIu32 " byte%s after the end-of-file marker %s.", report->stale_bytes, plural(report->stale_bytes),
             say({"left out", "would be left out"}, check));
    // Either format has exactly one %s, so the same argument serves both.
    if (report->flags_fixed)
        line(report->index_flag_kept ? "Transaction flag in the header %s." : "Index and transaction flags in the header %s.",
             say({"cleared", "would be cleared"}, check));
    if (report->memo_header_fixed)
        line("Next free block of the memo file %s its entries.", say({"set past", "would be set past"}, check));
    if (report->deleted_records != 0)
        line("%ld deleted record%s %s, still marked deleted.", long(report->deleted_records),
             plural(uint64_t(report->deleted_records)), say({"carried", "would be carried"}, check));
    if (report->block_size_fixed)
        line("Memo block size %" PRIu32 " in the header of %s %s %" PRIu32 ", as its entries show.",
             report->old_block_size, report->memo_name, say({"replaced by", "would be replaced by"}, check),
             report->new_block_size);
    // Zero means there is nothing to tell. A value other than the two tested is worded as dBase
    // III.
    if (report->memo_read_as != 0)
        line("%s holds entries of the %s layout and was read so.", report->memo_name,
             report->memo_read_as == MEMO4_FPT    ? ".FPT"
             : report->memo_read_as == MEMO4_DBT4 ? "dBase IV .DBT"
                                                  : "dBase III .DBT");
    if (report->kept_unresolved != 0)
        line("Memo file %s is missing: %" PRIu32 " memo reference%s kept as %s; no memo file %s.",
             report->memo_name, report->kept_unresolved, plural(report->kept_unresolved),
             report->kept_unresolved == 1 ? "it is" : "they are", say({"was written", "would be written"}, check));
    // Only a finished repair names the file with the list; a check speaks of the references alone.
    if (report->set_aside != 0) {
        if (check)
            line("%" PRIu32 " memo reference%s that cannot be proven would be set aside.", report->set_aside,
                 plural(report->set_aside));
        else
            line("%" PRIu32 " memo reference%s that cannot be proven set aside (blanked), listed in %s.",
                 report->set_aside, plural(report->set_aside), report->rejected);
    }
    // plural() can only add an "s", so "entry" and "entries" are built here.
    if (report->carved != 0) {
        if (check)
            line("%" PRIu32 " entr%s no record refers to would be listed.", report->carved,
                 report->carved == 1 ? "y" : "ies");
        else
            line("%" PRIu32 " entr%s no record refers to listed in %s.", report->carved,
                 report->carved == 1 ? "y" : "ies", report->rejected);
    }
    if (report->memo_texts != 0)
        line("%" PRIu32 " memo text%s %s (%" PRIu64 " byte%s).", report->memo_texts, plural(report->memo_texts),
             say({"carried", "would be carried"}, check), report->memo_bytes, plural(report->memo_bytes));

    for (int i = 0; i < report->index_line_count; i++) line("%s", report->index_lines[i]);
    // Lines beyond those held in index_lines are only counted, and the count is given so that the
    // list does not pass for complete.
    if (report->index_lines_dropped > 0)
        line("(%d more index line%s not shown.)", report->index_lines_dropped, plural(uint64_t(report->index_lines_dropped)));

    // Room for two paths and the words between them; the closing lines below use it as one name.
    char where[2 * REPORT4_PATH + 32];
    if (report->repaired_memo[0] != '\0')
        snprintf(where, sizeof where, "%s (memo file %s)", report->repaired_data, report->repaired_memo);
    else
        snprintf(where, sizeof where, "%s", report->repaired_data);
    // True if the header and the records found disagree, say 12 claimed and 10 found, or if the
    // record length was wrong.
    bool records_differ = report->claimed_records != report->records || report->record_length_fixed;
    // The first match wins, so the order matters. The reindex outcomes come before the table ones,
    // and each narrow case before its general one: a reindex of 2 with no index lines, shown or
    // dropped, means no index was found, and must be tested before "rebuilt". In a check, index
    // findings get their own line only if the table itself needs no repair.
    if (report->reindex == 1 && records_differ)
        line("The header of %s needs a repair first (its record count or length); nothing was changed.", where);
    else if (report->reindex == 2 && report->index_line_count == 0 && report->index_lines_dropped == 0)
        line("No index file of %s was found; nothing was changed.", where);
    else if (report->reindex == 2)
        line("Index files of %s rebuilt.", where);
    else if (report->reindex == 1)
        line("Index files of %s left as they were.", where);
    else if (check && !report->changed && report->index_findings > 0)
        line("No repair of the table needed: %s; its index files need a rebuild (--reindex).", where);
    else if (check)
        line(report->changed ? "Would repair %s; nothing was changed." : "No repair needed: %s.", where);
    else if (report->changed)
        line("Repaired table: %s", where);
    else
        line("No repair was needed: %s is left as it was.", where);
    // A kept memo file is named only along with a kept table.
    if (report->kept_data[0] != '\0') {
        if (report->kept_memo[0] != '\0')
            line("Damaged files kept as %s and %s", report->kept_data, report->kept_memo);
        else
            line("Damaged file kept as %s", report->kept_data);
    }
    line("Time taken: %.2f seconds", report->seconds);
}
