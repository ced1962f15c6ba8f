// Settings files on Windows (under wine): the private fallback folder, and the system's replace
// while another program has the file open, with and without letting it be deleted.
#include <settings/settings.hpp>

#include <vk/win32_handle.hpp>
#include <vk/win_probe.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace settings = vorkel::settings;

// The names in `dir`.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& it : fs::directory_iterator(dir)) out.push_back(it.path().filename().string());
  return out;
}

std::string read(const settings::SettingsFile& file) {
  auto got = settings::read_settings_file(file);
  if (!got) return "error: " + got.error();
  return got->value_or("<none>");
}

TEST(WindowsSettings, FallbackFolderIsPrivateAndRoundTrips) {
  vk::testing::ScratchDir s;
  const auto file = settings::settings_file(vk::Result<fs::path>(vk::error("no config folder")),
                                            vk::Result<fs::path>(s.path()), "locale.txt");
  EXPECT_TRUE(file.private_folder);
  EXPECT_EQ(read(file), "<none>");
  ASSERT_TRUE(settings::write_settings_file(file, "de"));
  ASSERT_TRUE(settings::write_settings_file(file, "fr"));
  EXPECT_EQ(read(file), "fr");
}

TEST(WindowsSettings, ReplacedWhileOpenOrRefusedKeepingTheOldFile) {
  struct Case {
    const char* holder;
    DWORD share;
    bool saved;
  };
  const Case cases[] = {
      {"a reader that lets it be deleted", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
      {"a reader that does not", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
  };
  for (const auto& c : cases) {
    vk::testing::ScratchDir s;
    const settings::SettingsFile file{s.path() / "close-behavior.json", false};
    ASSERT_TRUE(settings::write_settings_file(file, R"({"old":true})"));
    {
      const vk::win32::Handle held(::CreateFileW(file.path.c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING,
                                                 FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(held) << c.holder;
      auto saved = settings::write_settings_file(file, R"({"new":true})");
      EXPECT_EQ(saved.ok(), c.saved) << c.holder << ": " << (saved ? "saved" : saved.error());
      if (!saved) {
        EXPECT_FALSE(saved.error().empty()) << c.holder;
      }
      EXPECT_EQ(read(file), c.saved ? R"({"new":true})" : R"({"old":true})") << c.holder;
    }
    // None of our temporary siblings stays behind either way. (Wine's own replace leaves a file of its
    // own, "rf<hex>.tmp", when the replacement is refused.)
    std::vector<std::string> ours;
    for (const auto& name : names(s.path())) {
      if (!name.starts_with("rf") || !name.ends_with(".tmp")) ours.push_back(name);
    }
    EXPECT_EQ(ours, std::vector<std::string>{"close-behavior.json"}) << c.holder;
  }
}

}  // namespace
