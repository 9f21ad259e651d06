// Table create: the header and descriptors through the sequential writer,
// an empty memo file when a memo column is asked for, then the reopen.
#include <cstring>

#include "engine/engine4.hpp"
#include "engine/tables/table4internal.hpp"

TABLE4 *table4create_copy(ENGINE4 *engine, const char *name, TABLE4 *like) {
    const LAYOUT4 *from = like->layout;
    if (from == nullptr) {
        fault4report(engine, FAULT4_UNEXPECTED_PARAMETER, "table4create_copy()", nullptr);
        return nullptr;
    }
    char file_name[TABLE4_NAME_BUFFER];
    table4data_file_name(file_name, name);
    TABLE4 *table = table4take(engine);
    if (table == nullptr) return nullptr;
    auto *layout = static_cast<LAYOUT4 *>(pool4heap_alloc_records(sizeof(LAYOUT4)));
    uint8_t *image = static_cast<uint8_t *>(pool4heap_alloc_records(from->image_length));
    table->columns = static_cast<COLUMN4 *>(
        like->column_count > 0 ? pool4heap_alloc_records(size_t(like->column_count) * sizeof(COLUMN4)) : nullptr);
    table->record = static_cast<char *>(pool4heap_alloc(uint32_t(like->record_length) + 1));
    table->old_buffer = static_cast<char *>(pool4heap_alloc(uint32_t(like->record_length) + 1));
    if (layout != nullptr) {
        *layout = *from;
        layout->image = image;
        layout->memo_pairless_from = 0;  // learnt again from this table's own memo file
        table->layout = layout;
    } else {
        pool4heap_free(image);
    }
    if (layout == nullptr || image == nullptr || table->record == nullptr || table->old_buffer == nullptr ||
        (like->column_count > 0 && table->columns == nullptr)) {
        fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
        return table4fail(table);
    }
    // The header as the damaged table had it with its repairs, no records
    // yet and today's date; the count and date are stamped again at close.
    memcpy(image, from->image, from->image_length);
    if (layout->family == FAMILY4_DBASE2) {
        put_le16(image + DBASE2_COUNT.offset, 0);
    } else {
        u4stamp_today(image + HEADER4_DATE);
        if (layout->date_mod100) image[HEADER4_DATE] = uint8_t((image[HEADER4_DATE] + 1900) % 100);
        put_le32(image + HEADER4_COUNT, 0);
    }
    layout->claimed_count = 0;
    layout->file_length = from->image_length;
    layout->partial_bytes = 0;
    // The copy always ends with the end-of-file marker; with records of one
    // byte (a table without columns) that marker fills a whole slot.
    layout->padding_slots = like->record_length == 1 ? 1 : 0;
    layout->memo_file_found = 0;

    if (disk4create(&table->data, engine, file_name, 1) != 0) return table4fail(table);
    chain4add(&engine->tables, &table->link);
    char base[TABLE4_NAME_BUFFER];
    u4name_piece(base, TABLE4_NAME_BUFFER, file_name, 0, 0);
    u4copy_bounded(table->alias, base, sizeof table->alias);
    char buffer[2048];
    SEQWRITE4 writer;
    seq4init(&writer, &table->data, 0, buffer, sizeof buffer);
    for (uint32_t at = 0; at < from->image_length; at += 1024) {
        uint32_t n = from->image_length - at < 1024 ? from->image_length - at : 1024;
        if (seq4write(&writer, image + at, uint16_t(n)) < 0) break;
    }
    const uint8_t marker = DATA4_END_MARKER;
    seq4write(&writer, &marker, 1);
    seq4flush(&writer);
    if (table4pending(table)) return table4fail(table);

    memcpy(table->header, image, sizeof table->header);
    table4set_count_cache(table, -1);
    table->record_length = like->record_length;
    table->column_count = like->column_count;
    for (int i = 0; i < like->column_count; i++) {
        table->columns[i] = like->columns[i];
        table->columns[i].owner = table;
        table->columns[i].memo = nullptr;
    }
    memset(table->record, ' ', table->record_length);
    memset(table->old_buffer, ' ', table->record_length);
    table->old_recno = -1;
    table->recno = -1;
    table->header_changed = 1;
    return table;
}

TABLE4 *table4create(ENGINE4 *engine, const char *name, const COLUMN4SPEC *columns_wanted, const void *) {
    int32_t n = 0;
    bool has_memo = false;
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
        d[DESC4_DECIMALS.offset] = type_has_one_byte_length(type) ? uint8_t(s->decimals) : uint8_t(s->length >> 8);
        if (seq4write(&writer, d, sizeof d) < 0) break;
    }
    const uint8_t closing[2] = {DESC4_TERMINATOR, DATA4_END_MARKER};
    seq4write(&writer, closing, sizeof closing);
    seq4flush(&writer);
    disk4close(&file);

    if (header[HEADER4_VERSION] & 0x80) {
        u4name_ext(file_name, TABLE4_NAME_BUFFER, "FPT", 1);
        MEMOFILE4 memo;
        m4file_create(&memo, engine, nullptr, file_name);
        disk4close(&memo.file);
    }
    return table4open(engine, name);
}
