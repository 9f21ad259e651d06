// Reading a table by the evidence of its own bytes: the one place that
// knows each xBase family's header and descriptor layout, the width rule of
// descriptor byte 17, which columns hold memo references and in which
// encoding, which memo file belongs to the table, and which version byte the
// evidence shows. Used only when the engine's read_by_evidence is set; the
// plain open (table_open.cpp) is untouched by it.
//
// The header's own fields can lie. A framing (where the records start, how
// long each is, which descriptors describe them) is taken only when all of
// the table agrees with it:
// - the terminator 0x0D right after the last descriptor, inside the header
//   (or, in the forms real writers leave, a 0x00 there or no byte at all);
// - every descriptor well formed: a name, a known type, a width the type
//   allows;
// - 1 + the widths equal to the record length;
// - the first byte of every record a deletion flag (' ', '*', or 0x00 in a
//   table that never uses ' '), one damaged record among framed ones
//   excepted: that one is carried as it is and named.
// The open tries the framing the header states and the ones the terminator
// and the widths give, and takes the single one under which everything
// agrees; where none or more than one does, it refuses the table, saying
// which fields disagree. The records end at the first slot that begins
// with the end-of-file marker 0x1A, or at the last whole slot.
//
// The open runs in phases over one READ4 record: frame (the header bytes),
// descriptors (the candidate descriptor sets), framing (the one reading
// everything agrees with), family, memo file, version byte, tail.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/engine4.hpp"
#include "engine/memo/memo4internal.hpp"
#include "engine/tables/table4internal.hpp"

