/*
 * Checks how the stored locale file is read into a locale, how SystemState keeps its locale and
 * flags, and, on Windows, the device description string. The asynchronous SystemState calls are
 * driven to completion with block_on.
 */
#include <system/commands.hpp>
#include <system/system.hpp>

#include <vk/testing/runtime_env.hpp>
#include <vk/testing/steps.hpp>

#include <gtest/gtest.h>

namespace {

using vk::testing::ScratchDir;
using vk::testing::write_file;

// Built during static initialisation, before any test body runs, and kept for the whole file.
const auto* const kRuntime = vk::testing::run_time_for_all_tests({2, 2});

TEST(StoredLocale, FileContentsToLocale) {
  struct Case {
    std::optional<std::string> contents;  // nullopt: no file
    std::optional<std::string> locale;
  };
  // Trimming removes white space at both ends only. An inner space survives, and empty, all-blank
  // or non-UTF-8 contents give no locale.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"fr-FR", "fr-FR"},
      {"  en-US\n", "en-US"},
      {" \n\r\n\t ", std::nullopt},
      {"\xE3\x80\x80" "de\xC2\xA0", "de"},  // ideographic space and no-break space are white space too
      {"zh CN", "zh CN"},
      {"\xFF\xFE" "en", std::nullopt},  // not UTF-8
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, so a file written for one case is never read by the next; the
    // nullopt case writes no file at all.
    ScratchDir dir;
    const vorkel::settings::SettingsFile file{dir.path() / "locale.txt", false};
    if (c.contents) write_file(file.path, *c.contents);
    EXPECT_EQ(vorkel::system::read_stored_locale(file), c.locale) << c.contents.value_or("<no file>");
  }
}

TEST(StoredLocale, UnreadableFolderLeavesTheLocaleAbsent) {
  ScratchDir dir;
  // A plain file sits where a folder is expected, so the path below it cannot be used. Reading
  // must then give nullopt rather than fail.
  write_file(dir.path() / "blocker", "a file where the folder should be");
  const auto file = vorkel::settings::settings_file(vk::Result<std::filesystem::path>(dir.path() / "blocker" / "cfg"),
                                                    vk::Result<std::filesystem::path>(dir.path()), "locale.txt");
  EXPECT_EQ(vorkel::system::read_stored_locale(file), std::nullopt);
}

TEST(SystemState, TrayCopyFollowsTheLocaleAndFlagsStartFalse) {
  ScratchDir dir;
  vorkel::system::SystemState s(vorkel::settings::SettingsFile{dir.path() / "locale.txt", false}, std::string("en-US"));
  EXPECT_EQ(s.tray_locale(), std::optional<std::string>("en-US"));
  EXPECT_FALSE(vk::runtime::block_on(s.is_onboarding_active()));
  EXPECT_FALSE(vk::runtime::block_on(s.is_boot_ready()));
  // An empty locale is stored as present: both copies become "" rather than nullopt.
  vk::runtime::block_on(s.set_locale(""));
  EXPECT_EQ(vk::runtime::block_on(s.current_locale()), std::optional<std::string>(""));
  EXPECT_EQ(s.tray_locale(), std::optional<std::string>(""));
  vk::runtime::block_on(s.set_boot_ready());
  EXPECT_TRUE(vk::runtime::block_on(s.is_boot_ready()));
}

// The Windows program names its target; Linux's is checked through the dispatcher (commands_test.cpp).
#ifdef _WIN32
TEST(DeviceInfo, NamesTheWindowsTarget) {
  EXPECT_EQ(vorkel::system::device_description(), "platform=windows; arch=x86_64; runtime=webshell1");
}
#endif

}  // namespace
