// Dropped paths on Windows (under wine): drive letters, shares, paths past MAX_PATH, names outside
// ASCII, files another program holds, and names that lead to devices instead of files.
#include <file_bridge/file_bridge.hpp>

#include <vk/text.hpp>
#include <vk/testing/steps.hpp>
#include <vk/win32_handle.hpp>
#include <vk/win32_text.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vorkel::file_bridge;
using vk::runtime::block_on;
using vk::testing::ScratchDir;
using vk::testing::write_file;

std::string utf8(const fs::path& p) { return vk::text::path_utf8(p); }

bool under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A share \\<host>\share that reaches a folder of its own. Wine maps \\host\share to the prefix's
// dosdevices/unc/host/share; on Windows the drive's administrative share reaches the scratch folder.
class Share {
 public:
  Share() {
    const fs::path scratch = scratch_.path();
    if (!under_wine()) {
      const std::wstring p = scratch.native();
      unc_ = L"\\\\localhost\\" + p.substr(0, 1) + L"$" + p.substr(2);
      folder_ = scratch;
      return;
    }
    std::string prefix = vk::testing::env_or("WINEPREFIX");
    if (prefix.empty()) prefix = vk::testing::env_or("HOME") + "/.wine";
    const std::wstring host = L"vorkel-test-" + std::to_wstring(::GetCurrentProcessId());
    hosts_ = fs::path(L"Z:" + vk::text::utf8_path(prefix).native()) / L"dosdevices" / L"unc" / host;
    folder_ = hosts_ / L"share";
    fs::create_directories(folder_);
    unc_ = L"\\\\" + host + L"\\share";
  }
  ~Share() {
    std::error_code ignored;
    if (!hosts_.empty()) fs::remove_all(hosts_, ignored);
  }
  const fs::path& folder() const { return folder_; }
  // "\\host\share" followed by `rest`.
  std::string unc(const std::string& rest = "") const { return utf8(unc_) + rest; }

 private:
  ScratchDir scratch_;
  fs::path hosts_;  // wine's folder for our host, removed at the end
  fs::path folder_;
  std::wstring unc_;
};

// A file of `size` bytes that takes no room on wine's disk, with one marked byte at the end.
void sized(const fs::path& p, std::uint64_t size) {
  const vk::win32::Handle h(::CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(h);
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size - 1);
  DWORD n = 0;
  ASSERT_TRUE(::SetFilePointerEx(h.get(), at, nullptr, FILE_BEGIN) && ::WriteFile(h.get(), "!", 1, &n, nullptr));
}

struct Want {
  std::string path;
  std::string name;
  bool dir;
  std::string media_type;
  std::string bytes;
};

TEST(WindowsDroppedPaths, DrivesSharesLongPathsAndOtherScripts) {
  ScratchDir d;
  const std::string base = utf8(d.path());
  write_file(d / "notes.md", "# hi");
  fs::create_directory(d / "photos.png");
  const std::string other_script = "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82 \xF0\x9F\x99\x82.txt";
  write_file(d / vk::text::utf8_path(other_script), "\xD1\x8E");
  // Past MAX_PATH: made through the \\?\ form, dropped in both forms.
  fs::path deep = d.path();
  for (int i = 0; i < 12; ++i) {
    deep /= std::string(24, static_cast<char>('a' + i));
    ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + deep.native()).c_str(), nullptr));
  }
  write_file(L"\\\\?\\" + (deep / "deep.txt").native(), "deep");
  const std::string long_path = utf8(deep / "deep.txt");
  ASSERT_GT(long_path.size(), 300u);
  Share share;
  write_file(share.folder() / "shared.log", "on the share");

  const std::vector<Want> want = {
      {base + "\\notes.md", "notes.md", false, "text/plain", "# hi"},
      {base + "/notes.md", "notes.md", false, "text/plain", "# hi"},
      {base + "\\photos.png\\", "photos.png", true, "", ""},
      {base + "\\" + other_script, other_script, false, "text/plain", "\xD1\x8E"},
      {long_path, "deep.txt", false, "text/plain", "deep"},
      {"\\\\?\\" + long_path, "deep.txt", false, "text/plain", "deep"},
      {share.unc("\\shared.log"), "shared.log", false, "text/plain", "on the share"},
      {"\\\\?\\UNC\\" + share.unc("\\shared.log").substr(2), "shared.log", false, "text/plain", "on the share"},
      {share.unc("\\"), share.unc("\\"), true, "", ""},  // a share's root is named by the whole path
      {"C:\\", "C:\\", true, "", ""},
  };
  std::vector<std::string> paths;
  for (const auto& w : want) paths.push_back(w.path);
  auto got = block_on(read_dropped_paths(paths));
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const FileEntry& e = (*got)[i];
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(e.path, want[i].path);
    EXPECT_EQ(e.name, want[i].name);
    EXPECT_EQ(e.is_directory, want[i].dir);
    EXPECT_EQ(e.media_type, want[i].media_type);
    EXPECT_EQ(std::string(e.bytes.begin(), e.bytes.end()), want[i].bytes);
  }
}

