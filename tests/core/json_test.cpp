/*
 * Pins the JSON encoder to exact output and the decoder to what it forgives and refuses. The
 * records below list their members with their JSON names in jsonFields(), and that one list serves
 * both directions. Decoding tests start from a target with known values and look at which survive:
 * a syntax error changes nothing, while a value of the wrong type is reported but still lets the
 * other members be filled.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/json.hpp"

namespace fenn {
namespace {

struct Inner {
    std::string Status;
    std::string Digest;
    // The order of this tuple is the order in the output. `Digest` is left out when empty.
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&Inner::Status>("status"),
                          json::field<&Inner::Digest>("digest", json::omitEmpty)};
    }
};

struct Outer {
    int64_t Count = 0;
    std::string Name;
    bool Flag = false;
    std::vector<std::string> Tags;
    std::map<std::string, Inner> Items;
    std::string Note;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&Outer::Count>("count"), json::field<&Outer::Name>("name"),
                          json::field<&Outer::Flag>("flag"),   json::field<&Outer::Tags>("tags"),
                          json::field<&Outer::Items>("items"), json::field<&Outer::Note>("note", json::omitEmpty)};
    }
};

TEST(JsonEncode, RecordsInDeclaredOrderWithEmptyListsAndSortedMaps) {
    // `Tags` stays empty and is written as [], whereas the empty `Note` is marked omitEmpty and
    // vanishes. Map keys are sorted by byte, so "B" (0x42) comes before "a" (0x61).
    Outer o;
    o.Count = -7;
    o.Name = "x";
    o.Items["b"] = {"completed", ""};
    o.Items["a"] = {"receiving", "ab"};
    o.Items["B"] = {"creating", ""};
    EXPECT_EQ(json::encode(o),
              R"({"count":-7,"name":"x","flag":false,"tags":[],"items":{"B":{"status":"creating"},)"
              R"("a":{"status":"receiving","digest":"ab"},"b":{"status":"completed"}}})");
    EXPECT_EQ(json::encode(std::map<std::string, int64_t>{{"z", 1}, {"\xc3\xa9", 2}, {"A", 3}}),
              "{\"A\":3,\"z\":1,\"\xc3\xa9\":2}");
}

TEST(JsonEncode, StringEscapes) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"line\u2028sep\u2029", R"("line\u2028sep\u2029")"},
        {std::string("\x00\x01\x1f\b\f\n\r\t\x7f", 9), R"("\u0000\u0001\u001f\u0008\u000c\n\r\t)" "\x7f\""},
        {"back\\slash/", R"("back\\slash/")"},
        {"bad\xff" "utf\xc3", R"("bad\ufffdutf\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
        {"\xc0\xaf", R"("\ufffd\ufffd")"},            // nor is an overlong form
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json::encode(c.in), c.out) << c.in;
}

TEST(JsonDecode, LenientShape) {
    Outer o;
    // `Name` is null in the text and `Note` is absent; both must keep these values.
    o.Name = "kept";
    o.Note = "kept too";
    ASSERT_TRUE(json::decode(
        R"({"COUNT": 3, "unknown": {"deep": [1, 2, {"x": null}]}, "name": null, "Flag": true,)"
        R"( "tags": ["a", "b"], "tags": ["c"], "items": {"k": {"STATUS": "done", "extra": 1}}})",
        o));
    EXPECT_EQ(o.Count, 3);
    EXPECT_EQ(o.Name, "kept");
    EXPECT_EQ(o.Note, "kept too");
    EXPECT_TRUE(o.Flag);
    // The second "tags" replaces the first list instead of adding to it.
    EXPECT_EQ(o.Tags, std::vector<std::string>{"c"});
    EXPECT_EQ(o.Items.at("k").Status, "done");
}

TEST(JsonDecode, ExactNameWinsOverFoldedThenLaterOverridesEarlier) {
    Outer o;
    ASSERT_TRUE(json::decode(R"({"name":"exact","NAME":"folded"})", o));
    EXPECT_EQ(o.Name, "folded");  // both map to the field; the later one wins
    ASSERT_TRUE(json::decode(R"({"NAME":"folded","name":"exact"})", o));
    EXPECT_EQ(o.Name, "exact");
}

TEST(JsonDecode, WrongTypesAreReportedAfterTheRestIsFilled) {
    struct Case {
        std::string text;
    };
    // The wrong member stands before "name" in each row, so a filled name proves that decoding
    // went on past the mistake. 1.0 and 1e2 are refused although they are whole numbers, and
    // 9223372036854775808 is one above the int64_t maximum.
    const Case cases[] = {
        {R"({"count":"3","name":"filled"})"},
        {R"({"count":1.0,"name":"filled"})"},
        {R"({"count":1e2,"name":"filled"})"},
        {R"({"count":9223372036854775808,"name":"filled"})"},
        {R"({"count":true,"name":"filled"})"},
        {R"({"tags":"a","name":"filled"})"},
        {R"({"tags":[1],"name":"filled"})"},
        {R"({"items":[],"name":"filled"})"},
        {R"({"flag":0,"name":"filled"})"},
    };
    for (const auto& c : cases) {
        Outer o;
        o.Count = 42;
        auto st = json::decode(c.text, o);
        EXPECT_FALSE(st) << c.text;
        EXPECT_EQ(o.Name, "filled") << c.text;
        EXPECT_TRUE(o.Count == 42 || o.Count == 1) << c.text;
    }
    Outer o;
    EXPECT_FALSE(json::decode("[]", o));
    int64_t big = 0;
    // The lowest int64_t has a magnitude one above the maximum, so a parser that reads the digits
    // as positive and then negates would overflow here.
    ASSERT_TRUE(json::decode("-9223372036854775808", big));
    EXPECT_EQ(big, INT64_MIN);
}

TEST(JsonDecode, SyntaxErrorsLeaveTheTargetUntouched) {
    // The last entry nests 65 arrays and is refused; the object with 63 arrays inside it further
    // down makes 64 levels and is accepted.
    const std::string bad[] = {
        "", "{", R"({"name":"x",})", R"({"name":"x"} x)", "\xef\xbb\xbf{}", R"({"name":"\ud800"})",
        R"({"name":"\udc00\ud800"})", "{\"name\":\"\xff\"}", "{\"name\":\"a\nb\"}", R"({"count":01})",
        R"({"count":-})", R"({"count":1.})", R"({name:"x"})", R"({"name":'x'})", R"({"name":"\x"})",
        std::string(65, '[') + std::string(65, ']'),
    };
    for (const auto& text : bad) {
        Outer o;
        o.Name = "before";
        EXPECT_FALSE(json::decode(text, o)) << text;
        // In a text such as {"name":"x"} x the name is read before the error appears, so the
        // syntax of the whole text has to be settled before anything is stored.
        EXPECT_EQ(o.Name, "before") << text;
    }
    Outer o;
    EXPECT_TRUE(json::decode(" {\"deep\":" + std::string(63, '[') + std::string(63, ']') + "}\n", o));
}

TEST(JsonDecode, StringsRoundTrip) {
    const std::string samples[] = {"plain", "<>&\u2028\u2029", std::string("\x00\x1f\"\\", 4), "\xf0\x9f\x98\x80",
                                   ""};
    for (const auto& s : samples) {
        // Starting from "unset" shows that the empty sample is really written to the target.
        std::string back = "unset";
        ASSERT_TRUE(json::decode(json::encode(s), back));
        EXPECT_EQ(back, s);
    }
    std::string pair;
    ASSERT_TRUE(json::decode(R"("\ud83d\ude00\u00e9\/")", pair));
    EXPECT_EQ(pair, "\xf0\x9f\x98\x80\xc3\xa9/");
}

}  // namespace
}  // namespace fenn
