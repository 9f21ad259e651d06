// Measures the user CPU time this machine charges for one system call, so
// the benchmark can tell the repair's own work from the cost of its calls.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

int main() {
    constexpr long calls = 2000000;
    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    for (long i = 0; i < calls; i++) syscall(SYS_getppid);
    getrusage(RUSAGE_SELF, &after);
    double user = double(after.ru_utime.tv_sec - before.ru_utime.tv_sec) * 1e6 +
                  double(after.ru_utime.tv_usec - before.ru_utime.tv_usec);
    printf("%.4f\n", user / double(calls));
    return 0;
}
