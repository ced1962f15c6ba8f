// What the opener refuses before anything is started: nothing here may open a browser.
#include "fake_engine.hpp"

#include <webshell/app.hpp>
#include <webshell/win32.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

namespace webshell::windows {
namespace {

TEST(Opener, RefusesWhatIsNotAUrlAndFileUrlsWithoutStartingAnything) {
  Context ctx;
  ctx.package = {"Vorkel", "1.0.8", "com.example.vorkel.openertest", "", ""};
  ctx.app_scheme = "zyr";
  // build takes the context by move, so ctx must not be read after this line.
  auto app = Builder(backend_with(std::make_shared<testing::FakeEngine>())).build(std::move(ctx));
  ASSERT_TRUE(app.ok()) << app.error();
  Opener& opener = (*app)->opener();

  const struct {
    std::string url;
    std::optional<std::string> with;
    std::string error;
  } cases[] = {
      // The shell would start these programs or open these files.
      {"C:\\Windows\\notepad.exe", std::nullopt, "cannot open C:\\Windows\\notepad.exe: not a URL"},
      {"notepad", std::nullopt, "cannot open notepad: not a URL"},
      {"\\\\server\\share\\x.exe", std::nullopt, "cannot open \\\\server\\share\\x.exe: not a URL"},
      {"c:/x.exe", std::nullopt, "cannot open c:/x.exe: not a URL"},
      {"", std::nullopt, "cannot open : not a URL"},
      {"-x:y", std::nullopt, "cannot open -x:y: not a URL"},
      {"ht tp://example.com", std::nullopt, "cannot open ht tp://example.com: not a URL"},
      {"file:///C:/Windows/notepad.exe", std::nullopt,
       "cannot open file:///C:/Windows/notepad.exe: file URLs are not opened"},
      {"FILE://server/share/x.exe", std::nullopt, "cannot open FILE://server/share/x.exe: file URLs are not opened"},
      {"C:\\x.exe", std::string("notepad"), "cannot open C:\\x.exe: not a URL"},
      {"https://example.com/\xff", std::nullopt, "cannot open a URL that is not UTF-8"},
      {std::string("https://example.com/\0x", 21), std::nullopt,
       "cannot open " + std::string("https://example.com/\0x", 21) + ": not a URL"},
      {"https://example.com/", std::string(), "cannot open https://example.com/ with : not a program name"},
      {"https://example.com/", std::string("a\xff"), "cannot open https://example.com/ with a\xff: not a program name"},
  };
  // ASSERT_FALSE stops the test at the first URL that is accepted rather than running the
  // remaining cases.
  for (const auto& c : cases) {
    auto opened = opener.open_url(c.url, c.with);
    ASSERT_FALSE(opened.ok()) << c.url;
    // The URL is streamed with each failure so the failing case can be told apart.
    EXPECT_EQ(opened.error(), c.error) << c.url;
  }

  // A file that is not there is not shown: the error names it.
  const auto missing = std::filesystem::temp_directory_path() / "vorkel-opener-test-missing" / "x.txt";
  // The path lies in a subfolder of the temp directory that the test never creates, so the file
  // cannot exist.
  auto revealed = opener.reveal_item_in_dir(missing);
  ASSERT_FALSE(revealed.ok());
  // rfind with position 0 only tests the prefix, so any reason text after "cannot show <path>: "
  // is accepted.
  EXPECT_EQ(revealed.error().rfind("cannot show " + missing.string() + ": ", 0), 0u) << revealed.error();
}

}  // namespace
}  // namespace webshell::windows
