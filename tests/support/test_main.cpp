// Test entry: input from /dev/null (so a key wait never blocks), and the
// screen model without a renderer.
#include <fcntl.h>
#include <unistd.h>

#include "support.hpp"

int main(int argc, char **argv) {
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        close(null_fd);
    }
    screen4init(Screen4Mode::none);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
