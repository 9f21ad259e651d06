// The .NDX, .NTX and .MDX formats inside the engine: the tree builder's
// shape over many key counts and page sizes, the key encodings against the
// bytes real files and an independent writer hold, the order of numeric
// keys, and walks over damaged pages that must end.
#include <cstdio>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "engine/indexes/index4internal.hpp"
#include "engine/indexes/tree4build.hpp"
#include "tests/support/support.hpp"

namespace {

// Tests the index engine at two levels. For the shared tree builder, a callback keeps the written
// nodes in memory and a recursive walk then checks their order, depth and fill. For the NDX, NTX
// and MDX formats, the tests go through the operation table of each format, using fixture files
// and a small MDX built in code: they encode and compare keys, damage pages and headers, and
// rebuild indexes while file calls fail. Fixtures are read from a folder set at build time, and
// changed copies are written under relative names in the test's own folder.
std::string fixture(const char *name) { return std::string(TBLMEND_INDEX_FIXTURES) + "/" + name; }

class DbaseIndex : public InTempDir {};

// ------------------------------------------------------- tree builder

struct Node {
    std::vector<uint32_t> keys;      // the key bytes read back as numbers
    std::vector<uint32_t> records;   // empty for a dBase-family interior node
    std::vector<uint32_t> children;  // empty for a leaf
};

struct Shape {
    std::map<uint32_t, Node> nodes;
    // Addresses count up from 100, so a root left at its initial 0 by the builder is not found
    // among the nodes.
    uint32_t next = 100;
};

// The keys are stored high byte first, so their byte order and their numeric order agree.
uint32_t key_number(const uint8_t *k) { return get_be32(k); }

// Stands in for the page writer: it copies the node, because the arrays belong to the builder, and
// hands back the address under which a parent will later refer to it. Returning 0 reports success.
int16_t remember(void *context, uint16_t n, const uint8_t *keys, const uint32_t *records, const uint32_t *children,
                 uint32_t *address) {
    Shape *s = static_cast<Shape *>(context);
    Node node;
    for (uint16_t i = 0; i < n; i++) {
        // Keys lie packed without gaps, 4 bytes each, which must match the key length given in the
        // test's TREE4SHAPE.
        node.keys.push_back(key_number(keys + 4 * i));
        if (records) node.records.push_back(records[i]);
    }
    // A node with n keys has n + 1 children, hence the inclusive bound: 2 keys separate 3
    // children.
    if (children)
        for (uint16_t i = 0; i <= n; i++) {
            EXPECT_TRUE(s->nodes.count(children[i])) << "a child is written before its parent";
            node.children.push_back(children[i]);
        }
    *address = s->next++;
    s->nodes[*address] = node;
    return 0;
}

struct Walked {
    std::vector<uint32_t> records;
    std::vector<int> leaf_depths;
    // Starts true and is cleared by the first broken rule; the walk carries on, so one check at
    // the end covers the whole tree.
    bool sound = true;
};

// Walks the remembered tree; gives the subtree's last key.
uint32_t walk(const Shape &s, uint32_t address, bool dbase, int depth, bool root, const TREE4SHAPE &shape,
              Walked &w) {
    const Node &node = s.nodes.at(address);
    size_t n = node.keys.size();
    bool leaf = node.children.empty();
    // Leaves and interior nodes may have different capacities, so the limit depends on which kind
    // this is.
    size_t cap = leaf ? shape.leaf_keys : shape.branch_keys;
    if (n > cap) w.sound = false;
    if (!root) {
        // Only the root may hold fewer than half of what a node holds.
        size_t least = dbase ? (leaf ? (shape.leaf_keys + 1) / 2 : shape.branch_keys / 2) : cap / 2;
        // With a dBase leaf of 5 the least is (5 + 1) / 2 = 3, and with a branch of 4 it is 2; in
        // the other family a capacity of 11 gives 5. An interior node without a key would have a
        // single child and separate nothing.
        if (n < least || (!leaf && n == 0)) w.sound = false;
    }
    if (leaf) {
        w.leaf_depths.push_back(depth);
        for (size_t i = 0; i < n; i++) w.records.push_back(node.records[i]);
        // An empty leaf is sound only as the root of a tree without keys, where no parent compares
        // the returned 0 with a key.
        return n ? node.keys.back() : 0;
    }
    uint32_t last = 0;
    // Visiting child i before entry i gives the records in key order, and the extra round takes
    // the child to the right of the last key.
    for (size_t i = 0; i <= n; i++) {
        last = walk(s, node.children[i], dbase, depth + 1, false, shape, w);
        if (i < n) {
            if (dbase && last != node.keys[i]) w.sound = false;  // an interior key is its child's last
            if (!dbase) {
                // Outside the dBase family an interior entry is a key in its own right, not a copy
                // of one in a leaf, so its record is counted here, between its two neighbouring
                // children.
                w.records.push_back(node.records[i]);
                last = node.keys[i];
            }
        }
    }
    return last;
}

// Builds a tree for each pairing of page capacity and key count, then compares what the walk
// collected with what was added.
TEST(TreeBuild, EveryKeyOnceInOrderBalancedAndHalfFull) {
    struct Case {
        int dbase;
        uint16_t leaf, branch;
    };
    // The first number picks the family, the other two are the most keys a leaf and an interior
    // node hold. Small capacities make nodes fill and split after a few keys, so short runs
    // already reach several levels.
    const Case cases[] = {{1, 1, 2}, {1, 3, 2}, {1, 5, 4}, {1, 31, 30}, {1, 63, 63},
                          {0, 2, 2}, {0, 3, 3}, {0, 10, 10}, {0, 11, 11}};
    std::vector<uint32_t> counts;
    // Going through each count from 0 to 140 covers the empty tree, the exactly full node and the
    // count one past it for the small capacities.
    for (uint32_t n = 0; n <= 140; n++) counts.push_back(n);
    for (uint32_t n : {997u, 4096u, 20000u}) counts.push_back(n);
    for (const Case &c : cases) {
        for (uint32_t count : counts) {
            Shape s;
            TREE4SHAPE shape = {4, c.leaf, c.branch, remember, &s};
            ENGINE4 engine;
            engine4init(&engine);
            TREE4BUILD *b = tree4start(&engine, &shape, c.dbase);
            ASSERT_NE(b, nullptr);
            for (uint32_t i = 0; i < count; i++) {
                uint8_t key[4];
                // Keys go in ascending and distinct, as 0, 3, 6 and so on, while records count
                // from 1: the third key is 6 with record 3. The differing sequences show up a key
                // mistaken for its record.
                put_be32(key, i * 3);
                ASSERT_EQ(tree4add(b, key, i + 1), 0);
            }
            uint32_t root = 0;
            uint16_t levels = 0;
            ASSERT_EQ(tree4finish(b, &root, &levels), 0);
            // The node count is read from the builder, so this has to come after tree4finish and
            // before tree4free.
            uint32_t written = tree4nodes(b);
            tree4free(b);
            SCOPED_TRACE(testing::Message() << "dbase " << c.dbase << " leaf " << c.leaf << " branch " << c.branch
                                            << " keys " << count);
            ASSERT_TRUE(s.nodes.count(root));
            EXPECT_EQ(written, s.nodes.size());
            Walked w;
            walk(s, root, c.dbase != 0, 0, true, shape, w);
            std::vector<uint32_t> expected(count);
            for (uint32_t i = 0; i < count; i++) expected[i] = i + 1;
            // Comparing whole lists catches a lost, repeated or misplaced record at once.
            EXPECT_EQ(w.records, expected);
            EXPECT_TRUE(w.sound);
            // The lines below dereference the smallest and largest depth and take the first one,
            // which needs at least one leaf; even a tree without keys must have written one.
            ASSERT_FALSE(w.leaf_depths.empty());
            EXPECT_EQ(*std::min_element(w.leaf_depths.begin(), w.leaf_depths.end()),
                      *std::max_element(w.leaf_depths.begin(), w.leaf_depths.end()));
            // Depth counts from 0 at the root, so a lone leaf at depth 0 makes one level.
            EXPECT_EQ(levels, w.leaf_depths.front() + 1);
        }
    }
}

// ------------------------------------------------------- encodings

struct Opened {
    INDEX4FILE index{};
    const INDEX4OPS *ops = nullptr;
    ENGINE4 engine{};
    bool open(const INDEX4OPS *o, const std::string &path) {
        engine4init(&engine);
        engine.read_only = 1;
        // Kept before the call so that the destructor knows which format's close to use.
        ops = o;
        return ops->open(&index, &engine, path.c_str()) == 0;
    }
    ~Opened() {
        // The index starts zeroed, so an object that was never opened has no tags and is not
        // closed.
        if (ops && index.tags) ops->close(&index);
    }
};

EXPR4VALUE number(double v) {
    EXPR4VALUE value{};
    value.type = EXPR4_NUMERIC;
    value.number = v;
    return value;
}

EXPR4VALUE date(int y, int m, int d) {
    EXPR4VALUE value{};
    value.type = EXPR4_DATE;
    value.julian = expr4julian(y, m, d);
    // The day number is stored as a plain number too. The NDX date case expects it as a
    // little-endian double: 1997-09-09 is day 2450701, whose double is 4142B28680000000, read
    // backwards in the expected bytes.
    value.number = value.julian;
    return value;
}

std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(two, sizeof two, "%02x", p[i]);
        s += two;
    }
    return s;
}

