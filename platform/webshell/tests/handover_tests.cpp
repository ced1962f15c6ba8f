/*
 * Checks the hand-over codec. decode_handover must refuse any text that is not a JSON object with
 * a string-array argv and a string cwd, and its error names the rule that failed. encode_handover
 * followed by decode_handover must give back valid UTF-8 argv and cwd unchanged.
 */
#include <webshell/handover.hpp>

#include <gtest/gtest.h>

namespace {

using webshell::decode_handover;
using webshell::encode_handover;

// A text cut short fails the object check first, so it reports as not a JSON object rather than as
// lacking cwd.
TEST(Handover, DecodeRefusesWhatIsNotAHandover) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "hand-over is not a JSON object"},
      {"{\"argv\":[\"a\"],\"cwd\":\"/\"", "hand-over is not a JSON object"},  // cut short
      {"[]", "hand-over is not a JSON object"},
      {"{\"argv\":[]}", "hand-over lacks argv or cwd"},
      {"{\"cwd\":\"/\"}", "hand-over lacks argv or cwd"},
      {"{\"argv\":\"a\",\"cwd\":\"/\"}", "hand-over lacks argv or cwd"},
      {"{\"argv\":[],\"cwd\":7}", "hand-over lacks argv or cwd"},
      {"{\"argv\":[1],\"cwd\":\"/\"}", "hand-over argument is not a string"},
      {"{\"argv\":[\"a\",null],\"cwd\":\"/\"}", "hand-over argument is not a string"},
  };
  for (const auto& c : cases) {
    auto h = decode_handover(c.text);
    ASSERT_FALSE(h.ok()) << c.text;
    EXPECT_EQ(h.error(), c.error) << c.text;
  }
}

// Empty arguments, spaces and backslashes survive the round trip. A stray 0xff in argv or 0xfe in
// cwd is replaced by the three-byte sequence shown instead of failing the hand-over.
TEST(Handover, RoundTripsAndReplacesBytesThatAreNotUtf8) {
  auto ok = decode_handover(encode_handover({{"prog", "--x", "a b", "\xc3\xa9t\xc3\xa9", ""}, "C:\\Users\\u"}));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->argv, (std::vector<std::string>{"prog", "--x", "a b", "\xc3\xa9t\xc3\xa9", ""}));
  EXPECT_EQ(ok->cwd, "C:\\Users\\u");

  auto replaced = decode_handover(encode_handover({{"a\xff"}, "/x\xfe"}));
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(replaced->argv, (std::vector<std::string>{"a\xef\xbf\xbd"}));
  EXPECT_EQ(replaced->cwd, "/x\xef\xbf\xbd");
}

}  // namespace
