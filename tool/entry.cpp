// The entry: options, screen, argument checks, the two engines, the closing
// message, the report and the exit status.
#include <unistd.h>

#include <cstring>

#include "platform/platform4.hpp"
#include "tool/tblmend.hpp"

namespace {

// Reads the command line, paints the title screen, runs one table through salvage4run and turns
// the filled report into the process's exit status. Arguments are read before the screen is set
// up, so help, version and an unknown option end the process with plain text and no title. A
// missing name or a point in it is found only after the title is painted. From there control runs
// straight down: the engine is set up, the run fills the report, the report is printed, and the
// first status test that matches ends the process.
const char *const usage_lines[] = {
    "USAGE: TBLMEND <dbf filename>\n",
    "Where <dbf filname> is the file that has been corrupted.\n",
    "TBLMEND will typically fix files that have a corrupt header.\n",
    "Remember to backup the file before SALVAGing it. \n",
    "The old file is overwritten!!\n",
    "Also the index file has to be rebuilt by user.\n",
    "In v1.1 The INDEX File is not automatically opened.\n",
};

const char short_usage[] =
    "Usage: tblmend [-n|--check] [--keep-old] [--salvage] [--reindex] [--detach-index] [-h|--help] [--version] [--] NAME\n";

const char help_text[] =
    "Usage: tblmend [OPTION]... [--] NAME\n"
    "Repairs the xBase table NAME (its data file NAME.DBF and its memo file) when\n"
    "its header is damaged, where its bytes are: every whole record and every memo\n"
    "text stays as it is, and the few bytes a repair changes are first written to\n"
    "a journal beside the table, so that an interrupted repair is finished by the\n"
    "next run. NAME is given without an extension and may carry a folder.\n"
    "\n"
    "  -n, --check     read and check everything, change nothing; say what a\n"
    "                  repair would do\n"
    "      --keep-old  keep a copy of each damaged file (NAME.DBF.old) beside it\n"
    "      --salvage   repair a table whose memo file is damaged or missing:\n"
    "                  carry every memo text that reads whole, blank the\n"
    "                  references that cannot be proven and list them, with\n"
    "                  the entries no record refers to, in NAME.rejected\n"
    "      --reindex   rebuild the index files of a table whose header needs no\n"
    "                  repair, from their own tag definitions\n"
    "      --detach-index  repair a table whose structural index cannot be\n"
    "                  rebuilt, with the index detached (its flag cleared)\n"
    "  -h, --help      show this help and end\n"
    "      --version   show the version and end\n"
    "      --          end of the options (for a NAME that begins with '-')\n"
    "\n"
    "Exit status: 0 repaired, or (--check) no repair needed; 3 (--check) the\n"
    "table or one of its index files needs a repair; 4 (--salvage) repaired,\n"
    "with memo references set aside or left pointing into a missing memo file;\n"
    "2 an unknown option; 255 no NAME; 1 a point in NAME's own name, or a severe\n"
    "fault; otherwise the fault's code in eight bits (196 for -60 Opening File).\n"
    "--check also checks each index file of the table against its records;\n"
    "--reindex rebuilds them.\n";

void write_usage() {
    for (const char *line : usage_lines) console4puts(line);
}

void write_stderr(const char *text) {
    for (size_t n = strlen(text); n > 0;) {
        ssize_t w = ::write(2, text, n);
        // A write may take only part of the text, so the loop goes on from where it stopped. Zero
        // counts as failure too, as it would otherwise repeat without end.
        if (w <= 0) return;
        text += w;
        n -= size_t(w);
    }
}

[[noreturn]] void refuse_option(const char *option) {
    write_stderr("tblmend: unknown option '");
    write_stderr(option);
    write_stderr("'\n");
    write_stderr(short_usage);
    process4exit(TBLMEND_STATUS_USAGE);
}

// Options may stand before or after the name (a trailing -n must not turn a
// check into a repair); "--" ends them. The first other argument is the name,
// further ones are ignored.
const char *parse_arguments(int argc, char **argv, SALVAGE4OPTIONS *options) {
    const char *name = nullptr;
    bool options_ended = false;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // A lone "-" is taken as a name, since nothing follows its dash. After "--" every argument
        // is, so "-- -x" names the table "-x".
        if (options_ended || arg[0] != '-' || arg[1] == '\0') {
            if (name == nullptr) name = arg;
            continue;
        }
        if (strcmp(arg, "--") == 0) {
            options_ended = true;
        } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            // Acts at once, in argument order: "--help --bogus" prints the help, while "--bogus
            // --help" is refused.
            console4puts(help_text);
            process4exit(0);
        } else if (strcmp(arg, "--version") == 0) {
            console4puts("TBLMEND v1.1\n");
            process4exit(0);
        } else if (strcmp(arg, "--check") == 0 || strcmp(arg, "-n") == 0) {
            options->check = 1;
        } else if (strcmp(arg, "--reindex") == 0) {
            options->reindex = 1;
        } else if (strcmp(arg, "--detach-index") == 0) {
            options->detach_index = 1;
        } else if (strcmp(arg, "--keep-old") == 0) {
            options->keep_old = 1;
        } else if (strcmp(arg, "--salvage") == 0) {
            options->salvage = 1;
        } else {
            refuse_option(arg);
        }
    }
    // Null when no name was given; the caller tests for that.
    return name;
}

