/*
 * Table tests for vk::json reading and writing. parse_strict must accept exactly one value and
 * refuse anything else with a readable message giving a line and column or a slash path.
 * parse_strict_ordered keeps key order, while the Value form sorts keys. parse_lenient returns an
 * empty optional instead of an error. The remaining tests pin as_i64's signed 64-bit range,
 * compact and pretty dumping, and ObjectWriter appending fields to a caller's string.
 */
#include <vk/json.hpp>
#include <vk/text.hpp>

#include <gtest/gtest.h>

#include "nesting.hpp"

#include <string>
#include <vector>

namespace json = vk::json;

namespace {

using json_test::nested;

TEST(ParseStrict, AcceptsOneValueAndSortsKeys) {
  struct Case {
    std::string input;
    std::string compact;
  };
  const std::vector<Case> cases = {
      {R"({"b":1,"a":[true,null,"x"]})", R"({"a":[true,null,"x"],"b":1})"},
      {" \t\r\n 5 \n", "5"},
      {R"("h\u00e9")", "\"h\xC3\xA9\""},
      {R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})"},
      {R"({"":1,"a":2})", R"({"":1,"a":2})"},
      {"\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\""},
      {nested(json::max_depth), nested(json::max_depth)},
  };
  for (const auto& c : cases) {
    auto r = json::parse_strict(c.input);
    ASSERT_TRUE(r.ok()) << c.input.substr(0, 40) << ": " << r.error();
    EXPECT_EQ(json::dump_compact(*r), c.compact);
  }
}

// error_part is matched as a substring, so each case pins only the fragment that matters. Paths
// escape keys as in JSON Pointer: in the key a/b~ the slash becomes ~1 and the tilde ~0, giving
// /a~1b~0, and /x/1 names array index 1.
TEST(ParseStrict, RejectsWithAClearText) {
  struct Case {
    std::string input;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"", "unexpected end of input"},
      {"   ", "unexpected end of input"},
      {R"({"a":1} x)", "line 1, column 9"},
      {R"({"a":1}{"a":1})", "expected end of input"},
      {R"({"a":1,"a":2})", R"(duplicate key "a")"},
      {R"({"x":[{"k":1},{"k":1,"k":2}]})", R"(duplicate key "k" in the object at /x/1)"},
      {R"({"a/b~":{"c":1,"c":1}})", R"(in the object at /a~1b~0)"},
      {R"([1,])", "syntax error"},
      {"01", "syntax error"},
      {"NaN", "syntax error"},
      {"// note\n1", "syntax error"},
      {"\"\xFF\"", "ill-formed UTF-8"},
      {"\"\xED\xA0\x80\"", "ill-formed UTF-8"},  // an encoded surrogate
      {R"("\ud800")", "surrogate"},
      {"\xEF\xBB\xBF{}", "byte order mark"},
      {nested(json::max_depth + 1), "nesting deeper than 1000 levels"},
      // A NUL byte does not end the text: what follows it still counts.
      {std::string("[1]\0garbage", 11), "line 1, column 4: NUL byte"},
      {std::string("{\"a\":1}\n\0{\"a\":1}", 16), "line 2, column 1: NUL byte"},
      {std::string("1\0", 2), "NUL byte"},
      {std::string("\"a\0b\"", 5), "NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = json::parse_strict(c.input);
    ASSERT_FALSE(r.ok()) << c.input.substr(0, 40);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.input.substr(0, 40) << " -> " << r.error();
    // Every message must also avoid the text json.exception and be valid UTF-8, even when the
    // input was not.
    EXPECT_EQ(r.error().find("json.exception"), std::string::npos) << r.error();
    EXPECT_TRUE(vk::text::is_utf8(r.error())) << r.error();
  }
}

TEST(ParseStrict, OrderedKeepsDeclaredOrderAndStillRejectsDuplicates) {
  auto r = json::parse_strict_ordered(R"({"type":"x","b":{"z":1,"a":2},"a":3})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::dump_compact(*r), R"({"type":"x","b":{"z":1,"a":2},"a":3})");

  auto dup = json::parse_strict_ordered(R"({"b":{"z":1,"z":2}})");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), R"(duplicate key "z" in the object at /b)");
}

