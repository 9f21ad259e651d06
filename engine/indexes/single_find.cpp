// The single index files of dBase III (.NDX) and the Clipper family (.NTX)
// that belong to a table. No field of the table names them: one beside the
// table is its when its key and FOR expressions compile against the table's
// columns, which also holds an .NTX to the alias it names (another alias is
// refused by the compiler). Tables in one folder often share column names;
// a file whose expressions also compile against another table of the folder
// is the table's only when it is named like the table, else it is left
// alone: rebuilding it from the wrong table's records would spoil the
// other table's index. A file whose expressions do not compile, or that
// cannot be read as its format, is not provably the table's and is left
// alone too.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/indexes/index4internal.hpp"

namespace {

struct Listing {
    std::vector<std::string> names;   // .NDX and .NTX files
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
    if (ext == "NDX" || ext == "NTX") listing->names.push_back(name);
    if (ext == "DBF") listing->tables.push_back(name);
    return 0;
}

struct Candidate {
    std::string path;
    uint8_t format;
    std::vector<std::string> sources;  // its key and FOR expressions
    bool named_like_table;
    bool elsewhere = false;            // they compile against another table too
};

bool compiles(TABLE4 *table, const std::vector<std::string> &sources) {
    for (const std::string &source : sources) {
        EXPR4REFUSAL refusal = {};
        EXPR4 *expr = expr4compile_refusal(table, source.c_str(), &refusal);
        if (expr == nullptr) return false;
        expr4free(expr);
    }
    return true;
}

// Marks the candidates whose expressions compile against another table of
// the folder, each opened for reading under an engine of its own, quietly.
void mark_shared(const std::string &dir, const std::string &own, const Listing &listing,
                 std::vector<Candidate> &candidates) {
    for (const std::string &name : listing.tables) {
        std::string path = dir == "/" ? "/" + name : dir + "/" + name;
        if (path == own) continue;
        bool open_question = false;
        for (const Candidate &c : candidates) open_question |= !c.named_like_table && !c.elsewhere;
        if (!open_question) return;
        ENGINE4 other;
        engine4init(&other);
        other.read_only = 1;
        other.read_by_evidence = 1;
        other.report_open_fault = 0;
        other.report_read_fault = 0;
        TABLE4 *table = table4open(&other, path.c_str());
        if (table != nullptr) {
            for (Candidate &c : candidates)
                if (!c.named_like_table && !c.elsewhere && compiles(table, c.sources)) c.elsewhere = true;
        }
        engine4close_all(&other);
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
        char ext = char(toupper(static_cast<unsigned char>(name[name.size() - 2])));
        const INDEX4OPS *ops = index4ops(ext == 'D' ? INDEX4_NDX : INDEX4_NTX);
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
        c.named_like_table = base_of(path) == base_of(data);
        for (int16_t t = 0; t < index.tag_count; t++) {
            c.sources.push_back(index.tags[t].expression);
            if (index.tags[t].filter[0] != '\0') c.sources.push_back(index.tags[t].filter);
        }
        ops->close(&index);
        if (!c.sources.empty() && compiles(table, c.sources)) candidates.push_back(c);
    }
    mark_shared(dir, data, listing, candidates);
    for (const Candidate &c : candidates) {
        if (c.elsewhere || found->count >= INDEX4_FILES_MAX) continue;
        INDEX4PLACE *place = &found->files[found->count++];
        memset(place, 0, sizeof *place);
        u4copy_bounded(place->path, c.path.c_str(), sizeof place->path);
        place->format = c.format;
        place->structural = 0;
    }
    return 0;
}
