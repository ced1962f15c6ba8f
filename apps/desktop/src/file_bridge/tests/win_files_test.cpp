// Saves on Windows (under wine): into the download folder under names Windows reads its own way, and
// over the file a save dialog chose, with the system's replace.
#include <file_bridge/files.hpp>
#include <file_bridge/names.hpp>

#include <vk/text.hpp>
#include <vk/testing/steps.hpp>
#include <vk/win32_handle.hpp>
#include <vk/win32_text.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace vorkel::file_bridge;
using vk::testing::read_file;
using vk::testing::ScratchDir;
using vk::testing::write_file;

Bytes as_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

fs::path u8(std::string_view text) { return vk::text::utf8_path(text); }

// Every file below `dir`, by its path relative to it (UTF-8, "/" between folders), with its content.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = vk::text::path_utf8(e.path().lexically_relative(dir).generic_wstring());
    out[rel] = e.is_directory() ? "<folder>" : read_file(e.path());
  }
  return out;
}

// The download folder's path: each wanted name goes through the sanitising and the exclusive create,
// as a save without a dialog does. Nothing already there changes, and nothing lands beside the folder.
TEST(WindowsSave, FreeNamesUnderWindowsRules) {
  ScratchDir s;
  const fs::path downloads = s / "Downloads";
  fs::create_directories(downloads / "photos");
  write_file(downloads / "report.pdf", "mine");
  write_file(downloads / "notes.txt", "my notes");
  write_file(s / "escape.txt", "beside");

  struct Case {
    std::optional<std::string> wanted;
    std::string written;
  };
  const Case cases[] = {
      {"report.pdf", "report (1).pdf"},
      {"REPORT.PDF", "REPORT (2).PDF"},  // equal but for case: the same file to Windows
      {"Report.pdf.", "Report (3).pdf"},  // the system would drop the trailing dot...
      {"report.pdf  ", "report (4).pdf"},  // ...and blanks
      {"photos", "photos (1)"},            // a folder takes the name too
      {"notes.txt:secret", "notes.txt_secret"},  // never a stream of the user's file
      {"a\\b.txt", "a_b.txt"},
      {"..\\..\\escape.txt", "_.._escape.txt"},
      {"C:\\Windows\\evil.dll", "C__Windows_evil.dll"},
      {"\\\\server\\share\\x", "__server_share_x"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"COM1 .log", "_COM1 .log"},
      {"lpt\xC2\xB9", "_lpt\xC2\xB9"},
      {"\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82 \xF0\x9F\x99\x82.pdf",
       "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82 \xF0\x9F\x99\x82.pdf"},
      {"\xD0\x9E\xD0\xA2\xD0\xA7\xD0\x81\xD0\xA2 \xF0\x9F\x99\x82.pdf",  // the same in capitals
       "\xD0\x9E\xD0\xA2\xD0\xA7\xD0\x81\xD0\xA2 \xF0\x9F\x99\x82 (1).pdf"},
      {std::nullopt, "download"},
      {" . ", "download (1)"},
  };
  auto want = tree(downloads);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted.value_or("<none>"));
    const std::string content = "from " + c.written;
    auto saved = save_unique_file(downloads, sanitize_file_name(c.wanted, "download"), as_bytes(content));
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, downloads / u8(c.written));
    want[c.written] = content;
  }
  EXPECT_EQ(tree(downloads), want);
  EXPECT_EQ(tree(s.path()).size(), want.size() + 2);  // the folder itself and escape.txt beside it
  EXPECT_EQ(read_file(s / "escape.txt"), "beside");
}