// A production .MDX of one numeric tag, no keys yet: what the dBase family
// writes before the first record.
Bytes numeric_mdx() {
    // A header of 2048 bytes is followed by one block of 1024, all zero until the fields below are
    // set.
    Bytes b(2048 + 1024, '\0');
    auto put16 = [&](size_t at, uint16_t v) { put_le16(reinterpret_cast<uint8_t *>(&b[at]), v); };
    auto put32 = [&](size_t at, uint32_t v) { put_le32(reinterpret_cast<uint8_t *>(&b[at]), v); };
    b[0] = 2;
    memcpy(&b[4], "T", 1);
    put16(20, 2);
    put16(22, 1024);
    b[24] = 1;
    b[25] = 48;
    b[26] = 32;
    put16(28, 1);
    b[31] = 0x1B;
    put32(32, 6);
    // Counted in units of 512 bytes, 4 leads to byte 2048, where the tag's own header is filled in
    // below.
    put32(544, 4);
    memcpy(&b[548], "AMOUNT", 6);
    b[544 + 20] = 'N';
    b[2048 + 9] = 'N';
    put16(2048 + 12, 12);
    // (1024 - 12) / 16 is 63.25, so 63 whole entries of 16 bytes fit; the rebuild test's file size
    // depends on this.
    put16(2048 + 14, (1024 - 12) / 16);
    put16(2048 + 18, 16);
    memcpy(&b[2048 + 24], "AMOUNT", 6);
    return b;
}

