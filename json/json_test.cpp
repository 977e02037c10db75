#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace json {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

std::string writeString(std::string_view s) {
    std::string out;
    appendString(out, s);
    return out;
}

std::string writeNumber(double d) {
    std::string out;
    appendNumber(out, d);
    return out;
}

// ---- writer ----------------------------------------------------------------------------------

TEST(Writer, EscapesTexts) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", R"("")"},
        {"plain / text", R"("plain / text")"},
        {"q\"b\\s", R"("q\"b\\s")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"<a&b>", R"("\u003ca\u0026b\u003e")"},
        {"\x7f", "\"\x7f\""},
        {"中文", "\"中文\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                  // 4-byte sequence
        {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},           // line/paragraph separators
        {"\xE2\x80\xAA\xE2\x80\xA7", "\"\xE2\x80\xAA\xE2\x80\xA7\""},  // their neighbours stay
        {"\xFF", R"("\ufffd")"},
        {"a\xE4\xB8", R"("a\ufffd\ufffd")"},  // truncated sequence: one per byte
        {"\xE4\xB8z", R"("\ufffd\ufffdz")"},
        {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"\x80中", "\"\\ufffd中\""},                            // stray continuation byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(writeString(c.in), c.out) << c.out;
        // What the naming request takes from the memory budget for a body before it builds it.
        EXPECT_EQ(quotedSize(c.in), c.out.size()) << c.out;
    }
}

TEST(Writer, NumbersShortestWithExponentOutsideRange) {
    const struct {
        double in;
        const char* out;
    } cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {0.7, "0.7"},
        {12.0, "12"},
        {-1.5, "-1.5"},
        {123.456, "123.456"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e20, "100000000000000000000"},
        {123456789012345680000.0, "123456789012345680000"},
        {999999999999999900000.0, "999999999999999900000"},
        {1e21, "1e+21"},
        {2.5e25, "2.5e+25"},
        {1e100, "1e+100"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {1e-6, "0.000001"},
        {1.25e-6, "0.00000125"},
        {1e-7, "1e-7"},
        {-1.5e-7, "-1.5e-7"},
        {1e-10, "1e-10"},
        {5e-324, "5e-324"},
        {9007199254740993.0, "9007199254740992"},
    };
    for (const auto& c : cases) EXPECT_EQ(writeNumber(c.in), c.out) << c.out;
}

TEST(Writer, NumbersReadBackExactly) {
    for (double d : {0.1, 1.0 / 3, 2.2250738585072014e-308, 4.9406564584124654e-324, 1e21 - 65536,
                     6.02214076e23, -7.25e-5}) {
        auto r = readWhole(writeNumber(d));
        ASSERT_FALSE(r.error) << *r.error;
        EXPECT_EQ(*r.value.asNumber(), d) << writeNumber(d);
    }
}

Value object(std::initializer_list<std::pair<std::string, Value>> members) {
    Value v;
    Object o;
    for (const auto& [k, val] : members) o.push_back(Member{k, val});
    v.data = std::move(o);
    return v;
}

Value num(double d) {
    Value v;
    v.data = d;
    return v;
}

Value str(std::string s) {
    Value v;
    v.data = std::move(s);
    return v;
}

TEST(Writer, GenericValuesSortMembersAndKeepLastOfARepeat) {
    Value list;
    list.data = Array{Value{}, str("x"), num(1), Value{Array{}}, Value{Object{}}};
    Value flag;
    flag.data = true;
    const Value v = object({{"b", num(1)},
                            {"a", num(2)},
                            {"B", num(3)},
                            {"a", num(4)},
                            {"\xC3\xA9", flag},
                            {"z", list},
                            {"a<", str("")}});
    EXPECT_EQ(toJson(v), R"({"B":3,"a":4,"a\u003c":"","b":1,"z":[null,"x",1,[],{}],"é":true})");
    EXPECT_EQ(toJson(Value{}), "null");
}

TEST(Writer, ObjectWriterKeepsCallerOrder) {
    std::string out;
    ObjectWriter w(out);
    w.key("z");
    appendString(out, "1");
    w.key("a");
    appendNumber(out, 2);
    w.close();
    EXPECT_EQ(out, R"({"z":"1","a":2})");
}

