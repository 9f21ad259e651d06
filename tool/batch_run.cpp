// Many tables in one run. Each table is worked on in a child process of its
// own (a fault ends the process that meets it, and only that table's run);
// the child's standard output, standard error and outcome come back through
// pipes and are printed whole, table after table in the operands' order,
// however many children run at once (-j N). Then one summary line:
// "12 tables: 9 clean, 2 repaired, 1 refused".
//
// The status is a bit mask: 4 a table left unrepaired (refused, in need of
// a repair found by --check, or kept open by another program), 8 an
// operational error (a fault of the system, a folder that cannot be read),
// 16 a usage error (a name with another suffix); 0 when every table is clean
// or repaired.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform4.hpp"
#include "tool/command.hpp"

namespace {

struct Child {
    pid_t pid = -1;
    int out = -1, err = -1, result = -1;
    std::string out_bytes, err_bytes, result_bytes;
    int status = 0;
    bool running = false;
    bool done = false;
};

bool start(Child *child, const COMMAND4 *command, const TABLE4NAME &table) {
    int out[2], err[2], result[2];
    if (pipe(out) != 0) return false;
    if (pipe(err) != 0) {
        close(out[0]), close(out[1]);
        return false;
    }
    if (pipe(result) != 0) {
        close(out[0]), close(out[1]), close(err[0]), close(err[1]);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {out[0], out[1], err[0], err[1], result[0], result[1]}) close(fd);
        return false;
    }
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1], result[0]}) close(fd);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0), close(devnull);
        static RUN4 run;
        run.command = command;
        run.table = table;
        run.banner = 0;
        run.result_fd = result[1];
        table4run(&run);
    }
    close(out[1]), close(err[1]), close(result[1]);
    child->pid = pid;
    child->out = out[0];
    child->err = err[0];
    child->result = result[0];
    child->running = true;
    return true;
}

// Reads what the running children wrote, for up to a second; reaps the
// children whose pipes all ended.
void gather(std::vector<Child> &children) {
    std::vector<pollfd> fds;
    std::vector<std::pair<Child *, int>> owners;  // child, which pipe
    for (Child &child : children) {
        if (!child.running) continue;
        int pipes[3] = {child.out, child.err, child.result};
        for (int which = 0; which < 3; which++)
            if (pipes[which] >= 0) {
                fds.push_back(pollfd{pipes[which], POLLIN, 0});
                owners.push_back({&child, which});
            }
    }
    if (!fds.empty() && poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return;
    for (size_t i = 0; i < fds.size(); i++) {
        if (fds[i].revents == 0) continue;
        Child *child = owners[i].first;
        int which = owners[i].second;
        int *fd = which == 0 ? &child->out : which == 1 ? &child->err : &child->result;
        std::string *bytes = which == 0 ? &child->out_bytes : which == 1 ? &child->err_bytes : &child->result_bytes;
        char buffer[65536];
        ssize_t n = read(*fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes->append(buffer, size_t(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            close(*fd);
            *fd = -1;
        }
    }
    for (Child &child : children) {
        if (!child.running || child.out >= 0 || child.err >= 0 || child.result >= 0) continue;
        int status = 0;
        while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
        child.status = status;
        child.running = false;
        child.done = true;
    }
}

const char *plural(int n) { return n == 1 ? "" : "s"; }

}  // namespace

int batch4run(const COMMAND4 *command, const std::vector<TABLE4NAME> &tables, int operand_faults) {
    int mask = operand_faults > 0 ? TBLMEND_MASK_OPERATIONAL : 0;
    bool plain = !command->json && !command->quiet;
    if (plain) command4write_all(1, "            TBLMEND v1.1  xBase table header repair, by the TBLMEND developers\n");
    std::vector<Child> children(tables.size());
    size_t next = 0, printed = 0;
    int running = 0;
    int clean = 0, repaired = 0, set_aside = 0, refused = 0, failed = 0;
    while (printed < tables.size()) {
        while (next < tables.size() && running < command->jobs) {
            if (!start(&children[next], command, tables[next])) {
                children[next].done = true;
                children[next].status = -1;
                children[next].err_bytes = "tblmend: " + tables[next].shown + ": cannot start its run: " +
                                           strerror(errno) + "\n";
            } else {
                running++;
            }
            next++;
        }
        gather(children);
        running = 0;
        for (const Child &child : children) running += child.running ? 1 : 0;
        while (printed < tables.size() && children[printed].done) {
            Child &child = children[printed];
            if (plain && printed > 0) command4write_all(1, "\n");
            command4write_all(1, child.out_bytes);
            command4write_all(2, child.err_bytes);
            Outcome4 outcome = child.result_bytes.size() >= 3 ? Outcome4(child.result_bytes[0]) : Outcome4::failed;
            if (tables[printed].refused) {
                mask |= TBLMEND_MASK_USAGE;
                refused++;
            } else {
                switch (outcome) {
                case Outcome4::clean: clean++; break;
                case Outcome4::repaired: repaired++; break;
                case Outcome4::set_aside:
                    // Repaired, but with memo references set aside: counted
                    // as repaired and named in the summary.
                    mask |= TBLMEND_MASK_UNREPAIRED;
                    repaired++;
                    set_aside++;
                    break;
                case Outcome4::needs_repair:
                    // Counted as "need repair"; the table is left unrepaired.
                    mask |= TBLMEND_MASK_UNREPAIRED;
                    repaired++;
                    break;
                case Outcome4::refused:
                case Outcome4::busy:
                    mask |= TBLMEND_MASK_UNREPAIRED;
                    refused++;
                    break;
                case Outcome4::failed:
                    mask |= TBLMEND_MASK_OPERATIONAL;
                    failed++;
                    break;
                }
            }
            std::string().swap(child.out_bytes);
            std::string().swap(child.err_bytes);
            printed++;
        }
    }
    if (!command->json) {
        char summary[200];
        int n = snprintf(summary, sizeof summary, "%s%d table%s: %d clean, %d %s, %d refused", plain ? "\n" : "",
                         int(tables.size()), plural(int(tables.size())), clean, repaired,
                         command->salvage.check ? "need repair" : "repaired", refused);
        std::string line(summary, size_t(n));
        if (failed > 0) line += ", " + std::to_string(failed) + " failed";
        if (set_aside > 0) line += " (" + std::to_string(set_aside) + " with memo references set aside)";
        command4write_all(1, line + "\n");
    }
    return mask;
}