TEST_F(DbaseIndex, TheBytesRealFilesAndAnIndependentWriterHold) {
    write_file("t.mdx", numeric_mdx());
    // These stay open for the whole test, because the cases point at tags owned by them; their
    // destructors close the files.
    Opened ndx, ndx_char, ntx, mdx;
    ASSERT_TRUE(ndx.open(&INDEX4_NDX_OPS, fixture("ndx-num.ndx")));
    ASSERT_TRUE(ndx_char.open(&INDEX4_NDX_OPS, fixture("ndx-char.ndx")));
    ASSERT_TRUE(ntx.open(&INDEX4_NTX_OPS, fixture("ntx-char.ntx")));
    ASSERT_TRUE(mdx.open(&INDEX4_MDX_OPS, "t.mdx"));
    struct Case {
        const char *what;
        const INDEX4OPS *ops;
        const INDEX4TAG *tag;
        EXPR4VALUE value;
        const char *bytes;  // hex
    };
    EXPR4VALUE text{};
    text.type = EXPR4_CHARACTER;
    text.text = "ab";
    text.length = 2;
    EXPR4VALUE empty_date = date(2000, 1, 1);
    empty_date.empty = 1;
    empty_date.julian = 0;
    // Spaces in the expected bytes are for reading only. The MDX cases show the decimal digits two
    // to a byte, left aligned and filled with zeros: 1001 stands as 1001, -995 as 9950 and 0.05 as
    // 5000.
    const Case cases[] = {
        {"NDX number 1001", &INDEX4_NDX_OPS, ndx.index.tags, number(1001), "000000000048 8f40"},
        {"NDX date 1997-09-09", &INDEX4_NDX_OPS, ndx.index.tags, date(1997, 9, 9), "00000080 86b24241"},
        {"NDX -0 as +0", &INDEX4_NDX_OPS, ndx.index.tags, number(-0.0), "0000000000000000"},
        {"MDX number 1001", &INDEX4_MDX_OPS, mdx.index.tags, number(1001), "3811 1001 0000000000000000"},
        {"MDX number -995", &INDEX4_MDX_OPS, mdx.index.tags, number(-995), "378d 9950 0000000000000000"},
        {"MDX number 0.05", &INDEX4_MDX_OPS, mdx.index.tags, number(0.05), "3305 5000 0000000000000000"},
    };
    for (const Case &c : cases) {
        // The filler 0xEE differs from the zeros expected at the end of the MDX keys, so a byte
        // that encode leaves unwritten shows as a mismatch.
        std::vector<uint8_t> key(c.tag->key_length + 16, 0xEE);
        ASSERT_EQ(c.ops->encode(c.tag, &c.value, key.data()), 0) << c.what;
        std::string want;
        for (const char *p = c.bytes; *p; p++)
            if (*p != ' ') want += *p;
        // Two hex digits make a byte, so 16 digits compare 8 bytes of an NDX key and 24 digits
        // compare 12 of an MDX key.
        EXPECT_EQ(hex(key.data(), want.size() / 2), want) << c.what;
    }
    // Character keys are blank padded to the stored length.
    std::vector<uint8_t> key(200, 0);
    // The buffer held zeros, so the 76 blanks expected after "ab" must come from encode.
    ASSERT_EQ(INDEX4_NDX_OPS.encode(ndx_char.index.tags, &text, key.data()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(key.data()), 78), "ab" + std::string(76, ' '));
    // A number does not fit a character .NDX tag, nor text a numeric one.
    EXPECT_EQ(INDEX4_NDX_OPS.encode(ndx_char.index.tags, &empty_date, key.data()), 1);
    EXPECT_EQ(INDEX4_NDX_OPS.encode(ndx.index.tags, &text, key.data()), 1);
    EXPECT_EQ(INDEX4_MDX_OPS.encode(mdx.index.tags, &text, key.data()), 1);
}

