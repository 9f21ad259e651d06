// The expression evaluator of index keys and FOR conditions: a parser of the
// xBase expression language's subset real tags use, compiled against one
// table's columns into a tree of typed nodes, and the evaluation of that
// tree on the table's current record buffer. It knows no index format.
//
// Precedence, lowest first: .OR.; .AND.; .NOT. and !; the comparisons
// = == <> # != < > <= >= $; + and -; * / %; ** and ^; unary - and +.
// Anything the subset does not hold (a user function, an unknown name,
// another table's alias, a memo column) is refused with the word.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/indexes/index4internal.hpp"
#include "engine/tables/table4internal.hpp"

namespace {

// Compiles the text of an index key or condition into typed nodes and computes them for one record
// at a time. The parser is a recursive descent in which each precedence level calls the next
// tighter one, and operand types are checked as nodes are made, so evaluation does not check them
// again. Nodes sit in one vector and name their operands by index; evaluate_node leaves each
// result in its node, where the parent picks it up. Because results live in the expression, it
// serves one evaluation at a time.
enum class Op : uint8_t {
    column, deleted, literal,
    concat, concat_trim, add, sub, mul, div, mod, power, negate,
    eq, exact_eq, ne, lt, gt, le, ge, contains,
    and_, or_, not_,
    upper, lower, rtrim, ltrim, alltrim, str, dtos, dtoc, substr, left, right, padr, padl,
    iif, val, bintoc,
};

// Where a column's value comes from.
enum class Source : uint8_t { text, number_text, date_text, logical, int_le, int_be_flipped, double_le,
                              double_be_ordered, currency_le, datetime_le };

// Both the compiled operation and the place of its latest result. Operands are indexes into
// EXPR4::nodes, -1 for none, because pointers would break when the vector grows.
struct Node {
    Op op;
    uint8_t type = 0;       // EXPR4_...
    // The computed text can be shorter than this: the trim functions keep their operand's length
    // here.
    uint32_t length = 0;    // natural length (character results: the length on any record)
    int16_t decimals = 0;
    int a = -1, b = -1, c = -1;  // operands
    // column
    uint16_t offset = 0;
    uint16_t width = 0;
    int16_t column = 0;     // 1-based
    Source source = Source::text;
    // the value, computed by evaluation (literals: at compile time)
    std::string text;
    double number = 0;
    int64_t integer = 0;
    int32_t julian = 0;
    int32_t ms = 0;
    uint8_t logical = 0;
    uint8_t empty = 0;
};

constexpr uint32_t TEXT_LIMIT = 65536;
// parse_or and parse_primary each take one step, so a pair of parentheses costs two: 31 nested
// pairs still pass, with the innermost operand at depth 64.
constexpr int DEPTH_LIMIT = 64;
// A chain such as A + B + C adds no parser depth but makes the tree one level deeper per operator,
// so this count is what bounds the recursion of evaluate_node on long chains.
constexpr size_t NODE_LIMIT = 4096;

}  // namespace

struct EXPR4 {
    TABLE4 *table;
    const char *record;  // the record evaluated
    // Stays set once raised; unlike overflow it is not cleared at the start of an evaluation.
    int met_code_page;   // UPPER or LOWER met a byte past 0x7F
    std::vector<Node> nodes;
    int root;
    int16_t overflow;
};

