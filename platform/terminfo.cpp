// The terminal's own escape sequences, from its terminfo entry (ncurses'
// tinfo): kept apart so that term.h's capability macros reach no other file.
#include <term.h>

#include <cstring>

#include "platform/platform4.hpp"

namespace {

bool loaded = false;

// A string capability, or null where the terminal has none.
const char *capability(const char *name) {
    char *value = tigetstr(const_cast<char *>(name));
    if (value == nullptr || value == reinterpret_cast<char *>(-1)) return nullptr;
    return value;
}

void copy_out(char *out, size_t size, const char *text) {
    if (size == 0) return;
    if (text == nullptr) text = "";
    size_t n = strlen(text);
    if (n >= size) n = size - 1;
    memcpy(out, text, n);
    out[n] = '\0';
}

}  // namespace

int terminfo4load(int fd) {
    int error = 0;
    if (setupterm(nullptr, fd, &error) != 0) return -1;
    loaded = true;
    return 0;
}

int terminfo4has(const char *name) { return loaded && capability(name) != nullptr ? 1 : 0; }

void terminfo4string(const char *name, char *out, size_t size) {
    copy_out(out, size, loaded ? capability(name) : nullptr);
}

void terminfo4goto(int row, int column, char *out, size_t size) {
    const char *cup = loaded ? capability("cup") : nullptr;
    copy_out(out, size, cup != nullptr ? tparm(const_cast<char *>(cup), row - 1, column - 1, 0, 0, 0, 0, 0, 0, 0) : nullptr);
}

void terminfo4foreground(int color, char *out, size_t size) {
    const char *setaf = loaded ? capability("setaf") : nullptr;
    copy_out(out, size, setaf != nullptr ? tparm(const_cast<char *>(setaf), color, 0, 0, 0, 0, 0, 0, 0, 0) : nullptr);
}