TEST_F(DbaseIndex, ClipperNumbersAsTheirTextInByteOrder) {
    // The real .NTX tag with a key length of 6 and 1 decimal.
    Bytes ntx = read_file(fixture("ntx-char.ntx"));
    put_le16(reinterpret_cast<uint8_t *>(&ntx[14]), 6);
    // An entry is 8 bytes longer than its key, so it has to change along with the key length: 6 +
    // 8 = 14.
    put_le16(reinterpret_cast<uint8_t *>(&ntx[12]), 14);
    put_le16(reinterpret_cast<uint8_t *>(&ntx[16]), 1);
    write_file("n.ntx", ntx);
    Opened o;
    ASSERT_TRUE(o.open(&INDEX4_NTX_OPS, "n.ntx"));
    const INDEX4TAG *tag = o.index.tags;
    auto text_of = [&](const EXPR4VALUE &v) {
        uint8_t key[16] = {};
        EXPECT_EQ(INDEX4_NTX_OPS.encode(tag, &v, key), 0);
        return std::string(reinterpret_cast<char *>(key), 6);
    };
    // A negative number is written as its zero-filled magnitude with each character c replaced by
    // 92 - c. From 0012.5, '0' (48) becomes ',' (44), '1' becomes '+', '5' becomes an apostrophe
    // and '.' (46) stays. Larger magnitudes thus give lower bytes, and these digits sort below
    // '0'.
    EXPECT_EQ(text_of(number(-12.5)), ",,+*.'");
    EXPECT_EQ(text_of(number(12.5)), "0012.5");
    // With one decimal this needs eight characters, 123456.0, so the six-byte key is filled with
    // stars.
    EXPECT_EQ(text_of(number(123456)), "******");
    // Byte order is numeric order.
    std::vector<double> values = {-999.9, -100, -12.5, -12.4, -1, -0.1, 0, 0.1, 1, 9.9, 10, 99.9, 9999.9};
    // Checking neighbours is enough because string order is transitive, provided the list stays
    // strictly ascending.
    for (size_t i = 1; i < values.size(); i++)
        EXPECT_LT(text_of(number(values[i - 1])), text_of(number(values[i]))) << values[i - 1] << " " << values[i];
}