TEST(Writer, ArrayWriterSeparatesElements) {
    std::string out;
    ArrayWriter outer(out);
    outer.element();
    appendString(out, "a");
    outer.element();
    {
        ArrayWriter empty(out);
        empty.close();
    }
    outer.element();
    ObjectWriter object(out);
    object.key("k");
    appendNumber(out, 1);
    object.close();
    outer.close();
    EXPECT_EQ(out, R"(["a",[],{"k":1}])");
}

// ---- reader ----------------------------------------------------------------------------------

TEST(Reader, WholeVersusFirst) {
    const struct {
        std::string text;
        bool wholeOk, firstOk;
    } cases[] = {
        {R"({"a":1})", true, true},
        {" \t\r\n{\"a\":1} \t\r\n", true, true},
        {R"({"a":1} garbage)", false, true},
        {R"({"a":1}{"a":2})", false, true},
        {"{\"a\":1}\f", false, true},
        {"{\"a\":1}\v", false, true},
        {"{\"a\":1}\xC2\xA0", false, true},  // no-break space is not JSON white space
        {"123abc", false, true},
        {"[1,2]]", false, true},
        {"true false", false, true},
        {"", false, false},
        {" \r\n\t ", false, false},
        {R"({"a":)", false, false},
        {"\xEF\xBB\xBF{}", false, false},  // byte-order mark
        {R"({"a":1,})", false, false},     // a syntax error inside the first value
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!readWhole(c.text).error, c.wholeOk) << c.text;
        EXPECT_EQ(!readFirst(c.text).error, c.firstOk) << c.text;
    }
    auto first = readFirst(R"({"a":1} garbage)");
    ASSERT_NE(first.value.find("a"), nullptr);
    EXPECT_EQ(*first.value.find("a")->asNumber(), 1.0);
    EXPECT_EQ(*readFirst("123abc").value.asNumber(), 123.0);
}

