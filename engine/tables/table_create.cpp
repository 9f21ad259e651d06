// Table create: the header and descriptors through the sequential writer,
// an empty memo file when a memo column is asked for, then the reopen.
#include <cstring>

#include "engine/engine4.hpp"
#include "engine/tables/table4internal.hpp"

// Checks the column list, which ends at an entry with a null name, before creating a file, so a
// refused request leaves the disk untouched. Header, descriptors and closing bytes then go out in
// file order through one buffer, and the file is closed before table4open reads it back.
TABLE4 *table4create(ENGINE4 *engine, const char *name, const COLUMN4SPEC *columns_wanted, const void *) {
    int32_t n = 0;
    bool has_memo = false;
    // Starts at 1 for the deletion flag: columns of 10 and 5 bytes give a record of 16.
    uint32_t record_length = 1;
    for (const COLUMN4SPEC *s = columns_wanted; s->name != nullptr; s++) {
        n++;
        if (column4type_is_memo(s->type)) has_memo = true;
        record_length += s->length;
    }
    if (record_length >= 65535) {
        fault4report(engine, FAULT4_RECORD_TOO_LARGE, name, nullptr);
        return nullptr;
    }
    // The header length must fit its 16-bit field: 2046 columns pass with a sum of 65506, 2047 are
    // refused.
    if (HEAD4_SIZE + DESC4_SIZE * n + 2 >= 65535) {
        fault4report(engine, FAULT4_CREATING_FILE, "Too Many Fields", name, nullptr);
        return nullptr;
    }

    char file_name[TABLE4_NAME_BUFFER];
    table4data_file_name(file_name, name);

    DISKFILE4 file;
    if (disk4create(&file, engine, file_name, 1) != 0) return nullptr;

    char buffer[2048];
    SEQWRITE4 writer;
    seq4init(&writer, &file, 0, buffer, sizeof buffer);

    uint8_t header[HEAD4_SIZE] = {};
    header[HEAD4_VERSION.offset] = has_memo ? 0xF5 : 0x03;
    u4stamp_today(header + HEAD4_DATE.offset);
    // Two columns give 32 + 64 + 1 = 97, the terminator included; the end marker then sits at byte
    // 97, where record 1 would start.
    put_le16(header + HEAD4_LENGTH.offset, uint16_t(HEAD4_SIZE + DESC4_SIZE * n + 1));
    put_le16(header + HEAD4_RECORD_LENGTH.offset, uint16_t(record_length));
    seq4write(&writer, header, sizeof header);

    for (const COLUMN4SPEC *s = columns_wanted; s->name != nullptr; s++) {
        uint8_t d[DESC4_SIZE] = {};
        char column_name[11] = {};
        u4copy_bounded(column_name, s->name, sizeof column_name);
        conv4trim_blanks(column_name, sizeof column_name);
        conv4upper(column_name);
        static_assert(sizeof column_name == DESC4_NAME.size, "a name fills the descriptor's name bytes");
        memcpy(d + DESC4_NAME.offset, column_name, sizeof column_name);
        int type = upper_ascii(static_cast<unsigned char>(s->type));
        d[DESC4_TYPE.offset] = uint8_t(type);
        d[DESC4_LENGTH.offset] = uint8_t(s->length);
        // A character column of length 300 (0x012C) stores 0x2C in the length byte and 0x01 here.
        d[DESC4_DECIMALS.offset] = type_has_one_byte_length(type) ? uint8_t(s->decimals) : uint8_t(s->length >> 8);
        if (seq4write(&writer, d, sizeof d) < 0) break;
    }
    const uint8_t closing[2] = {DESC4_TERMINATOR, DATA4_END_MARKER};
    seq4write(&writer, closing, sizeof closing);
    seq4flush(&writer);
    disk4close(&file);

    // Bit 7 is set in 0xF5 and clear in 0x03, so this holds just when a memo column was found.
    if (header[HEADER4_VERSION] & 0x80) {
        u4name_ext(file_name, TABLE4_NAME_BUFFER, "FPT", 1);
        MEMOFILE4 memo;
        m4file_create(&memo, engine, nullptr, file_name);
        disk4close(&memo.file);
    }
    return table4open(engine, name);
}
