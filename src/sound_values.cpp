// The values of a sound number's expression: a small recursive-descent
// parser of the trigger language's operators, folding sets of values as it
// goes. A value it cannot know (a trigger, a variable, an interval) makes
// every value it takes part in unknown; a text it cannot parse is unknown
// as a whole.

#include "sound_values.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Most values a set holds on the way: `random` alone takes 1000.
constexpr size_t MOST_INNER = 1024;
// Most pairs of values an operator combines.
constexpr size_t MOST_PAIRS = size_t{1} << 16;
// Largest magnitude a value may reach before it is not known: products of
// two such values stay within 64 bits.
constexpr int64_t LARGEST = int64_t{1} << 31;

// Values a set holds in place: most sets hold one, and allocate nothing.
constexpr size_t SMALL = 8;

struct TSet {
    bool known = false;
    size_t count = 0;  // sorted, each once: in `small` up to SMALL, else in `large`
    int64_t small[SMALL] = {};
    std::vector<int64_t> large;
    const int64_t* begin() const { return count <= SMALL ? small : large.data(); }
    const int64_t* end() const { return begin() + count; }
};

TSet unknown() { return TSet{}; }

TSet single(int64_t v) {
    TSet s;
    s.known = true;
    s.count = 1;
    s.small[0] = v;
    return s;
}

// The set of the `n` values at `values` (in any order, repeated), which it sorts.
TSet normalized(int64_t* values, size_t n) {
    std::sort(values, values + n);
    n = static_cast<size_t>(std::unique(values, values + n) - values);
    if (n > MOST_INNER) return unknown();
    for (size_t i = 0; i < n; ++i)
        if (values[i] > LARGEST || values[i] < -LARGEST) return unknown();
    TSet s;
    s.known = true;
    s.count = n;
    if (n <= SMALL) std::copy(values, values + n, s.small);
    else s.large.assign(values, values + n);
    return s;
}

// Room for `n` values on the way: in place when they are few.
struct TBuffer {
    int64_t small[SMALL];
    std::vector<int64_t> large;
    int64_t* room(size_t n) {
        if (n <= SMALL) return small;
        large.resize(n);
        return large.data();
    }
};

TSet joined(const TSet& a, const TSet& b) {
    if (!a.known || !b.known) return unknown();
    TBuffer buffer;
    int64_t* all = buffer.room(a.count + b.count);
    std::copy(b.begin(), b.end(), std::copy(a.begin(), a.end(), all));
    return normalized(all, a.count + b.count);
}

// Whether every value is true (1), none is (0), or the set is mixed or
// unknown (-1).
int truth(const TSet& s) {
    if (!s.known) return -1;
    bool any_true = false, any_false = false;
    for (int64_t v : s) (v != 0 ? any_true : any_false) = true;
    return any_true && !any_false ? 1 : !any_true && any_false ? 0 : -1;
}

enum class TOp {
    none,
    or_,
    xor_,
    and_,
    bit_or,
    bit_xor,
    bit_and,
    eq,
    ne,
    lt,
    le,
    gt,
    ge,
    add,
    sub,
    mul,
    div,
    mod,
    pow,
    assign
};

// The value of `a OP b`, or false when it has none (a division by 0, a
// power that is not a whole number).
bool apply(TOp op, int64_t a, int64_t b, int64_t& r) {
    switch (op) {
        case TOp::or_: r = a != 0 || b != 0; return true;
        case TOp::xor_: r = (a != 0) != (b != 0); return true;
        case TOp::and_: r = a != 0 && b != 0; return true;
        case TOp::bit_or: r = a | b; return true;
        case TOp::bit_xor: r = a ^ b; return true;
        case TOp::bit_and: r = a & b; return true;
        case TOp::eq: r = a == b; return true;
        case TOp::ne: r = a != b; return true;
        case TOp::lt: r = a < b; return true;
        case TOp::le: r = a <= b; return true;
        case TOp::gt: r = a > b; return true;
        case TOp::ge: r = a >= b; return true;
        case TOp::add: r = a + b; return true;
        case TOp::sub: r = a - b; return true;
        case TOp::mul: r = a * b; return true;
        case TOp::div:
            if (b == 0) return false;
            r = a / b;
            return true;
        case TOp::mod:
            if (b == 0) return false;
            r = a % b;
            return true;
        case TOp::pow:
            if (b < 0 || b > 62) return false;
            r = 1;
            for (int64_t i = 0; i < b; ++i) {
                r *= a;
                if (r > LARGEST || r < -LARGEST) return false;
            }
            return true;
        case TOp::none:
        case TOp::assign: return false;
    }
    return false;
}

