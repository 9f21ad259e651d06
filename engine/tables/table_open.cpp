// Table open: trusts the descriptors, checks the header length and record
// length against them, and never uses the header's record count.
#include <cstring>

#include "engine/engine4.hpp"
#include "engine/tables/table4internal.hpp"

namespace {

// The descriptors as table4internal.hpp draws them (the name's 11th byte
// is never read).
constexpr uint32_t DESCRIPTOR = DESC4_SIZE;
constexpr uint8_t DESCRIPTOR_TERMINATOR = DESC4_TERMINATOR;
constexpr uint32_t DESC_TYPE = DESC4_TYPE.offset;
constexpr uint32_t DESC_LENGTH = DESC4_LENGTH.offset;
constexpr uint32_t DESC_DECIMALS = DESC4_DECIMALS.offset;

TABLE4 *fail(TABLE4 *table) { return table4fail(table); }

}  // namespace

// Can be called at any stage after table4take, so table4close has to accept a table whose columns,
// memos or buffers are still absent.
TABLE4 *table4fail(TABLE4 *table) {
    table4close(table);
    return nullptr;
}

TABLE4 *table4take(ENGINE4 *engine) {
    // The pool is made for the first table and kept in the engine for later ones.
    if (engine->table_pool == nullptr) {
        engine->table_pool =
            pool4create(engine->table_pool_first, sizeof(TABLE4), engine->table_pool_growth, 0);
        if (engine->table_pool == nullptr) {
            fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
            return nullptr;
        }
    }
    auto *table = static_cast<TABLE4 *>(pool4alloc(engine->table_pool));
    if (table == nullptr) {
        fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
        return nullptr;
    }
    table->engine = engine;
    // The lock list starts as the one slot inside the table itself, so a single lock needs no
    // allocation.
    table->locks = &table->lock_slot;
    table->lock_capacity = 1;
    // Zero is a valid file handle, so -1 marks both files as not open until an open succeeds.
    table->memo_file.file.handle = -1;
    table->memo_file.file.engine = engine;
    table->data.handle = -1;
    table->data.engine = engine;
    return table;
}

