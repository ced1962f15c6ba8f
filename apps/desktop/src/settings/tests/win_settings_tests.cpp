// Settings files on Windows (under wine): the private fallback folder, the replacement while another
// program has the file open, with and without letting it be deleted, and a writer killed mid-save.
#include <settings/settings.hpp>
#include <settings/settings_win.hpp>

#include <lib/testing/shell_fixture.hpp>

#include <vk/win32_handle.hpp>
#include <vk/win32_text.hpp>
#include <vk/win_probe.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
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

// The app's configuration folder is the roaming application data folder; without an identifier the
// fallback is the temporary folder's "vorkel", a private folder.
TEST(WindowsSettings, FolderOfTheShellsPathResolver) {
  const std::string id = "com.example.vorkel-settings-" + std::to_string(::GetCurrentProcessId());
  const struct {
    std::string identifier;
    fs::path folder;
    bool private_folder;
  } cases[] = {
      {id, fs::path(_wgetenv(L"APPDATA")) / id, false},
      {"", fs::path(_wgetenv(L"TEMP")) / "vorkel", true},
  };
  // Made here, so taken away again; one that was there stays.
  const bool fallback_was_there = fs::exists(cases[1].folder);
  for (const auto& c : cases) {
    shelltest::ShellOptions o;
    o.modules = false;
    o.start = false;
    o.context = [&](webshell::Context& ctx) { ctx.package.identifier = c.identifier; };
    const auto app = shelltest::Shell(fs::path(), std::move(o)).app;
    const auto file = settings::settings_file(*app, "locale.txt");
    EXPECT_EQ(file.path, c.folder / "locale.txt") << c.identifier;
    EXPECT_EQ(file.private_folder, c.private_folder) << c.identifier;
    EXPECT_TRUE(fs::is_directory(c.folder)) << c.identifier;
  }
  fs::remove_all(cases[0].folder);
  if (!fallback_was_there) fs::remove_all(cases[1].folder);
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

// The old file's bytes through a handle opened before the save.
std::string read_handle(HANDLE h) {
  ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

TEST(WindowsSettings, ReplacedWhileOpenOrRefusedKeepingTheOldFile) {
  struct Case {
    const char* holder;
    DWORD access;
    DWORD share;
    bool saved;
  };
  const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const Case cases[] = {
      {"a reader that lets it be deleted", GENERIC_READ, all, true},
      {"a reader that lets it be deleted but not written", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, true},
      {"a writer that lets it be deleted", GENERIC_READ | GENERIC_WRITE, all, true},
      {"a reader that does not", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {"a reader that shares nothing", GENERIC_READ, 0, false},
  };
  const std::string old_text = R"({"old":true})";
  for (const auto& c : cases) {
    vk::testing::ScratchDir s;
    const settings::SettingsFile file{s.path() / "close-behavior.json", false};
    ASSERT_TRUE(settings::write_settings_file(file, old_text));
    {
      const vk::win32::Handle held(::CreateFileW(file.path.c_str(), c.access, c.share, nullptr, OPEN_EXISTING,
                                                 FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(held) << c.holder;
      auto saved = settings::write_settings_file(file, R"({"new":true})");
      EXPECT_EQ(saved.ok(), c.saved) << c.holder << ": " << (saved ? "saved" : saved.error());
      if (!saved) {
        EXPECT_FALSE(saved.error().empty()) << c.holder;
      }
      // Nothing is torn or lost either way: a new reader finds one whole text, and the holder still
      // reads the old one whole.
      if (c.share & FILE_SHARE_READ) {
        EXPECT_EQ(read(file), c.saved ? R"({"new":true})" : old_text) << c.holder;
      }
      EXPECT_EQ(read_handle(held.get()), old_text) << c.holder;
    }
    EXPECT_EQ(read(file), c.saved ? R"({"new":true})" : old_text) << c.holder;
    // None of our temporary siblings stays behind either way. (Wine's own replace leaves a file of its
    // own, "rf<hex>.tmp", when the replacement is refused.)
    std::vector<std::string> ours;
    for (const auto& name : names(s.path())) {
      if (!name.starts_with("rf") || !name.ends_with(".tmp")) ours.push_back(name);
    }
    EXPECT_EQ(ours, std::vector<std::string>{"close-behavior.json"}) << c.holder;
  }
}

// The system's replace failing as its documentation says it can, leaving the files where it says it
// leaves them; it replaces nothing. Plain globals: the call is a function pointer.
struct ReplaceFailure {
  DWORD code = 0;
  bool stuck = false;  // the replacement cannot be moved afterwards either
};
ReplaceFailure failure;
vk::win32::Handle stuck_replacement;

BOOL WINAPI failing_replace(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD, LPVOID, LPVOID) {
  const std::wstring aside = backup ? std::wstring(backup) : std::wstring(replaced) + L".rf0.tmp";
  switch (failure.code) {
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
      // With a backup name both keep their names; without one the replaced file is gone.
      if (backup == nullptr) ::MoveFileW(replaced, aside.c_str());
      break;
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
      // The replaced file is under the backup name, or one of the system's own without it.
      ::MoveFileW(replaced, aside.c_str());
      break;
    default:  // ERROR_UNABLE_TO_REMOVE_REPLACED and every other code: both keep their names
      break;
  }
  if (failure.stuck) {
    stuck_replacement = vk::win32::Handle(::CreateFileW(replacement, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  ::SetLastError(failure.code);
  return FALSE;
}

// Whichever way the replace fails, the settings file stays: the new text where it can still be moved
// in, the old one otherwise.
TEST(WindowsSettings, AFailedReplaceNeverLosesTheFile) {
  struct Case {
    ReplaceFailure failure;
    bool saved;
  };
  const Case cases[] = {
      {{ERROR_UNABLE_TO_REMOVE_REPLACED, false}, false},
      {{ERROR_UNABLE_TO_MOVE_REPLACEMENT, false}, false},
      {{ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, false}, true},
      {{ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, true}, false},
      {{ERROR_ACCESS_DENIED, false}, false},
  };
  const std::string old_text = R"({"old":true})";
  const std::string new_text = R"({"new":true})";
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.failure.code) + (c.failure.stuck ? ", replacement stuck" : "");
    vk::testing::ScratchDir s;
    const settings::SettingsFile file{s.path() / "close-behavior.json", false};
    ASSERT_TRUE(settings::write_settings_file(file, old_text));
    failure = c.failure;
    {
      // Held open with deletion shared: only the system's replace can swap it.
      const vk::win32::Handle held(::CreateFileW(file.path.c_str(), GENERIC_READ,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(held) << what;
      auto saved = settings::win::write_settings_file_with(file, new_text, failing_replace);
      EXPECT_EQ(saved.ok(), c.saved) << what << ": " << (saved ? "saved" : saved.error());
      if (!saved) {
        EXPECT_EQ(saved.error(), vk::text::system_error_text(c.failure.code)) << what;
      }
      EXPECT_EQ(read(file), c.saved ? new_text : old_text) << what;
      stuck_replacement.reset();
    }
    EXPECT_EQ(read(file), c.saved ? new_text : old_text) << what;
    // The old file aside goes too; a replacement that another program held could not be deleted.
    std::vector<std::string> left;
    for (const auto& name : names(s.path())) {
      if (!c.failure.stuck || !name.ends_with(".tmp")) left.push_back(name);
    }
    EXPECT_EQ(left, std::vector<std::string>{"close-behavior.json"}) << what;
  }
}

// When the file was last written; nullopt while it cannot be asked about.
std::optional<std::uint64_t> written_at(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
}

// A writer killed at random moments in the middle of its saves always leaves one whole earlier text.
TEST(WindowsSettings, KilledWriterNeverLeavesATornFile) {
  const fs::path rewriter = vk::testing::built_program("VORKEL_SETTINGS_REWRITER");
  // What settings_rewriter writes in turn, b first.
  const std::string a = std::string(300000, 'a') + "\nend-A";
  const std::string b = std::string(200000, 'b') + "\nend-B";
  constexpr UINT kKilled = 0xDEAD;
  vk::testing::ScratchDir tmp;
  std::mt19937 rng(42);
  for (const bool priv : {false, true}) {
    const settings::SettingsFile file{tmp.path() / (priv ? "vorkel" : "cfg") / "close-behavior.json", priv};
    ASSERT_TRUE(settings::create_settings_folder(file));
    ASSERT_TRUE(settings::write_settings_file(file, a));
    const std::wstring args[] = {file.path.wstring(), priv ? L"private" : L"plain"};
    auto line = vk::text::command_line(rewriter.wstring(), args);
    ASSERT_TRUE(line) << line.error();
    for (int round = 0; round < 25; ++round) {
      SCOPED_TRACE((priv ? "private folder, round " : "plain folder, round ") + std::to_string(round));
      const auto before = written_at(file.path);
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      std::wstring cmd = line.value();
      ASSERT_TRUE(::CreateProcessW(rewriter.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
      const vk::win32::Handle process(pi.hProcess), thread(pi.hThread);
      // Once the writer has saved, it is in the middle of its next save at every moment.
      ASSERT_TRUE(vk::testing::eventually(
          [&] {
            const auto now = written_at(file.path);
            return now && now != before;
          },
          std::chrono::seconds(60), std::chrono::milliseconds(1)))
          << "the writer never saved";
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
      ASSERT_TRUE(::TerminateProcess(process.get(), kKilled));
      ASSERT_EQ(::WaitForSingleObject(process.get(), 60'000), WAIT_OBJECT_0) << "the writer did not end when ended";
      DWORD code = 0;
      ::GetExitCodeProcess(process.get(), &code);
      EXPECT_EQ(code, kKilled) << "the writer stopped by itself";
      const std::string after = vk::testing::read_file(file.path);
      EXPECT_TRUE(after == a || after == b) << after.size() << " bytes";
    }
  }
}

}  // namespace
