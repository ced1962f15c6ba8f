// Extraction on Windows (under wine): the codecs of the Windows libraries, the "\\?\" writing below
// the temporary folder, and the names Windows would store differently or take for a device.
#include <vk/text.hpp>
#include <vk/win32_text.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vk/zip.hpp"
#include "zip_writer.hpp"

namespace vk::zip {
namespace {

namespace fs = std::filesystem;
using testing::ZipWriter;

struct Scratch {
  fs::path dir;
  Scratch() {
    static int counter = 0;
    dir = fs::temp_directory_path() /
          ("vk-zip-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++));
    fs::create_directories(dir);
  }
  ~Scratch() { remove_tree(dir); }
};

// Every file below `root` ("/"-separated, as the file system spells it) with its content, "<dir>"
// for a folder.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // "\\?\": paths below may be longer than Win32's 260 characters.
  const fs::path root = L"\\\\?\\" + fs::absolute(folder).lexically_normal().make_preferred().native();
  std::map<std::string, std::string> out;
  for (const auto& it : fs::recursive_directory_iterator(root)) {
    std::wstring below = it.path().native().substr(root.native().size() + 1);
    std::replace(below.begin(), below.end(), L'\\', L'/');
    const std::string rel = vk::text::path_utf8(below);
    if (it.is_directory()) {
      out[rel] = "<dir>";
      continue;
    }
    std::ifstream in(it.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out[rel] = text.str();
  }
  return out;
}

// A destination that already holds an earlier extraction, to see what replaces it or that it stays.
struct Previous {
  Scratch scratch;
  fs::path dest = scratch.dir / L"caf\u00e9" / "desktop-host";
  std::map<std::string, std::string> before;

  Previous() {
    fs::create_directories(dest / "lib");
    std::ofstream(dest / "lib" / "index.js", std::ios::binary) << "old";
    before = snapshot(dest);
  }

  Result<void> extract(const std::string& zip_bytes) {
    testing::write_file(scratch.dir / "t.zip", zip_bytes);
    auto a = Archive::open(scratch.dir / "t.zip");
    if (!a) return Error{a.error()};
    return extract_all(*a, dest);
  }

  std::vector<std::string> siblings() const {
    std::vector<std::string> names;
    for (const auto& it : fs::directory_iterator(dest.parent_path())) {
      names.push_back(vk::text::path_utf8(it.path().filename()));
    }
    return names;
  }
};

TEST(WindowsExtract, EveryCodecReplacesThePreviousFolder) {
  Previous p;
  const std::string text(100'000, 'x');
  // Deeper than the 260 characters a plain Win32 path may have.
  std::string deep = "deep";
  while (deep.size() < 300) deep += "/folder-of-the-runtime";
  ZipWriter w;
  w.add_file("lib/index.js", "new", 0);
  w.add_file("lib/deflate.js", text, 8);
  w.add_file("lib/zstd.js", text, 93);
  w.add_file("lib/xz.js", text, 95);
  w.add_file("lib\\win\\sep.js", "sep", 8);
  w.add_file("lib/caf\xC3\xA9.js", "utf8", 0);
  w.add_file(deep + "/leaf.txt", "leaf", 8);
  w.add_dir("empty/");
  auto r = p.extract(w.finish());
  ASSERT_TRUE(r) << r.error();

  // mingw's folder iterator loses its way in paths that long: the deep file is read by its name.
  const auto got = snapshot(p.dest / "lib");
  EXPECT_EQ(got.at("index.js"), "new");
  for (const char* name : {"deflate.js", "zstd.js", "xz.js"}) EXPECT_EQ(got.at(name), text) << name;
  EXPECT_EQ(got.at("win/sep.js"), "sep");
  EXPECT_EQ(got.at("caf\xC3\xA9.js"), "utf8");
  EXPECT_TRUE(fs::is_directory(p.dest / "empty"));
  std::wstring leaf = L"\\\\?\\" + fs::absolute(p.dest).lexically_normal().make_preferred().native() + L"\\" +
                      *vk::text::widen(deep) + L"\\leaf.txt";
  std::replace(leaf.begin(), leaf.end(), L'/', L'\\');
  std::ifstream in(fs::path(leaf), std::ios::binary);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "leaf");
  EXPECT_EQ(p.siblings(), std::vector<std::string>{"desktop-host"});
}

TEST(WindowsExtract, RefusesNamesWindowsWouldStoreOtherwise) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CON", "Windows device name"},
      {"lib/aux.js", "Windows device name"},
      {"lib/Com1.txt", "Windows device name"},
      {"LPT\xC2\xB9", "Windows device name"},
      {"conin$.log", "Windows device name"},
      {"nul .txt", "Windows device name"},
      {"lib/name.", "name ends with a dot or a blank"},
      {"lib/name ", "name ends with a dot or a blank"},
      {"dir./x.js", "name ends with a dot or a blank"},
      {"a<b", "character not allowed"},
      {"what?", "character not allowed"},
      {"star*", "character not allowed"},
      {"pipe|", "character not allowed"},
      {"quote\"", "character not allowed"},
      {"ctl\x01", "character not allowed"},
      {"name:stream", "\":\" in name"},
      {"C:evil", "drive letter"},
      {"\\\\server\\share\\x", "absolute path"},
      {"lib\\..\\..\\x", "\"..\" component"},
      {"latin1-\xE9.txt", "name is not UTF-8"},
  };
  for (const auto& [name, why] : cases) {
    Previous p;
    ZipWriter w;
    w.add_file("lib/index.js", "new");
    w.add_file(name, "bad");
    auto r = p.extract(w.finish());
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().find(why), std::string::npos) << name << ": " << r.error();
    EXPECT_EQ(snapshot(p.dest), p.before) << name;
    EXPECT_EQ(p.siblings(), std::vector<std::string>{"desktop-host"}) << name;
  }
}

TEST(WindowsExtract, NamesEqualButForCaseAreOneName) {
  {
    Previous p;
    ZipWriter w;
    w.add_file("Lib/Index.js", "first");
    w.add_file("LIB/readme.txt", "readme");
    w.add_file("lib/index.JS", "second");
    auto r = p.extract(w.finish());
    ASSERT_TRUE(r) << r.error();
    // The later entry wins, as for names given twice; the folder keeps the first spelling.
    const std::map<std::string, std::string> want = {
        {"Lib", "<dir>"}, {"Lib/index.JS", "second"}, {"Lib/readme.txt", "readme"}};
    EXPECT_EQ(snapshot(p.dest), want);
  }
  {
    Previous p;
    ZipWriter w;
    w.add_file("lib/Data", "a file");
    w.add_file("LIB/data/x.js", "below a folder of the same name");
    auto r = p.extract(w.finish());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("a folder of the same name"), std::string::npos) << r.error();
    EXPECT_EQ(snapshot(p.dest), p.before);
  }
}

}  // namespace
}  // namespace vk::zip
