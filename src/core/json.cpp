/*
 * Checks, writes and reads JSON text without building a tree. validate runs a strict checker over
 * the whole text and reports the byte where it stopped. Reader walks text by moving p_ forward and
 * relies on that strictness: it steps over brackets, colons and escapes without testing them, so
 * only text that passes validate may be given to it. Writer goes the other way and appends escaped
 * values to out.
 */
#include "core/json.hpp"

#include "core/encoding.hpp"

#include <cstring>

namespace fenn::json {
namespace {

// Expects a code point up to 0x10FFFF and does not check it. 0xE9 takes the two-byte branch and
// becomes C3 A9.
void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes that leave the plain-copy path of the string writer.
constexpr std::array<bool, 256> buildSpecial() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    // Bytes from 0x80 up leave the fast path because their UTF-8 must be checked before copying.
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
    return t;
}
constexpr auto kSpecial = buildSpecial();

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A strict recursive-descent checker. Depth is bounded, so recursion is too.
class Validator {
public:
    explicit Validator(std::string_view t) : s_(t), i_(0) {}

    Status run() {
        ws();
        if (!value(0)) return failure();
        ws();
        // Trailing whitespace is fine but a second value is not: "1 2" fails at byte 2.
        if (i_ != s_.size()) {
            what_ = "data after the value";
            return failure();
        }
        return {};
    }

private:
    // The failing method leaves i_ where it gave up and its reason in what_, so this must run
    // before either changes.
    Status failure() const {
        return fail(Error("json: invalid JSON at byte " + std::to_string(i_) + ": " + std::string(what_)));
    }
    void ws() {
        while (i_ < s_.size() && isWS(s_[i_])) ++i_;
    }
    bool literal(std::string_view word) {
        // substr cuts off at the end of the text, so a truncated "tru" compares unequal. Only the
        // prefix is compared: in "truex" the 'x' is left for the caller to refuse.
        if (s_.substr(i_, word.size()) != word) {
            what_ = "unexpected character";
            return false;
        }
        i_ += word.size();
        return true;
    }
    // Needs whitespace already skipped. Only containers add to the depth, the outermost being 1,
    // so kMaxDepth nested containers pass and one more fails.
    bool value(int depth) {
        if (i_ >= s_.size()) {
            what_ = "unexpected end";
            return false;
        }
        switch (s_[i_]) {
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case '"': return string();
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }
    bool object(int depth) {
        if (depth > kMaxDepth) {
            what_ = "nesting too deep";
            return false;
        }
        ++i_;
        ws();
        // The empty object is accepted only here. After a comma the loop insists on another
        // member, so a trailing comma fails.
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            return true;
        }
        for (;;) {
            ws();
            if (i_ >= s_.size() || s_[i_] != '"') {
                what_ = "expected a member name";
                return false;
            }
            // Names are not remembered, so duplicates pass.
            if (!string()) return false;
            ws();
            if (i_ >= s_.size() || s_[i_] != ':') {
                what_ = "expected ':'";
                return false;
            }
            ++i_;
            ws();
            if (!value(depth)) return false;
            ws();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < s_.size() && s_[i_] == '}') {
                ++i_;
                return true;
            }
            what_ = "expected ',' or '}'";
            return false;
        }
    }
    bool array(int depth) {
        if (depth > kMaxDepth) {
            what_ = "nesting too deep";
            return false;
        }
        ++i_;
        ws();
        // As with objects, "[]" is settled before the loop, so "[1,]" fails when value() meets the
        // ']'.
        if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            return true;
        }
        for (;;) {
            ws();
            if (!value(depth)) return false;
            ws();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < s_.size() && s_[i_] == ']') {
                ++i_;
                return true;
            }
            what_ = "expected ',' or ']'";
            return false;
        }
    }
    bool hex4(uint32_t* v) {
        // i_ never exceeds the size, so the subtraction cannot wrap.
        if (s_.size() - i_ < 4) return false;
        *v = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hexValue(s_[i_ + k]);
            if (h < 0) return false;
            *v = *v << 4 | static_cast<uint32_t>(h);
        }
        i_ += 4;
        return true;
    }
    bool string() {
        ++i_;
        const auto* u = reinterpret_cast<const unsigned char*>(s_.data());
        while (i_ < s_.size()) {
            const unsigned char c = u[i_];
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) {
                what_ = "control character in a string";
                return false;
            }
            if (c == '\\') {
                // A backslash as the last byte leaves the loop and is reported as an unterminated
                // string.
                if (++i_ >= s_.size()) break;
                const char e = s_[i_++];
                if (e == 'u') {
                    uint32_t v;
                    if (!hex4(&v)) {
                        what_ = "bad \\u escape";
                        return false;
                    }
                    // A low surrogate is valid only as the second half of a pair, and that half is
                    // consumed below.
                    if (v >= 0xDC00 && v <= 0xDFFF) {
                        what_ = "lone surrogate escape";
                        return false;
                    }
                    if (v >= 0xD800 && v <= 0xDBFF) {
                        uint32_t lo;
                        if (s_.substr(i_, 2) != "\\u" || (i_ += 2, !hex4(&lo)) || lo < 0xDC00 || lo > 0xDFFF) {
                            what_ = "lone surrogate escape";
                            return false;
                        }
                    }
                } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == 0) {
                    // strchr also finds the terminating NUL of its list, which is why a zero byte
                    // is excluded separately.
                    what_ = "bad escape";
                    return false;
                }
                continue;
            }
            if (c < 0x80) {
                ++i_;
                continue;
            }
            uint32_t cp;
            const size_t len = utf8SequenceLength(u + i_, s_.size() - i_, &cp);
            if (len == 0) {
                what_ = "invalid UTF-8";
                return false;
            }
            i_ += len;
        }
        what_ = "unterminated string";
        return false;
    }
    bool digits() {
        const size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > start;
    }
    bool number() {
        // Set in advance so that the plain false returns below carry a reason, as for "-" or "1.".
        what_ = "bad number";
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        if (i_ >= s_.size()) return false;
        if (s_[i_] == '0') {
            // Nothing may follow a leading zero in the integer part: "01" ends here and the caller
            // refuses the '1'.
            ++i_;
        } else if (s_[i_] >= '1' && s_[i_] <= '9') {
            digits();
        } else {
            what_ = "unexpected character";
            return false;
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (!digits()) return false;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (!digits()) return false;
        }
        return true;
    }

    std::string_view s_;
    size_t i_;
    std::string_view what_ = "unexpected character";
};

}  // namespace

