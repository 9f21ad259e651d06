// The JSON object of one table's run (doc/tblmend-report.schema.json says
// what each member holds), and the one-line form of a fault.
#define JSON_NOEXCEPTION 1
#include <nlohmann/json.hpp>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "tool/command.hpp"

namespace {

using nlohmann::json;

// Turns what one table's run found into text: json4table builds a single JSON object on one line,
// and fault4line flattens a fault into one readable line. Both return a string and leave the
// writing to the caller. The small helpers supply fixed names, or null where there is nothing to
// say. In json4table the damage list grows through several separate tests, from the header
// comparison down to the memo block size, and is copied into the object only after the last of
// them.
const char *family_name(uint8_t family) {
    switch (family) {
    case FAMILY4_DBASE2: return "dbase2";
    case FAMILY4_DBASE3: return "dbase3";
    case FAMILY4_DBASE4: return "dbase4";
    case FAMILY4_DBASE7: return "dbase7";
    case FAMILY4_FOXPRO: return "foxpro";
    case FAMILY4_VFP: return "visual-foxpro";
    default: return nullptr;
    }
}

// There is no default case, so a compiler that checks enum switches can point out an outcome added
// later. A value outside the enum falls through to the same "failed" as Outcome4::failed.
const char *outcome_name(Outcome4 outcome) {
    switch (outcome) {
    case Outcome4::clean: return "clean";
    case Outcome4::repaired: return "repaired";
    case Outcome4::set_aside: return "set-aside";
    case Outcome4::needs_repair: return "needs-repair";
    case Outcome4::refused: return "refused";
    case Outcome4::busy: return "busy";
    case Outcome4::failed: break;
    }
    return "failed";
}

json header_json(const HEADER4VALUES &v) {
    char date[16];
    // Year 2024, month 3, day 7 gives "2024-03-07". A header without a date gives "0000-00-00",
    // not null.
    snprintf(date, sizeof date, "%04u-%02u-%02u", v.year, v.month, v.day);
    return json{{"version", v.version},           {"date", date},
                {"records", v.records},           {"header_length", v.header_length},
                {"record_length", v.record_length}, {"transaction", v.transaction},
                {"encrypted", v.encrypted},       {"table_flags", v.table_flags},
                {"code_page", v.code_page}};
}

// Reads the first character at once, so text must point at a string, if only an empty one.
json text_or_null(const char *text) { return text[0] != '\0' ? json(text) : json(nullptr); }

}  // namespace

