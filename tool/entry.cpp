// The entry: the options, the tables the operands name, and either the run
// of one table in this process (its statuses as they always were) or the
// run of many (a child each, the status a bit mask).
#include <signal.h>

#include "platform/platform4.hpp"
#include "tool/command.hpp"

namespace {

const char *const usage_lines[] = {
    "USAGE: TBLMEND <dbf filename>\n",
    "Where <dbf filname> is the file that has been corrupted.\n",
    "TBLMEND will typically fix files that have a corrupt header.\n",
    "Remember to backup the file before SALVAGing it. \n",
    "The old file is overwritten!!\n",
    "Also the index file has to be rebuilt by user.\n",
    "In v1.1 The INDEX File is not automatically opened.\n",
};

COMMAND4 command;

}  // namespace

void tblmend_main(int argc, char **argv) {
    // A reader that goes away (tblmend ... | head -1) must not end a repair
    // half way: output that cannot be written is dropped instead.
    signal(SIGPIPE, SIG_IGN);
    command = COMMAND4{};
    command4parse(argc, argv, &command);
    if (command.operands.empty()) {
        screen4init(command.json || command.quiet ? Screen4Mode::none : Screen4Mode::automatic);
        screen4clear();
        screen4color(SCREEN4_YELLOW);
        screen4goto(1, 20);
        screen4write("            TBLMEND v1.1  xBase table header repair, by the TBLMEND developers\r\n");
        screen4color(SCREEN4_GREY);
        for (const char *line : usage_lines) console4puts(line);
        process4exit(-1);
    }
    lock4set_wait(command.wait_seconds);
    int folders = 0, faults = 0;
    static std::vector<TABLE4NAME> tables;
    tables = names4expand(&command, &folders, &faults);
    if (command.operands.size() == 1 && folders == 0) {
        static RUN4 run;
        run.command = &command;
        run.table = tables[0];
        run.banner = 1;
        run.result_fd = -1;
        table4run(&run);
    }
    process4exit(batch4run(&command, tables, faults));
}
