// The run of one table in this process: the screen, the repair, the report
// in the form asked for (lines, -v's header values, --json's object, -q's
// silence), and the table's outcome for a batch that ran it in a child.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/platform4.hpp"
#include "tool/command.hpp"

namespace {

// The engine lives as long as the process.
ENGINE4 engine;

REPORT4 report;
const RUN4 *current = nullptr;
std::vector<FAULT4SEEN> faults;  // every fault reported, in order
FAULT4SEEN first_fault;           // the one that ended the run (see ending_fault)
bool fault_seen = false;
bool finished = false;
uint8_t old_header[32];
int old_known = 0;
uint8_t after_header[32];
int after_known = 0;
std::vector<std::string> notes;  // lines the run adds to the report (indexes, shapes)

int on_fault(const FAULT4NOTICE *notice) {
    FAULT4SEEN seen = {notice->code, notice->reason, notice->severe, {}};
    for (int i = 0; i < notice->count; i++) seen.contexts.push_back(notice->contexts[i]);
    faults.push_back(seen);
    if (current == nullptr) return 0;
    // On a terminal the screen's fault text stays (it waits for a key).
    // Otherwise standard output holds the report lines alone (with --json
    // the objects, with -q nothing but the summary): the fault goes to
    // standard error as one line, the way Linux commands say theirs, and
    // nothing waits for a key.
    if (isatty(1) && !current->command->json && !current->command->quiet) return 0;
    screen4flush();  // the line in hand first, whole
    command4write_all(2, fault4line(current->table.shown, &seen) + "\n");
    return 1;
}

// The fault that ended the run: the last whose code the exit status
// carries (a read cut short may come before "not a data file"), else the
// first.
void ending_fault() {
    fault_seen = !faults.empty();
    if (!fault_seen) return;
    first_fault = faults.front();
    int status = process4ending_status() & 0xFF;
    for (const FAULT4SEEN &seen : faults)
        if ((seen.code & 0xFF) == status) first_fault = seen;
}

// The lines of the advice of an index refusal.
std::vector<std::string> advice_lines() {
    std::vector<std::string> lines;
    std::string advice = report.index_advice;
    for (size_t at = 0; at < advice.size();) {
        size_t end = advice.find('\n', at);
        if (end == std::string::npos) end = advice.size();
        if (end > at) lines.push_back(advice.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

Outcome4 outcome_now() {
    if (finished && report.index_refusal) return Outcome4::refused;
    if (finished) {
        bool unresolved = report.set_aside != 0 || report.kept_unresolved != 0;
        const SALVAGE4OPTIONS &options = current->command->salvage;
        if (options.check && report.index_findings > 0) return Outcome4::needs_repair;
        if (options.reindex) return report.reindex == 2 ? Outcome4::repaired : Outcome4::needs_repair;
        if (!report.changed && !unresolved) return Outcome4::clean;
        if (options.check) return Outcome4::needs_repair;
        return unresolved ? Outcome4::set_aside : Outcome4::repaired;
    }
    int status = process4ending_status();
    if (status == TBLMEND_STATUS_BUSY) return Outcome4::busy;
    // Damage the tool does not repair (a header it cannot frame, memo
    // references it cannot prove without --salvage) is a refusal, not an
    // operational error.
    if (fault_seen && ((first_fault.code <= FAULT4_NOT_DATA_FILE && first_fault.code > FAULT4_TAG_ENTRY_MISSING) ||
                       first_fault.code == FAULT4_UNEXPECTED_INFORMATION))
        return Outcome4::refused;
    if (current->table.refused) return Outcome4::refused;
    return Outcome4::failed;
}

void collect_line(const char *text, void *context) { static_cast<std::vector<std::string> *>(context)->push_back(text); }

// Every report line, the run's own notes before the time taken.
std::vector<std::string> report_lines() {
    std::vector<std::string> lines;
    report4lines(&report, current->command->salvage.check || current->command->salvage.reindex, collect_line, &lines);
    auto at = lines.empty() ? lines.end() : lines.end() - 1;
    lines.insert(at, notes.begin(), notes.end());
    return lines;
}

void at_end() {
    ending_fault();
    Outcome4 outcome = outcome_now();
    if (current->command->json) {
        std::vector<std::string> lines = !finished ? std::vector<std::string>()
                                         : report.index_refusal ? advice_lines() : report_lines();
        std::string object = json4table(current, &report, outcome, fault_seen ? &first_fault : nullptr, old_header,
                                        old_known, after_header, after_known, lines);
        command4write_all(1, object);
    }
    if (current->result_fd >= 0) {
        char record[3] = {char(outcome), 0, 0};
        int16_t code = fault_seen ? first_fault.code : 0;
        memcpy(record + 1, &code, 2);
        command4write_all(current->result_fd, std::string(record, 3));
    }
}

// The first bytes of a file, through the file services; 1 when all were read.
int read_head(const char *path, uint8_t *bytes, uint32_t count) {
    const FILE4SERVICES *fs = file4services();
    int fd = fs->open(path, FILE4_OPEN_READ, 0);
    if (fd < 0) return 0;
    memset(bytes, 0, count);
    long n = fs->read_at(fd, 0, bytes, count);
    fs->close(fd);
    return n == long(count) ? 1 : 0;
}

// The data file's path on disk for an engine name, or empty.
std::string data_file(const std::string &name) {
    char engine_name[1100];
    snprintf(engine_name, sizeof engine_name, "%s", name.c_str());
    u4name_ext(engine_name, sizeof engine_name, "DBF", 0);
    char found[1100];
    if (file4match_existing(engine_name, found, sizeof found) != 1) return "";
    return found;
}

// A file beside path with its base name and the given extension (any
// case), or empty.
std::string beside(const std::string &path, const char *extension) {
    char name[1100];
    snprintf(name, sizeof name, "%s", path.c_str());
    u4name_ext(name, sizeof name, extension, 1);
    char found[1100];
    if (file4match_existing(name, found, sizeof found) != 1) return "";
    return found;
}

const char *base_of(const std::string &path) {
    const char *own = path.c_str();
    for (const char *p = own; *p != '\0'; p++)
        if (*p == '/') own = p + 1;
    return own;
}

// The shown name of a file found beside the shown data file.
std::string shown_beside(const std::string &shown_data, const std::string &found) {
    const char *own = base_of(shown_data);
    return shown_data.substr(0, size_t(own - shown_data.c_str())) + base_of(found);
}

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// What the repair leaves as it was and the user must know: index files of
// the table not rebuilt, and a shape index counting other than the records.
void add_notes(const std::string &data_path, bool check) {
    if (data_path.empty()) return;
    std::string shown_data = report.repaired_data[0] != '\0' ? report.repaired_data : data_path;
    if (report.changed) {
        for (const char *extension : {"CDX", "MDX", "IDX", "NDX", "NTX"}) {
            std::string index = beside(data_path, extension);
            if (index.empty()) continue;
            // An index file the run checked or rebuilt has its own lines.
            bool named = false;
            for (int i = 0; i < report.index_line_count && i < REPORT4_INDEX_LINES; i++)
                if (strcasestr(report.index_lines[i], base_of(index)) != nullptr) named = true;
            if (named) continue;
            std::string shown = shown_beside(shown_data, index);
            notes.push_back(check ? "Index file " + shown + " would be out of date: rebuild it after the repair."
                                  : "Index file " + shown + " is out of date: rebuild it.");
        }
    }
    std::string shp = beside(data_path, "SHP");
    std::string shx = beside(data_path, "SHX");
    uint8_t head[28];
    if (!shp.empty() && !shx.empty() && read_head(shx.c_str(), head, sizeof head) && be32(head) == 9994) {
        uint64_t bytes = uint64_t(be32(head + 24)) * 2;
        uint64_t shapes = bytes >= 100 ? (bytes - 100) / 8 : 0;
        if (shapes != uint64_t(report.records)) {
            char text[1200];
            snprintf(text, sizeof text, "Warning: %s indexes %" PRIu64 " shape%s; the table holds %ld record%s.",
                     shown_beside(shown_data, shx).c_str(), shapes, shapes == 1 ? "" : "s", long(report.records),
                     report.records == 1 ? "" : "s");
            notes.push_back(text);
        }
    }
}

// -v: every header value before and after, one a line.
void print_header_values() {
    if (!old_known && !after_known) return;
    HEADER4VALUES before = header4decode(old_header, report.family);
    HEADER4VALUES after = header4decode(after_header, report.family);
    char text[200];
    auto row = [&](const char *what, const char *format, unsigned long long b, unsigned long long a) {
        char bt[40] = "-", at[40] = "-";
        if (old_known) snprintf(bt, sizeof bt, format, b);
        if (after_known) snprintf(at, sizeof at, format, a);
        snprintf(text, sizeof text, "%-24s %-16s %s\n", what, bt, at);
        console4puts(text);
    };
    snprintf(text, sizeof text, "%-24s %-16s %s\n", "Header value", "before", current->command->salvage.check ? "would be" : "after");
    console4puts(text);
    row("Version byte:", "0x%02llX", before.version, after.version);
    char bd[40], ad[40];
    snprintf(bd, sizeof bd, "%u-%02u-%02u", before.year, before.month, before.day);
    snprintf(ad, sizeof ad, "%u-%02u-%02u", after.year, after.month, after.day);
    snprintf(text, sizeof text, "%-24s %-16s %s\n", "Last update:", old_known ? bd : "-", after_known ? ad : "-");
    console4puts(text);
    row("Record count:", "%llu", (unsigned long long)before.records, (unsigned long long)after.records);
    row("Header length:", "%llu", before.header_length, after.header_length);
    row("Record length:", "%llu", before.record_length, after.record_length);
    row("Transaction flag:", "%llu", before.transaction, after.transaction);
    row("Encryption flag:", "%llu", before.encrypted, after.encrypted);
    row("Table flags:", "0x%02llX", before.table_flags, after.table_flags);
    row("Code page mark:", "0x%02llX", before.code_page, after.code_page);
}

// One file copied for -o: made new (never over a file, never through a
// link), written whole and synced. 0, or the fault (reported; a partial copy
// is removed).
int16_t copy_file(const std::string &from, const std::string &to) {
    const FILE4SERVICES *fs = file4services();
    int in = fs->open(from.c_str(), FILE4_OPEN_READ, 0);
    if (in < 0) {
        fault4reason(&engine, in);
        return fault4report(&engine, FAULT4_OPENING_FILE, "File Name:", from.c_str(), nullptr);
    }
    int out = fs->open(to.c_str(), FILE4_CREATE, FILE4_EXCLUSIVE | FILE4_NO_FOLLOW);
    if (out < 0) {
        fs->close(in);
        fault4reason(&engine, out);
        return fault4report(&engine, FAULT4_CREATING_FILE, "File Name:", to.c_str(), nullptr);
    }
    static char buffer[65536];
    int16_t rc = 0;
    for (uint32_t pos = 0;;) {
        long n = fs->read_at(in, pos, buffer, sizeof buffer);
        if (n < 0) {
            fault4reason(&engine, n);
            rc = fault4report(&engine, FAULT4_READING_FILE, "File Name:", from.c_str(), nullptr);
            break;
        }
        if (n == 0) break;
        long w = fs->write_at(out, pos, buffer, uint32_t(n));
        if (w != n) {
            fault4reason(&engine, w < 0 ? w : -ENOSPC);
            rc = fault4report(&engine, FAULT4_WRITING_FILE, to.c_str(), nullptr);
            break;
        }
        pos += uint32_t(n);
    }
    if (rc == 0) {
        int synced = fs->sync(out);
        if (synced != 0) {
            fault4reason(&engine, synced);
            rc = fault4report(&engine, FAULT4_WRITING_FILE, to.c_str(), nullptr);
        }
    }
    if (fs->close(out) != 0 && rc == 0) rc = fault4report(&engine, FAULT4_CLOSING_FILE, to.c_str(), nullptr);
    fs->close(in);
    if (rc != 0) fs->remove(to.c_str());
    return rc;
}

// -o DIR: the table's files copied into DIR (never over a file there); the
// name to repair there. Ends the run when a copy cannot be made.
std::string copy_into(const std::string &dir, const std::string &name) {
    std::string data = data_file(name);
    if (data.empty()) return name;  // the open says the table is missing
    std::vector<std::string> files = {data};
    for (const char *extension : {"FPT", "DBT", "DCT", "CDX", "DCX", "MDX", "IDX", "NDX", "NTX"}) {
        std::string file = beside(data, extension);
        if (!file.empty()) files.push_back(file);
    }
    std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    std::vector<std::string> made;
    for (const std::string &file : files) {
        std::string to = prefix + base_of(file);
        if (copy_file(file, to) != 0) {
            for (const std::string &undo : made) file4services()->remove(undo.c_str());
            process4exit(engine.fault_code < 0 ? engine.fault_code : 1);
        }
        made.push_back(to);
    }
    // The copy is named as the data file is named on disk, its suffix left
    // to the engine as the operand's was.
    std::string own = base_of(data);
    const char *own_operand = base_of(name);
    if (strchr(own_operand, '.') == nullptr && own.size() > 4) own = own.substr(0, own.size() - 4);
    return prefix + own;
}

}  // namespace

void table4run(const RUN4 *run) {
    current = run;
    const COMMAND4 *command = run->command;
    const char *shown = run->table.shown.c_str();
    bool silent = command->json || command->quiet;
    screen4init(silent ? Screen4Mode::none : Screen4Mode::automatic);
    fault4set_hook(on_fault);
    process4at_exit(at_end);
    if (run->banner) {
        screen4clear();
        screen4color(SCREEN4_YELLOW);
        screen4goto(1, 20);
        screen4write("            TBLMEND v1.1  xBase table header repair, by the TBLMEND developers\r\n");
        screen4color(SCREEN4_GREY);
    }
    if (run->table.refused) {
        if (silent) {
            command4write_all(2, "tblmend: " + run->table.shown +
                                     ": not a table name: give NAME, NAME.dbf or NAME.dbc\n");
        } else {
            console4puts("'.' found\n");
            console4puts("Do not add a suffix to the file name.\n");
        }
        process4exit(1);
    }
    screen4goto(1, 21);
    screen4printf("Working on File: %8s", shown);

    engine4init(&engine);
    engine.open_production_index = 0;
    engine.exclusive_create = 0;

    std::string name = run->table.name;
    if (command->output_dir != nullptr) name = copy_into(command->output_dir, name);
    std::string data_before = data_file(name);
    if (!data_before.empty()) old_known = read_head(data_before.c_str(), old_header, sizeof old_header);

    salvage4run(name.c_str(), &engine, &command->salvage, &report);
    if (report.index_refusal) {
        // An index file the repair cannot rebuild: every file as it was.
        finished = true;
        if (!silent) {
            for (int i = 0; i < report.index_line_count && i < REPORT4_INDEX_LINES; i++) {
                console4puts(report.index_lines[i]);
                console4puts("\n");
            }
            console4puts(report.index_advice);
        } else {
            for (const std::string &line : advice_lines())
                command4write_all(2, "tblmend: " + run->table.shown + ": " + line + "\n");
        }
        process4exit(TBLMEND_STATUS_NEEDS_REPAIR);
    }

    std::string data_after = data_file(name);
    if (command->salvage.check || !report.changed) {
        memcpy(after_header, report.changed ? report.new_header : old_header, sizeof after_header);
        after_known = report.changed ? report.opened : old_known;
        if (report.changed) {
            // The count and the date a repair would write: the whole
            // records found, today.
            int year, month, day;
            clock4today(&year, &month, &day);
            uint32_t count = uint32_t(report.records);
            if (report.family == FAMILY4_DBASE2) {
                after_header[1] = uint8_t(count), after_header[2] = uint8_t(count >> 8);
                after_header[3] = uint8_t(month), after_header[4] = uint8_t(day), after_header[5] = uint8_t(year % 100);
            } else {
                for (int i = 0; i < 4; i++) after_header[4 + i] = uint8_t(count >> (8 * i));
                after_header[1] = uint8_t(year - 1900), after_header[2] = uint8_t(month), after_header[3] = uint8_t(day);
            }
        }
    } else if (!data_after.empty()) {
        after_known = read_head(data_after.c_str(), after_header, sizeof after_header);
    }
    if (after_known && !command->salvage.check) {
        HEADER4VALUES after = header4decode(after_header, report.family);
        // The year byte as written (a table of the year-mod-100 habit keeps it).
        report.new_date[0] = report.family == FAMILY4_DBASE2 ? after_header[5] : after_header[1];
        report.new_date[1] = uint8_t(after.month);
        report.new_date[2] = uint8_t(after.day);
        report.new_date_known = 1;
    }
    add_notes(data_after.empty() ? data_before : data_after, command->salvage.check != 0);
    finished = true;

    screen4goto(1, 23);
    screen4color(SCREEN4_WHITE);
    screen4write("Normal Exit from TBLMEND\r\n");
    screen4color(SCREEN4_GREY);
    if (!silent) {
        for (const std::string &text : report_lines()) {
            console4puts(text.c_str());
            console4puts("\n");
        }
        if (command->verbose) print_header_values();
    }
    bool unresolved = report.set_aside != 0 || report.kept_unresolved != 0;
    if (command->salvage.check && (report.changed || report.index_findings > 0 || unresolved))
        process4exit(TBLMEND_STATUS_NEEDS_REPAIR);
    if (command->salvage.reindex && report.reindex != 2) process4exit(TBLMEND_STATUS_NEEDS_REPAIR);
    if (unresolved) process4exit(TBLMEND_STATUS_SET_ASIDE);
    process4exit(0);
}

unsigned header4year(uint8_t byte) {
    // dBase counts the year from 1900 (2002 is 102), many other writers store
    // the year mod 100 (2002 is 2): below 80 a byte can only be the latter,
    // since no table is older than 1980.
    return byte < 80 ? 2000u + byte : 1900u + byte;
}

HEADER4VALUES header4decode(const uint8_t *bytes, uint8_t family) {
    HEADER4VALUES v = {};
    v.version = bytes[0];
    if (family == FAMILY4_DBASE2) {
        v.records = bytes[1] | bytes[2] << 8;
        // Stored as month, day, year.
        v.month = bytes[3];
        v.day = bytes[4];
        v.year = header4year(bytes[5]);
        v.record_length = unsigned(bytes[6] | bytes[7] << 8);
        v.header_length = 521;
        return v;
    }
    v.year = header4year(bytes[1]);
    v.month = bytes[2];
    v.day = bytes[3];
    v.records = int64_t(uint32_t(bytes[4]) | uint32_t(bytes[5]) << 8 | uint32_t(bytes[6]) << 16 | uint32_t(bytes[7]) << 24);
    v.header_length = unsigned(bytes[8] | bytes[9] << 8);
    v.record_length = unsigned(bytes[10] | bytes[11] << 8);
    v.transaction = bytes[14];
    v.encrypted = bytes[15];
    v.table_flags = bytes[28];
    v.code_page = bytes[29];
    return v;
}
