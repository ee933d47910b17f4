// The one JSON codec every record uses.
//
// A record declares its members once, in order, as a field table:
//
//   struct Item {
//       std::string ID;
//       int64_t Size = 0;
//       static constexpr auto jsonFields() {
//           return std::tuple{json::field<&Item::ID>("id"), json::field<&Item::Size>("size", json::omitEmpty)};
//       }
//   };
//
// Encoding is exact: compact, members in declared order, map keys sorted by
// bytes, "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 written as
// U+FFFD, lists and maps never written as null.
//
// Decoding is lenient about shape and strict about syntax: unknown members
// are ignored, names match exactly first and then without regard to ASCII
// case, a later member overrides an earlier one, null or an absent member
// leaves a field alone, and a value of the wrong type (including a fraction,
// exponent or out-of-range number for an integer) is reported after the rest
// has been decoded. Text that is not valid JSON (including invalid UTF-8,
// lone surrogate escapes, nesting deeper than kMaxDepth, trailing data)
// leaves the target untouched.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/error.hpp"

namespace fenn::json {

inline constexpr int kMaxDepth = 64;
inline constexpr bool omitEmpty = true;

template <auto Member>
struct Field {
    static constexpr auto member = Member;
    std::string_view key;
    bool omit = false;
};

template <auto Member>
constexpr Field<Member> field(std::string_view key, bool omit = false) {
    return Field<Member>{key, omit};
}

// ---- writing -------------------------------------------------------------

class Writer {
public:
    std::string out;

    void null() { out += "null"; }
    void boolean(bool b) { out += b ? "true" : "false"; }
    void integer(int64_t v);
    void unsignedInteger(uint64_t v);
    void string(std::string_view s);
    void key(std::string_view k) {
        string(k);
        out += ':';
    }
    void put(char c) { out += c; }
};

// ---- reading (over text already checked by `validate`) -------------------

enum class Kind { Null, Bool, Number, String, Array, Object };
std::string_view kindName(Kind k);

class Reader {
public:
    explicit Reader(std::string_view validated) : p_(validated.data()), end_(validated.data() + validated.size()) {}

    Kind peek();
    void skip();
    bool boolean();
    std::string_view number();
    std::string string();

