// Maps the engine's DOS-style names onto the file system: both '\' and '/'
// separate components, and each component is matched against the entries of
// its directory without regard to letter case. An exact match wins; among
// several case-insensitive matches the one whose name before its extension
// has the letters as given, where one alone does, else the first in byte
// order (and the last component's match is then in doubt: see
// file4match_unique). A component without any match keeps the letters it
// was given, so a new file gets the name as the engine built it.
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "engine/engine4.hpp"

namespace {

constexpr size_t MAX_COMPONENT = 256;

struct MatchSearch {
    const char *wanted;
    size_t wanted_base;  // letters before the wanted name's extension
    bool exact;
    char best[MAX_COMPONENT];
    char second[MAX_COMPONENT];  // another match as good as best, or empty
    bool found;
    bool best_base;      // best has the wanted letters before its extension
};

size_t base_length(const char *name) {
    const char *dot = strrchr(name, '.');
    return dot != nullptr && dot != name ? size_t(dot - name) : strlen(name);
}

int consider(const char *entry, void *context) {
    auto *search = static_cast<MatchSearch *>(context);
    if (strcmp(entry, search->wanted) == 0) {
        search->exact = true;
        return 1;
    }
    if (strcasecmp(entry, search->wanted) != 0 || strlen(entry) >= MAX_COMPONENT) return 0;
    bool base = strncmp(entry, search->wanted, search->wanted_base) == 0;
    bool better = !search->found || (base && !search->best_base);
    bool as_good = search->found && base == search->best_base;
    if (better) {
        search->second[0] = '\0';  // what matched before matched worse
        strcpy(search->best, entry);
        search->best_base = base;
        search->found = true;
    } else if (as_good) {
        // Kept in byte order: best is the first of them, second the next.
        if (strcmp(entry, search->best) < 0) {
            strcpy(search->second, search->best);
            strcpy(search->best, entry);
        } else if (search->second[0] == '\0' || strcmp(entry, search->second) < 0) {
            strcpy(search->second, entry);
        }
    }
    return 0;
}

bool append(char *path, size_t size, size_t *used, const char *text, size_t n) {
    if (*used + n + 1 > size) return false;
    memcpy(path + *used, text, n);
    *used += n;
    path[*used] = '\0';
    return true;
}

// Matches every component; *last_found tells whether the last one named an
// entry of its directory; twin (when not null) gets another entry that
// matches the last component as well as the one taken, or an empty text.
// 0, or -errno: -ENAMETOOLONG when the result does not fit, the listing's
// own error when a directory cannot be read.
int match(const char *name, char *path, size_t size, bool *last_found, char *twin = nullptr, size_t twin_size = 0) {
    *last_found = false;
    if (twin != nullptr && twin_size > 0) twin[0] = '\0';
    if (size == 0) return -ENAMETOOLONG;
    size_t used = 0;
    path[0] = '\0';
    const char *p = name;
    if (*p == '\\' || *p == '/') {
        if (!append(path, size, &used, "/", 1)) return -ENAMETOOLONG;
        while (*p == '\\' || *p == '/') p++;
    }
    while (*p != '\0') {
        const char *end = p;
        while (*end != '\0' && *end != '\\' && *end != '/') end++;
        size_t n = size_t(end - p);
        char component[MAX_COMPONENT];
        if (n >= sizeof component) return -ENAMETOOLONG;
        memcpy(component, p, n);
        component[n] = '\0';
        const char *chosen = component;
        MatchSearch search;
        *last_found = true;
        if (strcmp(component, ".") != 0 && strcmp(component, "..") != 0) {
            search.wanted = component;
            search.wanted_base = base_length(component);
            search.exact = false;
            search.found = false;
            search.best_base = false;
            search.second[0] = '\0';
            // A directory that cannot be read cannot be matched against:
            // guessing the letters could name a second, different file.
            int listed = file4services()->list_dir(used == 0 ? "." : path, consider, &search);
            if (listed != 0) return listed < 0 ? listed : -EIO;
            if (!search.exact && search.found) chosen = search.best;
            *last_found = search.exact || search.found;
            if (twin != nullptr && !search.exact && search.second[0] != '\0') {
                size_t dir = used;
                if (dir + strlen(search.second) + 1 > twin_size) return -ENAMETOOLONG;
                memcpy(twin, path, dir);
                strcpy(twin + dir, search.second);
            } else if (twin != nullptr && twin_size > 0) {
                twin[0] = '\0';
            }
        }
        if (!append(path, size, &used, chosen, strlen(chosen))) return -ENAMETOOLONG;
        while (*end == '\\' || *end == '/') end++;
        if (*end != '\0' && !append(path, size, &used, "/", 1)) return -ENAMETOOLONG;
        p = end;
    }
    if (used == 0 && !append(path, size, &used, ".", 1)) return -ENAMETOOLONG;
    return 0;
}

}  // namespace

int file4match_name(const char *name, char *path, size_t size) {
    bool found;
    return match(name, path, size, &found) == 0 ? 0 : -1;
}

int file4match_reason(const char *name, char *path, size_t size) {
    bool found;
    return match(name, path, size, &found);
}

int file4match_existing(const char *name, char *path, size_t size) {
    bool found;
    if (match(name, path, size, &found) != 0) return -1;
    return found ? 1 : 0;
}

int file4match_unique(const char *name, char *path, size_t size, char *twin, size_t twin_size) {
    bool found;
    if (match(name, path, size, &found, twin, twin_size) != 0) return -1;
    if (!found) return 0;
    return twin[0] != '\0' ? 2 : 1;
}

int file4match_memo(const char *data_path, const char *ext, char *path, size_t size, char *twin, size_t twin_size) {
    // The memo file's name: the data file's with the extension replaced,
    // each letter of it in the case of the data file's extension letter at
    // its place (cust.dbf: cust.dbt, CUST.DBF: CUST.DBT).
    char name[1024];
    size_t n = strlen(data_path);
    const char *slash = strrchr(data_path, '/');
    const char *dot = strrchr(data_path, '.');
    if (dot == nullptr || (slash != nullptr && dot < slash)) dot = data_path + n;
    size_t base = size_t(dot - data_path);
    size_t e = strlen(ext);
    if (base + 1 + e + 1 > sizeof name) return -1;
    memcpy(name, data_path, base);
    name[base] = '.';
    for (size_t i = 0; i < e; i++) {
        char like = dot[0] == '.' && i + 1 < strlen(dot) ? dot[i + 1] : 'A';
        char c = ext[i];
        bool lower = like >= 'a' && like <= 'z';
        if (lower && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (!lower && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        name[base + 1 + i] = c;
    }
    name[base + 1 + e] = '\0';
    return file4match_unique(name, path, size, twin, twin_size);
}

int file4name_exists(const char *name) {
    char path[1024];
    return file4match_existing(name, path, sizeof path);
}
