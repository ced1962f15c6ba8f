/*
 * Differential tests for json::Scanner, which validates a whole text but keeps only a top-level
 * object's members as raw slices. A shared corpus, and random byte mutations of it, must get the
 * same accept or refuse answer from the scanner as from parse_strict. On accepted text, value_of
 * must build the same tree. Further tests cover member lookup, compact_text and string_text,
 * integer_value's 64-bit range, and each_element's walk over an array.
 */
#include <vk/json.hpp>
#include <vk/json_scan.hpp>

#include <gtest/gtest.h>

#include "nesting.hpp"

#include <random>
#include <string>
#include <vector>

namespace json = vk::json;

namespace {

using json_test::nested;

std::string object_with_keys(int n, const std::string& last) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) out += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return out + "\"" + last + "\":0}";
}

// The scanner takes exactly what the tree reader takes.
const std::vector<std::string>& corpus() {
  // A function-local static, so the list is built once and shared by both differential tests.
  static const std::vector<std::string> cases = {
      // accepted
      R"({"type":"x","n":-0.5e+3,"a":[true,false,null,{}],"o":{"a":{"a":1}}})",
      " \t\r\n{ \"a\" : [ 1 , 2 ] } \n",
      "5", "-0", "0.0", "1E2", "1e-400", "\"\"", "[]", "{}", "null",
      R"("\"\\\/\b\f\n\r\t\u0000\u00e9\ud83d\ude00")",
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
      "123456789012345678901234567890",
      R"({"a":1,"A":1,"a ":1})", R"({"\u0061":1,"\u0062":2,"ab":3})",
      object_with_keys(40, "k40"),
      nested(1000),
      "[1,22,255,0,-1,1.5,1e2,300 , 4,\n5]", "[7,\"x\",[8,9],{\"a\":10}]", "[" + std::string(308, '9') + ",1]",
      // refused
      "", " ", "{", "}", "[1,]", "[,1]", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{,}", "{1:2}", "01", "-", "1.",
      ".5", "1e", "1e+", "+1", "NaN", "Infinity", "tru", "nul", "[1] x", "{} {}", "1e400", "-1e309",
      std::string(309, '9'), "\"abc", "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"", R"("\ud800")", R"("\udc00")",
      R"("\ud800\u0041")", "\"a\tb\"", "\"\x01\"", "\"\xFF\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"", "\xEF\xBB\xBF{}", "{\"a\":1,\"a\":2}",
      R"({"x":[{"k":1},{"k":1,"k":2}]})", R"({"a":1,"\u0061":2})", R"({"\u0061b":1,"x":0,"a\u0062":2})",
      object_with_keys(40, "k7"), object_with_keys(16, "\u006b7"),
      object_with_keys(40, "\\u006b7"), nested(1001), std::string("[1]\0[2]", 7), std::string("\"a\0\"", 4),
      "{\"a\":1}\xC2\xA0",
      "[1,2,]", "[1,01]", "[1,2", "[1,2,", "[1,2 x]", "[1,-]", "[" + std::string(309, '9') + ",1]",
  };
  return cases;
}

// What the scanner accepts, value_of builds as the strict reader does (a float stays a float).
void expect_same_tree(std::string_view text, const vk::Result<json::Value>& strict) {
  if (strict.ok()) EXPECT_EQ(json::dump_compact(json::value_of(text)), json::dump_compact(*strict)) << text;
}

// These numbers cover -0, floats, values just past the 64-bit limits and underflowing exponents.
// All must scan, and value_of must match parse_strict's tree on them.
TEST(Scanner, AcceptsExactlyWhatTheStrictReaderAccepts) {
  json::Scanner scanner;
  const std::vector<std::string> numbers = {"[-0,0,-0.0,7.0,1e2,18446744073709551615,18446744073709551616]",
                                            "[-9223372036854775808,-9223372036854775809,4.9e-324,2.4e-324,-1e-400]",
                                            "[1.7976931348623157e308,0.1,123.456e-7]"};
  for (const auto& text : numbers) EXPECT_TRUE(scanner.scan(text).ok());
  for (const auto& text : corpus()) {
    SCOPED_TRACE(text.substr(0, 40));
    const auto strict = json::parse_strict(text);
    EXPECT_EQ(scanner.scan(text).ok(), strict.ok());
    expect_same_tree(text, strict);
  }
  for (const auto& text : numbers) expect_same_tree(text, json::parse_strict(text));
}

