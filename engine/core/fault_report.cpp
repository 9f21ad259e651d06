// Fault reporting: the code table, the exact console text, the stored code.
#include <cstdarg>
#include <cstring>

#include "engine/engine4.hpp"
#include "platform/platform4.hpp"

namespace {

// Turns fault codes into console reports and keeps the latest code in the engine. fault4report
// stores the code, takes the pending errno and passes both to write_report; fault4severe uses the
// same writer without an engine and then ends the process. write_report offers the fault to the
// hook first and writes the console text only if the hook declines. The stored code stays until
// another is set, and while it is negative other engine operations refuse to start.
struct FaultMessage {
    int16_t code;
    const char *message;
};

constexpr FaultMessage fault_messages[] = {
    {FAULT4_CLOSING_FILE, "Closing File"},
    {FAULT4_CREATING_FILE, "Creating File"},
    {FAULT4_FILE_LENGTH, "Determining File Length"},
    {FAULT4_SETTING_FILE_LENGTH, "Setting File Length"},
    {FAULT4_LOCKING_FILE, "Locking File"},
    {FAULT4_OPENING_FILE, "Opening File"},
    {FAULT4_READING_FILE, "Reading File"},
    {FAULT4_REMOVING_FILE, "Removing File"},
    {FAULT4_RENAMING_FILE, "Renaming File"},
    {FAULT4_SEEKING, "Seeking to File Position"},
    {FAULT4_UNLOCKING_FILE, "Unlocking File"},
    {FAULT4_WRITING_FILE, "Writing to File"},
    {FAULT4_NOT_DATA_FILE, "File is not a Data File"},
    {FAULT4_UNRECOGNIZED_FIELD_NAME, "Unrecognized Field Name"},
    {FAULT4_UNRECOGNIZED_FIELD_TYPE, "Unrecognized Field Type"},
    {FAULT4_RECORD_TOO_LARGE, "Record Length is too Large"},
    {FAULT4_TAG_ENTRY_MISSING, "Tag Entry Missing"},
    {FAULT4_NOT_INDEX_FILE, "Not a Correct Index File"},
    {FAULT4_TAG_NAME_NOT_FOUND, "Tag Name not Found"},
    {FAULT4_UNIQUE_KEY, "Unique Key Error"},
    {FAULT4_COMMA_OR_BRACKET, "Comma or Bracket Expected"},
    {FAULT4_EXPRESSION_INCOMPLETE, "Expression not Complete"},
    {FAULT4_DATA_NAME_NOT_LOCATED, "Data File Name not Located"},
    {FAULT4_PARAMETER_COUNT, "Number of Parameters is Wrong"},
    {FAULT4_EVALUATION_OVERFLOW, "Overflow while Evaluating Expression"},
    {FAULT4_RIGHT_BRACKET_MISSING, "Right Bracket Missing"},
    {FAULT4_SUBEXPRESSION_TYPE, "Sub-expression Type is Wrong"},
    {FAULT4_UNRECOGNIZED_FUNCTION, "Unrecognized Function"},
    {FAULT4_UNRECOGNIZED_OPERATOR, "Unrecognized Operator"},
    {FAULT4_UNRECOGNIZED_VALUE, "Unrecognized Value"},
    {FAULT4_UNTERMINATED_STRING, "Unterminated String"},
    {FAULT4_UNEXPECTED_INFORMATION, "Unexpected Information"},
    {FAULT4_OUT_OF_MEMORY, "Out of Memory"},
    {FAULT4_UNEXPECTED_PARAMETER, "Unexpected Parameter"},
    {FAULT4_UNEXPECTED_RESULT, "Unexpected Result"},
    {0, nullptr},  // end marker
};

// One hook serves the whole process, not one per engine.
int (*notice_hook)(const FAULT4NOTICE *notice) = nullptr;

// reason: the errno of the failed system call, 0 when none failed; its
// text is one more context line after the given ones.
void write_report(const char *heading, int severe, int16_t code, int reason, const char *first, va_list contexts) {
    if (notice_hook != nullptr) {
        FAULT4NOTICE notice = {};
        notice.code = code;
        notice.reason = reason;
        notice.severe = severe;
        va_list copy;
        // Reading the arguments uses them up, so the hook's list is built from a copy and the
        // console loop below can still start at the beginning.
        va_copy(copy, contexts);
        // Stops at 8 texts, the room in notice.contexts; the console loop has no such limit.
        for (const char *text = first; text != nullptr && notice.count < 8; text = va_arg(copy, const char *))
            notice.contexts[notice.count++] = text;
        va_end(copy);
        // This skips the text and the key wait only; after a severe fault the process still ends.
        if (notice_hook(&notice) != 0) return;
    }
    fault4write(heading);
    fault4describe(code);
    for (const char *text = first; text != nullptr; text = va_arg(contexts, const char *)) {
        fault4write("\r\n");
        fault4write(text);
    }
    if (reason > 0) {
        fault4write("\r\n");
        fault4write(strerror(reason));
    }
    fault4write("\r\nPress a key ...\n");
    console4wait_key();
}

}  // namespace

void fault4set_hook(int (*hook)(const FAULT4NOTICE *notice)) { notice_hook = hook; }

const char *fault4message(int16_t code) {
    // The null message ends the walk before codes are compared, so code 0 finds no row.
    for (const FaultMessage *row = fault_messages; row->message != nullptr; row++)
        if (row->code == code) return row->message;
    return nullptr;
}

void fault4write(const char *text) { console4write(text, strlen(text)); }

void fault4describe(int16_t code) {
    // Six characters hold the longest int16_t, -32768; the seventh is for the zero, which the
    // conversion does not write.
    char number[7];
    conv4long_to_text(code, number, 6);
    number[6] = '\0';
    fault4write(number);
    // A code without a row leaves just its number on the console.
    for (const FaultMessage *row = fault_messages; row->message != nullptr; row++) {
        if (row->code == code) {
            fault4write("\r\n");
            fault4write(row->message);
            return;
        }
    }
}

int16_t fault4report(ENGINE4 *engine, int16_t code, const char *first, ...) {
    // Stored before the report is written, so a hook that looks at the engine already sees the new
    // code.
    engine->fault_code = code;
    int reason = engine->last_errno;
    // Cleared once taken, or a later fault with no failed system call would show this reason.
    engine->last_errno = 0;
    va_list contexts;
    va_start(contexts, first);
    write_report("\r\n\r\nError Number", 0, code, reason, first, contexts);
    va_end(contexts);
    return code;
}

void fault4severe(int16_t code, const char *first, ...) {
    va_list contexts;
    va_start(contexts, first);
    write_report("\r\n\r\nSevere Error Number", 1, code, 0, first, contexts);
    va_end(contexts);
    // The exit status is 1 whatever the code, unlike fault4exit.
    process4exit(1);
}

long fault4reason(ENGINE4 *engine, long result) {
    // A result of -2 is stored as errno 2. Zero and counts leave last_errno alone, and the lower
    // bound keeps the negated value within int16_t.
    if (result < 0 && result > -32768) engine->last_errno = int16_t(-result);
    return result;
}

int16_t fault4set(ENGINE4 *engine, int16_t code) {
    // Setting 0 lets operations run again; the old code is returned so that a caller can put it
    // back.
    int16_t before = engine->fault_code;
    engine->fault_code = code;
    return before;
}

void fault4exit_test(ENGINE4 *engine) {
    // The quiet codes 60 and 70 are positive and do not end the process.
    if (engine->fault_code < 0) fault4exit(engine);
}

void fault4exit(ENGINE4 *engine) { process4exit(engine == nullptr ? 0 : engine->fault_code); }