TEST_F(DbaseIndex, MdxNumbersOrderByValue) {
    write_file("t.mdx", numeric_mdx());
    Opened o;
    ASSERT_TRUE(o.open(&INDEX4_MDX_OPS, "t.mdx"));
    INDEX4TAG *tag = o.index.tags;
    // The fixed seed gives the same numbers on each run, so a failure can be repeated.
    std::mt19937 rnd(17);
    std::vector<double> values = {0, -0.0, 1, -1, 0.05, -0.05, 1e-9, 1000, 999.99, 1e15, -1e15, 123456789.25};
    for (int i = 0; i < 400; i++) {
        // The remainder is cast to int before 8 is taken off, since the unsigned value would wrap;
        // the powers run from -8 to 11.
        double magnitude = std::pow(10.0, int(rnd() % 20) - 8);
        values.push_back((int(rnd() % 2000000) - 1000000) / 1000.0 * magnitude);
    }
    std::vector<std::pair<double, std::vector<uint8_t>>> keyed;
    for (double v : values) {
        std::vector<uint8_t> key(12);
        EXPR4VALUE value = number(v);
        ASSERT_EQ(INDEX4_MDX_OPS.encode(tag, &value, key.data()), 0) << v;
        keyed.push_back({v, key});
    }
    // The bytes the rebuild's sort orders these keys by must say the same.
    SORT4ORDER by_bytes = nullptr;
    // The result is the number of bytes to compare, here the full key length of 12.
    ASSERT_EQ(INDEX4_MDX_OPS.sort_order(tag, &by_bytes), 12);
    ASSERT_NE(by_bytes, nullptr);
    for (auto &a : keyed)
        for (auto &b : keyed) {
            int order = INDEX4_MDX_OPS.compare(a.second.data(), b.second.data(), 12, tag);
            // 0 and -0.0 are equal as doubles, so their keys must compare equal too.
            int expected = a.first < b.first ? -1 : (a.first > b.first ? 1 : 0);
            ASSERT_EQ(order < 0 ? -1 : (order > 0 ? 1 : 0), expected) << a.first << " vs " << b.first;
            uint8_t x[12], y[12];
            // Raw keys do not sort by their bytes: 0.05 starts with 33 and -995 with 37, which
            // would put the larger number first. The sort order function rewrites a key into bytes
            // that memcmp can order.
            by_bytes(a.second.data(), 12, x, tag);
            by_bytes(b.second.data(), 12, y, tag);
            int bytes = memcmp(x, y, 12);
            ASSERT_EQ(bytes < 0 ? -1 : (bytes > 0 ? 1 : 0), expected) << a.first << " vs " << b.first << " by bytes";
        }
}