namespace {

// The .DBF header and the 32-byte descriptors are drawn in
// table4internal.hpp (HEAD4_..., DESC4_...). dBase 7 adds 32-67 (language
// driver name) to the header; its descriptors start at 68.
constexpr uint8_t TERMINATOR = DESC4_TERMINATOR;
constexpr uint8_t END_MARKER = DATA4_END_MARKER;
constexpr uint8_t FLAG_INDEX = 0x01;
constexpr uint8_t FLAG_AUTOINCREMENT = 0x08;  // descriptor byte 18 (VFP)

// Descriptor, 32 bytes:            dBase 7, 48 bytes:       dBase II, 16 bytes:
//   0   11 name                      0  32 name               0  11 name
//   11  1  type letter               32 1  type letter        11 1  type letter
//   16  1  width (low byte)          33 1  width              12 1  width
//   17  1  decimals or width high    34 1  decimals           15 1  decimals
//   18  1  column flags (VFP)
struct DescriptorShape {
    uint32_t first;     // offset of the first descriptor
    uint32_t size;      // bytes per descriptor
    uint32_t type;      // offset of the type letter
    uint32_t width;     // offset of the width byte
    uint32_t decimals;  // offset of the decimals byte (the width's high byte too, for 32-byte descriptors)
    uint32_t flags;     // offset of the column flags, or 0: none
};
constexpr DescriptorShape SHAPE_32 = {HEAD4_SIZE,         DESC4_SIZE,          DESC4_TYPE.offset,
                                      DESC4_LENGTH.offset, DESC4_DECIMALS.offset, DESC4_FLAGS.offset};
constexpr DescriptorShape SHAPE_48 = {68, 48, 32, 33, 34, 0};
constexpr DescriptorShape SHAPE_16 = {8, 16, 11, 12, 15, 0};
constexpr uint32_t NAME_SIZE = 11;  // name bytes kept (10 characters and the zero)

// dBase II (its header drawn in table4internal.hpp, DBASE2_...): 32
// descriptors of 16 bytes from 8, the 0x0D after the last; records always
// start at 521.
constexpr uint32_t DBASE2_MOST_COLUMNS = 32;
constexpr uint32_t DBASE2_HEADER = 521;  // 8 + 32 x 16 + 1
static_assert(SHAPE_16.first + SHAPE_16.size * DBASE2_MOST_COLUMNS + 1 == DBASE2_HEADER,
              "dBase II records start after 32 descriptors and the terminator");

// What may follow the terminator: the 263-byte database-container backlink
// of VFP, the 512-byte field-properties area that dBase 7 writers leave.
constexpr uint32_t VFP_BACKLINK = 263;
constexpr uint32_t DBASE7_PROPERTIES = 512;

// Every family's version bytes: which descriptor shape the byte stands
// for, the family it names (undecided where several write it), whether it
// announces a memo file (VFP announces it in the table flags instead), and
// for which families and memo files it is the byte a repair writes.
enum class Shape : uint8_t { DBASE2, WIDE32, WIDE48 };
enum class MemoBit : uint8_t { NO, YES, NOT_SHOWN };
enum Written : uint8_t {
    WRITTEN_NEVER = 0,
    WRITTEN_DBASE = 1,    // by dBase III, IV and FoxPro without a memo file (and an undecided family)
    WRITTEN_FAMILY = 2,   // by its own family, with or without the memo file its memo bit says
    WRITTEN_VFP_AUTOINCREMENT = 3,
    WRITTEN_VFP_VARCHAR = 4,
};
struct VersionByte {
    uint8_t byte;
    Shape shape;
    uint8_t family;
    MemoBit memo;
    Written written;
};
constexpr VersionByte VERSION_BYTES[] = {
    {0x02, Shape::DBASE2, FAMILY4_DBASE2, MemoBit::NO, WRITTEN_FAMILY},
    {0x03, Shape::WIDE32, FAMILY4_UNDECIDED, MemoBit::NO, WRITTEN_DBASE},
    {0x04, Shape::WIDE48, FAMILY4_DBASE7, MemoBit::NO, WRITTEN_FAMILY},
    {0x30, Shape::WIDE32, FAMILY4_VFP, MemoBit::NOT_SHOWN, WRITTEN_FAMILY},
    {0x31, Shape::WIDE32, FAMILY4_VFP, MemoBit::NOT_SHOWN, WRITTEN_VFP_AUTOINCREMENT},
    {0x32, Shape::WIDE32, FAMILY4_VFP, MemoBit::NOT_SHOWN, WRITTEN_VFP_VARCHAR},
    {0x43, Shape::WIDE32, FAMILY4_DBASE4, MemoBit::NO, WRITTEN_NEVER},
    {0x63, Shape::WIDE32, FAMILY4_DBASE4, MemoBit::NO, WRITTEN_NEVER},
    {0x7B, Shape::WIDE32, FAMILY4_DBASE4, MemoBit::YES, WRITTEN_NEVER},
    {0x83, Shape::WIDE32, FAMILY4_DBASE3, MemoBit::YES, WRITTEN_FAMILY},
    {0x8B, Shape::WIDE32, FAMILY4_DBASE4, MemoBit::YES, WRITTEN_FAMILY},
    {0x8C, Shape::WIDE48, FAMILY4_DBASE7, MemoBit::YES, WRITTEN_FAMILY},
    {0xCB, Shape::WIDE32, FAMILY4_DBASE4, MemoBit::YES, WRITTEN_NEVER},
    {0xF5, Shape::WIDE32, FAMILY4_FOXPRO, MemoBit::YES, WRITTEN_FAMILY},
    {0xFB, Shape::WIDE32, FAMILY4_FOXPRO, MemoBit::YES, WRITTEN_NEVER},
};

const VersionByte *version_byte(uint8_t v) {
    for (const VersionByte &row : VERSION_BYTES)
        if (row.byte == v) return &row;
    return nullptr;
}

// The version byte a repair writes for a family, with or without its memo
// file, from the table above.
uint8_t family_version(int family, bool memo, bool autoincrement, bool varchar) {
    Written wanted = WRITTEN_FAMILY;
    if (family == FAMILY4_VFP) wanted = varchar ? WRITTEN_VFP_VARCHAR : autoincrement ? WRITTEN_VFP_AUTOINCREMENT : WRITTEN_FAMILY;
    if (family == FAMILY4_UNDECIDED) family = FAMILY4_FOXPRO;
    bool shaped_by_memo = family != FAMILY4_VFP;
    for (const VersionByte &row : VERSION_BYTES) {
        if (shaped_by_memo && !memo && row.written == WRITTEN_DBASE && family != FAMILY4_DBASE2 &&
            family != FAMILY4_DBASE7)
            return row.byte;
        if (row.family != family || row.written != wanted) continue;
        if (!shaped_by_memo || (row.memo == MemoBit::YES) == memo) return row.byte;
    }
    return VERSION_BYTES[1].byte;  // 0x03
}

// ------------------------------------------------------------ descriptors

// One column as its descriptor gives it, before the widths are decided.
struct RawColumn {
    char name[NAME_SIZE];
    int type;
    uint32_t low;   // width byte
    uint32_t high;  // byte 17 (32-byte descriptors): decimals, or the width's high byte
    int decimals;
    uint8_t flags;
};

// The letters whose byte 17 is never a width's high byte.
bool one_byte_width(int type) {
    switch (type) {
    case 'N': case 'F': case 'L': case 'D': case 'M': case 'G': case 'P':
    case 'B': case 'Y': case 'T': case 'I': case 'W': case '0': case '@': case 'O': case '+':
        return true;
    default: return false;
    }
}

bool known_type(int type) { return type != 0 && strchr("CNFLDMGPBYTIVQW0@O+", type) != nullptr; }

// A width the type allows, under the reading of byte 17 given.
bool width_allowed(int type, uint32_t width) {
    switch (type) {
    case 'C': case 'V': case 'Q': return width >= 1;
    case 'N': case 'F': return width <= 32;  // a zero-width N occurs in a real file
    case 'D': return width == 8 || width == 10;
    case 'L': return width == 1;
    case 'Y': case 'T': case 'O': case '@': return width == 8;
    case 'I': case '+': return width == 4;
    default: return width >= 1;  // memo references of any width (read or refused later), _NullFlags
    }
}

bool name_plausible(const char *name) {
    if (name[0] == '\0' || name[0] == ' ') return false;
    for (const char *p = name; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

int upper(int c) { return upper_ascii(c & 0xFF); }

// A memo reference column of a family: M, G, P (and B, W) of width 10 or 4.
bool memo_column(int family, int type, uint32_t width) {
    if (width != 10 && width != 4) return false;
    switch (type) {
    case 'M': case 'G': case 'P': return true;
    case 'W': return width == 4;
    case 'B': return family != FAMILY4_VFP;  // a VFP B is an 8-byte double
    default: return false;
    }
}

// A type whose columns hold memo references in some family (a B may be a
// double instead, so it is not counted).
bool memo_like(int type) { return type == 'M' || type == 'G' || type == 'P' || type == 'W'; }

RawColumn raw_column(const uint8_t *d, const DescriptorShape &shape) {
    RawColumn c = {};
    memcpy(c.name, d, NAME_SIZE - 1);
    c.type = upper(d[shape.type]);
    c.low = d[shape.width];
    c.decimals = d[shape.decimals];
    c.high = &shape == &SHAPE_32 ? d[shape.decimals] : 0;
    c.flags = shape.flags != 0 ? d[shape.flags] : 0;
    return c;
}

// A descriptor whose name and type are well formed (its width is judged
// under each reading of byte 17).
bool descriptor_shaped(const RawColumn &c) { return name_plausible(c.name) && known_type(c.type); }

uint32_t column_width(const RawColumn &c, bool two_byte) {
    return c.low + (two_byte && !one_byte_width(c.type) ? 256u * c.high : 0);
}

// ------------------------------------------------------------- the record

// How the end of the descriptors looks in a descriptor set.
enum class End : uint8_t {
    TERMINATED,  // 0x0D right after the last descriptor
    ZERO,        // a 0x00 where the terminator belongs (then slack or nothing)
    NONE,        // the header length ends right after the last descriptor
    REPLACED,    // another byte where the terminator belongs: restored if taken
    CUT,         // the bytes end inside a descriptor: no set
};

// One set of descriptors the header may hold.
struct DescriptorSet {
    const DescriptorShape *shape;
    uint32_t count;  // descriptors
    uint32_t end;    // where the terminator is or belongs
    End form;
};

// One candidate framing and what the records say of it.
struct Reading {
    uint32_t set;  // index into READ4::sets
    uint32_t header_length;
    uint32_t record_length;
    bool two_byte;  // byte 17 read as the width's high byte
    // What the records say, from the scan.
    int32_t records;      // slots before the end-of-file marker
    uint32_t damaged;     // records whose first byte is no deletion flag
    int32_t damaged_at;   // the first of them (1-based), 0: none
    uint8_t damaged_flag;
    bool partial;         // a partial record after the last whole one, no marker
    uint32_t odd;         // records read whose N, F, D or L columns hold what such a column never does
    bool agrees;
};

constexpr uint32_t MOST_SETS = 4;
constexpr size_t PATH4_SIZE = 1024;
constexpr uint32_t MOST_READINGS = 24;

// The open's working record: filled phase by phase.
struct READ4 {
    TABLE4 *table;
    // frame
    uint8_t *head;           // the first `available` bytes of the data file
    uint32_t available;
    uint32_t file_length;
    uint8_t version;
    uint32_t stated_header;  // header length field
    uint32_t stated_record;  // record length field
    // descriptors
    RawColumn *cols;         // room for `most` columns
    uint32_t most;
    DescriptorSet sets[MOST_SETS];
    uint32_t set_count;
    // framing
    Reading readings[MOST_READINGS];
    uint32_t reading_count;
    Reading chosen;
    uint32_t count;          // columns of the chosen reading
    // family
    int family;              // FAMILY4_..., FAMILY4_UNDECIDED until the memo file tells
    int hint;                // the family the version byte names, where the memo file does not tell
    bool is_container;
    char data_path[PATH4_SIZE];  // the data file as the file system names it
    bool has_memo_columns;
    bool autoincrement;
    bool varchar;
    int32_t unread_memo;     // the first column typed for memo references it cannot read, -1: none
};

// ------------------------------------------------------------ frame phase

// Reads up to the first 64 KiB of the data file: every header a 16-bit
// header length can give, and the records in it. False: reported.
bool read_frame(READ4 *r) {
    TABLE4 *table = r->table;
    ENGINE4 *engine = table->engine;
    int32_t length = disk4length(&table->data);
    if (length < 0) return false;
    r->file_length = uint32_t(length);
    if (r->file_length < HEAD4_SIZE) {
        fault4report(engine, FAULT4_READING_FILE, "File Name:", table->data.name, nullptr);
        return false;
    }
    r->available = r->file_length < 65535 ? r->file_length : 65535;
    r->head = static_cast<uint8_t *>(pool4heap_alloc(r->available < DBASE2_HEADER ? DBASE2_HEADER : r->available));
    if (r->head == nullptr) {
        fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
        return false;
    }
    if (disk4read_all(&table->data, 0, r->head, uint16_t(r->available)) < 0) return false;
    r->version = r->head[HEAD4_VERSION.offset];
    r->stated_header = get_le16(r->head + HEAD4_LENGTH.offset);
    r->stated_record = get_le16(r->head + HEAD4_RECORD_LENGTH.offset);
    // Room for a descriptor every 16 bytes of what was read.
    r->most = r->available / 16 + 1;
    r->cols = static_cast<RawColumn *>(pool4heap_alloc_records(sizeof(RawColumn) * r->most));
    if (r->cols == nullptr) {
        fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
        return false;
    }
    return true;
}

// ------------------------------------------------------- descriptor phase

// Descriptors of a shape from its first offset while they are well formed
// and (bound > 0) fit below bound: the set and how it ends.
DescriptorSet scan_descriptors(const READ4 *r, const DescriptorShape &shape, uint32_t bound) {
    DescriptorSet set = {&shape, 0, shape.first, End::NONE};
    uint32_t limit = bound != 0 && bound < r->available ? bound : r->available;
    for (;;) {
        uint32_t at = shape.first + shape.size * set.count;
        set.end = at;
        if (at >= limit) {
            set.form = End::NONE;
            return set;
        }
        uint8_t first = r->head[at];
        if (first == TERMINATOR) {
            set.form = End::TERMINATED;
            return set;
        }
        if (first == 0) {
            set.form = End::ZERO;
            return set;
        }
        if (at + shape.size > limit) {
            // One byte of the slot left: the terminator's place, holding
            // another byte.
            set.form = bound != 0 && at + 1 == limit ? End::REPLACED : End::CUT;
            return set;
        }
        if (!descriptor_shaped(raw_column(r->head + at, shape))) {
            set.form = End::REPLACED;
            return set;
        }
        set.count++;
    }
}

void add_set(READ4 *r, const DescriptorSet &set) {
    for (uint32_t i = 0; i < r->set_count; i++) {
        const DescriptorSet &s = r->sets[i];
        if (s.shape == set.shape && s.count == set.count && s.form == set.form) return;
    }
    if (r->set_count < MOST_SETS) r->sets[r->set_count++] = set;
}

// The descriptor sets the header may hold: by the terminator's place, and
// as bounded by the stated header length; of 48-byte descriptors where a
// terminator sits at 68 + 48n after well-formed ones or byte 0 says dBase
// 7, else of 32-byte descriptors.
void find_descriptor_sets(READ4 *r) {
    r->set_count = 0;
    uint8_t bare = uint8_t(r->version & 0x7F);
    DescriptorSet wide = scan_descriptors(r, SHAPE_48, 0);
    DescriptorSet narrow = scan_descriptors(r, SHAPE_32, 0);
    bool seven = (wide.form == End::TERMINATED && wide.count > 0) ||
                 ((bare == 0x04 || bare == 0x0C) && narrow.form != End::TERMINATED);
    const DescriptorShape &shape = seven ? SHAPE_48 : SHAPE_32;
    DescriptorSet by_terminator = seven ? wide : narrow;
    if (by_terminator.form == End::TERMINATED || by_terminator.form == End::REPLACED) add_set(r, by_terminator);
    if (r->stated_header > shape.first) {
        DescriptorSet bounded = scan_descriptors(r, shape, r->stated_header);
        // A set the header length cuts short is no set; one ended by a
        // byte that is no descriptor is one only where that byte is the
        // terminator's place (the header length or the terminator's
        // following byte).
        bool whole = bounded.form != End::CUT && (bounded.form != End::NONE || bounded.end == r->stated_header);
        if (whole) add_set(r, bounded);
    }
}

// ---------------------------------------------------------- framing phase

// The slots read at each end of the records a header's own count vouches
// for.
constexpr uint64_t FLAG_SAMPLE = 256;

// Reads the first byte of the slots from header_length on, up to the first
// that is the end-of-file marker, into the reading's record counts. Stops
// early once two records are damaged. counted: the record count the header
// states where the reading is the header's own framing (its header length
// and record length), else 0. Within such a count only FLAG_SAMPLE slots at
// its start and FLAG_SAMPLE before its end are read: the count, the header
// length and the record length agreeing vouch for the slots between, and a
// repair must not read the whole table again to carry records it does not
// change. Every slot from there to the end of the file is read: the records
// a crash left uncounted, and a marker at or after the count (stale slots
// after it are no records). A count of 0 or one above the slots vouches for
// nothing: every slot is read. False: a read failed.
bool scan_records(READ4 *r, Reading *reading, uint64_t counted) {
    TABLE4 *table = r->table;
    uint32_t hl = reading->header_length;
    uint32_t rl = reading->record_length;
    reading->records = 0;
    reading->damaged = 0;
    reading->damaged_at = 0;
    reading->partial = false;
    if (hl > r->file_length) return true;
    uint64_t slots = (uint64_t(r->file_length) - hl) / rl;
    // The slots left unread: [skip_from, skip_to).
    uint64_t skip_from = slots, skip_to = slots;
    if (counted > 0 && counted <= slots && counted > 2 * FLAG_SAMPLE) {
        skip_from = FLAG_SAMPLE;
        skip_to = counted - FLAG_SAMPLE;
    }
    uint32_t spaces = 0, zeros = 0, others = 0;
    int32_t first_zero = 0, first_other = 0;
    uint8_t other_flag = 0;
    static uint8_t chunk[65535];
    uint32_t chunk_at = 0, chunk_length = 0;
    bool marker = false;
    uint64_t k = 0;
    for (; k < slots && others + (spaces > 0 ? zeros : 0) <= 1; k++) {
        if (k == skip_from) k = skip_to;
        uint32_t at = uint32_t(hl + k * rl);
        uint8_t flag;
        if (at < r->available) {
            flag = r->head[at];
        } else {
            if (at < chunk_at || at >= chunk_at + chunk_length) {
                uint32_t want = r->file_length - at < sizeof chunk ? r->file_length - at : uint32_t(sizeof chunk);
                if (rl > 4096) want = 1;  // long records: their flags alone
                if (disk4read_all(&table->data, at, chunk, uint16_t(want)) < 0) return false;
                chunk_at = at;
                chunk_length = want;
            }
            flag = chunk[at - chunk_at];
        }
        if (flag == END_MARKER) {
            marker = true;
            break;
        }
        if (flag == ' ') {
            spaces++;
        } else if (flag == '*') {
        } else if (flag == 0) {
            if (zeros++ == 0) first_zero = int32_t(k + 1);
        } else if (others++ == 0) {
            first_other = int32_t(k + 1);
            other_flag = flag;
        }
    }
    reading->records = int32_t(k);
    // 0x00 is a deletion flag only in a table that never uses ' '.
    reading->damaged = others + (spaces > 0 ? zeros : 0);
    if (others > 0) {
        reading->damaged_at = first_other;
        reading->damaged_flag = other_flag;
    } else if (spaces > 0 && zeros > 0) {
        reading->damaged_at = first_zero;
        reading->damaged_flag = 0;
    }
    if (!marker && k == slots) {
        uint64_t rest = uint64_t(r->file_length) - hl - slots * rl;
        if (rest > 0) {
            uint8_t byte = 0;
            if (disk4read_all(&table->data, uint32_t(r->file_length - rest), &byte, 1) < 0) return false;
            reading->partial = byte != END_MARKER;
        }
    }
    return true;
}

// A database-container backlink: a path of printable bytes, then zeros.
bool backlink_shaped(const uint8_t *area, uint32_t size) {
    uint32_t i = 0;
    while (i < size && area[i] >= 0x20 && area[i] < 0x7F) i++;
    while (i < size && area[i] == 0) i++;
    return i == size;
}

// Checks one reading against the header; true when it may be scanned.
bool header_agrees(const READ4 *r, const Reading &reading) {
    const DescriptorSet &set = r->sets[reading.set];
    uint32_t hl = reading.header_length;
    if (hl > r->file_length || hl > 65535) return false;
    // The terminator inside the header, or the header length right after
    // the last descriptor where there is no terminator byte.
    if (set.form == End::NONE ? hl != set.end : hl < set.end + 1) return false;
    // A byte that is no terminator is restored only where the header length
    // puts the terminator: right after it, or before a backlink.
    uint32_t family_area = set.shape == &SHAPE_48 ? DBASE7_PROPERTIES : VFP_BACKLINK;
    if (set.form == End::REPLACED && hl != set.end + 1 && hl != set.end + 1 + family_area) return false;
    // A header length the header does not state puts nothing but its
    // family's area after the terminator: a backlink (a path, zero-padded)
    // or a field-properties area (ending in 0x1A).
    if (hl != r->stated_header && hl > set.end + 1) {
        const uint8_t *area = r->head + set.end + 1;
        uint32_t size = hl - (set.end + 1);
        if (size == VFP_BACKLINK && (!backlink_shaped(area, size) || area[size - 1] != 0)) return false;
        if (size == DBASE7_PROPERTIES && area[size - 1] != END_MARKER) return false;
    }
    uint64_t sum = 1;
    for (uint32_t i = 0; i < set.count; i++) {
        const RawColumn &c = r->cols[i];
        uint32_t width = column_width(c, reading.two_byte);
        if (!width_allowed(c.type, width)) return false;
        sum += width;
    }
    return sum == reading.record_length && sum <= 65534;
}

void add_reading(READ4 *r, uint32_t set, uint32_t header_length, bool two_byte) {
    if (r->reading_count >= MOST_READINGS) return;
    const DescriptorSet &s = r->sets[set];
    // The columns of this set, for the widths.
    for (uint32_t i = 0; i < s.count; i++) r->cols[i] = raw_column(r->head + s.shape->first + s.shape->size * i, *s.shape);
    uint64_t sum = 1;
    for (uint32_t i = 0; i < s.count; i++) sum += column_width(r->cols[i], two_byte);
    if (sum > 65534) return;
    for (uint32_t i = 0; i < r->reading_count; i++) {
        const Reading &o = r->readings[i];
        if (o.header_length == header_length && o.record_length == sum && r->sets[o.set].count == s.count &&
            r->sets[o.set].form == s.form)
            return;
    }
    Reading reading = {};
    reading.set = set;
    reading.header_length = header_length;
    reading.record_length = uint32_t(sum);
    reading.two_byte = two_byte;
    reading.agrees = header_agrees(r, reading);
    r->readings[r->reading_count++] = reading;
}

// Whether the columns of a set change under the other reading of byte 17.
bool has_two_byte_reading(const READ4 *r, uint32_t set) {
    const DescriptorSet &s = r->sets[set];
    for (uint32_t i = 0; i < s.count; i++) {
        RawColumn c = raw_column(r->head + s.shape->first + s.shape->size * i, *s.shape);
        if (column_width(c, true) != column_width(c, false)) return true;
    }
    return false;
}

// Whether a column's bytes are what its type holds: numbers, dates and
// logical values of the letters and digits their writers use (NUL bytes
// from the writers that fill empty columns so).
bool value_plausible(int type, const uint8_t *v, uint32_t width) {
    for (uint32_t i = 0; i < width; i++) {
        uint8_t b = v[i];
        if (b == ' ' || b == 0 || (b >= '0' && b <= '9')) continue;
        switch (type) {
        case 'N': case 'F':
            if (strchr(".-+eE*,", b) != nullptr) continue;
            return false;
        case 'D':
            if (width != 8 && (b == '/' || b == '-' || b == '.')) continue;
            return false;
        case 'L':
            if (strchr("TtFfYyNn?", b) != nullptr) continue;
            return false;
        default: return true;
        }
    }
    return true;
}

// Counts the records in the bytes read at open (the first 64 KiB) that are
// zero bytes only or whose number, date or logical columns do not hold
// such values under the reading: a framing shifted by a few bytes shows in
// them.
void check_values(READ4 *r, Reading *reading) {
    const DescriptorSet &set = r->sets[reading->set];
    reading->odd = 0;
    uint32_t hl = reading->header_length, rl = reading->record_length;
    for (uint32_t i = 0; i < set.count; i++) r->cols[i] = raw_column(r->head + set.shape->first + set.shape->size * i, *set.shape);
    for (int32_t k = 0; k < reading->records; k++) {
        uint64_t at = uint64_t(hl) + uint64_t(k) * rl;
        if (at + rl > r->available) break;
        const uint8_t *record = r->head + at;
        // A slot of zero bytes only is no writer's record (a blank record
        // is spaces): the zeros of a header area read as records.
        uint32_t nonzero = 0;
        while (nonzero < rl && record[nonzero] == 0) nonzero++;
        if (nonzero == rl) {
            reading->odd++;
            continue;
        }
        uint32_t offset = 1;
        for (uint32_t i = 0; i < set.count; i++) {
            const RawColumn &c = r->cols[i];
            uint32_t width = column_width(c, reading->two_byte);
            if (!value_plausible(c.type, record + offset, width)) {
                reading->odd++;
                break;
            }
            offset += width;
        }
    }
}

// What a reading's records say, as one number: damaged records, a partial
// tail, records whose values do not fit their columns. Lower is better.
uint32_t damage(const Reading &reading) { return reading.damaged + (reading.partial ? 1 : 0) + reading.odd; }

// The readings the evidence allows, each checked; gives the index of the
// one everything agrees with, or -1 (none) or -2 (more than one).
int choose_reading(READ4 *r, bool *failed) {
    *failed = false;
    r->reading_count = 0;
    for (uint32_t s = 0; s < r->set_count; s++) {
        const DescriptorSet &set = r->sets[s];
        uint32_t after = set.form == End::NONE ? set.end : set.end + 1;
        uint32_t lengths[4] = {r->stated_header, after, 0, 0};
        uint32_t n = 2;
        if (set.form != End::NONE) {
            lengths[n++] = after + (set.shape == &SHAPE_48 ? DBASE7_PROPERTIES : VFP_BACKLINK);
        }
        bool two = has_two_byte_reading(r, s);
        for (uint32_t i = 0; i < n; i++) {
            add_reading(r, s, lengths[i], false);
            if (two) add_reading(r, s, lengths[i], true);
        }
    }
    int best = -1;
    bool tie = false;
    for (uint32_t i = 0; i < r->reading_count; i++) {
        Reading &reading = r->readings[i];
        if (!reading.agrees) continue;
        // The header's own framing: its record count vouches for its records.
        uint64_t counted = reading.header_length == r->stated_header && reading.record_length == r->stated_record
                               ? get_le32(r->head + HEAD4_COUNT.offset)
                               : 0;
        if (!scan_records(r, &reading, counted)) {
            *failed = true;
            return -1;
        }
        // One damaged record is carried only among records that frame; a
        // framing under which the data holds no whole record but a part of
        // one shows nothing, unless it is the header's own.
        bool own = reading.header_length == r->stated_header && reading.record_length == r->stated_record;
        if (reading.damaged > 1 || (reading.damaged == 1 && reading.records < 3) ||
            (reading.records == 0 && reading.partial && !own)) {
            reading.agrees = false;
            continue;
        }
        check_values(r, &reading);
        // A damaged record is carried only where every other record read
        // holds values that fit its columns; a framing the header does not
        // state is taken only where they all do, one record excepted.
        if (reading.odd > 1 && (reading.damaged == 1 || !own)) {
            reading.agrees = false;
            continue;
        }
        // Of readings that fit alike, the one that frames more records: the
        // others leave records in the header or after an early marker.
        if (best < 0 || damage(reading) < damage(r->readings[best]) ||
            (damage(reading) == damage(r->readings[best]) && reading.records > r->readings[best].records)) {
            best = int(i);
            tie = false;
            continue;
        }
        if (damage(reading) > damage(r->readings[best]) || reading.records < r->readings[best].records) continue;
        Reading &other = r->readings[best];
        if (reading.header_length == other.header_length) {
            // The same records under both readings of byte 17: the one the
            // stated record length confirms.
            bool mine = reading.record_length == r->stated_record;
            bool theirs = other.record_length == r->stated_record;
            if (mine && !theirs) best = int(i);
            else if (mine == theirs) tie = true;
        } else if (reading.records == 0 && other.records == 0) {
            // No record to tell them apart: the header length the header
            // states, where it is one of them.
            if (reading.header_length == r->stated_header) best = int(i);
            else if (other.header_length != r->stated_header) tie = true;
        } else {
            tie = true;
        }
    }
    if (tie) return -2;
    return best;
}

// The refusal: which fields disagree with what, as context lines.
void report_disagreement(READ4 *r, int outcome) {
    TABLE4 *table = r->table;
    char lines[4][160];
    int n = 0;
    const DescriptorSet *set = r->set_count > 0 ? &r->sets[0] : nullptr;
    if (outcome == -2) {
        int k = 0;
        char which[2][48] = {};
        for (uint32_t i = 0; i < r->reading_count && k < 2; i++) {
            const Reading &x = r->readings[i];
            if (!x.agrees) continue;
            snprintf(which[k++], sizeof which[0], "header length %u, record length %u", unsigned(x.header_length),
                     unsigned(x.record_length));
        }
        snprintf(lines[n++], sizeof lines[0], "More than one framing fits the records: %s; %s", which[0], which[1]);
    } else {
        snprintf(lines[n++], sizeof lines[0], "No framing of the header fits the records");
        if (set == nullptr) {
            snprintf(lines[n++], sizeof lines[0], "No column descriptors end at a terminator");
        } else {
            uint64_t widths = 1;
            for (uint32_t i = 0; i < set->count; i++) {
                RawColumn c = raw_column(r->head + set->shape->first + set->shape->size * i, *set->shape);
                widths += column_width(c, false);
            }
            snprintf(lines[n++], sizeof lines[0], "Header length %u; %u descriptors end at %u", unsigned(r->stated_header),
                     unsigned(set->count), unsigned(set->end));
            snprintf(lines[n++], sizeof lines[0], "Record length %u; the column widths give %llu", unsigned(r->stated_record),
                     static_cast<unsigned long long>(widths));
        }
    }
    fault4report(table->engine, FAULT4_NOT_DATA_FILE, table->data.name, lines[0], n > 1 ? lines[1] : nullptr,
                 n > 2 ? lines[2] : nullptr, nullptr);
}

// dBase II: descriptors of 16 bytes from 8 when byte 0 is 0x02 and they are
// shaped so, the widths adding up to bytes 6-7; records from 521.
bool read_dbase2(READ4 *r) {
    if (r->version != 0x02 || r->available < DBASE2_HEADER - 1) return false;
    uint32_t n = 0;
    uint32_t sum = 1;
    const uint8_t *head = r->head;
    while (n < DBASE2_MOST_COLUMNS && head[SHAPE_16.first + SHAPE_16.size * n] != TERMINATOR) {
        RawColumn c = raw_column(head + SHAPE_16.first + SHAPE_16.size * n, SHAPE_16);
        if (!name_plausible(c.name) || (c.type != 'C' && c.type != 'N' && c.type != 'L')) return false;
        r->cols[n] = c;
        sum += c.low;
        n++;
    }
    if (n == DBASE2_MOST_COLUMNS && head[SHAPE_16.first + SHAPE_16.size * n] != TERMINATOR) return false;
    if (n == 0 || sum != get_le16(head + DBASE2_RECORD_LENGTH.offset)) return false;
    r->sets[0] = {&SHAPE_16, n, SHAPE_16.first + SHAPE_16.size * n, End::TERMINATED};
    r->set_count = 1;
    return true;
}

// Decides the framing. False: the table cannot be framed (reported).
bool decide_framing(READ4 *r) {
    TABLE4 *table = r->table;
    ENGINE4 *engine = table->engine;
    if (read_dbase2(r)) {
        if (r->file_length < DBASE2_HEADER) {
            // The descriptors are there but the header's last byte is not.
            fault4report(engine, FAULT4_READING_FILE, "File Name:", table->data.name, nullptr);
            return false;
        }
        Reading &c = r->chosen;
        c = {};
        c.header_length = DBASE2_HEADER;
        c.record_length = get_le16(r->head + DBASE2_RECORD_LENGTH.offset);
        if (!scan_records(r, &c, get_le16(r->head + DBASE2_COUNT.offset))) return false;
        if (c.damaged > 1 || (c.damaged == 1 && c.records < 3)) {
            report_disagreement(r, -1);
            return false;
        }
        r->count = r->sets[0].count;
        r->family = FAMILY4_DBASE2;
        return true;
    }
    find_descriptor_sets(r);
    bool failed = false;
    int best = choose_reading(r, &failed);
    if (failed) return false;
    if (best < 0) {
        report_disagreement(r, best);
        return false;
    }
    r->chosen = r->readings[best];
    const DescriptorSet &set = r->sets[r->chosen.set];
    r->count = set.count;
    for (uint32_t i = 0; i < set.count; i++) r->cols[i] = raw_column(r->head + set.shape->first + set.shape->size * i, *set.shape);
    r->family = set.shape == &SHAPE_48 ? FAMILY4_DBASE7 : FAMILY4_UNDECIDED;
    return true;
}

// ----------------------------------------------------------- family phase

// A 32-byte table is VFP by its version byte, by columns only VFP writes,
// or by a backlink without 10-digit memo references; dBase III, IV or
// FoxPro otherwise, told apart by the memo file.
void decide_family(READ4 *r) {
    if (r->family != FAMILY4_UNDECIDED) return;
    const DescriptorSet &set = r->sets[r->chosen.set];
    bool terminated = set.form == End::TERMINATED || set.form == End::REPLACED;
    bool backlink = terminated && r->chosen.header_length - (set.end + 1) == VFP_BACKLINK;
    bool vfp_types = false, ten_wide_memo = false;
    for (uint32_t i = 0; i < r->count; i++) {
        int t = r->cols[i].type;
        uint32_t w = r->cols[i].low;
        if ((t == 'M' || t == 'G' || t == 'P') && w == 10) ten_wide_memo = true;
        if (t == '0' || t == 'V' || t == 'Q' || t == 'Y' || t == 'T' || (t == 'I' && w == 4) || (t == 'B' && w == 8) ||
            (t == 'W' && w == 4) || ((t == 'M' || t == 'G') && w == 4))
            vfp_types = true;
    }
    // A backlink alone does not make a VFP table: some FoxPro 2 writers
    // leave the 263 bytes too, and their version byte (0x03, 0x83, a FoxPro
    // byte with or without bit 7) and 10-digit memo references say FoxPro.
    const VersionByte *known = version_byte(r->version);
    const VersionByte *with_bit = version_byte(uint8_t(r->version | 0x80));  // a FoxPro byte that lost bit 7 too
    bool foxpro_byte = (known != nullptr && (known->written == WRITTEN_DBASE || known->family == FAMILY4_FOXPRO ||
                                             known->family == FAMILY4_DBASE3)) ||
                       (with_bit != nullptr && with_bit->family == FAMILY4_FOXPRO);
    if ((known != nullptr && known->family == FAMILY4_VFP) || vfp_types || (backlink && !ten_wide_memo && !foxpro_byte))
        r->family = FAMILY4_VFP;
    else if (known != nullptr && known->shape == Shape::WIDE32)
        r->hint = known->family;  // dBase III, IV, FoxPro, or none (0x03)
}

// Builds the column array and finds where the memo references are.
bool build_columns(READ4 *r) {
    TABLE4 *table = r->table;
    uint32_t count = r->count;
    table->columns = count > 0 ? static_cast<COLUMN4 *>(pool4heap_alloc_records(count * sizeof(COLUMN4))) : nullptr;
    if (count > 0 && table->columns == nullptr) {
        fault4report(table->engine, FAULT4_OUT_OF_MEMORY, nullptr);
        return false;
    }
    r->unread_memo = -1;
    uint32_t offset = 1;
    bool two = r->chosen.two_byte;
    int family = r->family == FAMILY4_UNDECIDED ? FAMILY4_FOXPRO : r->family;
    for (uint32_t i = 0; i < count; i++) {
        const RawColumn &raw = r->cols[i];
        COLUMN4 *c = &table->columns[i];
        memcpy(c->name, raw.name, sizeof c->name);
        c->type = int16_t(raw.type);
        uint32_t width = column_width(raw, two);
        c->length = uint16_t(width);
        c->decimals = int16_t(one_byte_width(raw.type) || !two ? raw.decimals : 0);
        c->offset = uint16_t(offset);
        c->owner = table;
        if (memo_column(family, c->type, width)) {
            r->has_memo_columns = true;
            if (width == 4) table->layout->memo_binary_refs = 1;
        } else if (r->unread_memo < 0 && memo_like(c->type)) {
            r->unread_memo = int32_t(i);
        }
        if (raw.flags & FLAG_AUTOINCREMENT) r->autoincrement = true;
        if (raw.type == 'V' || raw.type == 'Q') r->varchar = true;
        offset += width;
    }
    table->column_count = int16_t(count);
    table->record_length = uint16_t(r->chosen.record_length);
    return true;
}

// -------------------------------------------------------- memo file phase

// The memo file with one of the extensions beside the data file: 1 found
// (path), 0 none, -1 two files that differ only in letter case and neither
// has the data file's (reported, naming both).
int find_memo(const READ4 *r, const char *ext, char *path, size_t size) {
    char twin[PATH4_SIZE];
    int found = file4match_memo(r->data_path, ext, path, size, twin, sizeof twin);
    if (found == 2) {
        fault4report(r->table->engine, FAULT4_OPENING_FILE, "File Name:", path,
                     "Files that differ only in letter case:", path, twin, nullptr);
        return -1;
    }
    return found == 1 ? 1 : 0;
}

// Opens the memo file found for the data file with one of the extensions;
// quietly, since a missing memo file is a fault only when a record refers
// into it. Its reports name it as the engine names the data file. -1: two
// candidates (reported).
int open_memo(READ4 *r, const char *ext) {
    TABLE4 *table = r->table;
    char path[PATH4_SIZE];
    int found = find_memo(r, ext, path, sizeof path);
    if (found <= 0) return found;
    char name[TABLE4_NAME_BUFFER];
    u4copy_bounded(name, table->data.name, sizeof name);
    u4name_ext(name, TABLE4_NAME_BUFFER, ext, 1);
    ENGINE4 *engine = table->engine;
    int16_t report = engine->report_open_fault, follow = engine->no_follow;
    engine->report_open_fault = 0;
    if (engine->memo_no_follow) engine->no_follow = 1;
    int16_t rc = disk4open_shown(&table->memo_file.file, engine, path, name);
    engine->report_open_fault = report;
    if (rc == 70) {
        // There but not to be opened: its name and the reason are kept for
        // the report of a reference into it.
        engine->fault_code = 0;
        int fd = file4services()->open(path, engine->read_only ? FILE4_OPEN_READ : FILE4_OPEN,
                                       engine->no_follow ? FILE4_NO_FOLLOW : 0);
        engine->no_follow = follow;
        if (fd >= 0) {
            file4services()->close(fd);
            fd = -EIO;  // it opens now: the first refusal stands
        }
        table->layout->memo_open_errno = int16_t(-fd);
        memcpy(table->layout->memo_extension, ext, 4);
        return 0;
    }
    engine->no_follow = follow;
    if (rc != 0) return 0;
    table->memo_file.table = table;
    table->layout->memo_open_errno = 0;
    memcpy(table->layout->memo_extension, ext, 4);
    return 1;
}


// Reads the memo header and sets the memo format, block size, first data
// block and next free block. A dBase .DBT is told III from IV by the
// family, else by its header and its first entry.
int16_t read_memo_header(TABLE4 *table, int family_hint) {
    LAYOUT4 *l = table->layout;
    DISKFILE4 *f = &table->memo_file.file;
    int32_t length = disk4length(f);
    if (length < 0) return -1;
    l->memo_length = uint32_t(length);
    uint8_t h[MEMO_HEADER] = {};
    uint16_t n = disk4read(f, 0, h, sizeof h);
    if (table4pending(table)) return -1;
    if (n < 8) return fault4report(table->engine, FAULT4_READING_FILE, "File Name:", f->name, nullptr);
    if (strcmp(l->memo_extension, "DBT") != 0) {
        l->memo_format = MEMO4_FPT;
        l->memo_next_free = get_be32(h + FPT_NEXT_FREE.offset);
        l->memo_next_free_be = 1;
        l->memo_block_size = get_be16(h + FPT_BLOCK_SIZE.offset);
        // A block size of 0 is left for the memo reading by evidence to
        // recover from the entries, or to refuse.
        l->memo_first_block =
            l->memo_block_size != 0 ? (MEMO_HEADER + l->memo_block_size - 1) / l->memo_block_size : 0;
        return 0;
    }
    // The dBase IV block size: bytes 20-21, else bytes 4-5, else 512; of
    // those given, the first whose first data block begins with an entry
    // of the IV layout, else the first given.
    const uint32_t candidates[3] = {get_le16(h + DBT_BLOCK_SIZE.offset), get_le16(h + DBT_BLOCK_SIZE_OLD.offset),
                                    MEMO_HEADER};
    uint32_t block_size = 0;
    bool entry_seen = false;
    for (uint32_t c : candidates) {
        if (c == 0) continue;
        if (block_size == 0) block_size = c;
        uint32_t first = (MEMO_HEADER + c - 1) / c * c;
        uint8_t entry[4] = {};
        if (uint64_t(first) + 4 <= l->memo_length) disk4read(f, first, entry, 4);
        if (table4pending(table)) return -1;
        if (memcmp(entry, DBT_IV_ENTRY, 4) == 0) {
            block_size = c;
            entry_seen = true;
            break;
        }
    }
    bool four = family_hint == FAMILY4_DBASE4 || family_hint == FAMILY4_DBASE7;
    if (family_hint != FAMILY4_DBASE3 && !four)
        four = entry_seen || memcmp(h + DBT_IV_MARK.offset, DBT_IV_MARK_BYTES, 4) == 0;
    l->memo_format = four ? MEMO4_DBT4 : MEMO4_DBT3;
    l->memo_block_size = four ? block_size : MEMO_HEADER;
    l->memo_first_block = (MEMO_HEADER + l->memo_block_size - 1) / l->memo_block_size;
    uint32_t le = get_le32(h + DBT_NEXT_FREE.offset), be = get_be32(h + DBT_NEXT_FREE.offset);
    uint64_t blocks = uint64_t(l->memo_length) / l->memo_block_size + 1;
    l->memo_next_free = le;
    // One dBase 7 writer keeps the field big-endian: where the little-endian
    // value is absurd for the file and the big-endian one fits, that one.
    // A dBase III or IV field is little-endian whatever it holds.
    if (family_hint == FAMILY4_DBASE7 && le > blocks + 1 && be <= blocks + 1) {
        l->memo_next_free = be;
        l->memo_next_free_be = 1;
    }
    return 0;
}

// The first extension a family's memo file has.
const char *memo_extension_of(const READ4 *r) {
    if (r->is_container) return "DCT";
    int family = r->family != FAMILY4_UNDECIDED ? r->family : r->hint;
    if (family == FAMILY4_DBASE3 || family == FAMILY4_DBASE4 || family == FAMILY4_DBASE7) return "DBT";
    return "FPT";
}

// A memo file beside the table that belongs to references the copy would
// not check, or the memo file of the memo columns, opened and read.
bool attach_memo(READ4 *r) {
    TABLE4 *table = r->table;
    ENGINE4 *engine = table->engine;
    LAYOUT4 *layout = table->layout;
    if (r->unread_memo >= 0) {
        const char *exts[] = {r->is_container ? "DCT" : "FPT", "DBT"};
        for (const char *ext : exts) {
            char path[PATH4_SIZE];
            int found = find_memo(r, ext, path, sizeof path);
            if (found < 0) return false;
            if (found == 0) continue;
            char memo_name[TABLE4_NAME_BUFFER];
            u4copy_bounded(memo_name, table->data.name, sizeof memo_name);
            u4name_ext(memo_name, TABLE4_NAME_BUFFER, ext, 1);
            const COLUMN4 *c = &table->columns[r->unread_memo];
            char what[80];
            snprintf(what, sizeof what, "Column %.11s (type %c, width %u) is of memo references it cannot read", c->name,
                     char(c->type), unsigned(c->length));
            fault4report(engine, FAULT4_UNEXPECTED_INFORMATION, "File Name:", memo_name, what, nullptr);
            return false;
        }
    }
    if (!r->has_memo_columns) return true;
    const char *first_ext = memo_extension_of(r);
    const char *second_ext = strcmp(first_ext, "DBT") == 0 ? "FPT" : "DBT";
    int opened = open_memo(r, first_ext);
    if (opened == 0) opened = open_memo(r, second_ext);
    if (opened < 0) return false;
    layout->memo_file_found = opened == 1;
    if (!layout->memo_file_found && layout->memo_open_errno == 0) {
        memcpy(layout->memo_extension, first_ext, 4);
        const VersionByte *known = version_byte(r->version);
        layout->memo_extension_guessed = r->family == FAMILY4_UNDECIDED && !r->is_container &&
                                         strcmp(first_ext, "FPT") == 0 &&
                                         !(known != nullptr && known->family == FAMILY4_FOXPRO);
    }
    if (layout->memo_file_found && read_memo_header(table, r->family != FAMILY4_UNDECIDED ? r->family : r->hint) < 0)
        return false;
    if (r->family == FAMILY4_UNDECIDED) {
        if (layout->memo_format == MEMO4_DBT3) r->family = FAMILY4_DBASE3;
        else if (layout->memo_format == MEMO4_DBT4) r->family = FAMILY4_DBASE4;
        else if (layout->memo_file_found) r->family = FAMILY4_FOXPRO;
    }
    return true;
}

// ------------------------------------------------------ version byte phase

// The header area as found with the repairs a copy needs: the header length
// and record length the framing took, the terminator, the version byte.
//
// The version byte: one of a family's own bytes whose descriptor shape is
// the table's is kept, whatever its columns; it is changed only where it is
// no such byte, or where its memo bit contradicts the memo file (a memo
// byte with neither memo columns nor a memo file, or a byte without one
// where memo columns have their memo file), to the byte of the family the
// evidence shows. A column of a memo type counts as a memo column here
// whatever its width.
bool build_image(READ4 *r) {
    TABLE4 *table = r->table;
    LAYOUT4 *layout = table->layout;
    const Reading &c = r->chosen;
    if (r->family == FAMILY4_UNDECIDED) r->family = r->hint != FAMILY4_UNDECIDED ? r->hint : FAMILY4_FOXPRO;
    layout->family = uint8_t(r->family);
    layout->found_version = r->version;
    layout->stated_header_length = uint16_t(r->stated_header);
    layout->stated_record_length = uint16_t(r->stated_record);
    const uint8_t *head = r->head;
    if (r->family == FAMILY4_DBASE2) {
        layout->claimed_count = get_le16(head + DBASE2_COUNT.offset);
        layout->found_date[0] = head[DBASE2_DATE.offset + 2];
        layout->found_date[1] = head[DBASE2_DATE.offset];
        layout->found_date[2] = head[DBASE2_DATE.offset + 1];
    } else {
        layout->claimed_count = int64_t(get_le32(head + HEAD4_COUNT.offset));
        memcpy(layout->found_date, head + HEAD4_DATE.offset, HEAD4_DATE.size);
    }
    layout->date_valid = layout->found_date[1] >= 1 && layout->found_date[1] <= 12 && layout->found_date[2] >= 1 &&
                         layout->found_date[2] <= 31;
    // The year as this table writes it: year - 1900 (dBase) unless a valid
    // date shows year mod 100; FoxPro-family tables without one use mod 100.
    if (layout->date_valid)
        layout->date_mod100 = layout->found_date[0] < 100;
    else
        layout->date_mod100 = r->family == FAMILY4_FOXPRO || r->family == FAMILY4_VFP || r->family == FAMILY4_DBASE2;

    layout->image_length = c.header_length;
    layout->image = static_cast<uint8_t *>(pool4heap_alloc_records(c.header_length));
    if (layout->image == nullptr) {
        fault4report(table->engine, FAULT4_OUT_OF_MEMORY, nullptr);
        return false;
    }
    // The header as read; past what was read (a header longer than the
    // file's first 64 KiB cannot be: the length is 16-bit) nothing.
    memcpy(layout->image, head, c.header_length);
    uint8_t *image = layout->image;

    bool memo = layout->memo_file_found != 0;
    const VersionByte *known = version_byte(image[0]);
    Shape shape = r->family == FAMILY4_DBASE2 ? Shape::DBASE2 : r->family == FAMILY4_DBASE7 ? Shape::WIDE48 : Shape::WIDE32;
    bool keep = known != nullptr && known->shape == shape;
    bool memo_typed = r->has_memo_columns || r->unread_memo >= 0;
    if (keep && known->memo == MemoBit::YES && !memo_typed && !memo) keep = false;
    if (keep && known->memo == MemoBit::NO && r->has_memo_columns && memo) keep = false;
    if (!keep) image[0] = family_version(r->family, memo, r->autoincrement, r->varchar);

    if (r->family != FAMILY4_DBASE2) {
        if (c.header_length != r->stated_header) {
            put_le16(image + HEAD4_LENGTH.offset, uint16_t(c.header_length));
            layout->header_length_fixed = 1;
        }
        if (c.record_length != r->stated_record) {
            put_le16(image + HEAD4_RECORD_LENGTH.offset, uint16_t(c.record_length));
            layout->record_length_fixed = 1;
        }
        const DescriptorSet &set = r->sets[c.set];
        if (set.form == End::REPLACED) {
            image[set.end] = TERMINATOR;
            layout->terminator_fixed = 1;
        }
        if (image[HEAD4_TRANSACTION.offset] != 0 || (image[HEAD4_FLAGS.offset] & FLAG_INDEX) != 0) layout->flags_fixed = 1;
        image[HEAD4_TRANSACTION.offset] = 0;
        image[HEAD4_FLAGS.offset] = uint8_t(image[HEAD4_FLAGS.offset] & ~FLAG_INDEX);
    }
    memcpy(table->header, image, sizeof table->header);
    table4set_count_cache(table, -1);
    return true;
}

// --------------------------------------------------------------- tail phase

// Where the records end: at the first slot that begins with 0x1A (what
// follows is not records) or after the last whole slot (a partial record
// may follow).
void decide_tail(READ4 *r) {
    LAYOUT4 *layout = r->table->layout;
    const Reading &c = r->chosen;
    uint32_t hl = c.header_length, rl = c.record_length;
    uint32_t data = r->file_length > hl ? r->file_length - hl : 0;
    uint32_t whole = data / rl;
    uint32_t end = hl + uint32_t(c.records) * rl;
    layout->records = c.records;
    layout->damaged_record = c.damaged_at;
    layout->damaged_flag = c.damaged_flag;
    layout->padding_slots = whole - uint32_t(c.records);
    if (end < r->file_length && !c.partial) {
        layout->end_marker = 1;
        layout->stale_bytes = r->file_length - end - 1;
    } else {
        layout->partial_bytes = r->file_length - end;
    }
}


// Finds the data file for a table name: the name as given, with the
// extension DBF when it has none, matched without regard to letter case;
// where two files match it, the one whose name before the extension has the
// letters as given. A database container is a table named .DBC: found when
// no .DBF is. Opens it; its reports name it in upper case (file_name).
// False: reported.
bool open_data(READ4 *r, const char *name, char *file_name) {
    TABLE4 *table = r->table;
    ENGINE4 *engine = table->engine;
    char typed[TABLE4_NAME_BUFFER];
    u4copy_bounded(typed, name, sizeof typed);
    u4name_ext_kept(typed, TABLE4_NAME_BUFFER, "DBF", 0);
    table4data_file_name(file_name, name);
    char twin[PATH4_SIZE];
    int found = file4match_unique(typed, r->data_path, sizeof r->data_path, twin, sizeof twin);
    char container[TABLE4_NAME_BUFFER];
    u4copy_bounded(container, typed, sizeof container);
    u4name_ext_kept(container, TABLE4_NAME_BUFFER, "DBC", 1);
    if (found == 0 && strcmp(container, typed) != 0) {
        char path[PATH4_SIZE];
        int in_container = file4match_unique(container, path, sizeof path, twin, sizeof twin);
        if (in_container > 0) {
            found = in_container;
            memcpy(r->data_path, path, sizeof path);
            u4name_ext(file_name, TABLE4_NAME_BUFFER, "DBC", 1);
        }
    }
    r->is_container = strcmp(file_name + strlen(file_name) - (strlen(file_name) >= 4 ? 4 : 0), ".DBC") == 0;
    if (found == 2) {
        fault4report(engine, FAULT4_OPENING_FILE, "File Name:", file_name, "Files that differ only in letter case:",
                     r->data_path, twin, nullptr);
        return false;
    }
    int16_t rc = found == 1 ? disk4open_shown(&table->data, engine, r->data_path, file_name)
                            : disk4open(&table->data, engine, file_name, 1);
    return rc == 0;
}

}  // namespace

TABLE4 *table4open_by_evidence(ENGINE4 *engine, const char *name) {
    TABLE4 *table = table4take(engine);
    if (table == nullptr) return nullptr;
    READ4 r = {};
    r.table = table;
    r.unread_memo = -1;
    char file_name[TABLE4_NAME_BUFFER];
    if (!open_data(&r, name, file_name)) return table4fail(table);
    chain4add(&engine->tables, &table->link);
    char base[TABLE4_NAME_BUFFER];
    u4name_piece(base, TABLE4_NAME_BUFFER, file_name, 0, 0);
    u4copy_bounded(table->alias, base, sizeof table->alias);

    auto *layout = static_cast<LAYOUT4 *>(pool4heap_alloc_records(sizeof(LAYOUT4)));
    if (layout == nullptr) {
        fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
        return table4fail(table);
    }
    table->layout = layout;

    bool ok = read_frame(&r) && decide_framing(&r);
    if (ok) {
        layout->file_length = r.file_length;
        decide_family(&r);
        ok = build_columns(&r) && attach_memo(&r) && build_image(&r);
    }
    if (ok) decide_tail(&r);
    pool4heap_free(r.cols);
    pool4heap_free(r.head);
    if (!ok || table4pending(table)) return table4fail(table);

    uint32_t rl = table->record_length;
    table->record = static_cast<char *>(pool4heap_alloc(rl + 1));
    table->old_buffer = static_cast<char *>(pool4heap_alloc(rl + 1));
    if (table->record == nullptr || table->old_buffer == nullptr) {
        fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
        return table4fail(table);
    }
    memset(table->record, ' ', rl);
    memset(table->old_buffer, ' ', rl);
    table->old_recno = -1;
    table->recno = -1;
    return table;
}

const LAYOUT4 *table4layout(TABLE4 *table) { return table == nullptr ? nullptr : table->layout; }

int table4column_holds_memo(TABLE4 *table, COLUMN4 *column) {
    if (table->layout == nullptr) return column4type_is_memo(column->type);
    if (uint32_t(column->offset) + column->length > table->record_length) return 0;
    return memo_column(table->layout->family, column->type, column->length);
}

int16_t table4family_header_update(TABLE4 *table) {
    // dBase II: the count at 1-2 and the date MM DD YY at 3-5.
    uint8_t today[3];
    u4stamp_today(today);
    int32_t count = table4reccount(table);
    if (count < 0) return -1;
    if (count > 65535) return fault4report(table->engine, FAULT4_WRITING_FILE, table->data.name, nullptr);
    uint8_t bytes[DBASE2_COUNT.size + DBASE2_DATE.size];
    put_le16(bytes, uint16_t(count));
    bytes[2] = today[1];
    bytes[3] = today[2];
    bytes[4] = uint8_t((today[0] + 1900) % 100);
    if (disk4write(&table->data, DBASE2_COUNT.offset, bytes, sizeof bytes) != 0) return -1;
    table->header_changed = 0;
    return 0;
}