namespace {

// The parse functions return a node index, or -1 after a refusal has been recorded, so a caller
// that sees -1 only has to pass it up.
struct Parser {
    TABLE4 *table;
    const char *src;
    size_t pos;
    std::vector<Node> *nodes;
    EXPR4REFUSAL *refusal;
    int depth;
    bool failed;
};

// The first refusal stands, and later ones are dropped, so the original cause survives. The
// position is capped to fit its 16 bits, and the word is cut to leave room for its closing zero.
void refuse(Parser &p, int16_t code, const char *reason, size_t at, size_t length) {
    if (p.failed) return;
    p.failed = true;
    p.refusal->code = code;
    p.refusal->reason = reason;
    p.refusal->position = uint16_t(at > 0xFFFF ? 0xFFFF : at);
    size_t n = length < sizeof p.refusal->word - 1 ? length : sizeof p.refusal->word - 1;
    n = strnlen(p.src + at, n);  // never past the end of the source
    memcpy(p.refusal->word, p.src + at, n);
    p.refusal->word[n] = '\0';
}

void skip_blanks(Parser &p) {
    while (p.src[p.pos] == ' ' || p.src[p.pos] == '\t') p.pos++;
}

bool word_char(int c) { return isalnum(c) || c == '_'; }

// Case-blind match of a dotted operator word (.AND.) at the position.
bool at_dotted(Parser &p, const char *word) {
    // The word must be given in capitals. The closing zero of the source is a mismatch and ends
    // the loop, so the comparison does not run past the end of the text.
    size_t n = strlen(word);
    for (size_t i = 0; i < n; i++)
        if (upper_ascii((unsigned char)p.src[p.pos + i]) != word[i]) return false;
    return true;
}

// Growing the vector can move the nodes, so a reference obtained from at() must not be used after
// this call.
int add_node(Parser &p, Node node) {
    if (p.nodes->size() >= NODE_LIMIT) {
        refuse(p, FAULT4_EVALUATION_OVERFLOW, "too complex", p.pos, 1);
        return -1;
    }
    p.nodes->push_back(std::move(node));
    return int(p.nodes->size() - 1);
}

Node &at(Parser &p, int i) { return (*p.nodes)[size_t(i)]; }

bool is_number_type(uint8_t t) { return t == EXPR4_NUMERIC || t == EXPR4_INTEGER || t == EXPR4_CURRENCY; }

int parse_or(Parser &p);

// Column of the table by name (case-blind), 0 when none.
int16_t find_column(TABLE4 *table, const char *name, size_t n) {
    if (n == 0 || n > 10) return 0;
    for (int16_t i = 0; i < table->column_count; i++) {
        const char *cn = table->columns[i].name;
        size_t j = 0;
        for (; j < n; j++)
            if (upper_ascii((unsigned char)cn[j]) != upper_ascii((unsigned char)name[j])) break;
        // The zero after n characters makes the match a full one; without it CUST would find a
        // column named CUSTNO.
        if (j == n && cn[n] == '\0') return int16_t(i + 1);
    }
    return 0;
}

// The table's alias and its file-name form (characters other than letters,
// digits and _ made _), compared case-blind.
bool is_own_alias(TABLE4 *table, const char *word, size_t n) {
    char alias[sizeof table->alias];
    memcpy(alias, table->alias, sizeof alias);
    alias[sizeof alias - 1] = '\0';
    size_t an = strlen(alias);
    if (an != n) return false;
    for (size_t i = 0; i < n; i++) {
        int a = upper_ascii((unsigned char)alias[i]);
        int w = upper_ascii((unsigned char)word[i]);
        if (a == w) continue;
        // An alias MY-FILE can be written MY_FILE, while a _ does not stand in for a letter or
        // digit.
        if (w == '_' && !word_char(a)) continue;
        return false;
    }
    return true;
}

// Fixes offset, width and decoding at compile time, so evaluation works from the node and the
// record alone. Date, integer, double, currency and datetime columns must have their exact length,
// because load_column reads that many bytes without looking at the width.
int column_node(Parser &p, int16_t number, size_t at_pos, size_t n) {
    COLUMN4 *col = &p.table->columns[number - 1];
    Node node{};
    node.op = Op::column;
    node.column = number;
    node.offset = col->offset;
    node.width = col->length;
    if (uint32_t(col->offset) + col->length > p.table->record_length) {
        refuse(p, FAULT4_SUBEXPRESSION_TYPE, "column past the record", at_pos, n);
        return -1;
    }
    int type = upper_ascii(col->type);
    bool dbase7 = p.table->layout != nullptr && p.table->layout->family == FAMILY4_DBASE7;
    if (table4column_holds_memo(p.table, col) || column4type_is_memo(type) || type == 'W') {
        refuse(p, FAULT4_SUBEXPRESSION_TYPE, "memo column", at_pos, n);
        return -1;
    }
    switch (type) {
    case 'C': node.type = EXPR4_CHARACTER; node.length = col->length; node.source = Source::text; break;
    case 'N':
    case 'F':
        node.type = EXPR4_NUMERIC; node.length = col->length; node.decimals = col->decimals;
        node.source = Source::number_text;
        break;
    case 'D':
        if (col->length != 8) { refuse(p, FAULT4_SUBEXPRESSION_TYPE, "type mismatch", at_pos, n); return -1; }
        node.type = EXPR4_DATE; node.length = 8; node.source = Source::date_text;
        break;
    case 'L': node.type = EXPR4_LOGICAL; node.length = 1; node.source = Source::logical; break;
    case 'I':
    case '+':
        if (col->length != 4) { refuse(p, FAULT4_SUBEXPRESSION_TYPE, "type mismatch", at_pos, n); return -1; }
        node.type = EXPR4_INTEGER; node.length = 4;
        // The same type letter has two byte forms: with the dbase7 layout big-endian with the sign
        // bit flipped, otherwise little-endian.
        node.source = dbase7 ? Source::int_be_flipped : Source::int_le;
        break;
    case 'B':
    case 'O':
        if (col->length != 8) { refuse(p, FAULT4_SUBEXPRESSION_TYPE, "type mismatch", at_pos, n); return -1; }
        node.type = EXPR4_NUMERIC; node.length = 8; node.decimals = col->decimals;
        node.source = type == 'O' ? Source::double_be_ordered : Source::double_le;
        break;
    case 'Y':
        if (col->length != 8) { refuse(p, FAULT4_SUBEXPRESSION_TYPE, "type mismatch", at_pos, n); return -1; }
        node.type = EXPR4_CURRENCY; node.length = 8; node.decimals = 4; node.source = Source::currency_le;
        break;
    case 'T':
        if (col->length != 8) { refuse(p, FAULT4_SUBEXPRESSION_TYPE, "type mismatch", at_pos, n); return -1; }
        node.type = EXPR4_DATETIME; node.length = 8; node.source = Source::datetime_le;
        break;
    default:
        refuse(p, FAULT4_SUBEXPRESSION_TYPE, "type mismatch", at_pos, n);
        return -1;
    }
    return add_node(p, node);
}

struct FunctionInfo {
    const char *name;
    Op op;
    int8_t min_args, max_args;
};

const FunctionInfo FUNCTIONS[] = {
    {"UPPER", Op::upper, 1, 1},   {"LOWER", Op::lower, 1, 1},     {"TRIM", Op::rtrim, 1, 1},
    {"RTRIM", Op::rtrim, 1, 1},   {"LTRIM", Op::ltrim, 1, 1},     {"ALLTRIM", Op::alltrim, 1, 1},
    {"STR", Op::str, 1, 3},       {"DTOS", Op::dtos, 1, 1},       {"DTOC", Op::dtoc, 1, 1},
    {"SUBSTR", Op::substr, 2, 3}, {"LEFT", Op::left, 2, 2},       {"RIGHT", Op::right, 2, 2},
    {"PADR", Op::padr, 2, 3},     {"PADL", Op::padl, 2, 3},       {"IIF", Op::iif, 3, 3},
    {"VAL", Op::val, 1, 1},       {"DELETED", Op::deleted, 0, 0}, {"BINTOC", Op::bintoc, 1, 1},
};

// A literal number operand's value, for the lengths fixed at compile time.
bool constant_number(Parser &p, int i, double *value) {
    // A minus sign is a negate node over the literal, so -3 has to be looked through to count as
    // constant. Other arithmetic is not folded: 1 + 2 is no constant here.
    if (i < 0) return false;
    Node &n = at(p, i);
    if (n.op == Op::literal && n.type == EXPR4_NUMERIC) {
        *value = n.number;
        return true;
    }
    if (n.op == Op::negate && constant_number(p, n.a, value)) {
        *value = -*value;
        return true;
    }
    return false;
}

int clamp_length(double v) {
    // Written with the negation so that a NaN gives 0 as well. The fraction is dropped: 12.9 gives
    // 12, 300 gives 255, -3 gives 0.
    if (!(v >= 0)) return 0;
    if (v > 255) return 255;
    return int(v);
}

// Checks the operand types of a function and sets its result type and length.
bool type_function(Parser &p, Node &f, size_t word_at, size_t word_len) {
    // An operand left out of the call has index -1 and reads as type 0 and length 0, which lets
    // the checks below run without testing for it first.
    auto type_of = [&](int i) -> uint8_t { return i < 0 ? uint8_t(0) : at(p, i).type; };
    auto len_of = [&](int i) -> uint32_t { return i < 0 ? 0u : at(p, i).length; };
    auto bad = [&]() {
        refuse(p, FAULT4_SUBEXPRESSION_TYPE, "type mismatch", word_at, word_len);
        return false;
    };
    double v = 0, w = 0;
    switch (f.op) {
    case Op::upper:
    case Op::lower:
    case Op::rtrim:
    case Op::ltrim:
    case Op::alltrim:
        if (type_of(f.a) != EXPR4_CHARACTER) return bad();
        f.type = EXPR4_CHARACTER;
        f.length = len_of(f.a);
        return true;
    case Op::str:
        if (!is_number_type(type_of(f.a))) return bad();
        if ((f.b >= 0 && !is_number_type(type_of(f.b))) || (f.c >= 0 && !is_number_type(type_of(f.c)))) return bad();
        f.type = EXPR4_CHARACTER;
        f.length = 10;
        if (f.b >= 0) {
            // The width has to be a constant because it fixes the length of the result before a
            // record is seen.
            if (!constant_number(p, f.b, &v)) {
                refuse(p, FAULT4_UNRECOGNIZED_VALUE, "syntax", word_at, word_len);
                return false;
            }
            f.length = uint32_t(clamp_length(v));
        }
        if (f.c >= 0 && !constant_number(p, f.c, &w)) {
            refuse(p, FAULT4_UNRECOGNIZED_VALUE, "syntax", word_at, word_len);
            return false;
        }
        return true;
    case Op::dtos:
    case Op::dtoc:
        if (type_of(f.a) != EXPR4_DATE && type_of(f.a) != EXPR4_DATETIME) return bad();
        f.type = EXPR4_CHARACTER;
        f.length = 8;
        return true;
    case Op::substr:
        if (type_of(f.a) != EXPR4_CHARACTER || !is_number_type(type_of(f.b)) ||
            (f.c >= 0 && !is_number_type(type_of(f.c))))
            return bad();
        f.type = EXPR4_CHARACTER;
        // A constant count is itself the length. With no count, a constant start leaves the tail:
        // 20 characters from position 5 give 20 - 5 + 1 = 16, a start below 1 gives 20 and one
        // past the end 0. If neither is known, the operand's full length is taken.
        if (f.c >= 0 && constant_number(p, f.c, &w))
            f.length = uint32_t(clamp_length(w));
        else if (f.c < 0 && constant_number(p, f.b, &v))
            f.length = v >= 1 && v <= len_of(f.a) ? uint32_t(len_of(f.a) - uint32_t(v) + 1) : (v < 1 ? len_of(f.a) : 0);
        else
            f.length = len_of(f.a);
        return true;
    case Op::left:
    case Op::right:
    case Op::padr:
    case Op::padl:
        if (type_of(f.a) != EXPR4_CHARACTER && !(f.op == Op::padr || f.op == Op::padl)) return bad();
        if (f.op == Op::padr || f.op == Op::padl) {
            uint8_t t = type_of(f.a);
            if (t != EXPR4_CHARACTER) return bad();
            if (f.c >= 0 && type_of(f.c) != EXPR4_CHARACTER) return bad();
        }
        if (!is_number_type(type_of(f.b))) return bad();
        f.type = EXPR4_CHARACTER;
        if (constant_number(p, f.b, &v))
            f.length = uint32_t(clamp_length(v));
        else
            f.length = len_of(f.a);
        // LEFT and RIGHT cannot make a text longer, whereas PADR and PADL can, so only the first
        // two are held to the operand's length.
        if ((f.op == Op::left || f.op == Op::right) && f.length > len_of(f.a)) f.length = len_of(f.a);
        return true;
    case Op::iif: {
        if (type_of(f.a) != EXPR4_LOGICAL) return bad();
        uint8_t tb = type_of(f.b), tc = type_of(f.c);
        // The branches may differ in type only among the number types, and the result is then
        // plain numeric. Taking the larger length and decimals gives one result shape whichever
        // branch a record picks.
        if (tb != tc && !(is_number_type(tb) && is_number_type(tc))) return bad();
        f.type = tb == tc ? tb : uint8_t(EXPR4_NUMERIC);
        f.length = len_of(f.b) > len_of(f.c) ? len_of(f.b) : len_of(f.c);
        f.decimals = at(p, f.b).decimals > at(p, f.c).decimals ? at(p, f.b).decimals : at(p, f.c).decimals;
        return true;
    }
    case Op::val:
        if (type_of(f.a) != EXPR4_CHARACTER) return bad();
        f.type = EXPR4_NUMERIC;
        f.length = 8;
        return true;
    case Op::deleted:
        f.type = EXPR4_LOGICAL;
        f.length = 1;
        return true;
    case Op::bintoc:
        if (!is_number_type(type_of(f.a))) return bad();
        f.type = EXPR4_CHARACTER;
        f.length = 4;
        return true;
    default: return bad();
    }
}

// Expects p.pos on the opening parenthesis. Names must match in full, so a shortened name is
// refused as a user function. Arguments go through parse_or, which allows nested calls; their
// number is checked before their types.
int parse_function(Parser &p, size_t word_at, size_t word_len) {
    const FunctionInfo *info = nullptr;
    for (const FunctionInfo &fi : FUNCTIONS) {
        size_t n = strlen(fi.name);
        if (n != word_len) continue;
        size_t j = 0;
        for (; j < n; j++)
            if (upper_ascii((unsigned char)p.src[word_at + j]) != fi.name[j]) break;
        if (j == n) {
            info = &fi;
            break;
        }
    }
    if (info == nullptr) {
        refuse(p, FAULT4_UNRECOGNIZED_FUNCTION, "user function", word_at, word_len);
        return -1;
    }
    p.pos++;  // (
    int args[3] = {-1, -1, -1};
    int count = 0;
    skip_blanks(p);
    if (p.src[p.pos] == ')') {
        p.pos++;
    } else {
        for (;;) {
            int arg = parse_or(p);
            if (arg < 0) return -1;
            // Tested before the store because args has room for three; the function's own limits
            // are checked after the loop.
            if (count >= 3) {
                refuse(p, FAULT4_PARAMETER_COUNT, "parameter count", word_at, word_len);
                return -1;
            }
            args[count++] = arg;
            skip_blanks(p);
            if (p.src[p.pos] == ',') {
                p.pos++;
                continue;
            }
            if (p.src[p.pos] == ')') {
                p.pos++;
                break;
            }
            refuse(p, FAULT4_RIGHT_BRACKET_MISSING, "syntax", word_at, word_len);
            return -1;
        }
    }
    if (count < info->min_args || count > info->max_args) {
        refuse(p, FAULT4_PARAMETER_COUNT, "parameter count", word_at, word_len);
        return -1;
    }
    Node f{};
    f.op = info->op;
    f.a = args[0];
    f.b = args[1];
    f.c = args[2];
    if (!type_function(p, f, word_at, word_len)) return -1;
    return add_node(p, f);
}

// Parses one operand, chosen by its first character. On success p.pos stands right behind it, and
// blanks that follow are left to the caller.
int parse_primary(Parser &p) {
    skip_blanks(p);
    if (++p.depth > DEPTH_LIMIT) {
        refuse(p, FAULT4_EVALUATION_OVERFLOW, "too complex", p.pos, 1);
        return -1;
    }
    // Gives the depth step back on each of the many returns below. The refusal above leaves before
    // the guard exists, but the parse has failed by then.
    struct DepthGuard {
        Parser &p;
        ~DepthGuard() { p.depth--; }
    } guard{p};
    char c = p.src[p.pos];
    size_t start = p.pos;
    if (c == '(') {
        p.pos++;
        int inner = parse_or(p);
        if (inner < 0) return -1;
        skip_blanks(p);
        if (p.src[p.pos] != ')') {
            refuse(p, FAULT4_RIGHT_BRACKET_MISSING, "syntax", start, 1);
            return -1;
        }
        p.pos++;
        return inner;
    }
    if (c == '"' || c == '\'' || c == '[') {
        char close = c == '[' ? ']' : c;
        // The next closing mark ends the text and there is no escape, so a text containing one
        // kind of quote has to be written with another of the three delimiters.
        const char *end = strchr(p.src + p.pos + 1, close);
        if (end == nullptr) {
            refuse(p, FAULT4_UNTERMINATED_STRING, "unterminated string", start, strlen(p.src + start));
            return -1;
        }
        Node n{};
        n.op = Op::literal;
        n.type = EXPR4_CHARACTER;
        n.text.assign(p.src + p.pos + 1, size_t(end - (p.src + p.pos + 1)));
        n.length = uint32_t(n.text.size());
        p.pos = size_t(end - p.src) + 1;
        return add_node(p, n);
    }
    if (isdigit((unsigned char)c) || (c == '.' && isdigit((unsigned char)p.src[p.pos + 1]))) {
        size_t q = p.pos;
        while (isdigit((unsigned char)p.src[q])) q++;
        int decimals = 0;
        // A point belongs to the number only when a digit follows. In QTY > 1.AND.PAID the literal
        // is therefore 1, and .AND. is left for parse_and.
        if (p.src[q] == '.' && isdigit((unsigned char)p.src[q + 1])) {
            q++;
            while (isdigit((unsigned char)p.src[q])) {
                q++;
                decimals++;
            }
        }
        Node n{};
        n.op = Op::literal;
        n.type = EXPR4_NUMERIC;
        std::string digits(p.src + p.pos, q - p.pos);
        n.number = strtod(digits.c_str(), nullptr);
        n.length = uint32_t(q - p.pos);
        n.decimals = int16_t(decimals);
        p.pos = q;
        return add_node(p, n);
    }
    if (c == '.') {
        // .T. .F. .Y. .N.
        int l = upper_ascii((unsigned char)p.src[p.pos + 1]);
        if ((l == 'T' || l == 'F' || l == 'Y' || l == 'N') && p.src[p.pos + 2] == '.') {
            Node n{};
            n.op = Op::literal;
            n.type = EXPR4_LOGICAL;
            n.length = 1;
            n.logical = (l == 'T' || l == 'Y') ? 1 : 0;
            p.pos += 3;
            return add_node(p, n);
        }
        refuse(p, FAULT4_UNRECOGNIZED_OPERATOR, "syntax", start, 3);
        return -1;
    }
    if (isalpha((unsigned char)c) || c == '_') {
        size_t q = p.pos;
        while (word_char((unsigned char)p.src[q])) q++;
        size_t word_len = q - p.pos;
        size_t after = q;
        while (p.src[after] == ' ' || p.src[after] == '\t') after++;
        // A word followed by a parenthesis is taken as a function even if a column has that name;
        // blanks in between are allowed.
        if (p.src[after] == '(') {
            p.pos = after;
            return parse_function(p, start, word_len);
        }
        // ALIAS->FIELD, ALIAS.FIELD
        size_t field_at = 0;
        if (p.src[q] == '-' && p.src[q + 1] == '>') field_at = q + 2;
        else if (p.src[q] == '.' && (isalpha((unsigned char)p.src[q + 1]) || p.src[q + 1] == '_')) {
            // not an operator word such as .AND.
            size_t r = q + 1;
            while (word_char((unsigned char)p.src[r])) r++;
            // In CODE.AND.PAID the word after the first point ends at another point, so it is left
            // as an operator. In CUST.NAME no second point follows, and NAME is looked up as a
            // field.
            if (p.src[r] != '.') field_at = q + 1;
        }
        if (field_at != 0) {
            if (!is_own_alias(p.table, p.src + start, word_len)) {
                refuse(p, FAULT4_DATA_NAME_NOT_LOCATED, "another alias", start, word_len);
                return -1;
            }
            // From here the refusals name the field and not the alias, which has already been
            // accepted.
            size_t r = field_at;
            while (p.src[r] == ' ') r++;
            size_t fs = r;
            while (word_char((unsigned char)p.src[r])) r++;
            int16_t number = find_column(p.table, p.src + fs, r - fs);
            if (number == 0) {
                refuse(p, FAULT4_DATA_NAME_NOT_LOCATED, "unknown name", fs, r - fs == 0 ? 1 : r - fs);
                return -1;
            }
            p.pos = r;
            return column_node(p, number, fs, r - fs);
        }
        int16_t number = find_column(p.table, p.src + start, word_len);
        if (number == 0) {
            refuse(p, FAULT4_DATA_NAME_NOT_LOCATED, "unknown name", start, word_len);
            return -1;
        }
        p.pos = q;
        return column_node(p, number, start, word_len);
    }
    if (c == '\0') {
        // The end of the text has no character to show, so the refusal points at the last one
        // before it.
        refuse(p, FAULT4_EXPRESSION_INCOMPLETE, "syntax", start > 0 ? start - 1 : 0, 1);
        return -1;
    }
    refuse(p, FAULT4_UNRECOGNIZED_OPERATOR, "syntax", start, 1);
    return -1;
}

// The node of a one-operand operator on node a, of the given result type
// and length.
int unary(Parser &p, Op op, int a, uint8_t type, uint32_t length) {
    Node n{};
    n.op = op;
    n.a = a;
    n.type = type;
    n.length = length;
    return add_node(p, n);
}

// Checks the operand types and joins the two nodes. Either operand may be -1, so the parse loops
// can hand in a failed right side without a test of their own.
int binary(Parser &p, Op op, int a, int b, size_t op_at, size_t op_len) {
    if (a < 0 || b < 0) return -1;
    Node n{};
    n.op = op;
    n.a = a;
    n.b = b;
    uint8_t ta = at(p, a).type, tb = at(p, b).type;
    auto bad = [&]() {
        refuse(p, FAULT4_SUBEXPRESSION_TYPE, "type mismatch", op_at, op_len);
        return -1;
    };
    switch (op) {
    case Op::add:
    case Op::sub:
        if (ta == EXPR4_CHARACTER && tb == EXPR4_CHARACTER) {
            // On texts + and - are two different joins. Both results are as long as the operands
            // together, since concat_trim moves blanks to the end and does not drop them.
            n.op = op == Op::add ? Op::concat : Op::concat_trim;
            n.type = EXPR4_CHARACTER;
            n.length = at(p, a).length + at(p, b).length;
            if (n.length > TEXT_LIMIT) return bad();
        } else if (is_number_type(ta) && is_number_type(tb)) {
            n.type = EXPR4_NUMERIC;
            n.length = 8;
        } else if (ta == EXPR4_DATE && is_number_type(tb)) {
            // A date plus or minus a number of days is a date, and the number may also come first
            // with +. Two dates can only be subtracted, which gives the days between them.
            n.type = EXPR4_DATE;
            n.length = 8;
        } else if (op == Op::add && is_number_type(ta) && tb == EXPR4_DATE) {
            n.type = EXPR4_DATE;
            n.length = 8;
        } else if (op == Op::sub && ta == EXPR4_DATE && tb == EXPR4_DATE) {
            n.type = EXPR4_NUMERIC;
            n.length = 8;
        } else {
            return bad();
        }
        break;
    case Op::mul:
    case Op::div:
    case Op::mod:
    case Op::power:
        if (!is_number_type(ta) || !is_number_type(tb)) return bad();
        n.type = EXPR4_NUMERIC;
        n.length = 8;
        break;
    case Op::eq:
    case Op::exact_eq:
    case Op::ne:
    case Op::lt:
    case Op::gt:
    case Op::le:
    case Op::ge:
        if (!(ta == tb || (is_number_type(ta) && is_number_type(tb)))) return bad();
        // Logical values can be equal or not, but the ordering operators are refused for them.
        if (ta == EXPR4_LOGICAL && op != Op::eq && op != Op::exact_eq && op != Op::ne) return bad();
        n.type = EXPR4_LOGICAL;
        n.length = 1;
        break;
    case Op::contains:
        if (ta != EXPR4_CHARACTER || tb != EXPR4_CHARACTER) return bad();
        n.type = EXPR4_LOGICAL;
        n.length = 1;
        break;
    case Op::and_:
    case Op::or_:
        if (ta != EXPR4_LOGICAL || tb != EXPR4_LOGICAL) return bad();
        n.type = EXPR4_LOGICAL;
        n.length = 1;
        break;
    default: return bad();
    }
    return add_node(p, n);
}

int parse_unary(Parser &p);

// The loop groups powers from the left: 2 ^ 3 ^ 2 is (2 ^ 3) ^ 2 = 64. Operands come from
// parse_unary, so a sign binds tighter than the power and -2 ^ 2 is 4.
int parse_power(Parser &p) {
    int a = parse_unary(p);
    for (;;) {
        if (a < 0) return -1;
        skip_blanks(p);
        size_t at_pos = p.pos;
        if (p.src[p.pos] == '^') {
            p.pos++;
        } else if (p.src[p.pos] == '*' && p.src[p.pos + 1] == '*') {
            p.pos += 2;
        } else {
            return a;
        }
        int b = parse_unary(p);
        a = binary(p, Op::power, a, b, at_pos, p.pos - at_pos);
    }
}

int parse_unary(Parser &p) {
    skip_blanks(p);
    char c = p.src[p.pos];
    if (c == '-' || c == '+') {
        size_t at_pos = p.pos;
        p.pos++;
        if (++p.depth > DEPTH_LIMIT) {
            refuse(p, FAULT4_EVALUATION_OVERFLOW, "too complex", at_pos, 1);
            return -1;
        }
        int a = parse_unary(p);
        p.depth--;
        if (a < 0) return -1;
        if (!is_number_type(at(p, a).type)) {
            refuse(p, FAULT4_SUBEXPRESSION_TYPE, "type mismatch", at_pos, 1);
            return -1;
        }
        // A plus sign leaves no node behind. A minus yields a numeric node even over an integer or
        // currency operand.
        if (c == '+') return a;
        return unary(p, Op::negate, a, EXPR4_NUMERIC, 8);
    }
    return parse_primary(p);
}

int parse_product(Parser &p) {
    int a = parse_power(p);
    for (;;) {
        if (a < 0) return -1;
        skip_blanks(p);
        char c = p.src[p.pos];
        Op op;
        if (c == '*' && p.src[p.pos + 1] != '*') op = Op::mul;
        else if (c == '/') op = Op::div;
        else if (c == '%') op = Op::mod;
        else return a;
        size_t at_pos = p.pos++;
        int b = parse_power(p);
        a = binary(p, op, a, b, at_pos, 1);
    }
}

int parse_sum(Parser &p) {
    int a = parse_product(p);
    for (;;) {
        if (a < 0) return -1;
        skip_blanks(p);
        char c = p.src[p.pos];
        if (c != '+' && c != '-') return a;
        if (c == '-' && p.src[p.pos + 1] == '>') return a;
        size_t at_pos = p.pos++;
        int b = parse_product(p);
        a = binary(p, c == '+' ? Op::add : Op::sub, a, b, at_pos, 1);
    }
}

int parse_comparison(Parser &p) {
    int a = parse_sum(p);
    for (;;) {
        if (a < 0) return -1;
        skip_blanks(p);
        const char *s = p.src + p.pos;
        Op op;
        size_t len = 1;
        // The two-character operators are tested before the single characters they begin with;
        // otherwise <= would be read as < and leave a stray = behind.
        if (s[0] == '=' && s[1] == '=') { op = Op::exact_eq; len = 2; }
        else if (s[0] == '=') op = Op::eq;
        else if (s[0] == '<' && s[1] == '>') { op = Op::ne; len = 2; }
        else if (s[0] == '!' && s[1] == '=') { op = Op::ne; len = 2; }
        else if (s[0] == '#') op = Op::ne;
        else if (s[0] == '<' && s[1] == '=') { op = Op::le; len = 2; }
        else if (s[0] == '>' && s[1] == '=') { op = Op::ge; len = 2; }
        else if (s[0] == '<') op = Op::lt;
        else if (s[0] == '>') op = Op::gt;
        else if (s[0] == '$') op = Op::contains;
        else return a;
        size_t at_pos = p.pos;
        p.pos += len;
        int b = parse_sum(p);
        a = binary(p, op, a, b, at_pos, len);
    }
}

// Sits above the comparisons in the call chain, so .NOT. A = B negates the whole comparison.
// Calling itself for the operand allows repeated .NOT., each counted against the depth limit.
int parse_not(Parser &p) {
    skip_blanks(p);
    size_t at_pos = p.pos;
    size_t len = 0;
    if (at_dotted(p, ".NOT.")) len = 5;
    else if (p.src[p.pos] == '!' && p.src[p.pos + 1] != '=') len = 1;
    if (len == 0) return parse_comparison(p);
    p.pos += len;
    if (++p.depth > DEPTH_LIMIT) {
        refuse(p, FAULT4_EVALUATION_OVERFLOW, "too complex", at_pos, len);
        return -1;
    }
    int a = parse_not(p);
    p.depth--;
    if (a < 0) return -1;
    if (at(p, a).type != EXPR4_LOGICAL) {
        refuse(p, FAULT4_SUBEXPRESSION_TYPE, "type mismatch", at_pos, len);
        return -1;
    }
    return unary(p, Op::not_, a, EXPR4_LOGICAL, 1);
}

int parse_and(Parser &p) {
    int a = parse_not(p);
    for (;;) {
        if (a < 0) return -1;
        skip_blanks(p);
        if (!at_dotted(p, ".AND.")) return a;
        size_t at_pos = p.pos;
        p.pos += 5;
        int b = parse_not(p);
        a = binary(p, Op::and_, a, b, at_pos, 5);
    }
}

// The entry to the grammar for the whole text, for parentheses and for function arguments. Since
// its operands come from parse_and, A .OR. B .AND. C groups as A .OR. (B .AND. C).
int parse_or(Parser &p) {
    if (++p.depth > DEPTH_LIMIT) {
        refuse(p, FAULT4_EVALUATION_OVERFLOW, "too complex", p.pos, 1);
        return -1;
    }
    int a = parse_and(p);
    for (;;) {
        if (a < 0) break;
        skip_blanks(p);
        if (!at_dotted(p, ".OR.")) break;
        size_t at_pos = p.pos;
        p.pos += 4;
        int b = parse_and(p);
        a = binary(p, Op::or_, a, b, at_pos, 4);
    }
    p.depth--;
    return a;
}

// ------------------------------------------------------------ evaluation

int digits_value(const char *s, int n, bool *ok) {
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (!isdigit((unsigned char)s[i])) {
            *ok = false;
            return 0;
        }
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// Reads a number field leniently: zero bytes count as blanks, a comma as the decimal point, and
// what follows the number is ignored, so 12,50 gives 12.5. Blanks or stars alone give 0. Only the
// first 63 characters are looked at.
double text_number(const char *s, size_t n) {
    char buf[64];
    size_t k = 0;
    for (size_t i = 0; i < n && k < sizeof buf - 1; i++) {
        char c = s[i];
        if (c == '\0') c = ' ';
        if (c == ',') c = '.';
        buf[k++] = c;
    }
    buf[k] = '\0';
    char *end = nullptr;
    double v = strtod(buf, &end);
    if (end == buf) return 0;
    if (std::isnan(v) || std::isinf(v)) return 0;
    return v;
}

// VAL: leading blanks, a sign, digits and one decimal point; stops at the
// first other character.
double val_number(const std::string &s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    std::string buf;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) buf += s[i++];
    bool point = false;
    // Characters are filtered before strtod sees them, because strtod would also accept exponents
    // and hexadecimal: 12E3 stops at the E and gives 12.
    while (i < s.size() && buf.size() < 60) {
        char c = s[i];
        if (isdigit((unsigned char)c)) buf += c;
        else if (c == '.' && !point) { point = true; buf += c; }
        else break;
        i++;
    }
    if (buf.empty() || buf == "-" || buf == "+") return 0;
    return strtod(buf.c_str(), nullptr);
}

uint32_t le32_of(const char *p) { return get_le32(reinterpret_cast<const uint8_t *>(p)); }

// Decodes one column from the current record into its node. Dates and numbers also fill number, so
// that arithmetic and comparisons can work on doubles.
void load_column(EXPR4 *e, Node &n) {
    const char *place = e->record + n.offset;
    switch (n.source) {
    case Source::text: n.text.assign(place, n.width); break;
    case Source::number_text: n.number = text_number(place, n.width); break;
    case Source::date_text: {
        bool ok = true;
        int y = digits_value(place, 4, &ok), m = digits_value(place + 4, 2, &ok), d = digits_value(place + 6, 2, &ok);
        // A blank or malformed date is not an error. It becomes the empty date with day number 0,
        // which compares below real dates.
        if (!ok || m < 1 || m > 12 || d < 1 || d > 31) {
            n.empty = 1;
            n.julian = 0;
        } else {
            n.empty = 0;
            n.julian = expr4julian(y, m, d);
        }
        n.number = n.julian;
        break;
    }
    case Source::logical: {
        int c = upper_ascii((unsigned char)place[0]);
        n.logical = (c == 'T' || c == 'Y') ? 1 : 0;
        break;
    }
    case Source::int_le: n.integer = int32_t(le32_of(place)); n.number = double(n.integer); break;
    case Source::int_be_flipped:
        n.integer = int32_t(get_be32(reinterpret_cast<const uint8_t *>(place)) ^ 0x80000000u);
        n.number = double(n.integer);
        break;
    case Source::double_le: {
        uint64_t bits = uint64_t(le32_of(place)) | (uint64_t(le32_of(place + 4)) << 32);
        memcpy(&n.number, &bits, 8);
        // A NaN is neither less nor greater than another number, so compare_values would report it
        // equal to each of them; 0 takes its place.
        if (std::isnan(n.number)) n.number = 0;
        break;
    }
    case Source::double_be_ordered: {
        uint64_t bits = 0;
        for (int i = 0; i < 8; i++) bits = (bits << 8) | uint8_t(place[i]);
        if (bits == 0) {
            n.number = 0;
            break;
        }
        // A set top bit marks zero or a positive number with only that bit flipped; otherwise all
        // bits were inverted. BF F0 00 ... becomes 3F F0 00 ..., which is 1.0, and 40 0F FF ...
        // becomes BF F0 00 ..., which is -1.0.
        bits = (bits & 0x8000000000000000ull) ? bits ^ 0x8000000000000000ull : ~bits;
        memcpy(&n.number, &bits, 8);
        if (std::isnan(n.number)) n.number = 0;
        break;
    }
    case Source::currency_le: {
        uint64_t bits = uint64_t(le32_of(place)) | (uint64_t(le32_of(place + 4)) << 32);
        n.integer = int64_t(bits);
        // The stored integer counts ten-thousandths: 12345 is 1.2345. The integer is kept as well,
        // since the division result may be inexact.
        n.number = double(n.integer) / 10000.0;
        break;
    }
    case Source::datetime_le:
        n.julian = int32_t(le32_of(place));
        n.ms = int32_t(le32_of(place + 4));
        n.empty = (n.julian == 0 && n.ms == 0) ? 1 : 0;
        // Day number plus fraction of the day, so one double orders both date and time.
        n.number = double(n.julian) + double(n.ms) / 86400000.0;
        break;
    }
}

double number_of(const Node &n) {
    if (n.type == EXPR4_INTEGER) return double(n.integer);
    if (n.type == EXPR4_CURRENCY) return double(n.integer) / 10000.0;
    return n.number;
}

// Text beyond TEXT_LIMIT is cut and the evaluation goes on, but the flag makes
// expr4evaluate_record return an overflow code for the whole result.
void set_text(EXPR4 *e, Node &n, std::string &&s) {
    if (s.size() > TEXT_LIMIT) {
        s.resize(TEXT_LIMIT);
        e->overflow = 1;
    }
    n.text = std::move(s);
}

int long_arg(const Node &n) {
    double v = number_of(n);
    // The negated test sends a NaN to the lower bound. Clamping comes before the cast because
    // converting a double outside the range of int is undefined.
    if (!(v > -1e9)) return -1000000000;
    if (v > 1e9) return 1000000000;
    return int(v);
}

// STR: right-aligned, rounded half away from zero, stars when too wide.
std::string str_of(double value, int len, int dec) {
    if (len <= 0) return std::string();
    if (dec < 0) dec = 0;
    // Leaves room for a digit and the point: STR(3.14159, 5, 7) is reduced to 3 decimals and gives
    // 3.142.
    if (dec > 0 && dec > len - 2) dec = len - 2 > 0 ? len - 2 : 0;
    double scale = std::pow(10.0, dec);
    double scaled = std::fabs(value) * scale;
    // The tiny relative term lifts values that binary storage puts just under a half. 1.005 with 2
    // decimals scales to 100.49999999999999; adding 0.5 alone would floor to 100, with the term it
    // reaches 101 and prints 1.01.
    scaled = std::floor(scaled + 0.5 + scaled * 1e-15);
    double rounded = scaled / scale;
    // A negative value that rounds to zero loses its sign: -0.3 without decimals prints 0, not -0.
    bool negative = value < 0 && scaled != 0;
    char buf[400];
    // The negated test catches NaN and infinity along with numbers too large to print in the
    // width.
    if (!(rounded < 1e300)) return std::string(size_t(len), '*');
    snprintf(buf, sizeof buf, "%s%.*f", negative ? "-" : "", dec, rounded);
    size_t n = strlen(buf);
    if (n > size_t(len)) return std::string(size_t(len), '*');
    return std::string(size_t(len) - n, ' ') + buf;
}

// The shorter text counts as padded with blanks, so AB and AB followed by blanks are equal. Bytes
// are compared unsigned, which puts those from 0x80 up after the ASCII letters.
int compare_text(const std::string &a, const std::string &b) {
    size_t n = a.size() > b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; i++) {
        unsigned char ca = i < a.size() ? (unsigned char)a[i] : ' ';
        unsigned char cb = i < b.size() ? (unsigned char)b[i] : ' ';
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return 0;
}

// = on texts: the left operand compared up to the right one's length, as if
// blank-padded: "abc" = "ab" and "ab" = "ab " hold, "ab" = "abc" does not.
bool equal_prefix(const std::string &l, const std::string &r) {
    for (size_t i = 0; i < r.size(); i++) {
        char cl = i < l.size() ? l[i] : ' ';
        if (cl != r[i]) return false;
    }
    return true;
}

// The parser has matched the operand types, so the type of a decides for both. Mixed number types
// meet in the last branch, where number_of brings them to doubles.
int compare_values(const Node &a, const Node &b) {
    if (a.type == EXPR4_CHARACTER) return compare_text(a.text, b.text);
    if (a.type == EXPR4_LOGICAL) return int(a.logical) - int(b.logical);
    double x, y;
    if (a.type == EXPR4_DATE || a.type == EXPR4_DATETIME) {
        x = a.number;
        y = b.number;
    } else {
        x = number_of(a);
        y = number_of(b);
    }
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Drops the fraction and turns a day outside the range into the empty date. Day 2451545
// (2000-01-01) plus 30.7 gives 2451575, which is January 31.
void date_result(Node &n, double day) {
    if (!(day >= 0 && day < 1e8)) day = 0;
    n.julian = int32_t(day);
    n.number = n.julian;
    n.empty = n.julian == 0;
}

// Computes the operands first and then this node from the results they hold. References into
// e->nodes stay valid during the recursion because evaluation adds no nodes. Apart from IIF all
// operands are evaluated, so .AND. and .OR. do not stop early.
void evaluate_node(EXPR4 *e, int index) {
    Node &n = e->nodes[size_t(index)];
    if (n.op == Op::literal) return;
    if (n.op == Op::column) {
        load_column(e, n);
        return;
    }
    if (n.op == Op::deleted) {
        // The first byte of a record is its deletion mark.
        n.logical = e->record[0] == '*';
        return;
    }
    // IIF evaluates only the branch it takes.
    if (n.op == Op::iif) {
        evaluate_node(e, n.a);
        Node &cond = e->nodes[size_t(n.a)];
        int chosen = cond.logical ? n.b : n.c;
        evaluate_node(e, chosen);
        Node &v = e->nodes[size_t(chosen)];
        Node &self = e->nodes[size_t(index)];
        if (self.type == EXPR4_CHARACTER) {
            std::string s = v.text;
            // Pads to the longer branch so the key has one width on all records: IIF(PAID, "Y",
            // "OPEN") gives Y and three blanks when PAID holds.
            if (s.size() < self.length) s.append(self.length - s.size(), ' ');
            set_text(e, self, std::move(s));
        } else {
            self.number = number_of(v);
            self.integer = v.integer;
            self.julian = v.julian;
            self.ms = v.ms;
            self.logical = v.logical;
            self.empty = v.empty;
            if (self.type == EXPR4_NUMERIC) self.number = number_of(v);
            else if (self.type == EXPR4_DATE || self.type == EXPR4_DATETIME) self.number = v.number;
        }
        return;
    }
    if (n.a >= 0) evaluate_node(e, n.a);
    if (n.b >= 0) evaluate_node(e, n.b);
    if (n.c >= 0) evaluate_node(e, n.c);
    Node &self = e->nodes[size_t(index)];
    const Node *a = self.a >= 0 ? &e->nodes[size_t(self.a)] : nullptr;
    const Node *b = self.b >= 0 ? &e->nodes[size_t(self.b)] : nullptr;
    const Node *c = self.c >= 0 ? &e->nodes[size_t(self.c)] : nullptr;
    switch (self.op) {
    case Op::concat: set_text(e, self, a->text + b->text); break;
    case Op::concat_trim: {
        size_t keep = a->text.size();
        while (keep > 0 && a->text[keep - 1] == ' ') keep--;
        // Moves the left text's trailing blanks behind the right text: "AB  " - "CD" gives "ABCD
        // ", of the same total length as with +.
        std::string s = a->text.substr(0, keep) + b->text;
        s.append(a->text.size() - keep, ' ');
        set_text(e, self, std::move(s));
        break;
    }
    case Op::add:
        if (self.type == EXPR4_DATE)
            date_result(self, (a->type == EXPR4_DATE ? a->number + number_of(*b) : number_of(*a) + b->number));
        else
            self.number = number_of(*a) + number_of(*b);
        break;
    case Op::sub:
        if (self.type == EXPR4_DATE) date_result(self, a->number - number_of(*b));
        else if (a->type == EXPR4_DATE) self.number = a->number - b->number;
        else self.number = number_of(*a) - number_of(*b);
        break;
    case Op::mul: self.number = number_of(*a) * number_of(*b); break;
    case Op::div: {
        double d = number_of(*b);
        // Division by zero gives 0 here, as it does for the remainder below, so a record with a
        // zero divisor still gets a value.
        self.number = d == 0 ? 0 : number_of(*a) / d;
        break;
    }
    case Op::mod: {
        double d = number_of(*b);
        if (d == 0) {
            self.number = 0;
        } else {
            double r = std::fmod(number_of(*a), d);
            // fmod takes the sign of the dividend: for -7 and 3 it gives -1, and adding 3 makes 2.
            // For 7 and -3 it gives 1, which becomes -2.
            if (r != 0 && ((r < 0) != (d < 0))) r += d;  // the sign of the divisor
            self.number = r;
        }
        break;
    }
    case Op::power: {
        double r = std::pow(number_of(*a), number_of(*b));
        self.number = std::isfinite(r) ? r : 0;
        break;
    }
    case Op::negate: self.number = -number_of(*a); break;
    case Op::eq:
        // Equality of texts depends on the operator: = looks only as far as the right text
        // reaches, == wants the same bytes and the same length. The ordering operators go through
        // compare_text and pad with blanks.
        self.logical = a->type == EXPR4_CHARACTER ? equal_prefix(a->text, b->text) : compare_values(*a, *b) == 0;
        break;
    case Op::exact_eq:
        if (a->type == EXPR4_CHARACTER) self.logical = a->text == b->text;
        else self.logical = compare_values(*a, *b) == 0;
        break;
    case Op::ne:
        self.logical = a->type == EXPR4_CHARACTER ? !equal_prefix(a->text, b->text) : compare_values(*a, *b) != 0;
        break;
    case Op::lt: self.logical = compare_values(*a, *b) < 0; break;
    case Op::gt: self.logical = compare_values(*a, *b) > 0; break;
    case Op::le: self.logical = compare_values(*a, *b) <= 0; break;
    case Op::ge: self.logical = compare_values(*a, *b) >= 0; break;
    // The left text is searched for in the right one with its blanks included; an empty left text
    // is found in any text.
    case Op::contains: self.logical = b->text.find(a->text) != std::string::npos; break;
    case Op::and_: self.logical = a->logical && b->logical; break;
    case Op::or_: self.logical = a->logical || b->logical; break;
    case Op::not_: self.logical = !a->logical; break;
    case Op::upper:
    case Op::lower: {
        std::string s = a->text;
        for (char &ch : s) {
            // Only ASCII letters change case. A byte from 0x80 up passes unchanged, and the flag
            // lets the caller learn that a code page would have mattered.
            if ((unsigned char)ch >= 0x80) e->met_code_page = 1;
            if (self.op == Op::upper && ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
            if (self.op == Op::lower && ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
        }
        set_text(e, self, std::move(s));
        break;
    }
    case Op::rtrim: {
        size_t k = a->text.size();
        while (k > 0 && a->text[k - 1] == ' ') k--;
        set_text(e, self, a->text.substr(0, k));
        break;
    }
    case Op::ltrim: {
        size_t k = 0;
        while (k < a->text.size() && a->text[k] == ' ') k++;
        set_text(e, self, a->text.substr(k));
        break;
    }
    case Op::alltrim: {
        size_t s0 = 0, k = a->text.size();
        while (s0 < k && a->text[s0] == ' ') s0++;
        while (k > s0 && a->text[k - 1] == ' ') k--;
        set_text(e, self, a->text.substr(s0, k - s0));
        break;
    }
    case Op::str: {
        int len = b != nullptr ? long_arg(*b) : 10;
        int dec = c != nullptr ? long_arg(*c) : 0;
        if (len > 255) len = 255;
        set_text(e, self, str_of(number_of(*a), len, dec));
        break;
    }
    case Op::dtos: {
        if (a->empty) {
            set_text(e, self, std::string(8, ' '));
            break;
        }
        int32_t y, m, d;
        expr4calendar(a->julian, &y, &m, &d);
        char buf[32];
        // Year, month, day in fixed width, so that the order of the texts is the order of the
        // dates. The year is reduced to four digits to keep the result at 8 characters.
        snprintf(buf, sizeof buf, "%04d%02d%02d", int(y % 10000), int(m), int(d));
        set_text(e, self, std::string(buf, 8));
        break;
    }
    case Op::dtoc: {
        if (a->empty) {
            set_text(e, self, "  /  /  ");
            break;
        }
        int32_t y, m, d;
        expr4calendar(a->julian, &y, &m, &d);
        char buf[32];
        snprintf(buf, sizeof buf, "%02d/%02d/%02d", int(m), int(d), int(y % 100));
        set_text(e, self, std::string(buf, 8));
        break;
    }
    case Op::substr: {
        int start = long_arg(*b);
        const std::string &s = a->text;
        // Positions count from 1, and a start below that moves to 1 without shortening the count.
        // SUBSTR("ABCDEF", 3, 2): 6 - 3 + 1 = 4 characters remain, 2 are wanted, and the result is
        // CD.
        if (start < 1) start = 1;
        std::string r;
        if (size_t(start) <= s.size()) {
            size_t count = s.size() - size_t(start) + 1;
            if (c != nullptr) {
                int want = long_arg(*c);
                count = want < 0 ? 0 : (size_t(want) < count ? size_t(want) : count);
            }
            r = s.substr(size_t(start) - 1, count);
        }
        set_text(e, self, std::move(r));
        break;
    }
    case Op::left: {
        int want = long_arg(*b);
        set_text(e, self, want <= 0 ? std::string() : a->text.substr(0, size_t(want)));
        break;
    }
    case Op::right: {
        int want = long_arg(*b);
        const std::string &s = a->text;
        if (want <= 0) set_text(e, self, std::string());
        else if (size_t(want) >= s.size()) set_text(e, self, std::string(s));
        else set_text(e, self, s.substr(s.size() - size_t(want)));
        break;
    }
    case Op::padr:
    case Op::padl: {
        int want = long_arg(*b);
        if (want < 0) want = 0;
        if (want > int(TEXT_LIMIT)) want = int(TEXT_LIMIT);
        // Only the first character of the fill text is used; a missing or empty one means a blank.
        char fill = c != nullptr && !c->text.empty() ? c->text[0] : ' ';
        const std::string &s = a->text;
        std::string r;
        if (size_t(want) <= s.size()) r = self.op == Op::padr ? s.substr(0, size_t(want)) : s.substr(0, size_t(want));
        else if (self.op == Op::padr) r = s + std::string(size_t(want) - s.size(), fill);
        else r = std::string(size_t(want) - s.size(), fill) + s;
        set_text(e, self, std::move(r));
        break;
    }
    case Op::val: self.number = val_number(a->text); break;
    case Op::bintoc: {
        // Four bytes big-endian with the sign bit flipped, as an integer key.
        double v = number_of(*a);
        // Values outside 32 bits are clamped to the nearest end before the casts, so they keep
        // their place at the edge of the key order.
        int64_t i = v >= 2147483647.0 ? 2147483647 : (v <= -2147483648.0 ? -2147483648LL : int64_t(v));
        uint8_t k[4];
        put_be32(k, uint32_t(int32_t(i)) ^ 0x80000000u);
        set_text(e, self, std::string(reinterpret_cast<char *>(k), 4));
        break;
    }
    default: break;
    }
}

}  // namespace

// Returns an expression to be released with expr4free, or null with the cause in *refusal, whose
// code stays 0 on success. The expression keeps the table pointer, so the table must outlive it.
EXPR4 *expr4compile_refusal(TABLE4 *table, const char *source, EXPR4REFUSAL *refusal) {
    EXPR4REFUSAL spare;
    if (refusal == nullptr) refusal = &spare;
    memset(refusal, 0, sizeof *refusal);
    if (table == nullptr || source == nullptr) {
        refusal->code = FAULT4_UNEXPECTED_PARAMETER;
        refusal->reason = "syntax";
        return nullptr;
    }
    EXPR4 *e = new EXPR4{};
    e->table = table;
    Parser p{table, source, 0, &e->nodes, refusal, 0, false};
    skip_blanks(p);
    int root = -1;
    if (source[p.pos] == '\0') {
        refuse(p, FAULT4_EXPRESSION_INCOMPLETE, "syntax", 0, 0);
    } else {
        root = parse_or(p);
        if (root >= 0) {
            skip_blanks(p);
            // parse_or stops at the first thing it cannot use, so text left over is an error;
            // without this test NAME CITY would compile as NAME alone.
            if (source[p.pos] != '\0') {
                size_t n = 1;
                while (word_char((unsigned char)source[p.pos + n - 1]) && word_char((unsigned char)source[p.pos + n])) n++;
                refuse(p, FAULT4_UNEXPECTED_INFORMATION, "syntax", p.pos, n);
                root = -1;
            }
        }
    }
    if (root < 0 || p.failed) {
        delete e;
        return nullptr;
    }
    e->root = root;
    return e;
}

void expr4free(EXPR4 *expr) { delete expr; }

int expr4met_code_page(const EXPR4 *expr) { return expr->met_code_page; }

uint8_t expr4type(const EXPR4 *expr) { return expr->nodes[size_t(expr->root)].type; }

uint32_t expr4length(const EXPR4 *expr) { return expr->nodes[size_t(expr->root)].length; }

int16_t expr4decimals(const EXPR4 *expr) { return expr->nodes[size_t(expr->root)].decimals; }

// Gives the distinct columns in the order they first appear in the source. The result counts them
// all, even those beyond max that were not stored, so a return above max means the array was too
// short.
int16_t expr4columns(const EXPR4 *expr, int16_t *numbers, int16_t max) {
    int16_t count = 0;
    std::vector<bool> seen(size_t(expr->table->column_count) + 1, false);
    for (const Node &n : expr->nodes) {
        if (n.op != Op::column || seen[size_t(n.column)]) continue;
        seen[size_t(n.column)] = true;
        if (count < max) numbers[count] = n.column;
        count++;
    }
    return count;
}

int16_t expr4evaluate(EXPR4 *expr, EXPR4VALUE *value) { return expr4evaluate_record(expr, expr->table->record, value); }

// The text in *value is borrowed: it points into the record or into the root node, so it holds
// only until the record changes, the next evaluation or expr4free. On overflow *value is filled
// too, with a text cut along the way.
int16_t expr4evaluate_record(EXPR4 *expr, const char *record, EXPR4VALUE *value) {
    expr->record = record;
    expr->overflow = 0;
    const Node &top = expr->nodes[size_t(expr->root)];
    // Such a key needs no copy: the value points at the column's bytes in the record, at full
    // width with trailing blanks.
    if (top.op == Op::column && top.source == Source::text) {
        // A key that is one character column: its bytes as they stand.
        memset(value, 0, sizeof *value);
        value->type = EXPR4_CHARACTER;
        value->length = top.width;
        value->text = record + top.offset;
        return 0;
    }
    evaluate_node(expr, expr->root);
    const Node &n = expr->nodes[size_t(expr->root)];
    memset(value, 0, sizeof *value);
    value->type = n.type;
    value->logical = n.logical;
    value->empty = n.empty;
    value->length = uint32_t(n.text.size());
    value->text = n.text.data();
    value->number = n.type == EXPR4_INTEGER || n.type == EXPR4_CURRENCY ? number_of(n) : n.number;
    value->integer = n.integer;
    value->julian = n.julian;
    value->milliseconds = n.ms;
    return expr->overflow ? FAULT4_EVALUATION_OVERFLOW : 0;
}

// Julian day numbers of the proleptic Gregorian calendar (Fliegel and Van
// Flandern's integer formulas).
int32_t expr4julian(int32_t year, int32_t month, int32_t day) {
    // Counts the year from March, so the leap day falls at its end. For 2000-01-01 a = 1, y =
    // 6799, m = 10, and 1 + 306 + 2481635 + 1699 - 67 + 16 - 32045 = 2451545.
    int64_t a = (14 - month) / 12;
    int64_t y = int64_t(year) + 4800 - a;
    int64_t m = month + 12 * a - 3;
    return int32_t(day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045);
}

void expr4calendar(int32_t julian, int32_t *year, int32_t *month, int32_t *day) {
    // The inverse of expr4julian: b counts centuries, d the years within one, e the days since
    // March 1. For 2451545 they are 67, 99 and 306, m is 10, and the result is 2000-01-01.
    int64_t a = int64_t(julian) + 32044;
    int64_t b = (4 * a + 3) / 146097;
    int64_t c = a - 146097 * b / 4;
    int64_t d = (4 * c + 3) / 1461;
    int64_t e = c - 1461 * d / 4;
    int64_t m = (5 * e + 2) / 153;
    *day = int32_t(e - (153 * m + 2) / 5 + 1);
    *month = int32_t(m + 3 - 12 * (m / 10));
    *year = int32_t(100 * b + d - 4800 + m / 10);
}