// A name that is not one plain Windows name never reaches the system: it could name a path, a stream
// of an existing file or a device.
TEST(WindowsSave, RawNamesThatAreNoPlainNameAreRefused) {
  ScratchDir s;
  const fs::path downloads = s / "Downloads";
  fs::create_directories(downloads / "sub");
  write_file(downloads / "x", "mine");
  const auto before = tree(s.path());
  const std::string invalid = os_error_text(ERROR_INVALID_NAME);
  for (const char* name : {"x:stream", "sub\\y", "sub/y", "..\\y", "x.", "x ", "CON", "NUL.txt", "", ".."}) {
    SCOPED_TRACE(name);
    auto saved = save_unique_file(downloads, name, as_bytes("new"));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), invalid);
  }
  EXPECT_EQ(tree(s.path()), before);
}

TEST(WindowsSave, WriteErrorsNameTheSystemsCode) {
  ScratchDir s;
  auto saved = save_unique_file(s / "missing", "a.txt", as_bytes("x"));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), vk::text::system_error_text(ERROR_PATH_NOT_FOUND) + " (os error 3)");
}

// The save dialog's path: the chosen file is replaced whole through the system's replace, or, where
// another program keeps it from being replaced, the save fails and the old content stays.
TEST(WindowsReplace, ChosenFileReplacedWholeOrKeptWithAnError) {
  struct Case {
    const char* what;
    std::optional<DWORD> held_with;  // another handle's sharing while the save runs
    bool saved;
  };
  const Case cases[] = {
      {"a file nobody holds", std::nullopt, true},
      {"held by a reader that lets it be deleted", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
      {"held by a reader that does not", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
  };
  const std::string name = "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.pdf";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir s;
    const fs::path chosen = s / u8(name);
    write_file(chosen, "old content");
    vk::win32::Handle held;
    if (c.held_with) {
      held.reset(::CreateFileW(chosen.c_str(), GENERIC_READ, *c.held_with, nullptr, OPEN_EXISTING, 0, nullptr));
      ASSERT_TRUE(held);
    }
    auto got = replace_file(chosen, as_bytes("new content"));
    EXPECT_EQ(got.ok(), c.saved) << (got ? "saved" : got.error());
    if (!got) EXPECT_NE(got.error().find(" (os error "), std::string::npos) << got.error();
    held.reset();
    EXPECT_EQ(read_file(chosen), c.saved ? "new content" : "old content");
    // No temporary sibling of ours stays behind (wine's refused replace leaves "rf<hex>.tmp" of its own).
    std::vector<std::string> ours;
    for (const auto& entry : tree(s.path()))
      if (!entry.first.starts_with("rf") || !entry.first.ends_with(".tmp")) ours.push_back(entry.first);
    EXPECT_EQ(ours, std::vector<std::string>{name});
  }
}

TEST(WindowsReplace, NewFilesAndMissingFolders) {
  ScratchDir s;
  ASSERT_TRUE(replace_file(s / "new.txt", as_bytes("fresh")));
  EXPECT_EQ(read_file(s / "new.txt"), "fresh");
  auto failed = replace_file(s / "missing" / "x.pdf", as_bytes("x"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), vk::text::system_error_text(ERROR_PATH_NOT_FOUND) + " (os error 3)");
  EXPECT_EQ(tree(s.path()), (std::map<std::string, std::string>{{"new.txt", "fresh"}}));
}

// A dragged resource is copied by its content alone: a read-only mark would keep the drag's folder
// from being deleted on release.
TEST(WindowsDragCopy, CopiesTheContentNotTheReadOnlyMark) {
  ScratchDir s;
  write_file(s / "resource.txt", "bytes");
  ASSERT_TRUE(::SetFileAttributesW((s / "resource.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(copy_new_file(s / "resource.txt", s / "copy.txt"));
  EXPECT_EQ(read_file(s / "copy.txt"), "bytes");
  EXPECT_EQ(::GetFileAttributesW((s / "copy.txt").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_TRUE(::DeleteFileW((s / "copy.txt").c_str()));
  // An existing target is never written over.
  write_file(s / "taken.txt", "mine");
  EXPECT_FALSE(copy_new_file(s / "resource.txt", s / "taken.txt"));
  EXPECT_EQ(read_file(s / "taken.txt"), "mine");
  ::SetFileAttributesW((s / "resource.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
