// The command's options, read by getopt_long: short options bundle (-nv),
// long ones may be shortened to any unique beginning (--chec), "--" ends
// them, and options may follow the operands.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform4.hpp"
#include "tool/command.hpp"

namespace {

// refuse() prints this after its message on a usage error. A new option has to be added here, in
// help_text, in long_options and, where it has a letter, in the string given to getopt_long.
const char short_usage[] =
    "Usage: tblmend [-nqvrV] [--json] [-j N] [-o DIR] [--wait=SECONDS|--no-wait] [--keep-old] [--salvage] [--reindex] [--detach-index] [--] NAME...\n";

const char help_text[] =
    "Usage: tblmend [OPTION]... [--] NAME...\n"
    "Repairs each xBase table NAME (its data file NAME.dbf and its memo file)\n"
    "when its header is damaged: every whole record and every memo text is\n"
    "carried into the repaired table. NAME may be given with its .dbf or .dbc\n"
    "suffix in any letter case, and may carry a folder; a NAME that is a folder\n"
    "stands for every table in it.\n"
    "\n"
    "  -n, --check         read and check everything, change nothing; say what a\n"
    "                      repair would do\n"
    "      --keep-old      keep the damaged files beside the repaired ones\n"
    "      --salvage       repair a table whose memo file is damaged or missing:\n"
    "                      carry every memo text that reads whole, blank the\n"
    "                      references that cannot be proven and list them, with\n"
    "                      the entries no record refers to, in NAME.rejected\n"
    "      --reindex       rebuild the index files of a table whose header needs\n"
    "                      no repair, from their own tag definitions\n"
    "      --detach-index  repair a table whose structural index cannot be\n"
    "                      rebuilt, with the index detached (its flag cleared)\n"
    "  -o, --output=DIR    write the repaired table into DIR; the original stays\n"
    "                      as it is\n"
    "  -r, --recursive     a folder's folders too\n"
    "  -j, --jobs=N        work on N tables at once\n"
    "      --json          one JSON object per table on standard output\n"
    "  -q, --quiet         only faults and the summary\n"
    "  -v, --verbose       every header value before and after\n"
    "      --wait=SECONDS  wait at most so long for another program's lock on\n"
    "                      the table\n"
    "      --no-wait       do not wait for another program's lock\n"
    "  -h, --help          show this help and end\n"
    "  -V, --version       show the version and end\n"
    "      --              end of the options (for a NAME that begins with '-')\n"
    "\n"
    "Exit status for one table: 0 repaired, or no repair needed; 3 (--check) the\n"
    "table or one of its index files needs a repair (--reindex: the index\n"
    "files were not rebuilt); 4 (--salvage) repaired, with memo references set\n"
    "aside or left pointing into a missing memo file; 5 another program kept\n"
    "the table locked; 2 a usage\n"
    "error; 255 no NAME; 1 a point in NAME's own name, or a severe fault;\n"
    "otherwise the fault's code in eight bits (196 for -60 Opening File).\n"
    "For several tables, the sum of: 4 a table left unrepaired or with memo\n"
    "references set aside, 8 an\n"
    "operational error, 16 a usage error (0: every table clean or repaired).\n";

const char version_text[] =
    "tblmend (TBLMEND) 1.1\n"
    "Copyright (c) 2026 the TBLMEND developers\n"
    "License MIT: <https://opensource.org/licenses/MIT>\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

// Numbering starts at 256, above every character code, so an option without a short letter cannot
// be taken for one in the switch of command4parse.
enum LongOnly { KEEP_OLD = 256, SALVAGE, REINDEX, DETACH_INDEX, JSON, WAIT, NO_WAIT };

// With the third member null, getopt_long returns the fourth, so --check arrives as 'n' and shares
// the case of -n. A new option with a value must also be known to takes_next, or its value would
// be counted as an operand. The entry of nulls ends the table.
const option long_options[] = {
    {"check", no_argument, nullptr, 'n'},
    {"keep-old", no_argument, nullptr, KEEP_OLD},
    {"salvage", no_argument, nullptr, SALVAGE},
    {"reindex", no_argument, nullptr, REINDEX},
    {"detach-index", no_argument, nullptr, DETACH_INDEX},
    {"output", required_argument, nullptr, 'o'},
    {"recursive", no_argument, nullptr, 'r'},
    {"jobs", required_argument, nullptr, 'j'},
    {"json", no_argument, nullptr, JSON},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"wait", required_argument, nullptr, WAIT},
    {"no-wait", no_argument, nullptr, NO_WAIT},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// An option whose value is the next argument: -j, -o (last of a bundle),
// --jobs, --output, --wait (or a beginning of one) without "=".
bool takes_next(const char *arg) {
    if (arg[1] != '-') {
        size_t n = strlen(arg);
        // The value is the next argument only when j or o comes last and flags alone stand before
        // it. For -nj, n is 3 and the span is 1, so it matches; for -jo the span is 0, not 1,
        // because the o is already the value of -j.
        return n >= 2 && (arg[n - 1] == 'j' || arg[n - 1] == 'o') && strspn(arg + 1, "nqvrVh") == n - 2;
    }
    // After "=" the value is in the same argument. A bare "--" has to be turned away because its
    // empty rest would count as a beginning of every name below.
    if (strchr(arg, '=') != nullptr || arg[2] == '\0') return false;
    for (const char *name : {"jobs", "output", "wait"})
        if (strncmp(name, arg + 2, strlen(arg + 2)) == 0) return true;
    return false;
}

// Operands the command line holds (for the status of a usage error).
int count_operands(int argc, char **argv) {
    int count = 0;
    bool ended = false;
    for (int i = 1; i < argc; i++) {
        // Only the first "--" ends the options; a second one is counted as an operand.
        if (!ended && strcmp(argv[i], "--") == 0) {
            ended = true;
        } else if (ended || argv[i][0] != '-' || argv[i][1] == '\0') {
            count++;
        } else if (takes_next(argv[i])) {
            // The value is stepped over, so "-j 4 a b" counts two operands and not three.
            i++;
        }
    }
    return count;
}

// Does not return, so callers need no break or cleanup after it. The arguments are counted anew
// here because the error may come before command->operands is filled. More than one operand gives
// the status for several tables; one or none gives the status for a single table.
[[noreturn]] void refuse(int argc, char **argv, const std::string &what) {
    command4write_all(2, "tblmend: " + what + "\n" + short_usage);
    process4exit(count_operands(argc, argv) > 1 ? TBLMEND_MASK_USAGE : TBLMEND_STATUS_USAGE);
}

// A whole number from min to max, else -1.
long number_of(const char *text, long min, long max) {
    // Asking for a digit first rejects null, empty text and the blanks and signs strtol would
    // accept. As both callers have a min of 0 or more, -1 cannot be mistaken for a value.
    if (text == nullptr || *text < '0' || *text > '9') return -1;
    // strtol sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would reject a good number.
    errno = 0;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    // "12x" fails because end stops at the x, while "010" passes as 10, the base being fixed.
    if (errno != 0 || *end != '\0' || value < min || value > max) return -1;
    return value;
}

}  // namespace

