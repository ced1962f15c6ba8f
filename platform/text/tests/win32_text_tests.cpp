// The command line must split back into the same arguments, as the C run time of the child does.
#include <vk/text.hpp>
#include <vk/win32_text.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

std::vector<std::wstring> split(const std::wstring& line) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::wstring> out(argv, argv + argc);
  ::LocalFree(argv);
  return out;
}

TEST(CommandLine, SplitsBackIntoTheSameArguments) {
  const std::wstring program = L"C:\\Program Files\\Vorkel\\node.exe";
  const std::vector<std::vector<std::wstring>> cases = {
      {},
      {L"plain", L"--stdio-ipc"},
      {L""},  // an empty argument stays an argument
      {L"a b", L"tab\there", L"new\nline"},
      {L"say \"hi\"", L"\"", L"\"\""},
      {L"C:\\dir\\", L"C:\\dir with space\\", L"\\\\server\\share\\"},
      {L"back\\\\\"quote", L"trailing\\\\"},
      {L"&|<>^%PATH%!", L"caf\u00e9 \u66f4\u65b0", L"\U0001F600"},
  };
  for (const auto& args : cases) {
    auto line = vk::text::command_line(program, args);
    ASSERT_TRUE(line) << line.error();
    std::vector<std::wstring> want = {program};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(split(*line), want) << vk::text::narrow(*line);
    // The arguments alone, as a program's parameters, read the same after its name.
    auto rest = vk::text::command_arguments(args);
    ASSERT_TRUE(rest) << rest.error();
    want[0] = L"p";
    EXPECT_EQ(split(L"p " + *rest), want) << vk::text::narrow(*rest);
  }
}

TEST(CommandLine, RefusesWhatCannotBeQuoted) {
  EXPECT_FALSE(vk::text::command_line(L"C:\\a\"b.exe", {}));
  const std::vector<std::wstring> nul = {std::wstring(L"a\0b", 3)};
  EXPECT_FALSE(vk::text::command_line(L"C:\\a.exe", nul));
  EXPECT_FALSE(vk::text::command_arguments(nul));
}

TEST(Utf16, RoundTripsAndRefusesBadUtf8) {
  const std::string text = "caf\xc3\xa9 \xe6\x9b\xb4\xe6\x96\xb0 \xf0\x9f\x98\x80";
  auto wide = vk::text::widen(text);
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, L"caf\u00e9 \u66f4\u65b0 \U0001F600");
  EXPECT_EQ(vk::text::narrow(*wide), text);
  EXPECT_FALSE(vk::text::widen("\xc3("));
}

// Windows names are UTF-16 that need not be well formed (wine refuses to create such a name, so the
// paths here are values); their text never fails and is always UTF-8.
TEST(Utf16, UnpairedSurrogatesBecomeReplacementCharacters) {
  struct Case {
    std::wstring utf16;
    std::string utf8;
  };
  const std::vector<Case> cases = {
      {L"a\xD800" L"b", "a\xEF\xBF\xBD" "b"},
      {L"a\xDC00", "a\xEF\xBF\xBD"},
      {L"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a pair in the wrong order
      {L"\xD83D\xDE00\xD83D", "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vk::text::narrow(c.utf16), c.utf8);
    EXPECT_EQ(vk::text::path_utf8(std::filesystem::path(c.utf16)), c.utf8);
  }
}

// UTF-8 names (from JSON, from the front-end) become the UTF-16 path they spell, never the ANSI code
// page's reading of their bytes.
TEST(Utf8Path, SpellsTheUtf16NameAndNeverThrows) {
  struct Case {
    std::string utf8;
    std::wstring native;
  };
  const std::vector<Case> cases = {
      {"C:\\Users\\\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.pdf", L"C:\\Users\\\u043e\u0442\u0447\u0451\u0442.pdf"},
      {"\xF0\x9F\x98\x80.txt", L"\U0001F600.txt"},
      {"a\xFF" "b", L"a\uFFFDb"},
      {"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(vk::text::utf8_path(c.utf8).native(), c.native) << c.utf8;
}

TEST(SystemErrorText, IsTheSystemsTextWithoutLineBreak) {
  const std::string text = vk::text::system_error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), std::string::npos);

  ::SetLastError(ERROR_ACCESS_DENIED);
  const vk::Error last = vk::text::last_system_error("cannot open x");
  EXPECT_EQ(last.message, "cannot open x: " + vk::text::system_error_text(ERROR_ACCESS_DENIED));
  EXPECT_EQ(last.kind, vk::ErrorKind::os);
  EXPECT_EQ(last.code, ERROR_ACCESS_DENIED);
  EXPECT_EQ(vk::text::system_error(ERROR_FILE_NOT_FOUND).message, text);
}

}  // namespace