// Builds the table in stages: data file, header, descriptors, columns, memo entries, buffers, memo
// file. Success returns a table with no current record; a failure at any stage returns null,
// through table4fail once a table has been taken.
TABLE4 *table4open(ENGINE4 *engine, const char *name) {
    if (engine->read_by_evidence) return table4open_by_evidence(engine, name);
    TABLE4 *table = table4take(engine);
    if (table == nullptr) return nullptr;

    char file_name[TABLE4_NAME_BUFFER];
    table4data_file_name(file_name, name);

    if (disk4open(&table->data, engine, file_name, 1) != 0) return fail(table);
    chain4add(&engine->tables, &table->link);

    // The alias is the base name cut to ten characters; a longer base name
    // is common outside DOS and is no reason to end the process.
    char base[TABLE4_NAME_BUFFER];
    u4name_piece(base, TABLE4_NAME_BUFFER, file_name, 0, 0);
    u4copy_bounded(table->alias, base, sizeof table->alias);

    uint8_t header[HEAD4_SIZE];
    if (disk4read_all(&table->data, 0, header, sizeof header) < 0) return fail(table);
    memcpy(table->header, header, sizeof table->header);
    // A count of -1 means not known, so the first table4reccount measures the file.
    table4set_count_cache(table, -1);
    table->production_index = get_le16(header + HEAD4_PRODUCTION_INDEX.offset);

    uint16_t header_length = get_le16(header + HEAD4_LENGTH.offset);
    // At least one byte must follow the fixed header; this also keeps the unsigned subtraction
    // below from wrapping.
    if (header_length <= HEAD4_SIZE) {
        fault4report(engine, FAULT4_NOT_DATA_FILE, table->data.name, nullptr);
        return fail(table);
    }
    uint16_t area = uint16_t(header_length - HEAD4_SIZE);
    auto *descriptors = static_cast<uint8_t *>(pool4heap_alloc(area));
    if (descriptors == nullptr) {
        fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
        return fail(table);
    }
    if (disk4read_all(&table->data, HEAD4_SIZE, descriptors, area) < 0) {
        pool4heap_free(descriptors);
        fault4report(engine, FAULT4_NOT_DATA_FILE, nullptr);
        return fail(table);
    }

    // Only the first byte of each descriptor is tested for the terminator, so the same value
    // inside a descriptor does not end the scan.
    uint32_t offset = 0;
    while (offset < area && descriptors[offset] != DESCRIPTOR_TERMINATOR) offset += DESCRIPTOR;
    int32_t column_count = int32_t(offset / DESCRIPTOR);
    // Without a terminator the scan can step past the area. If descriptors take 32 bytes, an area
    // of 70 stops the scan at 96, which makes 3 columns where only 2 fit, and the file is refused
    // before the third is read.
    if (area / DESCRIPTOR < uint32_t(column_count)) {
        pool4heap_free(descriptors);
        fault4report(engine, FAULT4_NOT_DATA_FILE, table->data.name, nullptr);
        return fail(table);
    }

    table->columns =
        static_cast<COLUMN4 *>(pool4heap_alloc_records(size_t(column_count) * sizeof(COLUMN4)));
    // The fault is only reported here so that the descriptors are still freed below; the pending
    // fault skips the steps between and leads to fail.
    if (table->columns == nullptr) fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
    // Byte 0 of a record is the deletion flag, so columns start at 1: lengths of 10 and 5 give
    // offsets 1 and 11 and a record length of 16.
    uint32_t record_length = 1;
    if (!table4pending(table)) {
        table->column_count = int16_t(column_count);
        for (int32_t i = 0; i < column_count; i++) {
            const uint8_t *d = descriptors + i * DESCRIPTOR;
            COLUMN4 *column = &table->columns[i];
            // At most ten bytes up to the first zero; the 11th is never read.
            u4copy_bounded(column->name, reinterpret_cast<const char *>(d), sizeof column->name);
            int type = upper_ascii(d[DESC_TYPE]);
            column->type = int16_t(type);
            if (type == 'N' || type == 'F') {
                column->length = d[DESC_LENGTH];
                column->decimals = d[DESC_DECIMALS];
            } else if (type_has_one_byte_length(type)) {
                column->length = d[DESC_LENGTH];
            } else {
                // For the remaining types the decimals byte is the high byte of the length: 44 and
                // 1 give 44 + 256 = 300.
                column->length = uint16_t(d[DESC_LENGTH] + 256 * d[DESC_DECIMALS]);
            }
            if (column4type_is_memo(type)) table->memo_count++;
            // The offset is only meaningful while the sum fits; a sum past
            // 65535 is refused below.
            column->offset = uint16_t(record_length);
            record_length += column->length;
            column->owner = table;
        }
    }
    pool4heap_free(descriptors);

    if (table->memo_count > 0 && !table4pending(table)) {
        table->memos = static_cast<MEMOTEXT4 *>(
            pool4heap_alloc_records(size_t(table->memo_count) * sizeof(MEMOTEXT4)));
        if (table->memos == nullptr) {
            fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
        } else {
            // Links each memo column and its entry both ways. This loop applies the same type test
            // that produced memo_count, so k stays within the array.
            int k = 0;
            for (int i = 0; i < table->column_count; i++) {
                COLUMN4 *column = &table->columns[i];
                if (!column4type_is_memo(column->type)) continue;
                column->memo = &table->memos[k];
                table->memos[k].column = column;
                table->memos[k].must_reread = 1;
                table->memos[k].entry_type = 1;
                k++;
            }
        }
    }
    // The sum is compared at full width before it is narrowed: 65556 would narrow to 20 and could
    // match a header word of 20.
    if (!table4pending(table) && record_length != get_le16(header + HEAD4_RECORD_LENGTH.offset))
        fault4report(engine, FAULT4_NOT_DATA_FILE, table->data.name, nullptr);
    if (table4pending(table)) return fail(table);

    table->record_length = uint16_t(record_length);
    // The extra byte holds the end-of-file marker that table4append_data writes together with the
    // record.
    table->record = static_cast<char *>(pool4heap_alloc(record_length + 1));
    table->old_buffer = static_cast<char *>(pool4heap_alloc(record_length + 1));
    if (table->record == nullptr || table->old_buffer == nullptr) {
        fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
        return fail(table);
    }
    memset(table->record, ' ', record_length);
    memset(table->old_buffer, ' ', record_length);
    // No record is loaded yet: table4load_old finds no match for a real record, and
    // table4flush_record has nothing to write.
    table->old_recno = -1;
    table->recno = -1;

    // No index is ever attached: the production-index word is kept only.
    if (table->header[HEADER4_VERSION] & 0x80) {
        u4name_ext(file_name, TABLE4_NAME_BUFFER, "FPT", 1);
        if (m4file_open(&table->memo_file, table, file_name) < 0) return fail(table);
    }
    return table;
}