TSet combined(TOp op, const TSet& a, const TSet& b) {
    if (!a.known || !b.known) return unknown();
    size_t n = a.count * b.count;
    if (n > MOST_PAIRS) return unknown();
    TBuffer buffer;
    int64_t* out = buffer.room(n);
    size_t k = 0;
    for (int64_t x : a)
        for (int64_t y : b)
            if (!apply(op, x, y, out[k++])) return unknown();
    return normalized(out, n);
}

// The parser's position in the text, and whether it has failed.
struct TParser {
    std::string_view text;
    size_t at = 0;
    bool failed = false;
    int depth = 0;  // of the parse functions' calls
};

// Deepest nesting of parentheses and operators parsed: a text nested deeper
// (no sound number is) fails rather than run the stack out.
constexpr int MOST_DEPTH = 200;

// One level of the parse functions' calls, for as long as it lives.
struct TLevel {
    TParser& p;
    explicit TLevel(TParser& parser) : p(parser) {
        if (++p.depth > MOST_DEPTH) p.failed = true;
    }
    ~TLevel() { --p.depth; }
    TLevel(const TLevel&) = delete;
    TLevel& operator=(const TLevel&) = delete;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c) || c == '.'; }

void skip_blanks(TParser& p) {
    while (p.at < p.text.size() && is_blank(p.text[p.at])) ++p.at;
}

// Whether the text continues with `token` (taken when it does).
bool take(TParser& p, std::string_view token) {
    skip_blanks(p);
    if (p.text.substr(p.at, token.size()) != token) return false;
    p.at += token.size();
    return true;
}

bool at_end(TParser& p) {
    skip_blanks(p);
    return p.at >= p.text.size();
}

char peek(TParser& p) {
    skip_blanks(p);
    return p.at < p.text.size() ? p.text[p.at] : '\0';
}

// The binary operator at the position and its precedence (1, lowest, to 11),
// without taking it; TOp::none when there is none.
TOp peek_operator(TParser& p, int& precedence, size_t& length) {
    skip_blanks(p);
    std::string_view rest = p.text.substr(p.at);
    struct TRule {
        std::string_view token;
        TOp op;
        int precedence;
    };
    if (rest.empty() || !std::strchr("|^&:!<>=*+-/%", rest.front())) return TOp::none;
    // Longer tokens first, so that "**" is not taken for "*".
    static const TRule rules[] = {
        {"||", TOp::or_, 1},    {"^^", TOp::xor_, 2},   {"&&", TOp::and_, 3},
        {":=", TOp::assign, 7}, {"!=", TOp::ne, 7},     {"<=", TOp::le, 8},
        {">=", TOp::ge, 8},     {"**", TOp::pow, 11},   {"|", TOp::bit_or, 4},
        {"^", TOp::bit_xor, 5}, {"&", TOp::bit_and, 6}, {"=", TOp::eq, 7},
        {"<", TOp::lt, 8},      {">", TOp::gt, 8},      {"+", TOp::add, 9},
        {"-", TOp::sub, 9},     {"*", TOp::mul, 10},    {"/", TOp::div, 10},
        {"%", TOp::mod, 10},
    };
    for (const TRule& rule : rules) {
        if (rest.substr(0, rule.token.size()) == rule.token) {
            precedence = rule.precedence;
            length = rule.token.size();
            return rule.op;
        }
    }
    return TOp::none;
}

TSet parse_expression(TParser& p, int lowest = 1);

// An interval's second bound and its closing bracket, after "[a," or "(a,":
// an interval is no value.
TSet finish_interval(TParser& p) {
    parse_expression(p);
    if (!take(p, "]") && !take(p, ")")) p.failed = true;
    return unknown();
}

TSet parse_number(TParser& p) {
    size_t start = p.at;
    while (p.at < p.text.size() && is_digit(p.text[p.at])) ++p.at;
    size_t whole_end = p.at;
    bool integral = true;
    if (p.at < p.text.size() && p.text[p.at] == '.') {
        ++p.at;
        while (p.at < p.text.size() && is_digit(p.text[p.at])) {
            if (p.text[p.at] != '0') integral = false;
            ++p.at;
        }
    }
    if (whole_end - start > 12) return unknown();
    // A fraction's value is a float, which no sound number is.
    if (!integral) return unknown();
    int64_t v = 0;
    for (size_t i = start; i < whole_end; ++i) v = v * 10 + (p.text[i] - '0');
    return single(v);
}