// The table's own name: what follows the last separator of either kind.
const char *own_name(const char *name) {
    const char *own = name;
    for (const char *p = name; *p != '\0'; p++)
        if (*p == '/' || *p == '\\') own = p + 1;
    return own;
}

// The engine lives as long as the process.
ENGINE4 engine;

}  // namespace

void tblmend_main(int argc, char **argv) {
    // Zeroed, so an option that was not given reads as 0.
    SALVAGE4OPTIONS options = {};
    const char *name = parse_arguments(argc, argv, &options);

    screen4init(Screen4Mode::automatic);
    screen4clear();
    screen4color(SCREEN4_YELLOW);
    screen4goto(1, 20);
    screen4write("            TBLMEND v1.1  xBase table header repair, by the TBLMEND developers\r\n");
    screen4color(SCREEN4_GREY);

    if (name == nullptr) {
        write_usage();
        // The exit status keeps eight bits, so -1 is seen as 255. The lines below use name
        // unchecked and rely on the process ending here.
        process4exit(-1);
    }
    if (strchr(own_name(name), '.') != nullptr) {
        console4puts("'.' found\n");
        console4puts("Do not add a suffix to the file name.\n");
        process4exit(1);
    }
    screen4goto(1, 21);
    // The width 8 only pads short names on the left; longer ones are written whole.
    screen4printf("Working on File: %8s", name);

    engine4init(&engine);
    // Set after engine4init, so that its initial values cannot replace these two.
    engine.open_production_index = 0;
    engine.exclusive_create = 0;

    REPORT4 report = {};
    salvage4run(name, &engine, &options, &report);

    screen4goto(1, 23);
    screen4color(SCREEN4_WHITE);
    screen4write("Normal Exit from TBLMEND\r\n");
    screen4color(SCREEN4_GREY);
    report4print(&report, options.check || options.reindex);
    // Tested before the set-aside status, so a check that finds memo references to set aside
    // reports that a repair is needed.
    if (options.check &&
        (report.changed || report.index_findings > 0 || report.set_aside != 0 || report.kept_unresolved != 0))
        process4exit(TBLMEND_STATUS_NEEDS_REPAIR);
    // Any reindex result but 2 ends here, ahead of the set-aside test.
    if (options.reindex && report.reindex != 2) process4exit(TBLMEND_STATUS_NEEDS_REPAIR);
    if (report.set_aside != 0 || report.kept_unresolved != 0) process4exit(TBLMEND_STATUS_SET_ASIDE);
    // Comes last, so the statuses chosen above win over the one fault4exit gives.
    fault4exit(nullptr);
}