void Writer::integer(int64_t v) {
    // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters, so
    // to_chars cannot run out of room.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void Writer::unsignedInteger(uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void Writer::string(std::string_view s) {
    constexpr std::string_view digits = "0123456789abcdef";
    const auto* u = reinterpret_cast<const unsigned char*>(s.data());
    out += '"';
    size_t i = 0, plain = 0;
    while (i < s.size()) {
        const unsigned char c = u[i];
        if (!kSpecial[c]) {
            ++i;
            continue;
        }
        out.append(s.data() + plain, i - plain);
        if (c >= 0x80) {
            uint32_t cp;
            const size_t len = utf8SequenceLength(u + i, s.size() - i, &cp);
            if (len == 0) {
                // Each invalid byte becomes one escaped replacement character, so bad input never
                // makes the writer fail or emit invalid UTF-8.
                out += "\\ufffd";
                ++i;
            } else if (cp == 0x2028 || cp == 0x2029) {
                // JSON allows these two separators unescaped, but older JavaScript treats them as
                // line ends inside string literals.
                out += cp == 0x2028 ? "\\u2028" : "\\u2029";
                i += len;
            } else {
                out.append(s.data() + i, len);
                i += len;
            }
        } else {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    // Only bytes below 0x80 get here, so the upper two hex digits are always 00.
                    out += "\\u00";
                    out += digits[c >> 4];
                    out += digits[c & 15];
            }
            ++i;
        }
        plain = i;
    }
    out.append(s.data() + plain, s.size() - plain);
    out += '"';
}

// The names include their article so that wrongType can place them straight into its sentence.
std::string_view kindName(Kind k) {
    switch (k) {
        case Kind::Null: return "null";
        case Kind::Bool: return "a boolean";
        case Kind::Number: return "a number";
        case Kind::String: return "a string";
        case Kind::Array: return "a list";
        case Kind::Object: return "an object";
    }
    return "a value";
}

void DecodeErrors::wrongType(std::string_view where, std::string_view expected, Kind found) {
    add("json: " + std::string(where) + ": expected " + std::string(expected) + ", found " +
        std::string(kindName(found)));
}

Status validate(std::string_view text) { return Validator(text).run(); }

void Reader::ws() {
    while (p_ < end_ && isWS(*p_)) ++p_;
}

