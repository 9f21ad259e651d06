// Name and text utilities: extensions, name pieces, bounded copies, the date
// stamp. Both '\' and '/' separate path components.
#include <cstring>

#include "engine/engine4.hpp"
#include "platform/platform4.hpp"

namespace {
// Edits file names and copies short texts within buffer sizes given by the caller. The name
// functions scan from the end, so only a dot after the last separator starts an extension. A name
// that does not fit ends the process through fault4severe, while u4copy_bounded cuts the text.
inline bool is_separator(char c) { return c == '\\' || c == '/'; }
}  // namespace

void u4name_ext(char *name, int16_t size, const char *ext, int force) {
    u4name_ext_kept(name, size, ext, force);
    conv4upper(name);
}

void u4name_ext_kept(char *name, int16_t size, const char *ext, int force) {
    int n = int(strlen(name));
    int point = n;
    for (int i = n - 1; i >= 0; i--) {
        if (name[i] == '.') {
            point = i;
            break;
        }
        // In data.d/cust the dot belongs to the folder, so the extension goes at the end.
        if (is_separator(name[i])) break;
    }
    if (point == n || force) {
        if (ext[0] == '.') ext++;
        int e = int(strlen(ext));
        if (e > 3) e = 3;
        // With the point at offset 4 and three letters, the test passes from size 10 on.
        if (point + e + 2 >= size) fault4severe(FAULT4_UNEXPECTED_RESULT, "u4name_ext()", nullptr);
        // Only the characters the fit test counted are copied.
        name[point] = '.';
        memcpy(name + point + 1, ext, size_t(e));
        name[point + 1 + e] = '\0';
    }
}

void u4name_piece(char *result, uint16_t size, const char *name, int keep_path, int keep_ext) {
    int n = int(strlen(name));
    if (n == 0) {
        if (size > 0) result[0] = '\0';
        return;
    }
    int ext_start = n;
    int path_end = 0;
    bool mark = false;
    for (int i = n - 1; i >= 0; i--) {
        if (name[i] == '.' && !mark) {
            ext_start = i;
            mark = true;
        } else if (name[i] == ':' || is_separator(name[i])) {
            if (path_end == 0) path_end = i + 1;
            // Also set at a separator, so that dots in folder names are ignored from here on.
            mark = true;
        }
    }
    int start = keep_path ? 0 : path_end;
    int length = n;
    if (!keep_path) length -= path_end;
    // A:\DATA\CUST.DBF without path and extension: 16 - 8 - 4 leaves the 4 characters of CUST.
    if (!keep_ext) length -= n - ext_start;
    if (length < 0) length = 0;  // an extension point before the path end cannot be
    if (length >= int(size)) fault4severe(FAULT4_UNEXPECTED_RESULT, "u4name_piece()", nullptr);
    memcpy(result, name + start, size_t(length));
    result[length] = '\0';
    conv4upper(result);
}

int16_t u4copy_bounded(char *dest, const char *src, uint16_t size) {
    uint16_t i = 0;
    // One byte is held back for the zero, which is written in any case, so size must be at least
    // 1.
    while (i + 1 < size && src[i] != '\0') {
        dest[i] = src[i];
        i++;
    }
    dest[i] = '\0';
    return int16_t(i);
}

void u4stamp_today(uint8_t *dest) {
    int year, month, day;
    clock4today(&year, &month, &day);
    // The year fits one byte as an offset: 2024 is stored as 124.
    dest[0] = uint8_t(year - 1900);
    dest[1] = uint8_t(month);
    dest[2] = uint8_t(day);
}
