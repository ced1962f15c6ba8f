/*
 * Tests for CallArgs, the reader of a Call's arguments: key lookups by payload kind, typed reads
 * with their exact error texts, flags with defaults, nested option maps, and raw lookups that hand
 * back a value's text as sent. Each test builds a Call through call_with and checks either the
 * read value or the error string word for word.
 */
#include <webshell/args.hpp>

#include <gtest/gtest.h>

namespace {

using webshell::CallArgs;

// The command is always "cmd", so every expected error text below names `cmd`; `raw` set to true
// marks a bytes payload, against which every key lookup fails.
webshell::Call call_with(std::string json, bool raw = false) {
  webshell::Call c;
  c.command = "cmd";
  c.json = std::move(json);
  c.raw = raw;
  return c;
}

// What a lookup of "k" answers: the value as JSON, "(none)", or the error text.
std::string look_up(const CallArgs& args, bool required) {
  // find answers three ways: an error text, an empty pointer when the key is absent (or null and
  // not required), or the value, which is dumped as JSON.
  auto found = args.find("k", required);
  if (!found) return found.error();
  return *found ? (*found)->dump() : "(none)";
}

TEST(CallArgs, LookupsByPayload) {
  // Each row pairs a payload with what a required and an optional lookup of "k" give; a null value
  // counts as present when required ("null") but as absent when optional ("(none)").
  const struct {
    const char* json;
    bool raw;
    const char* required;
    const char* optional;
  } cases[] = {
      {R"({"k":1})", false, "1", "1"},
      {R"({"k":null})", false, "null", "(none)"},
      {"{}", false, "command cmd missing required key k", "(none)"},
      {"", false, "command cmd missing required key k", "(none)"},  // no text reads as {}
      {"[1]", false, "command cmd missing required key k", "(none)"},
      {"", true, "command cmd expected a value for key k but the IPC call used a bytes payload",
       "command cmd expected a value for key k but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    const CallArgs args(call_with(c.json, c.raw));
    EXPECT_EQ(look_up(args, true), c.required) << c.json;
    EXPECT_EQ(look_up(args, false), c.optional) << c.json;
  }
  // Text that is not JSON fails only when a key is looked up.
  const CallArgs unreadable(call_with("{nope"));
  // Only the prefix is compared, since the parser's own message follows it.
  EXPECT_EQ(look_up(unreadable, true).rfind("invalid args for command `cmd`: [json.exception.parse_error.", 0), 0u)
      << look_up(unreadable, true);
}

TEST(CallArgs, TypedReadsNameTheKeyAndTheMismatch) {
  // 4294967295 is the largest u32 and reads back; "big" is one more and is refused as a value,
  // while "f" is refused as a type.
  const CallArgs args(call_with(R"({"s":"x","n":4294967295,"big":4294967296,"neg":-1,"f":1.5,"o":null})"));
  EXPECT_EQ(args.text("s").value(), "x");
  EXPECT_EQ(args.u32("n").value(), 4294967295u);
  EXPECT_EQ(args.optional_text("o").value(), std::nullopt);
  EXPECT_EQ(args.optional_text("absent").value(), std::nullopt);
  const std::string not_text = "invalid args `n` for command `cmd`: invalid type: integer `4294967295`, expected a string";
  EXPECT_EQ(args.text("n").error(), not_text);
  // The optional read relaxes only absence and null, not a wrong type, so both reads give the same
  // error.
  EXPECT_EQ(args.optional_text("n").error(), not_text);
  EXPECT_EQ(args.u32("big").error(),
            "invalid args `big` for command `cmd`: invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(args.u32("neg").error(), "invalid args `neg` for command `cmd`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(args.u32("f").error(),
            "invalid args `f` for command `cmd`: invalid type: floating point `1.5`, expected u32");
}

TEST(CallArgs, Flags) {
  const CallArgs args(call_with(R"({"t":true,"o":null,"s":"yes"})"));
  EXPECT_TRUE(args.flag("t").value());
  // A null optional flag takes the given default, here true.
  EXPECT_TRUE(args.optional_flag("o", true).value());
  EXPECT_FALSE(args.optional_flag("absent", false).value());
  // A required flag sent as null is a bad value, not a default.
  EXPECT_EQ(args.flag("o").error(), "invalid args `o` for command `cmd`: invalid type: null, expected a boolean");
  EXPECT_EQ(args.flag("absent").error(), "command cmd missing required key absent");
  const std::string not_flag = "invalid args `s` for command `cmd`: invalid type: string \"yes\", expected a boolean";
  EXPECT_EQ(args.flag("s").error(), not_flag);
  EXPECT_EQ(args.optional_flag("s", false).error(), not_flag);
}

TEST(CallArgs, OptionsAreAMapAbsentOrNullReadingAsEmpty) {
  const struct {
    const char* json;
    const char* answer;  // what "x" under the options reads as, or the error
  } cases[] = {
      {R"({"o":{"x":"set"}})", "set"},
      {R"({"o":{}})", "(none)"},
      {R"({"o":null})", "(none)"},
      {"{}", "(none)"},
      {R"({"o":1})", "invalid args `o` for command `cmd`: invalid type: integer `1`, expected a map"},
      {R"({"o":"x"})", "invalid args `o` for command `cmd`: invalid type: string \"x\", expected a map"},
      {R"({"o":[]})", "invalid args `o` for command `cmd`: invalid type: sequence, expected a map"},
      {R"({"o":{"x":2}})", "invalid args `x` for command `cmd`: invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const CallArgs args(call_with(c.json));
    // VK_TRY_ASSIGN returns early with the options error; only a readable map goes on to read "x".
    auto x = [&]() -> vk::Result<std::optional<std::string>> {
      VK_TRY_ASSIGN(const CallArgs opts, args.options("o"));
      return opts.optional_text("x");
    }();
    // The last row shows an error from inside the map naming the inner key `x`, not `o`.
    EXPECT_EQ(x ? x->value_or("(none)") : x.error(), c.answer);
  }
}

// Values are handed out as the page wrote them, for readers that must not build a tree (byte arrays).
TEST(CallArgs, RawLookupsGiveTheTextAsSent) {
  // The spacing inside the array and the object is there to show it survives in the raw text.
  const webshell::Call call = call_with(R"({"b":[1, 2,3] ,"o":{"s" : "x"},"n":null})");
  // Both a copy and a moved-in Call are read, so the raw texts must survive either way of building
  // CallArgs.
  for (const CallArgs& args : {CallArgs(call), CallArgs(webshell::Call(call))}) {
    auto b = args.raw("b");
    ASSERT_TRUE(b.ok() && *b);
    EXPECT_EQ((*b)->text, "[1, 2,3]");
    EXPECT_EQ((*b)->kind, vk::json::Kind::Array);
    // An optional raw lookup treats null as absent (a null pointer), while the required one
    // returns an entry of kind Null.
    EXPECT_EQ(args.raw("n", false).value(), nullptr);
    EXPECT_EQ(args.raw("n").value()->kind, vk::json::Kind::Null);
    EXPECT_EQ(args.raw("absent").error(), "command cmd missing required key absent");
    EXPECT_EQ(args.options("o").value().raw("s").value()->text, R"("x")");
  }
  EXPECT_EQ(CallArgs(call_with("", true)).raw("k").error(),
            "command cmd expected a value for key k but the IPC call used a bytes payload");
  // What the JSON library would take but the strict reader refuses is unreadable too.
  const std::string twice = look_up(CallArgs(call_with(R"({"k":1,"k":2})")), true);
  EXPECT_TRUE(twice.starts_with("invalid args for command `cmd`: duplicate key")) << twice;
}

}  // namespace
