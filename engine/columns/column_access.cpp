// Column access on the current record buffer. Nothing here allocates,
// touches a file or looks at the fault code (column4by_number excepted).
#include <cstring>

#include "engine/engine4.hpp"

namespace {
// The one text buffer shared by every column of every table.
char column_text[257];
}  // namespace

int column4type_is_memo(int type) { return type == 'M' || type == 'G' || type == 'P'; }

COLUMN4 *column4by_number(TABLE4 *table, int16_t n) {
    // fault4severe does not return, so the lines below can rely on a table.
    if (table == nullptr) fault4severe(FAULT4_UNEXPECTED_PARAMETER, "Null Data File Pointer", nullptr);
    if (table->engine->fault_code < 0) return nullptr;
    if (n < 1 || n > table->column_count) return nullptr;
    // Callers count columns from 1, the array from 0: n = 1 gives columns[0].
    return &table->columns[n - 1];
}

const char *column4name(COLUMN4 *column) { return column->name; }
int16_t column4type(COLUMN4 *column) { return column->type; }
uint16_t column4length(COLUMN4 *column) { return column->length; }
int16_t column4decimals(COLUMN4 *column) { return column->decimals; }

char *column4place(COLUMN4 *column) { return column->owner->record + column->offset; }

// Without the mark, table4flush_record would take the record as unchanged and not write it.
char *column4place_for_change(COLUMN4 *column) {
    column->owner->record_changed = 1;
    return column4place(column);
}

// Going through signed char gives the same result whether plain char is signed or not: byte 0xE9
// gives -23.
int16_t column4char(COLUMN4 *column) { return int16_t(static_cast<signed char>(*column4place(column))); }

void column4blank(COLUMN4 *column) { memset(column4place_for_change(column), ' ', column->length); }

void column4assign_char(COLUMN4 *column, int16_t character) {
    column4blank(column);
    *column4place_for_change(column) = char(character & 0xFF);
}

char *column4text(COLUMN4 *column) {
    uint16_t n = column->length;
    // The last byte of the buffer is kept for the ending zero, so a 300-byte column is cut to 256.
    if (n >= 257) n = 256;
    memcpy(column_text, column4place(column), n);
    column_text[n] = '\0';
    return column_text;
}

void column4assign(COLUMN4 *column, const char *text) {
    size_t n = strlen(text);
    // Clamped before narrowing: a bare cast would turn a length of 65536 into 0 and blank the
    // column.
    column4assign_n(column, text, n > 0xFFFF ? 0xFFFF : uint16_t(n));
}

void column4assign_n(COLUMN4 *column, const char *bytes, uint16_t count) {
    char *place = column4place_for_change(column);
    uint16_t n = count < column->length ? count : column->length;
    // memmove, because the bytes may lie in the same record buffer and overlap the column.
    memmove(place, bytes, n);
    memset(place + n, ' ', size_t(column->length - n));
}

int32_t column4long(COLUMN4 *column) {
    // The width parameter is signed 16-bit; an unclamped 40000 would arrive negative and read as
    // 0.
    return conv4text_to_long(column4place(column), int16_t(column->length > 0x7FFF ? 0x7FFF : column->length));
}

void column4assign_long(COLUMN4 *column, int32_t value) {
    conv4long_to_text(value, column4place_for_change(column), int16_t(column->length > 0x7FFF ? 0x7FFF : column->length));
}