TSet parse_call(TParser& p, const std::string& name) {
    TSet args[3];  // the first three: no call the check folds takes more
    size_t count = 0;
    if (!take(p, ")")) {
        do {
            TSet arg = parse_expression(p);
            if (p.failed) return unknown();
            if (count < 3) args[count] = std::move(arg);
            ++count;
        } while (take(p, ","));
        if (!take(p, ")")) {
            p.failed = true;
            return unknown();
        }
    }
    if ((name == "ifelse" || name == "cond") && count == 3) {
        switch (truth(args[0])) {
            case 1: return args[1];
            case 0: return args[2];
            default: return joined(args[1], args[2]);
        }
    }
    return unknown();
}

TSet parse_primary(TParser& p) {
    char c = peek(p);
    if (c == '(' || c == '[') {
        ++p.at;
        TSet inner = parse_expression(p);
        if (take(p, ",")) return finish_interval(p);
        if (c == '[' || !take(p, ")")) p.failed = true;
        return inner;
    }
    if (is_digit(c)) return parse_number(p);
    if (c == '"') {
        size_t close = p.text.find('"', p.at + 1);
        if (close == std::string_view::npos) p.failed = true;
        else p.at = close + 1;
        return unknown();
    }
    if (is_name_start(c)) {
        std::string name;
        while (p.at < p.text.size() && is_name_char(p.text[p.at])) {
            char ch = p.text[p.at++];
            name += ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
        }
        if (take(p, "(")) return parse_call(p, name);
        if (name == "random") {
            TSet all;
            all.known = true;
            all.count = 1000;
            all.large.resize(1000);
            for (size_t i = 0; i < 1000; ++i) all.large[i] = static_cast<int64_t>(i);
            return all;
        }
        return unknown();  // a trigger, a constant of the match
    }
    p.failed = true;
    return unknown();
}

TSet parse_unary(TParser& p) {
    TLevel level(p);
    if (p.failed) return unknown();
    char c = peek(p);
    if (c == '-' || c == '+' || c == '!' || c == '~') {
        ++p.at;
        TSet operand = parse_unary(p);
        if (!operand.known) return operand;
        TBuffer buffer;
        int64_t* out = buffer.room(operand.count);
        size_t k = 0;
        for (int64_t v : operand)
            out[k++] = c == '-' ? -v : c == '+' ? v : c == '!' ? int64_t{v == 0} : ~v;
        return normalized(out, k);
    }
    return parse_primary(p);
}

// Precedence climbing: the operators from `lowest` up; "**" binds to the right.
TSet parse_expression(TParser& p, int lowest) {
    TLevel level(p);
    if (p.failed) return unknown();
    TSet left = parse_unary(p);
    for (;;) {
        if (p.failed) return unknown();
        int precedence = 0;
        size_t length = 0;
        TOp op = peek_operator(p, precedence, length);
        if (op == TOp::none || precedence < lowest) return left;
        p.at += length;
        TSet right = parse_expression(p, op == TOp::pow ? precedence : precedence + 1);
        left = op == TOp::assign ? unknown() : combined(op, left, right);
    }
}

}  // namespace

// The value of a literal (digits, maybe signed, blanks around), the usual
// case, without the parser; false for any other text.
bool literal_value(std::string_view text, int64_t& value) {
    size_t i = 0, n = text.size();
    while (i < n && is_blank(text[i])) ++i;
    while (n > i && is_blank(text[n - 1])) --n;
    bool negative = i < n && text[i] == '-';
    if (i < n && (text[i] == '-' || text[i] == '+')) ++i;
    if (i == n || n - i > 12) return false;
    value = 0;
    for (; i < n; ++i) {
        if (!is_digit(text[i])) return false;
        value = value * 10 + (text[i] - '0');
    }
    if (negative) value = -value;
    return true;
}

TSoundValues sound_values(std::string_view text) {
    if (int64_t v = 0; literal_value(text, v)) return TSoundValues{true, true, {v}};
    TParser p{text};
    TSet set = parse_expression(p);
    TSoundValues out;
    if (p.failed || !at_end(p) || !set.known || set.count > SOUND_VALUES_MOST) return out;
    out.known = true;
    out.values.assign(set.begin(), set.end());
    return out;
}
