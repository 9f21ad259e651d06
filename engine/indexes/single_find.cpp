// The single index files beside a table that belong to it: .NDX (dBase
// III), .NTX (Clipper family), and the FoxPro family's standalone files, an
// .IDX or a .CDX not named like the table (the one named like it is the
// structural index, found by index4find). No field of the table names
// them: one beside the table is its when its key and FOR expressions
// compile against the table's columns, which also holds an .NTX to the
// alias it names (another alias is refused by the compiler). Tables in one
// folder often share column names; a file whose columns another table of
// the folder has too is the table's only when it is named like the table or
// its expressions name the table's alias, else it is left alone: rebuilding
// it from the wrong table's records would spoil the other table's index.
// The other tables' column names are read from their descriptors, without
// opening them as tables. A file whose expressions do not compile, or that
// cannot be read as its format, is not provably the table's and is left
// alone too.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/indexes/index4internal.hpp"

namespace {

struct Listing {
    std::vector<std::string> names;   // .NDX, .NTX, .IDX and .CDX files
    std::vector<std::string> tables;  // .DBF files
};

std::string upper(std::string text) {
    for (char &c : text) c = char(toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string base_of(const std::string &name) {
    size_t slash = name.rfind('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    size_t dot = base.rfind('.');
    return upper(dot == std::string::npos ? base : base.substr(0, dot));
}

int collect(const char *name, void *context) {
    size_t n = strlen(name);
    if (n < 5 || name[n - 4] != '.') return 0;
    std::string ext = upper(name + n - 3);
    Listing *listing = static_cast<Listing *>(context);
    if (ext == "NDX" || ext == "NTX" || ext == "IDX" || ext == "CDX") listing->names.push_back(name);
    if (ext == "DBF") listing->tables.push_back(name);
    return 0;
}

struct Candidate {
    std::string path;
    uint8_t format;
    std::vector<std::string> sources;  // its key and FOR expressions
    std::vector<std::string> columns;  // the column names they read, upper case
    bool named_like_table;
    bool names_alias = false;          // an expression names the table's alias
    bool elsewhere = false;            // another table of the folder has those columns
};

bool word_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// 1 when source names alias as ALIAS->FIELD or ALIAS.FIELD.
bool names_alias(const std::string &source, const std::string &alias) {
    std::string text = upper(source);
    for (size_t at = text.find(alias); at != std::string::npos; at = text.find(alias, at + 1)) {
        if (at > 0 && word_char(text[at - 1])) continue;
        size_t end = at + alias.size();
        if (text.compare(end, 2, "->") == 0 || (end < text.size() && text[end] == '.' && end + 1 < text.size() &&
                                                 (isalpha(static_cast<unsigned char>(text[end + 1])) || text[end + 1] == '_')))
            return true;
    }
    return false;
}

// Compiles every source against the table; collects the columns they read.
bool compiles(TABLE4 *table, Candidate &c) {
    for (const std::string &source : c.sources) {
        EXPR4REFUSAL refusal = {};
        EXPR4 *expr = expr4compile_refusal(table, source.c_str(), &refusal);
        if (expr == nullptr) return false;
        int16_t numbers[256];
        int16_t n = expr4columns(expr, numbers, 256);
        for (int16_t i = 0; i < n && i < 256; i++) {
            COLUMN4 *column = column4by_number(table, numbers[i]);
            if (column != nullptr) c.columns.push_back(upper(column4name(column)));
        }
        expr4free(expr);
    }
    return true;
}

// The column names of a data file, read from its descriptors through the
// file services without opening it as a table (nothing reported): empty
// when it cannot be read or has no descriptors.
std::vector<std::string> column_names(const std::string &path) {
    std::vector<std::string> names;
    const FILE4SERVICES *fs = file4services();
    int fd = fs->open(path.c_str(), FILE4_OPEN_READ, 0);
    if (fd < 0) return names;
    std::vector<uint8_t> head(65536 + 68);
    long got = fs->read_at(fd, 0, head.data(), uint32_t(head.size()));
    fs->close(fd);
    if (got < 32) return names;
    head.resize(size_t(got));
    size_t first = 32, size = 32, name_size = 11;
    if (head[0] == 0x02) {  // 16-byte descriptors from byte 8
        first = 8, size = 16;
    } else if ((head[0] & 0x07) == 4) {  // 48-byte descriptors after a 68-byte header
        first = 68, size = 48, name_size = 32;
    }
    for (size_t at = first; at + size <= head.size(); at += size) {
        if (head[at] == 0x0D || head[at] == 0x0A || head[at] == 0) break;
        std::string name;
        for (size_t i = 0; i < name_size && head[at + i] != 0; i++) name += char(head[at + i]);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        names.push_back(upper(name));
    }
    return names;
}

// Marks the candidates whose columns another table of the folder has too
// (an expression naming the table's alias binds it to this table).
void mark_shared(const std::string &dir, const std::string &own, const Listing &listing,
                 std::vector<Candidate> &candidates) {
    for (const std::string &name : listing.tables) {
        std::string path = dir == "/" ? "/" + name : dir + "/" + name;
        if (path == own || base_of(path) == base_of(own)) continue;
        bool open_question = false;
        for (const Candidate &c : candidates) open_question |= !c.named_like_table && !c.names_alias && !c.elsewhere;
        if (!open_question) return;
        std::vector<std::string> names = column_names(path);
        if (names.empty()) continue;
        for (Candidate &c : candidates) {
            if (c.named_like_table || c.names_alias || c.elsewhere) continue;
            bool all = true;
            for (const std::string &column : c.columns)
                all = all && std::find(names.begin(), names.end(), column) != names.end();
            c.elsewhere = all;
        }
    }
}

}  // namespace

int16_t index4find_single(TABLE4 *table, INDEX4FOUND *found) {
    ENGINE4 *engine = table->engine;
    if (engine->fault_code < 0) return -1;
    char data[1024];
    if (table->data.name == nullptr || file4match_name(table->data.name, data, sizeof data) != 0) return 0;
    std::string dir(data);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : dir.substr(0, slash));
    Listing listing;
    int rc = file4services()->list_dir(dir.c_str(), collect, &listing);
    if (rc < 0) {
        fault4reason(engine, rc);
        return fault4report(engine, FAULT4_OPENING_FILE, "File Name:", dir.c_str(), nullptr);
    }
    std::sort(listing.names.begin(), listing.names.end());
    std::sort(listing.tables.begin(), listing.tables.end());
    std::vector<Candidate> candidates;
    for (const std::string &name : listing.names) {
        std::string path = dir == "/" ? "/" + name : dir + "/" + name;
        std::string ext = upper(name.substr(name.size() - 3));
        bool named_like_table = base_of(path) == base_of(data);
        // A .CDX named like the table is its structural index (or, with the
        // header's flag clear, noted as unattached by index4find); one named
        // like another table of the folder is that table's.
        if (ext == "CDX" && std::any_of(listing.tables.begin(), listing.tables.end(), [&](const std::string &t) {
                return base_of(t) == base_of(path);
            }))
            continue;
        const INDEX4OPS *ops = index4ops(ext == "NDX" ? INDEX4_NDX : ext == "NTX" ? INDEX4_NTX
                                         : ext == "IDX" ? INDEX4_IDX : INDEX4_CDX);
        // A file this run cannot open or read as its format is no evidence
        // for any table: skipped quietly.
        int16_t report = engine->report_open_fault;
        engine->report_open_fault = 0;
        INDEX4FILE index;
        int16_t opened = ops->open(&index, engine, path.c_str());
        engine->report_open_fault = report;
        if (opened != 0) {
            if (engine->fault_code < 0) return opened;  // a read that failed: reported
            engine->fault_code = 0;
            continue;
        }
        Candidate c;
        c.path = path;
        c.format = ops->format;
        c.named_like_table = named_like_table;
        for (int16_t t = 0; t < index.tag_count; t++) {
            c.sources.push_back(index.tags[t].expression);
            if (index.tags[t].filter[0] != '\0') c.sources.push_back(index.tags[t].filter);
        }
        ops->close(&index);
        // The alias as the table has it and in its file-name form (every
        // character other than a letter, digit or _ made _).
        std::string alias = upper(std::string(table->alias, strnlen(table->alias, sizeof table->alias)));
        std::string plain = alias;
        for (char &ch : plain)
            if (!word_char(ch)) ch = '_';
        for (const std::string &source : c.sources)
            c.names_alias = c.names_alias || names_alias(source, alias) || names_alias(source, plain);
        if (!c.sources.empty() && compiles(table, c)) candidates.push_back(c);
    }
    mark_shared(dir, data, listing, candidates);
    for (const Candidate &c : candidates) {
        if (c.elsewhere) continue;
        if (found->count >= INDEX4_FILES_MAX) {
            // Belongs to the table but finds no room: counted, the first
            // named, so that no run takes the table's indexes for whole.
            if (found->left_out++ == 0) u4copy_bounded(found->left_out_path, c.path.c_str(), sizeof found->left_out_path);
            continue;
        }
        INDEX4PLACE *place = &found->files[found->count++];
        memset(place, 0, sizeof *place);
        u4copy_bounded(place->path, c.path.c_str(), sizeof place->path);
        place->format = c.format;
        place->structural = 0;
    }
    return 0;
}