TEST(Reader, ErrorTexts) {
    const struct {
        std::string text, error;
    } cases[] = {
        {"", "unexpected end of JSON input"},
        {"  ", "unexpected end of JSON input"},
        {"[1,2", "unexpected end of JSON input"},
        {"\"abc", "unexpected end of JSON input"},
        {"x", "invalid character 'x' looking for beginning of value"},
        {"\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value"},
        {"[1,]", "invalid character ']' looking for beginning of value"},
        {"[1 2]", "invalid character '2' after array element"},
        {R"({"a" 1})", "invalid character '1' after object key"},
        {R"({"a": x})", "invalid character 'x' looking for beginning of value"},
        {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
        {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
        {"{1:2}", "invalid character '1' looking for beginning of object key string"},
        {"\"a\nb\"", "invalid character '\\x0a' in string literal"},
        {R"("\x")", "invalid character 'x' in string escape code"},
        {R"("\u12g4")", "invalid character 'g' in string escape code"},
        {"[tru!]", "invalid character '!' in literal true (expecting 'e')"},
        {"nul", "unexpected end of JSON input"},
        {"[fals]", "invalid character ']' in literal false (expecting 'e')"},
        {"[nil]", "invalid character 'i' in literal null (expecting 'u')"},
        {"[-x]", "invalid character 'x' in numeric literal"},
        {"[1.]", "invalid character ']' in numeric literal"},
        {R"({"a":1}x)", "invalid character 'x' after top-level value"},
        {"1e400", "number out of range"},
    };
    for (const auto& c : cases) {
        auto r = readWhole(c.text);
        ASSERT_TRUE(r.error) << c.text;
        EXPECT_EQ(*r.error, c.error) << c.text;
        EXPECT_TRUE(r.value.isNull());
    }
}

TEST(Reader, ErrorTextsNeverQuoteStringContents) {
    auto r = readWhole(R"({"dify_key":"sk-secret-value", "x": })");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->find("secret"), std::string::npos) << *r.error;
}

std::string nested(std::size_t depth, std::string_view open, std::string_view close,
                   std::string_view middle = "") {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += middle;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
}

TEST(Reader, NestingUpTo10000) {
    EXPECT_FALSE(readWhole(nested(10000, "[", "]")).error);
    EXPECT_FALSE(readWhole("[" + nested(4999, R"({"a":[)", "]}") + "]").error);
    EXPECT_FALSE(readWhole(nested(10000, R"({"a":)", "}", "1")).error);
    for (const std::string& deep :
         {nested(10001, "[", "]"), nested(10001, R"({"a":)", "}", "1"), std::string(100000, '[')}) {
        auto r = readWhole(deep);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(*r.error, "exceeded max depth");
    }
}

TEST(Reader, StringsReplaceSurrogatesAndInvalidBytes) {
    const struct {
        std::string text, value;
    } cases[] = {
        {R"("\ud800")", kFFFD},
        {R"("\udc00")", kFFFD},
        {R"("\ud800\udc00")", "\xF0\x90\x80\x80"},
        {R"("\uD834\uDD1E")", "\xF0\x9D\x84\x9E"},
        {R"("\ud800\ud800\udc00")", kFFFD + "\xF0\x90\x80\x80"},
        {R"("\udd1e\ud834")", kFFFD + kFFFD},
        {R"("\ud800x")", kFFFD + "x"},
        {R"("\ud800\n")", kFFFD + "\n"},
        {R"("\ud800\u0041")", kFFFD + "A"},
        {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
        {R"("\"\ud800")", "\"" + kFFFD},
        {R"("\u00e9\u4e2d")", "é中"},
        {"\"\xFF\"", kFFFD},
        {"\"a\xE4\xB8\"", "a" + kFFFD + kFFFD},
        {"\"\xED\xA0\x80\"", kFFFD + kFFFD + kFFFD},
        {"\"\xC0\xAF\"", kFFFD + kFFFD},
        {"\"\xE4\xB8\\n\"", kFFFD + kFFFD + "\n"},
        {"\"中文\"", "中文"},
    };
    for (const auto& c : cases) {
        auto r = readWhole(c.text);
        ASSERT_FALSE(r.error) << c.text << ": " << *r.error;
        ASSERT_NE(r.value.asString(), nullptr);
        EXPECT_EQ(*r.value.asString(), c.value) << c.text;
    }
    auto key = readWhole("{\"\\ud800\xFF\":1}");
    ASSERT_FALSE(key.error);
    EXPECT_EQ(key.value.asObject()->at(0).name, kFFFD + kFFFD);
}

TEST(Reader, NumbersCorrectlyRounded) {
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"0", 0.0},
        {"0.1", 0.1},
        {"-12.5e1", -125.0},
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
        {"2.2250738585072012e-308", 2.2250738585072012e-308},
        {"4.9406564584124654e-324", 4.9406564584124654e-324},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"9007199254740993", 9007199254740992.0},
        {"18446744073709551616", 18446744073709551616.0},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"0.30000000000000004", 0.30000000000000004},
        {"1e-400", 0.0},
        {"1e-99999999999", 0.0},
        {"0e99999999999", 0.0},
    };
    for (const auto& c : cases) {
        auto r = readWhole(c.text);
        ASSERT_FALSE(r.error) << c.text << ": " << *r.error;
        EXPECT_EQ(*r.value.asNumber(), c.value) << c.text;
    }
    for (const char* negativeZero : {"-0", "-0.0", "-1e-400"}) {
        auto r = readWhole(negativeZero);
        ASSERT_FALSE(r.error);
        EXPECT_TRUE(std::signbit(*r.value.asNumber())) << negativeZero;
    }
    for (const char* outOfRange : {"1e400", "-1e400", "[1.5e+9999]", "1e99999999999", "1e309"}) {
        auto r = readWhole(outOfRange);
        ASSERT_TRUE(r.error) << outOfRange;
        EXPECT_EQ(*r.error, "number out of range");
    }
}

TEST(Reader, GenericValuesKeepOrderAndRepeats) {
    auto r = readWhole(R"({"b":[true,false,null,"s",1],"a":{"x":1},"b":2})");
    ASSERT_FALSE(r.error);
    const Object& o = *r.value.asObject();
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[0].name, "b");
    EXPECT_EQ(o[1].name, "a");
    const Array& list = *o[0].value.asArray();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_TRUE(*list[0].asBool());
    EXPECT_FALSE(*list[1].asBool());
    EXPECT_TRUE(list[2].isNull());
    EXPECT_EQ(*list[3].asString(), "s");
    EXPECT_EQ(*r.value.find("b")->asNumber(), 2.0);  // last occurrence
    EXPECT_EQ(*r.value.find("a")->find("x")->asNumber(), 1.0);
    EXPECT_EQ(r.value.find("x"), nullptr);
    EXPECT_EQ(list[0].find("x"), nullptr);
    EXPECT_EQ(toJson(r.value), R"({"a":{"x":1},"b":2})");
}