// Skips whitespace but leaves the value in place, so it can be called repeatedly. The first
// character settles the kind; in valid text whatever is left over is '-' or a digit. A value must
// be pending, since *p_ is read without an end check.
Kind Reader::peek() {
    ws();
    switch (*p_) {
        case 'n': return Kind::Null;
        case 't':
        case 'f': return Kind::Bool;
        case '"': return Kind::String;
        case '[': return Kind::Array;
        case '{': return Kind::Object;
        default: return Kind::Number;
    }
}

// Moves past exactly one value of any kind. Containers recurse, and the depth limit enforced by
// validate bounds that recursion.
void Reader::skip() {
    switch (peek()) {
        case Kind::Null: p_ += 4; return;
        case Kind::Bool: p_ += *p_ == 't' ? 4 : 5; return;
        case Kind::Number: number(); return;
        case Kind::String: {
            // Validated: an unescaped '"' ends the string.
            ++p_;
            while (*p_ != '"') p_ += *p_ == '\\' ? 2 : 1;
            ++p_;
            return;
        }
        case Kind::Array:
            beginArray();
            while (more()) skip();
            return;
        case Kind::Object: {
            beginObject();
            std::string name;
            while (member(name)) skip();
            return;
        }
    }
}

// Anything not starting with 't' is taken as false, so the caller must know that a boolean is
// next.
bool Reader::boolean() {
    ws();
    const bool v = *p_ == 't';
    p_ += v ? 4 : 5;
    return v;
}

// Returns the digits as they stand, unconverted. The view points into the text being read and must
// not outlive it.
std::string_view Reader::number() {
    ws();
    const char* start = p_;
    while (p_ < end_ && (std::strchr("0123456789+-.eE", *p_) != nullptr) && *p_ != 0) ++p_;
    return {start, static_cast<size_t>(p_ - start)};
}

// Copies runs between escapes in one go; plain marks where the current run starts.
std::string Reader::string() {
    ws();
    ++p_;
    std::string out;
    const char* plain = p_;
    while (*p_ != '"') {
        if (*p_ != '\\') {
            ++p_;
            continue;
        }
        out.append(plain, p_);
        const char e = p_[1];
        p_ += 2;
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto hex4 = [](const char* q) {
                    uint32_t v = 0;
                    for (int k = 0; k < 4; ++k) v = v << 4 | static_cast<uint32_t>(hexValue(q[k]));
                    return v;
                };
                uint32_t cp = hex4(p_);
                p_ += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(p_ + 2) - 0xDC00);
                    p_ += 6;
                }
                appendUTF8(out, cp);
                break;
            }
            default: out += e;  // '"', '\\', '/'
        }
        plain = p_;
    }
    out.append(plain, p_);
    ++p_;
    return out;
}

// After this, call more() before each element and consume exactly one value whenever it returns
// true.
void Reader::beginArray() {
    ws();
    ++p_;
}

// The text is valid, so a ',' here can only separate two elements.
bool Reader::more() {
    ws();
    if (*p_ == ',') {
        ++p_;
        ws();
    }
    if (*p_ == ']') {
        // Consuming the bracket leaves the reader just past the array, ready for whatever follows
        // in the enclosing value.
        ++p_;
        return false;
    }
    return true;
}

void Reader::beginObject() {
    ws();
    ++p_;
}

// On true, name is overwritten and the reader is past the colon, so the value must be read or
// skipped before the next call. On false, the closing brace is consumed and name is unchanged.
bool Reader::member(std::string& name) {
    ws();
    if (*p_ == ',') {
        ++p_;
        ws();
    }
    if (*p_ == '}') {
        ++p_;
        return false;
    }
    name = string();
    ws();
    ++p_;  // ':'
    return true;
}

// Folds only A to Z, whatever the locale; bytes outside ASCII must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

namespace detail {

// The exact pass covers the whole table before case is ignored, so an exact key wins over an
// earlier one that differs in case: with keys "ID" and "id", the name "id" finds the second.
// Returns nullptr for an unknown name.
const FieldEntry* findField(const FieldEntry* begin, const FieldEntry* end, std::string_view name) {
    for (auto* f = begin; f != end; ++f) {
        if (f->key == name) return f;
    }
    for (auto* f = begin; f != end; ++f) {
        if (equalFoldASCII(f->key, name)) return f;
    }
    return nullptr;
}

}  // namespace detail
}  // namespace fenn::json
