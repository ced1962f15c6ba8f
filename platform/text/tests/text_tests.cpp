#include <vk/text.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <future>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace text = vk::text;

namespace {

// Decodes by arithmetic rather than by byte ranges, so the table-driven checker is compared against a
// second reading of the rules.
std::size_t reference_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool reference_valid(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = reference_length(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

TEST(Utf8, AgreesWithArithmeticDecodingOnEveryShortSequence) {
  // Every one- and two-byte input, every three-byte input with a three-byte lead, and four-byte inputs
  // over the bytes where the rules change.
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xF4, 0xFF};
  std::vector<std::string> inputs;
  for (int a = 0; a < 256; ++a) {
    inputs.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) inputs.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  for (int a = 0xE0; a <= 0xEF; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c = 0; c < 256; ++c) inputs.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
    }
  }
  for (int a = 0xF0; a <= 0xF7; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (unsigned char c : edges) {
        for (unsigned char d : edges) {
          inputs.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
        }
      }
    }
  }
  std::size_t mismatches = 0;
  for (const std::string& s : inputs) {
    if (text::utf8_sequence_length(s) != reference_length(s) || text::is_utf8(s) != reference_valid(s)) {
      if (++mismatches < 10) ADD_FAILURE() << "bytes " << testing::PrintToString(s);
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(text::utf8_sequence_length(""), 0u);
}

// The ASCII fast path reads words of 8 and 32 bytes: a bad or non-ASCII byte must be found at every
// offset, including the last bytes of a word and the tail after the last whole word.
TEST(Utf8, FindsAFaultAtEveryOffsetOfALongAsciiRun) {
  struct Insert {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const std::vector<Insert> inserts = {
      {"two-byte", "\xC3\xA9", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"lone continuation", "\x80", false},
      {"cut sequence", "\xE2\x82", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"overlong", "\xC0\xAF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  for (const auto& insert : inserts) {
    for (std::size_t len : {7u, 8u, 31u, 32u, 33u, 70u}) {
      for (std::size_t at = 0; at <= len; ++at) {
        std::string s(len, 'a');
        s.insert(at, insert.bytes);
        EXPECT_EQ(text::is_utf8(s), insert.valid) << insert.name << " at " << at << " of " << len;
      }
    }
  }
  // A sequence cut by the end of the input.
  EXPECT_FALSE(text::is_utf8(std::string(40, 'a') + "\xF0\x9F\x98"));
  EXPECT_TRUE(text::is_utf8(""));
  EXPECT_TRUE(text::is_utf8(std::string("a\0b", 3)));
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"", ""},
      {"plain \xC3\xA9\xF0\x9F\x98\x80", "plain \xC3\xA9\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                        // one cut sequence, one replacement
      {"\xE2\x82" "a", r + "a"},
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98\xE2\x82\xAC", r + "\xE2\x82\xAC"},  // the breaking byte starts the next sequence
      {"\xC0\xAF", r + r},                    // no lead byte of a valid sequence
      {"\xED\xA0\x80", r + r + r},            // a surrogate is three faults
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\x80\x80", r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(text::to_utf8_lossy(c.input), c.expected) << testing::PrintToString(c.input);
}

TEST(Trim, TrimsWhiteSpaceCharactersOnly) {
  // Every White_Space code point, in UTF-8.
  const std::string all =
      "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80"
      "\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83\xE2\x80\x84\xE2\x80\x85\xE2\x80\x86\xE2\x80\x87"
      "\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {all, ""},
      {all + "x" + all, "x"},
      {" a b ", "a b"},
      {"\xC3\xA9\xE3\x80\x80", "\xC3\xA9"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not white space
      {"\xE1\xA0\x8E", "\xE1\xA0\x8E"},                          // nor U+180E
      {"\xE2\x80\x8C", "\xE2\x80\x8C"},                          // nor U+200C
      {"\xE2\x80", "\xE2\x80"},                                  // a cut sequence stays
      {"\xA0x\xA0", "\xA0x\xA0"},                                // so does a lone continuation byte
      {"\xC2\xC2\xA0", "\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim(c.input), c.expected) << testing::PrintToString(c.input);
}

TEST(Base64Url, UrlSafeAlphabetWithoutPadding) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The standard's test vectors, and the two characters that differ from plain Base64.
  const std::vector<Case> cases = {
      {"", ""},          {"f", "Zg"},         {"fo", "Zm8"},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF\xBF", "-_-_"},
      {"\xFB\xFF", "-_8"},
  };
  for (const auto& c : cases) {
    const auto* data = reinterpret_cast<const unsigned char*>(c.input.data());
    EXPECT_EQ(text::base64url({data, c.input.size()}), c.expected) << c.input;
  }
}

TEST(AsciiCase, OnlyTheLettersAToZFold) {
  // The neighbours of 'A'..'Z' and 'a'..'z', and pairs that differ by the case bit without being
  // letters ('@' and '`', '[' and '{'), or that a Latin-1 locale would fold (0xC9 and 0xE9).
  EXPECT_EQ(text::ascii_lower("@AZ[`az{ Host-Name \xC9\xE9"), "@az[`az{ host-name \xC9\xE9");
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Host", "hOST", true},      {"host", "hosts", false}, {"", "", true},
      {"@", "`", false},           {"[", "{", false},        {"\xC9", "\xE9", false},
      {"Content-Length", "content-length", true},           {"abc", "abd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::ascii_iequals(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    EXPECT_EQ(text::ascii_iequals(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
  static_assert(text::ascii_istarts_with("Sec-Fetch-Mode", "sec-fetch-"));
  EXPECT_TRUE(text::ascii_istarts_with("Access-Control-Allow", "access-control-"));
  EXPECT_TRUE(text::ascii_istarts_with("x", ""));
  EXPECT_FALSE(text::ascii_istarts_with("sec", "sec-"));
  EXPECT_FALSE(text::ascii_istarts_with("Sec_Fetch", "sec-"));
}

// Paths carried as UTF-8 text come back as the same text, split where the file system splits them.
TEST(Utf8Path, NamesRoundTripThroughPaths) {
  const struct {
    std::string text;
    std::string filename;
  } cases[] = {
      {"docs/Jos\xC3\xA9/\xE5\x9B\xBE.txt", "\xE5\x9B\xBE.txt"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto path = text::utf8_path(c.text);
    EXPECT_EQ(text::path_utf8(path), c.text);
    EXPECT_EQ(text::path_utf8(path.filename()), c.filename) << c.text;
  }
}

// Error codes of every run time read as UTF-8 text in the run time's words: on Windows the system's
// codes come from the system (the run times word them in the ANSI code page there); the other
// categories keep their texts.
TEST(SystemErrorText, RunTimesWordsInUtf8) {
#ifdef _WIN32
  const int denied = ERROR_ACCESS_DENIED;
#else
  const int denied = EACCES;
#endif
  const boost::system::error_code refused = boost::asio::error::connection_refused;
  const boost::system::error_code eof = boost::asio::error::eof;
  const struct {
    const char* what;
    std::string got;
    std::string run_time;  // the text the run time gives
  } cases[] = {
      {"std system", text::system_error_text(std::error_code(denied, std::system_category())),
       std::system_category().message(denied)},
      {"Boost system", text::system_error_text(boost::system::error_code(denied, boost::system::system_category())),
       boost::system::system_category().message(denied)},
      {"Asio's socket code", text::system_error_text(refused), refused.message()},
      {"std generic", text::system_error_text(std::make_error_code(std::errc::permission_denied)),
       std::generic_category().message(EACCES)},
      {"Asio's own", text::system_error_text(eof), eof.message()},
      {"another category", text::system_error_text(std::make_error_code(std::future_errc::no_state)),
       std::future_category().message(static_cast<int>(std::future_errc::no_state))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.got.empty());
    EXPECT_TRUE(text::is_utf8(c.got)) << c.got;
    // Where the run time's text is ASCII, its code page changes nothing: the words are the same.
    const bool ascii = std::all_of(c.run_time.begin(), c.run_time.end(), [](char ch) { return ch >= 0; });
    if (ascii) EXPECT_EQ(c.got, c.run_time);
  }
}

// Callers branch on an OS error's kind and code: only the system's categories give one; every
// category keeps its text.
TEST(SystemError, SystemCodesAreOsErrorsWithTheirValue) {
  const boost::system::error_code refused = boost::asio::error::connection_refused;
  const boost::system::error_code eof = boost::asio::error::eof;
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  const struct {
    const char* what;
    vk::Error got;
    std::string text;
    vk::ErrorKind kind;
    int code;
  } cases[] = {
      {"Asio's socket code", text::system_error(refused), text::system_error_text(refused), vk::ErrorKind::os,
       refused.value()},
      {"std generic, with context", text::system_error(denied, "cannot open x"),
       "cannot open x: " + text::system_error_text(denied), vk::ErrorKind::os, EACCES},
      {"Asio's own", text::system_error(eof), text::system_error_text(eof), vk::ErrorKind::other, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got.message, c.text);
    EXPECT_EQ(c.got.kind, c.kind);
    EXPECT_EQ(c.got.code, c.code);
  }
}

TEST(WindowsDeviceNames, AnyCaseAnyExtensionOnlyTheseNames) {
  const std::pair<std::string_view, bool> cases[] = {
      {"CON", true},          {"con.txt", true},        {"Aux.tar.gz", true},       {"nul", true},
      {"PRN", true},          {"CON .txt", true},       {"CONIN$", true},           {"conout$.log", true},
      {"COM1", true},         {"lpt9.exe", true},       {"COM\xC2\xB9", true},      {"lpt\xC2\xB3.x", true},
      {"COM0", false},        {"COM10", false},         {"LPT", false},             {"COM\xE2\x81\xB4", false},
      {"COM\xC2\xB9\xC2\xB9", false}, {"CONSOLE", false}, {"my con.txt", false},  {" CON", false},
      {"CONIN", false},       {"CONOUT$x", false},      {"", false},                {".CON", false},
  };
  for (const auto& [name, device] : cases) EXPECT_EQ(text::is_windows_device_name(name), device) << name;
}

}  // namespace