// ---- binding ---------------------------------------------------------------------------------

TEST(Binding, KeyMatching) {
    const struct {
        const char* key;
        const char* name;
        bool match;
    } cases[] = {
        {"dify_key", "dify_key", true},
        {"dify_key", "DIFY_KEY", true},
        {"dify_key", "Dify_Key", true},
        {"lastName", "LASTNAME", true},
        {"dify_key",
         "dify_\xE2\x84\xAA"
         "ey",
         true},  // Kelvin sign
        {"dify_key",
         "dify_\xE2\x84\xAA"
         "EY",
         true},
        {"proxy", "pro\xE2\x84\xAAy", false},  // Kelvin sign is only k
        {"secret",
         "\xC5\xBF"
         "ecret",
         true},  // long s
        {"secret",
         "\xC5\xBF"
         "ECRET",
         true},
        {"dify_key", "dify-key", false},
        {"dify_key", "difykey", false},
        {"dify_key", "dify_keys", false},
        {"dify_key", "dify_ke", false},
        {"dify_key", "", false},
        {"dify_key", "\xEF\xBD\x84ify_key", false},  // fullwidth d
        {"a", "\xC3\x81", false},                    // Á is not a
    };
    for (const auto& c : cases) EXPECT_EQ(keyMatches(c.key, c.name), c.match) << c.name;
}

struct Record {
    std::string key, url;
    std::vector<std::string> tags{"untouched"};

    std::optional<std::string> bind(Value& v) {
        const FieldBinding fields[] = {
            {"dify_key", bindTo(key)}, {"dify_url", bindTo(url)}, {"tags", bindTo(tags)}};
        return bindObject(v, "Rec", fields);
    }
};

std::pair<Record, std::optional<std::string>> bind(std::string_view text,
                                                   std::string presetUrl = "") {
    auto r = readWhole(text);
    EXPECT_FALSE(r.error) << text;
    Record rec;
    rec.url = std::move(presetUrl);
    auto error = rec.bind(r.value);
    return {rec, error};
}

TEST(Binding, CaseInsensitiveAndLaterWins) {
    const struct {
        const char* text;
        const char* key;
    } cases[] = {
        {R"({"DIFY_KEY":"a"})", "a"},
        {"{\"dify_\xE2\x84\xAA"
         "ey\":\"k\"}",
         "k"},
        {R"({"dify_key":"a","DIFY_KEY":"b"})", "b"},
        {R"({"DIFY_KEY":"b","dify_key":"a"})", "a"},
        {R"({"dify_key":"a","Dify_Key":"b","dify_key":"c"})", "c"},
        {R"({"dify_key":"a","dify_key":null})", "a"},
        {R"({"dify-key":"a","other":1})", ""},
    };
    for (const auto& c : cases) {
        auto [rec, error] = bind(c.text);
        EXPECT_FALSE(error) << c.text;
        EXPECT_EQ(rec.key, c.key) << c.text;
    }
}

TEST(Binding, ExactNameBeatsFoldedName) {
    std::string lower, upper;
    const FieldBinding fields[] = {{"name", bindTo(lower)}, {"NAME", bindTo(upper)}};
    auto r = readWhole(R"({"NAME":"u","name":"l","Name":"x"})");
    EXPECT_FALSE(bindObject(r.value, "R", fields));
    EXPECT_EQ(lower, "x");  // "Name" matches no key exactly; the first folded match takes it
    EXPECT_EQ(upper, "u");
}

