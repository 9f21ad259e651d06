// Maps the engine's DOS-style names onto the file system: both '\' and '/'
// separate components, and each component is matched against the entries of
// its directory without regard to letter case. An exact match wins; among
// several case-insensitive matches the first in byte order is taken. A
// component without any match keeps the letters it was given, so a new file
// gets the name as the engine built it.
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "engine/engine4.hpp"

namespace {

constexpr size_t MAX_COMPONENT = 256;

struct MatchSearch {
    const char *wanted;
    bool exact;
    char best[MAX_COMPONENT];
    bool found;
};

int consider(const char *entry, void *context) {
    auto *search = static_cast<MatchSearch *>(context);
    if (strcmp(entry, search->wanted) == 0) {
        search->exact = true;
        return 1;
    }
    if (strcasecmp(entry, search->wanted) != 0 || strlen(entry) >= MAX_COMPONENT) return 0;
    if (!search->found || strcmp(entry, search->best) < 0) {
        strcpy(search->best, entry);
        search->found = true;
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
// entry of its directory. 0, or -errno: -ENAMETOOLONG when the result does
// not fit, the listing's own error when a directory cannot be read.
int match(const char *name, char *path, size_t size, bool *last_found) {
    *last_found = false;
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
            search.exact = false;
            search.found = false;
            // A directory that cannot be read cannot be matched against:
            // guessing the letters could name a second, different file.
            int listed = file4services()->list_dir(used == 0 ? "." : path, consider, &search);
            if (listed != 0) return listed < 0 ? listed : -EIO;
            if (!search.exact && search.found) chosen = search.best;
            *last_found = search.exact || search.found;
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

int file4name_exists(const char *name) {
    char path[1024];
    return file4match_existing(name, path, sizeof path);
}