TEST(Scanner, AgreesWithTheStrictReaderOnMutatedInput) {
  // Every corpus entry with bytes replaced, inserted or dropped at random: a cheap differential fuzz.
  const std::string alphabet = "{}[]\":,\\ u0123456789abcdefeE+-.tnrl\x01\x7F\xC3\xA9\xED\xF0\x80\xBF";
  // The fixed seed makes every run apply the same edits, so a failure reproduces.
  std::mt19937 rng(7);
  json::Scanner scanner;
  for (int round = 0; round < 20000; ++round) {
    std::string text = corpus()[rng() % corpus().size()];
    // Long entries, such as nested(1000) and the 309-digit numbers, are never mutated.
    if (text.size() > 200) continue;
    // One to three edits, each a one-byte replace, insert or delete drawn from the alphabet. An
    // empty text can only take an insert at 0.
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      const std::size_t at = text.empty() ? 0 : rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: if (!text.empty()) text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: if (!text.empty()) text.erase(at, 1); break;
      }
    }
    const auto strict = json::parse_strict(text);
    // ASSERT stops at the first disagreement and prints the mutated text.
    ASSERT_EQ(scanner.scan(text).ok(), strict.ok()) << text;
    expect_same_tree(text, strict);
  }
}

TEST(Scanner, KeepsTheTopLevelMembersAsRawText) {
  json::Scanner scanner;
  ASSERT_TRUE(scanner.scan(R"( {"type":"ready", "t\u0079pe2" : { "a" : [1, "x y"] },"n":[1,2],"s":"a\"b","b":true} )").ok());
  EXPECT_EQ(scanner.kind(), json::Kind::Object);
  struct Expected {
    std::string key, value;
    json::Kind kind;
    bool compact;
  };
  const std::vector<Expected> expected = {
      {"type", R"("ready")", json::Kind::String, true},
      {"type2", R"({ "a" : [1, "x y"] })", json::Kind::Object, false},
      {"n", "[1,2]", json::Kind::Array, true},
      {"s", R"("a\"b")", json::Kind::String, true},
      {"b", "true", json::Kind::True, true},
  };
  ASSERT_EQ(scanner.members().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& m = scanner.members()[i];
    EXPECT_EQ(m.key, expected[i].key);
    EXPECT_EQ(m.value, expected[i].value);
    EXPECT_EQ(m.kind, expected[i].kind);
    EXPECT_EQ(m.compact, expected[i].compact) << m.key;
  }
  EXPECT_EQ(scanner.find("type2"), &scanner.members()[1]);
  EXPECT_EQ(scanner.find("missing"), nullptr);
  EXPECT_EQ(json::compact_text(scanner.find("type2")->value), R"({"a":[1,"x y"]})");
  EXPECT_EQ(json::string_text(scanner.find("s")->value), "a\"b");
  // string_text strips the quotes and decodes escapes, joining a surrogate pair into one four-byte
  // UTF-8 sequence.
  EXPECT_EQ(json::string_text(R"("\u00e9\ud83d\ude00\n\/")"), "\xC3\xA9\xF0\x9F\x98\x80\n/");

  // Only an object has members; a failed scan leaves none.
  ASSERT_TRUE(scanner.scan(R"([{"a":1}])").ok());
  EXPECT_EQ(scanner.kind(), json::Kind::Array);
  EXPECT_TRUE(scanner.members().empty());
  EXPECT_FALSE(scanner.scan(R"({"a":1,"a":2})").ok());
  EXPECT_TRUE(scanner.members().empty());
}

// integer_value works on raw member text with the same range as as_i64.
TEST(Scanner, IntegerValueTakesSigned64BitIntegersOnly) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"7", 7},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"7.0", std::nullopt},
      {"1e2", std::nullopt},
  };
  for (const auto& [raw, value] : cases) EXPECT_EQ(json::integer_value(raw), value) << raw;
}

// Elements are cut where the array's own commas are, never at a comma, bracket or quote inside a
// string or a nested value; the walk stops when asked to.
TEST(Scanner, EachElementWalksTheTopLevelOfAnArray) {
  const struct {
    std::string array;
    std::vector<std::string> elements;
  } cases[] = {
      {"[]", {}},
      {" [ ] ", {}},
      {"[1,-0.5e3,true,false,null]", {"1", "-0.5e3", "true", "false", "null"}},
      {"[ 1 ,\n2\t,\r3 ]", {"1", "2", "3"}},
      {R"(["a,]","\"],[","\\"])", {R"("a,]")", R"("\"],[")", R"("\\")"}},
      {R"([[1,[2]],{"a":"}]","b":[{}]},[]])", {"[1,[2]]", R"({"a":"}]","b":[{}]})", "[]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.array);
    ASSERT_TRUE(json::Scanner().scan(c.array).ok());
    std::vector<std::string> got;
    // Each element must scan on its own with a matching Kind. Returning true keeps the walk going.
    json::each_element(c.array, [&](std::string_view e, json::Kind kind) {
      got.emplace_back(e);
      json::Scanner one;
      EXPECT_TRUE(one.scan(e).ok()) << e;
      EXPECT_EQ(kind, one.kind()) << e;
      return true;
    });
    EXPECT_EQ(got, c.elements);
  }
  int seen = 0;
  // The callback sees 1 and returns true with seen at 1, then sees 2 and returns false with seen
  // at 2, so 3 is never visited.
  json::each_element("[1,2,3]", [&](std::string_view, json::Kind) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

}  // namespace
