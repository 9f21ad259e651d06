// The tables the operands name. An operand is a table named the way a Linux
// user names a file: NAME, NAME.dbf or NAME.dbc in any letter case, with a
// folder or without; or a folder, which stands for every table in it.
//
// - NAME.dbf with no other point in its own name is opened as NAME, so that
//   its memo and work files are named from NAME as before.
// - A table whose own name holds other points (roads.2019.dbf), and a
//   .dbc table, are opened by their whole file name.
// - Any other point in the own name is a suffix the run refuses, as before.
// - A folder gives the tables in it (regular files ending in .dbf or .dbc,
//   any case, the run's own work files left out) in byte order; -r walks
//   its folders too, symbolic links to folders not followed (a loop could
//   have no end).
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tool/command.hpp"

namespace {

const char *own_name_of(const std::string &path) {
    const char *own = path.c_str();
    for (const char *p = own; *p != '\0'; p++)
        if (*p == '/' || *p == '\\') own = p + 1;
    return own;
}

bool ends_with_suffix(const char *own, const char *suffix) {
    size_t n = strlen(own), s = strlen(suffix);
    return n > s && strcasecmp(own + n - s, suffix) == 0;
}

bool is_table_file(const char *own) {
    return ends_with_suffix(own, ".dbf") || ends_with_suffix(own, ".dbc");
}

// The run's own work files in a folder ($T1.DBF, NAME.$T1NEW...).
bool is_work_name(const char *own) { return strncasecmp(own, "$T1", 3) == 0 || strstr(own, ".$T1") != nullptr; }

TABLE4NAME table_of(const std::string &operand) {
    TABLE4NAME table;
    table.shown = operand;
    table.name = operand;
    table.refused = 0;
    const char *own = own_name_of(operand);
    const char *point = strchr(own, '.');
    if (point == nullptr) return table;
    if (ends_with_suffix(own, ".dbf") && point == own + strlen(own) - 4) {
        // NAME.dbf: the engine is given NAME, and adds the suffix itself.
        table.name = operand.substr(0, operand.size() - 4);
    } else if (!is_table_file(own) || point == own) {
        table.refused = 1;
    }
    return table;
}

bool is_folder(const std::string &path, bool follow) {
    struct stat st;
    int rc = follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
    return rc == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct Listing {
    std::vector<std::string> names;
};

int collect(const char *name, void *context) {
    static_cast<Listing *>(context)->names.push_back(name);
    return 0;
}

void walk(const std::string &folder, bool recursive, std::vector<TABLE4NAME> *tables, int *faults) {
    Listing listing;
    int rc = file4services()->list_dir(folder.c_str(), collect, &listing);
    if (rc != 0) {
        command4write_all(2, "tblmend: " + folder + ": cannot read the folder: " + strerror(rc < 0 ? -rc : EIO) + "\n");
        (*faults)++;
        return;
    }
    std::sort(listing.names.begin(), listing.names.end());
    std::string prefix = folder;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    std::vector<std::string> folders;
    for (const std::string &entry : listing.names) {
        if (entry == "." || entry == "..") continue;
        std::string path = prefix + entry;
        if (is_table_file(entry.c_str()) && !is_work_name(entry.c_str()) && is_regular(path)) {
            tables->push_back(table_of(path));
        } else if (recursive && is_folder(path, false)) {
            folders.push_back(path);
        }
    }
    for (const std::string &sub : folders) walk(sub, recursive, tables, faults);
}

}  // namespace

std::vector<TABLE4NAME> names4expand(const COMMAND4 *command, int *folders, int *faults) {
    std::vector<TABLE4NAME> tables;
    *folders = 0;
    *faults = 0;
    for (const std::string &operand : command->operands) {
        if (!operand.empty() && is_folder(operand, true)) {
            (*folders)++;
            walk(operand, command->recursive != 0, &tables, faults);
        } else {
            tables.push_back(table_of(operand));
        }
    }
    return tables;
}