// ----------------------------------------------------- damaged pages

int count_each(const uint8_t *, int32_t, void *context) {
    ++*static_cast<int *>(context);
    return 0;
}

TEST_F(DbaseIndex, AWalkOverPagesThatPointBackEnds) {
    struct Case {
        const char *file;
        const INDEX4OPS *ops;
        size_t pointer;  // a child pointer of the root, set to the root itself
    };
    // ndx-num: root page 21, its first entry's child at 21 * 512 + 4.
    // ntx-char: root at 0x1C00, its first slot's entry at 0x1C18.
    const Case cases[] = {{"ndx-num.ndx", &INDEX4_NDX_OPS, 21 * 512 + 4}, {"ntx-char.ntx", &INDEX4_NTX_OPS, 0x1C18}};
    for (const Case &c : cases) {
        Bytes bytes = read_file(fixture(c.file));
        // An NDX pointer is a page number, 21 for byte 10752, whereas an NTX pointer is the byte
        // offset itself.
        uint32_t root = c.ops == &INDEX4_NDX_OPS ? 21 : 0x1C00;
        put_le32(reinterpret_cast<uint8_t *>(&bytes[c.pointer]), root);
        std::string path = c.file;
        write_file(path, bytes);
        Opened o;
        ASSERT_TRUE(o.open(c.ops, path)) << c.file;
        int seen = 0;
        uint32_t where = 0;
        // The root is now its own child, so following pointers alone would never finish; the walk
        // has to notice this and return a fault naming the page.
        EXPECT_EQ(c.ops->walk(&o.index, o.index.tags, count_each, &seen, &where), FAULT4_NOT_INDEX_FILE) << c.file;
        EXPECT_EQ(where, root) << c.file;
    }
}

TEST_F(DbaseIndex, HeadersThatAreNotTheFormatAreNamedUnreported) {
    struct Case {
        const char *file;
        const INDEX4OPS *ops;
        size_t at;
        uint8_t byte;
        const char *damage;
    };
    const Case cases[] = {
        {"ndx-num.ndx", &INDEX4_NDX_OPS, 16, 7, "unknown key type"},
        {"ndx-num.ndx", &INDEX4_NDX_OPS, 0, 0, "root page out of range"},
        {"ntx-char.ntx", &INDEX4_NTX_OPS, 0, 9, "unknown signature"},
        {"ntx-char.ntx", &INDEX4_NTX_OPS, 18, 200, "keys per page out of range"},
    };
    for (const Case &c : cases) {
        Bytes bytes = read_file(fixture(c.file));
        bytes[c.at] = char(c.byte);
        // The root page number takes four bytes, so the other three are cleared as well to make it
        // 0. The format is tested because the NTX signature case also changes byte 0.
        if (c.at == 0 && c.ops == &INDEX4_NDX_OPS) bytes[1] = bytes[2] = bytes[3] = 0;
        std::string path = c.file;
        write_file(path, bytes);
        ENGINE4 engine;
        engine4init(&engine);
        INDEX4FILE index;
        int16_t rc = 0;
        Bytes out = capture_stdout([&] { rc = c.ops->open(&index, &engine, path.c_str()); });
        EXPECT_EQ(rc, FAULT4_NOT_INDEX_FILE) << c.damage;
        EXPECT_STREQ(index.damage, c.damage);
        EXPECT_EQ(out, "") << "nothing is reported";
        EXPECT_EQ(engine.fault_code, 0);
        // No close follows a refused open, so open itself must have released the file.
        EXPECT_FALSE(disk4is_open(&index.file));
    }
}