TEST(Binding, NullLeavesFieldsAndWrongTypeCarriesOn) {
    {
        auto [rec, error] = bind(R"({"dify_url":null,"tags":null})", "preset");
        EXPECT_FALSE(error);
        EXPECT_EQ(rec.url, "preset");
        EXPECT_EQ(rec.tags, std::vector<std::string>{"untouched"});
    }
    {
        auto [rec, error] = bind(R"({"dify_key":12,"dify_url":"u","tags":true,"DIFY_KEY":{}})");
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, "Rec.dify_key: cannot unmarshal number into string");
        EXPECT_EQ(rec.key, "");
        EXPECT_EQ(rec.url, "u");
        EXPECT_EQ(rec.tags, std::vector<std::string>{"untouched"});
    }
    {
        auto [rec, error] = bind(R"({"tags":"x"})");
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, "Rec.tags: cannot unmarshal string into list of strings");
        EXPECT_EQ(rec.tags, std::vector<std::string>{"untouched"});
    }
}

TEST(Binding, Lists) {
    {
        auto [rec, error] = bind(R"({"tags":["a",null,"b"]})");
        EXPECT_FALSE(error);
        EXPECT_EQ(rec.tags, (std::vector<std::string>{"a", "", "b"}));
    }
    {
        auto [rec, error] = bind(R"({"tags":[]})");
        EXPECT_FALSE(error);
        EXPECT_TRUE(rec.tags.empty());
    }
    {
        auto [rec, error] = bind(R"({"tags":["a",7,"b"],"dify_key":"k"})");
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, "Rec.tags: cannot unmarshal number into string (list element 1)");
        EXPECT_EQ(rec.tags, (std::vector<std::string>{"a", "", "b"}));
        EXPECT_EQ(rec.key, "k");
    }
}

TEST(Binding, TopLevelValue) {
    const struct {
        const char* text;
        std::optional<std::string> error;
    } cases[] = {
        {"null", std::nullopt},
        {"{}", std::nullopt},
        {"[]", "Rec: cannot unmarshal array into object"},
        {R"("dify_key")", "Rec: cannot unmarshal string into object"},
        {"1", "Rec: cannot unmarshal number into object"},
        {"false", "Rec: cannot unmarshal bool into object"},
    };
    for (const auto& c : cases) {
        auto [rec, error] = bind(c.text);
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(rec.key, "");
    }
}

TEST(Binding, ErrorsNameTypesNotValues) {
    auto [rec, error] = bind(R"({"dify_url":["sk-secret"],"tags":[{"k":"sk-secret"}]})");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->find("secret"), std::string::npos);
}

// ---- the public parsing test suite -----------------------------------------------------------

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Files whose outcome RFC 8259 leaves open: these are rejected (out-of-range numbers, UTF-16
// and byte-order marks); every other i_ file is accepted (surrogates and bad bytes replaced,
// underflow to zero, deep nesting within the limit).
const std::set<std::string> kImplementationRejects = {
    "i_number_huge_exp.json",
    "i_number_neg_int_huge_exp.json",
    "i_number_pos_double_huge_exp.json",
    "i_number_real_neg_overflow.json",
    "i_number_real_pos_overflow.json",
    "i_string_UTF-16LE_with_BOM.json",
    "i_string_utf16BE_no_BOM.json",
    "i_string_utf16LE_no_BOM.json",
    "i_structure_UTF-8_BOM_empty_object.json",
};

TEST(ParsingSuite, EveryFileHasTheExpectedOutcome) {
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(JSON_TESTSUITE_DIR)) {
        const std::string name = entry.path().filename().string();
        const std::string text = slurp(entry.path());
        const auto whole = readWhole(text);
        readFirst(text);
        bool accept;
        if (name.starts_with("y_")) {
            accept = true;
        } else if (name.starts_with("n_")) {
            accept = false;
        } else if (name.starts_with("i_")) {
            accept = !kImplementationRejects.contains(name);
        } else {
            continue;
        }
        ++seen;
        EXPECT_EQ(!whole.error, accept) << name << (whole.error ? ": " + *whole.error : "");
        if (!whole.error) {
            // What was read writes out as JSON that reads back to the same text again.
            const std::string once = toJson(whole.value);
            const auto again = readWhole(once);
            ASSERT_FALSE(again.error) << name;
            EXPECT_EQ(toJson(again.value), once) << name;
        }
    }
    EXPECT_GT(seen, 300u);
}

}  // namespace
}  // namespace json