// Only jobs and wait_seconds get a default here; the other fields keep what the caller put in them
// unless an option sets them. It returns only when the options are accepted: usage errors, help
// and version end the process.
void command4parse(int argc, char **argv, COMMAND4 *command) {
    command->jobs = 1;
    // -1 remains when neither wait option is given, which keeps that apart from the 0 of
    // --no-wait.
    command->wait_seconds = -1;
    // getopt_long prints nothing itself, so a usage error is worded by refuse() alone.
    opterr = 0;
    optind = 1;
    int c;
    int index = -1;
    // The leading colon makes a missing value come back as ':' and not as '?', which lets the
    // switch tell it from an unknown option.
    while ((c = getopt_long(argc, argv, ":nho:rj:qvV", long_options, &index)) != -1) {
        switch (c) {
        case 'n': command->salvage.check = 1; break;
        case KEEP_OLD: command->salvage.keep_old = 1; break;
        case SALVAGE: command->salvage.salvage = 1; break;
        case REINDEX: command->salvage.reindex = 1; break;
        case DETACH_INDEX: command->salvage.detach_index = 1; break;
        // This points into argv without a copy, so argv must outlive the command. When the option
        // is repeated, the last one counts.
        case 'o': command->output_dir = optarg; break;
        case 'r': command->recursive = 1; break;
        case 'j': {
            // A number out of range is refused, not clamped: both 0 and 257 end the run.
            long jobs = number_of(optarg, 1, 256);
            if (jobs < 0) refuse(argc, argv, std::string("jobs must be a number from 1 to 256: '") + optarg + "'");
            command->jobs = int(jobs);
            break;
        }
        case JSON: command->json = 1; break;
        case 'q': command->quiet = 1; break;
        case 'v': command->verbose = 1; break;
        case WAIT: {
            // The upper bound is 31536000 seconds, which fits a 32-bit int, so the cast below
            // loses nothing. Zero is allowed and gives the same value as --no-wait.
            long seconds = number_of(optarg, 0, 86400L * 365);
            if (seconds < 0) refuse(argc, argv, std::string("--wait takes whole seconds: '") + optarg + "'");
            command->wait_seconds = int(seconds);
            break;
        }
        // Both wait options write this field, so the later one wins: --wait=5 --no-wait leaves 0.
        case NO_WAIT: command->wait_seconds = 0; break;
        // Acted on as soon as it is reached: a bad option before -h is still refused, one after it
        // is never seen. No break is needed, as process4exit does not return.
        case 'h': console4puts(help_text); process4exit(0);
        case 'V': console4puts(version_text); process4exit(0);
        case ':':
            if (optopt != 0) refuse(argc, argv, std::string("option '-") + char(optopt) + "' needs a value");
            refuse(argc, argv, std::string("option '") + argv[optind - 1] + "' needs a value");
        default:
            // An unknown short option is named alone; a long one (unknown,
            // ambiguous, or given a value it does not take) as typed.
            if (optopt != 0 && optopt < 256 && c == '?' && argv[optind - 1][1] != '-')
                refuse(argc, argv, std::string("unknown option '-") + char(optopt) + "'");
            refuse(argc, argv, std::string("unknown option '") + argv[optind - 1] + "'");
        }
        index = -1;
    }
    // By now getopt_long has moved the operands behind the options, so they run from optind to the
    // end in their given order. With none the list gains nothing, and that is not refused here.
    for (int i = optind; i < argc; i++) command->operands.push_back(argv[i]);
    // Pairs are checked after the loop so that the order of the options does not matter: -n -o DIR
    // and -o DIR -n are both refused.
    if (command->output_dir != nullptr && command->salvage.check)
        refuse(argc, argv, "--output writes a repaired table; --check changes nothing: give one of them");
    if (command->quiet && command->verbose) refuse(argc, argv, "--quiet and --verbose do not go together");
}