// ------------------------------------------------- failing file calls

// The engine's rebuild of each format with each file call failing in turn:
// the fault is reported and no rebuilt file is left, the old file as it
// was, until a run without a fault writes the same file every time.
TEST_F(DbaseIndex, RebuildUnderFailingCallsLeavesNoPartialFile) {
    write_file("NDX-NUM.DBF", read_file(fixture("ndx-num.dbf")));
    write_file("NDX-NUM.NDX", read_file(fixture("ndx-num.ndx")));
    write_file("NTX-CHAR.DBF", read_file(fixture("ntx-char.dbf")));
    write_file("NTX-CHAR.NTX", read_file(fixture("ntx-char.ntx")));
    std::vector<Bytes> records;
    std::vector<Col> cols = {{"AMOUNT", 'N', 10, 2}};
    // The values run from -50.25 to 50.25 out of order: i = 0 gives -50.25, i = 1 gives -13.25,
    // and i = 101 gives -50.25 again. The sort therefore also meets duplicate keys.
    for (int i = 0; i < 300; i++) records.push_back(record_of(cols, {std::to_string((i * 37) % 101 - 50) + ".25"}));
    Bytes dbf = dbf_bytes(cols, records);
    dbf[28] = 1;  // its production index
    write_file("T.DBF", dbf);
    write_file("T.MDX", numeric_mdx());
    struct Case {
        const char *table, *index, *rebuilt;
        size_t size;  // of the rebuilt file
    };
    // The MDX size follows from its 300 keys: at 63 to a block they need 5 leaves and one root,
    // which makes 6 blocks after the 3072 bytes of headers.
    const Case cases[] = {{"ndx-num", "NDX-NUM.NDX", "NEW.NDX", 11264},
                          {"ntx-char", "NTX-CHAR.NTX", "NEW.NTX", 9216},
                          {"t", "T.MDX", "NEW.MDX", 2048 + 1024 + 6 * 1024}};
    for (const Case &c : cases) {
        Bytes old = read_file(c.index);
        for (FsOp op : {FsOp::open, FsOp::read, FsOp::write, FsOp::sync, FsOp::close}) {
            Bytes good;
            // The nth call of the chosen kind fails, with n rising until a run ends before
            // reaching its nth call: if a rebuild makes 5 such calls, n = 6 is the run without a
            // fault.
            for (long n = 1;; n++) {
                ENGINE4 engine = fresh_engine();
                engine.read_by_evidence = 1;
                TABLE4 *t = table4open(&engine, c.table);
                ASSERT_NE(t, nullptr) << c.table;
                INDEX4FOUND found;
                ASSERT_EQ(index4find(t, &found), 0);
                ASSERT_EQ(index4find_single(t, &found), 0);
                // Only one output name is passed to the rebuild, so exactly one index file must be
                // found.
                ASSERT_EQ(found.count, 1) << c.table;
                const char *paths[] = {c.rebuilt};
                long failed;
                int16_t rc = rebuild_failing(t, &found, paths, FaultPlan{op, n}, &failed);
                fault4set(&engine, 0);
                // Closed before the checks, because a failing ASSERT returns from the test at
                // once.
                table4close(t);
                SCOPED_TRACE(testing::Message() << c.table << " call " << int(op) << " " << n);
                EXPECT_EQ(read_file(c.index), old);
                if (failed == 0) {
                    ASSERT_EQ(rc, 0);
                    Bytes built = read_file(c.rebuilt);
                    EXPECT_EQ(built.size(), c.size);
                    if (good.empty()) good = built;
                    EXPECT_EQ(built, good);
                    // The next kind of call starts with failing runs that expect no rebuilt file,
                    // so this one must be gone by then.
                    remove(c.rebuilt);
                    break;
                }
                EXPECT_LT(rc, 0);
                EXPECT_FALSE(file_exists(c.rebuilt));
            }
        }
    }
}

}  // namespace