std::string json4table(const RUN4 *run, const REPORT4 *report, Outcome4 outcome, const FAULT4SEEN *fault,
                       const uint8_t *old_header, int old_known, const uint8_t *new_header, int new_known,
                       const std::vector<std::string> &lines) {
    bool check = run->command->salvage.check != 0;
    json object;
    object["table"] = run->table.shown;
    object["check"] = check;
    object["outcome"] = outcome_name(outcome);
    // The family code counts only once the table was opened. Both an unopened table and a code
    // family_name doesn't know end up as null.
    const char *family = report->opened ? family_name(report->family) : nullptr;
    object["family"] = family != nullptr ? json(family) : json(nullptr);
    object["files"] = {{"data", text_or_null(report->repaired_data)}, {"memo", text_or_null(report->repaired_memo)}};

    // Both headers are decoded before old_known and new_known are looked at, so the two pointers
    // must be valid even when a flag is 0. The flags only decide whether the decoded values are
    // shown or replaced by null.
    HEADER4VALUES before = header4decode(old_header, report->family);
    HEADER4VALUES after = header4decode(new_header, report->family);
    object["header"] = {{"before", old_known ? header_json(before) : json(nullptr)},
                        {"after", new_known ? header_json(after) : json(nullptr)}};
    json damage = json::array();
    // Compares the two headers member by member through their JSON form, so a field added to
    // header_json is compared here with no further change. With records 120 before and 118 after,
    // the entry is field "records", old 120, new 118. One unknown header, or a run that changed
    // nothing, gives no entries from this step.
    if (old_known && new_known && report->changed) {
        json b = header_json(before), a = header_json(after);
        for (auto it = b.begin(); it != b.end(); ++it)
            if (a[it.key()] != it.value()) damage.push_back({{"field", it.key()}, {"old", it.value()}, {"new", a[it.key()]}});
    }
    if (report->partial_bytes != 0)
        damage.push_back({{"field", "partial_record"}, {"old", report->partial_bytes}, {"new", 0}});
    if (report->eof_marker_added) damage.push_back({{"field", "end_marker"}, {"old", false}, {"new", true}});
    if (report->terminator_fixed) damage.push_back({{"field", "terminator"}, {"old", false}, {"new", true}});
    // Unlike the partial record above, bytes after the end marker are listed as damage only when
    // the run changed the table.
    if (report->stale_bytes != 0 && report->changed)
        damage.push_back({{"field", "bytes_after_end_marker"}, {"old", report->stale_bytes}, {"new", 0}});
    // Record 0 means no damaged flag was found. Old and new carry the same value because the flag
    // is reported as it stands, not altered.
    if (report->damaged_record != 0)
        damage.push_back({{"field", "deletion_flag"},
                          {"record", report->damaged_record},
                          {"old", report->damaged_flag},
                          {"new", report->damaged_flag}});
    // Only the fact of the repair is passed on in the report, so both values are null.
    if (report->memo_header_fixed) damage.push_back({{"field", "memo_next_free_block"}, {"old", nullptr}, {"new", nullptr}});
    object["actions"] = lines;
    object["records"] = {{"claimed", report->claimed_records},
                         {"whole", report->records},
                         {"deleted", report->deleted_records}};
    // The partial record comes right after the whole ones: with 41 whole records it is number 42.
    // Widening to 64 bits before adding 1 keeps a count at the top of its range from wrapping.
    object["partial_record"] =
        report->partial_bytes != 0 ? json{{"record", int64_t(report->records) + 1}, {"bytes", report->partial_bytes}}
                                   : json(nullptr);
    if (report->block_size_fixed)
        damage.push_back({{"field", "memo_block_size"}, {"old", report->old_block_size}, {"new", report->new_block_size}});
    // This copies the array, so a damage entry pushed after this line would not reach the report.
    object["damage"] = damage;
    object["memo"] = {{"texts", report->memo_texts},
                      {"bytes", report->memo_bytes},
                      {"set_aside", report->set_aside},
                      {"carved", report->carved},
                      {"unresolved", report->kept_unresolved},
                      {"rejected", text_or_null(report->rejected)}};
    json indexes = json::array();
    // The second bound keeps the loop inside index_lines even where the count is larger than the
    // array.
    for (int i = 0; i < report->index_line_count && i < REPORT4_INDEX_LINES; i++)
        indexes.push_back(report->index_lines[i]);
    object["rebuilt_indexes"] = indexes;
    // A list of file names: the kept copies and the rejected list, each left out when empty. It is
    // separate from the member of the same name under "memo", which comes from report->set_aside.
    json set_aside = json::array();
    for (const char *kept : {report->kept_data, report->kept_memo})
        if (kept[0] != '\0') set_aside.push_back(kept);
    if (report->rejected[0] != '\0') set_aside.push_back(report->rejected);
    object["set_aside"] = set_aside;
    // The member is present either way, null when the run had no fault. A reason is turned into
    // words only when positive, as an errno value; 0 or a negative one gives null.
    if (fault != nullptr) {
        const char *text = fault4message(fault->code);
        object["fault"] = {{"code", fault->code},
                           {"text", text != nullptr ? json(text) : json(nullptr)},
                           {"contexts", fault->contexts},
                           {"reason", fault->reason > 0 ? json(strerror(fault->reason)) : json(nullptr)},
                           {"severe", fault->severe != 0}};
    } else {
        object["fault"] = nullptr;
    }
    object["seconds"] = report->seconds;
    // Indent -1 keeps the object on one line, so the newline added here ends it. File names and
    // messages may hold bytes that are not UTF-8; the replace handler puts U+FFFD in their place,
    // where the strict default would abort the program under JSON_NOEXCEPTION.
    return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

namespace {

// A name on disk, a symbolic link to nowhere included.
bool on_disk(const std::string &path) {
    struct stat st;
    // Any failure of lstat counts as not on disk, a directory that may not be searched included.
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Puts the line together as program, table, what went wrong, details, system reason and code. A
// failed open with the contexts "File Name:" and "/data/orders.fpt" reads "tblmend: orders.dbf:
// cannot open /data/orders.fpt: No such file or directory (fault N)". The fault must not be null.
std::string fault4line(const std::string &shown, const FAULT4SEEN *fault) {
    struct Verb {
        int16_t code;
        const char *text;
    };
    static const Verb verbs[] = {
        {FAULT4_CLOSING_FILE, "cannot close"},        {FAULT4_CREATING_FILE, "cannot create"},
        {FAULT4_FILE_LENGTH, "cannot get the length"}, {FAULT4_SETTING_FILE_LENGTH, "cannot set the length"},
        {FAULT4_LOCKING_FILE, "cannot lock"},          {FAULT4_OPENING_FILE, "cannot open"},
        {FAULT4_READING_FILE, "cannot read"},          {FAULT4_REMOVING_FILE, "cannot remove"},
        {FAULT4_RENAMING_FILE, "cannot rename"},       {FAULT4_SEEKING, "cannot seek"},
        {FAULT4_UNLOCKING_FILE, "cannot unlock"},      {FAULT4_WRITING_FILE, "cannot write"},
        {FAULT4_NOT_DATA_FILE, "not a data file"},     {FAULT4_RECORD_TOO_LARGE, "record length is too large"},
        {FAULT4_OUT_OF_MEMORY, "out of memory"},
    };
    std::string what;
    for (const Verb &verb : verbs)
        if (verb.code == fault->code) what = verb.text;
    // A code without a verb of its own takes the engine's message, lowered in ASCII letters only
    // so that it reads on after the colon.
    if (what.empty()) {
        const char *message = fault4message(fault->code);
        what = message != nullptr ? message : "fault";
        for (char &c : what) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (fault->severe) what = "severe fault: " + what;
    std::string text = "tblmend: " + shown + ": " + what;
    // What the report names besides the table: another file, an operation,
    // the lines of a message. The table's own data file is left out where
    // it is named by a path that is not on disk (the engine's upper-cased
    // form of a name that matched nothing): the line's first word names it
    // as the user did.
    std::string own = shown;
    size_t slash = own.find_last_of('/');
    if (slash != std::string::npos) own = own.substr(slash + 1);
    // "data/ORDERS.DBF" has become "ORDERS.DBF" and is now cut to "ORDERS". The length test leaves
    // a file named just ".dbf" whole.
    if (own.size() > 4 && strcasecmp(own.c_str() + own.size() - 4, ".dbf") == 0) own.resize(own.size() - 4);
    std::string details;
    size_t last_start = 0;
    for (const std::string &context : fault->contexts) {
        if (context == "File Name:" || context.empty()) continue;
        std::string base = context.substr(context.find_last_of('/') == std::string::npos ? 0 : context.find_last_of('/') + 1);
        if (strcasecmp(base.c_str(), (own + ".dbf").c_str()) == 0 && !on_disk(context)) continue;
        // A context of several lines (the memo references a refusal
        // names) stays on the one line, its lines parted by "; ", as is a
        // sentence that runs on into the next context.
        std::string flat;
        // Splits at runs of CR and LF and drops empty pieces, so "a\r\nb\r\n" becomes "a; b" with
        // nothing trailing.
        for (size_t at = 0; at < context.size();) {
            size_t end = context.find_first_of("\r\n", at);
            std::string part = context.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!part.empty()) flat += (flat.empty() ? "" : "; ") + part;
            if (end == std::string::npos) break;
            at = context.find_first_not_of("\r\n", end);
            if (at == std::string::npos) break;
        }
        if (flat.empty()) continue;
        if (!details.empty()) {
            char last = details.back();
            // Looks only at the context added last, from last_start on. "No free name to keep"
            // contains spaces and has no closing mark, so "; " follows it; a single word or a path
            // without spaces is followed by a plain space.
            bool runs_on = last != '.' && last != ':' && details.find(' ', last_start) != std::string::npos;
            details += runs_on ? "; " : " ";
        }
        last_start = details.size();
        details += flat;
    }
    if (!details.empty()) text += " " + details;
    if (fault->reason > 0) text += std::string(": ") + strerror(fault->reason);
    text += " (fault " + std::to_string(fault->code) + ")";
    return text;
}