    void beginArray();
    // Before each element: true if one follows, false after consuming "]".
    bool more();
    void beginObject();
    // Before each member: reads its name and ":"; false after consuming "}".
    bool member(std::string& name);

private:
    void ws();
    const char* p_;
    const char* end_;
};

// Checks `text` is one complete, valid JSON value. On failure the error
// names the byte offset.
Status validate(std::string_view text);

class DecodeErrors {
public:
    void wrongType(std::string_view where, std::string_view expected, Kind found);
    void add(std::string text) {
        if (!first_) first_ = Error(std::move(text));
    }
    Status status() const { return first_ ? Status(fail(*first_)) : Status(); }

private:
    std::optional<Error> first_;
};

bool equalFoldASCII(std::string_view a, std::string_view b);

template <class T, class = void>
struct Codec;

template <class T>
concept Record = requires { T::jsonFields(); };

template <class T>
bool isEmpty(const T& v) {
    if constexpr (std::is_same_v<T, bool>)
        return !v;
    else if constexpr (std::is_arithmetic_v<T>)
        return v == 0;
    else if constexpr (requires { v.empty(); })
        return v.empty();
    else
        return false;
}

template <class T>
void encodeValue(Writer& w, const T& v) {
    Codec<T>::encode(w, v);
}

template <class T>
void decodeValue(Reader& r, T& v, DecodeErrors& errs, std::string_view where) {
    if (r.peek() == Kind::Null) {
        r.skip();
        return;
    }
    Codec<T>::decode(r, v, errs, where);
}

template <>
struct Codec<std::string> {
    static void encode(Writer& w, const std::string& v) { w.string(v); }
    static void decode(Reader& r, std::string& v, DecodeErrors& errs, std::string_view where) {
        if (r.peek() != Kind::String) {
            errs.wrongType(where, "a string", r.peek());
            r.skip();
            return;
        }
        v = r.string();
    }
};

template <>
struct Codec<bool> {
    static void encode(Writer& w, bool v) { w.boolean(v); }
    static void decode(Reader& r, bool& v, DecodeErrors& errs, std::string_view where) {
        if (r.peek() != Kind::Bool) {
            errs.wrongType(where, "true or false", r.peek());
            r.skip();
            return;
        }
        v = r.boolean();
    }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static void encode(Writer& w, T v) {
        if constexpr (std::is_signed_v<T>)
            w.integer(v);
        else
            w.unsignedInteger(v);
    }
    static void decode(Reader& r, T& v, DecodeErrors& errs, std::string_view where) {
        if (r.peek() != Kind::Number) {
            errs.wrongType(where, "a whole number", r.peek());
            r.skip();
            return;
        }
        const std::string_view text = r.number();
        T parsed{};
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (ec != std::errc() || end != text.data() + text.size()) {
            errs.add("json: " + std::string(where) + ": " + std::string(text) + " is not a whole number in range");
            return;
        }
        v = parsed;
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static void encode(Writer& w, const std::vector<T>& v) {
        w.put('[');
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) w.put(',');
            encodeValue(w, v[i]);
        }
        w.put(']');
    }
    static void decode(Reader& r, std::vector<T>& v, DecodeErrors& errs, std::string_view where) {
        if (r.peek() != Kind::Array) {
            errs.wrongType(where, "a list", r.peek());
            r.skip();
            return;
        }
        v.clear();
        r.beginArray();
        while (r.more()) decodeValue(r, v.emplace_back(), errs, where);
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static void encode(Writer& w, const std::map<std::string, T>& m) {
        // std::map orders std::string keys by bytes already.
        w.put('{');
        bool first = true;
        for (const auto& [k, v] : m) {
            if (!first) w.put(',');
            first = false;
            w.key(k);
            encodeValue(w, v);
        }
        w.put('}');
    }
    static void decode(Reader& r, std::map<std::string, T>& m, DecodeErrors& errs, std::string_view where) {
        if (r.peek() != Kind::Object) {
            errs.wrongType(where, "an object", r.peek());
            r.skip();
            return;
        }
        r.beginObject();
        std::string name;
        while (r.member(name)) {
            T value{};
            decodeValue(r, value, errs, where);
            m.insert_or_assign(std::move(name), std::move(value));
        }
    }
};

namespace detail {

template <class>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
    using Class = C;
    using Type = M;
};

struct FieldEntry {
    std::string_view key;
    void (*decode)(Reader&, void*, DecodeErrors&, std::string_view);
};

template <auto Member>
void decodeMember(Reader& r, void* record, DecodeErrors& errs, std::string_view where) {
    using C = typename MemberOf<decltype(Member)>::Class;
    decodeValue(r, static_cast<C*>(record)->*Member, errs, where);
}

template <class T>
const auto& fieldTable() {
    static const auto table = std::apply(
        [](auto... f) {
            return std::array<FieldEntry, sizeof...(f)>{
                FieldEntry{f.key, &decodeMember<decltype(f)::member>}...};
        },
        T::jsonFields());
    return table;
}

const FieldEntry* findField(const FieldEntry* begin, const FieldEntry* end, std::string_view name);

}  // namespace detail

template <Record T>
struct Codec<T> {
    static void encode(Writer& w, const T& v) {
        w.put('{');
        bool first = true;
        std::apply(
            [&](auto... f) {
                (
                    [&] {
                        const auto& value = v.*(decltype(f)::member);
                        if (f.omit && isEmpty(value)) return;
                        if (!first) w.put(',');
                        first = false;
                        w.key(f.key);
                        encodeValue(w, value);
                    }(),
                    ...);
            },
            T::jsonFields());
        w.put('}');
    }
    static void decode(Reader& r, T& v, DecodeErrors& errs, std::string_view where) {
        if (r.peek() != Kind::Object) {
            errs.wrongType(where, "an object", r.peek());
            r.skip();
            return;
        }
        const auto& table = detail::fieldTable<T>();
        r.beginObject();
        std::string name;
        while (r.member(name)) {
            const auto* f = detail::findField(table.data(), table.data() + table.size(), name);
            if (f == nullptr) {
                r.skip();
                continue;
            }
            f->decode(r, &v, errs, f->key);
        }
    }
};

template <class T>
std::string encode(const T& value) {
    Writer w;
    encodeValue(w, value);
    return std::move(w.out);
}

// Decodes `text` into `target`. A syntax error leaves `target` untouched; a
// type error leaves it partly filled and is returned after the rest of the
// text has been decoded.
template <class T>
Status decode(std::string_view text, T& target) {
    if (auto ok = validate(text); !ok) return ok;
    Reader r(text);
    DecodeErrors errs;
    decodeValue(r, target, errs, "value");
    return errs.status();
}

}  // namespace fenn::json