// Lenient parsing keeps the last duplicate and skips a leading byte order mark. Truncated text,
// trailing values, bad UTF-8, over-deep nesting and a NUL byte still yield no value.
TEST(ParseLenient, KeepsTheLastDuplicateAndNeverThrows) {
  auto v = json::parse_lenient(R"({"a":1,"a":2})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::dump_compact(*v), R"({"a":2})");
  EXPECT_TRUE(json::parse_lenient("\xEF\xBB\xBF[1]").has_value());
  const std::vector<std::string> bad_inputs = {"", "{", "[1] 2", "\"\xFF\"", nested(json::max_depth + 1),
                                              std::string("[1]\0[2]", 7)};
  for (const auto& bad : bad_inputs) {
    EXPECT_FALSE(json::parse_lenient(bad).has_value()) << bad.substr(0, 20);
  }
}

// as_i64 must agree for Value and Ordered. Only integer literals from INT64_MIN to INT64_MAX give
// a number, and -0 gives 0. One past either end, 7.0, 1e2 or a non-number gives nullopt.
TEST(AsI64, AcceptsOnlyIntegersWithinSigned64Bits) {
  struct Case {
    std::string input;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"7", 7},
      {"-7", -7},
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"7.0", std::nullopt},
      {"1e2", std::nullopt},
      {"\"7\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = json::parse_strict(c.input);
    ASSERT_TRUE(v.ok()) << c.input;
    EXPECT_EQ(json::as_i64(*v), c.expected) << c.input;
    auto o = json::parse_strict_ordered(c.input);
    ASSERT_TRUE(o.ok()) << c.input;
    EXPECT_EQ(json::as_i64(*o), c.expected) << c.input;
  }
}

TEST(Dump, CompactPassesUtf8ThroughAndEscapesLikeJavaScript) {
  struct Case {
    json::Value value;
    std::string compact;
  };
  const std::vector<Case> cases = {
      {json::Value{{"z", 1}, {"a", "\xC3\xA9\n"}}, "{\"a\":\"\xC3\xA9\\n\",\"z\":1}"},
      {json::Value("\x01\x1F\x7F\"\\/"), R"("\u0001\u001f)" "\x7F" R"(\"\\/")"},
      {json::Value("\xE2\x80\xA8"), "\"\xE2\x80\xA8\""},
      {json::Value("a\xFF" "b"), "\"a\xEF\xBF\xBD" "b\""},  // invalid UTF-8 is replaced, never thrown
      {json::Value::array(), "[]"},
      {json::Value::object(), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump_compact(c.value), c.compact);
}

// dump_pretty indents two spaces per level, writes a colon and a space after each key, and prints
// an empty object as {}.
TEST(Dump, OrderedKeepsOrderAndPrettyIndentsByTwo) {
  json::Ordered o;
  o["type"] = "ready";
  o["b"] = json::Ordered::array({1});
  EXPECT_EQ(json::dump_compact(o), R"({"type":"ready","b":[1]})");
  EXPECT_EQ(json::dump_pretty(o), "{\n  \"type\": \"ready\",\n  \"b\": [\n    1\n  ]\n}");
  EXPECT_EQ(json::dump_pretty(json::Value{{"b", false}, {"a", json::Value::object()}}),
            "{\n  \"a\": {},\n  \"b\": false\n}");
}

// The writer appends, so the leading x stays. bytes writes each byte as a number from 0 to 255 in
// an array, raw inserts its value text unchanged, and the second finish adds nothing.
TEST(ObjectWriter, WritesFieldsInDeclaredOrder) {
  std::string out = "x";
  json::ObjectWriter w(out);
  const std::vector<std::uint8_t> bytes = {0, 255};
  w.value("name", json::Value("a\"b")).bytes("contents", bytes).raw("raw", R"({"k":true})");
  w.value("list", json::Ordered::array({2, 1})).bytes("empty", {});
  w.finish();
  w.finish();
  EXPECT_EQ(out, R"(x{"name":"a\"b","contents":[0,255],"raw":{"k":true},"list":[2,1],"empty":[]})");

  std::string empty;
  json::ObjectWriter(empty).finish();
  EXPECT_EQ(empty, "{}");

  std::string key;
  // Keys are escaped even when the value is raw.
  json::ObjectWriter(key).raw("a\"\n", "1").finish();
  EXPECT_EQ(key, R"({"a\"\n":1})");
}

}  // namespace
