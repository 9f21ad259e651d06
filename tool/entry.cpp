// The entry: screen, argument checks, the two engines, the closing message.
#include <cstring>

#include "platform/platform4.hpp"
#include "tool/tblmend.hpp"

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

void write_usage() {
    for (const char *line : usage_lines) console4puts(line);
}

// The two engines live as long as the process.
ENGINE4 source_engine;
ENGINE4 target_engine;

}  // namespace

void tblmend_main(int argc, char **argv) {
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        write_usage();
        process4exit(0);
    }
    if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
        console4puts("TBLMEND v1.1\n");
        process4exit(0);
    }
    screen4init(Screen4Mode::automatic);
    screen4clear();
    screen4color(SCREEN4_YELLOW);
    screen4goto(1, 20);
    screen4write("            TBLMEND v1.1  xBase table header repair, by the TBLMEND developers\r\n");
    screen4color(SCREEN4_GREY);

    if (argc < 2) {
        write_usage();
        process4exit(-1);
    }
    const char *name = argv[1];
    if (strchr(name, '.') != nullptr) {
        console4puts("'.' found\n");
        console4puts("Do not add a suffix to the file name.\n");
        process4exit(1);
    }
    screen4goto(1, 21);
    screen4printf("Working on File: %8s", name);

    engine4init(&source_engine);
    engine4init(&target_engine);
    source_engine.open_production_index = 0;
    source_engine.exclusive_create = 0;

    SALVAGE4OPTIONS options = {};
    REPORT4 report = {};
    salvage4run(name, &source_engine, &target_engine, &options, &report);

    screen4goto(1, 23);
    screen4color(SCREEN4_WHITE);
    screen4write("Normal Exit from TBLMEND\r\n");
    screen4color(SCREEN4_GREY);
    report4print(&report, options.check);
    fault4exit(nullptr);
}