// Names that lead to a console, the null device or another program's pipe are no files: left out,
// and the pipe is not connected to (its one instance stays free).
TEST(WindowsDroppedPaths, DeviceNamesAndMissingPathsAreLeftOut) {
  ScratchDir d;
  const std::string base = utf8(d.path());
  write_file(d / "real.txt", "x");
  const std::wstring pipe_name = L"\\\\.\\pipe\\vorkel-dropped-" + std::to_wstring(::GetCurrentProcessId());
  const vk::win32::Handle pipe(::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                                  4096, 4096, 0, nullptr));
  ASSERT_TRUE(pipe);
  const std::vector<std::string> paths = {
      "NUL", "CON", "nul.txt", base + "\\CON", base + "\\aux.log", utf8(pipe_name), "\\\\.\\C:",
      base + "\\missing.txt", base + "\\real.txt" + std::string(1, '\0'), base + "\\real.txt",
  };
  const auto got = collect_dropped_files(paths);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, base + "\\real.txt");
  const vk::win32::Handle client(::CreateFileW(pipe_name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(client) << vk::text::system_error_text(::GetLastError());
}

// A file another program holds without sharing keeps its entry, with no bytes; the sizes around the
// cap are read from the system's 64-bit size.
TEST(WindowsDroppedPaths, HeldFilesAndTheCap) {
  ScratchDir d;
  write_file(d / "held.txt", "secret");
  sized(d / "at-cap.txt", kMaxDroppedFileBytes);
  sized(d / "over-cap.txt", kMaxDroppedFileBytes + 1);
  const vk::win32::Handle held(::CreateFileW((d / "held.txt").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                             OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);
  const auto got = collect_dropped_files({utf8(d / "held.txt"), utf8(d / "at-cap.txt"), utf8(d / "over-cap.txt")});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "held.txt");
  EXPECT_EQ(got[0].media_type, "text/plain");
  EXPECT_TRUE(got[0].bytes.empty());
  EXPECT_EQ(got[1].bytes.size(), kMaxDroppedFileBytes);
  EXPECT_EQ(got[1].bytes.back(), '!');
  EXPECT_TRUE(got[2].bytes.empty());
}

// A relative path is taken from the current folder, as the system would.
TEST(WindowsDroppedPaths, RelativePathsFromTheCurrentFolder) {
  ScratchDir d;
  write_file(d / "here.json", "{}");
  const fs::path before = fs::current_path();
  fs::current_path(d.path());
  const auto got = collect_dropped_files({"here.json", ".\\here.json", "..\\" + utf8(d.path().filename()) + "\\here.json"});
  fs::current_path(before);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& e : got) {
    EXPECT_EQ(e.name, "here.json") << e.path;
    EXPECT_EQ(e.media_type, "application/json");
    EXPECT_EQ(std::string(e.bytes.begin(), e.bytes.end()), "{}");
  }
}

}  // namespace
