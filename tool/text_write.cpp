// The command's writes to its standard output and error and its pipes
// (see command.hpp).
#include <unistd.h>

#include <cerrno>

#include "tool/command.hpp"

void command4write_all(int fd, const std::string &text) {
    const char *p = text.data();
    for (size_t n = text.size(); n > 0;) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= size_t(w);
    }
}
