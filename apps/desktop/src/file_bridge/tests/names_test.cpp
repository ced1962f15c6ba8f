#include <file_bridge/names.hpp>

#include <vk/testing/steps.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace fs = std::filesystem;
using namespace vorkel::file_bridge;

namespace {

struct TempDir : vk::testing::ScratchDir {
  void touch(const std::string& name) const { vk::testing::write_file(path() / name, "x"); }
};

}  // namespace

TEST(SanitizeFileName, Table) {
  struct Case {
    std::optional<std::string> name;
    std::string want;
  };
  const std::string nbsp = "\xC2\xA0";
  const Case cases[] = {
      {"  a:b?.txt  ", "a_b_.txt"},
      {"a\tb", "a_b"},
      {"\t a\tb \n", "a_b"},                       // white space ends go first, then the tab inside
      {std::nullopt, "file"},
      {". . ..", "file"},
      {"\xE3\x80\x80 \xE2\x80\xA8", "file"},       // only Unicode white space
      {"report ...", "report"},
      {"report" + nbsp + ".", "report" + nbsp},    // the full stop goes, the non-breaking space stays
      {"..\\etc", "_etc"},
      {"../etc/passwd", "_etc_passwd"},
      {"x\"*/:<>?\\|y", "x_________y"},
      {std::string("a\0b\x1f" "c\x7f", 6), "a_b_c\x7f"},  // C0 controls replaced, DEL kept
      {"\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.pdf", "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.pdf"},
      {nbsp + "x" + nbsp, "x"},
      {" x" + nbsp + " .", "x" + nbsp},             // white space first, then only "." and " "
      // Windows device names, with any extension and in any case, get a prefix.
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Aux.tar.gz", "_Aux.tar.gz"},
      {"nul", "_nul"},
      {"COM1", "_COM1"},
      {"lpt9.log", "_lpt9.log"},
      {"COM0", "COM0"},
      {"COM10", "COM10"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"my con.txt", "my con.txt"},
      {"COM\xC2\xB9", "_COM\xC2\xB9"},
      {"com\xC2\xB2.txt", "_com\xC2\xB2.txt"},
      {"COM\xC2\xB3", "_COM\xC2\xB3"},
      {"LPT\xC2\xB9.log", "_LPT\xC2\xB9.log"},
      {"lpt\xC2\xB2", "_lpt\xC2\xB2"},
      {"LPT\xC2\xB3", "_LPT\xC2\xB3"},
      {"CONIN$", "_CONIN$"},
      {"conout$.txt", "_conout$.txt"},
      {"COM\xE2\x81\xB4", "COM\xE2\x81\xB4"},  // superscript 4 is an ordinary name
      {"COM\xC2\xB9\xC2\xB9", "COM\xC2\xB9\xC2\xB9"},
      {"CONIN", "CONIN"},
      {"CONOUT$x", "CONOUT$x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("<none>"));
    EXPECT_EQ(sanitize_file_name(c.name, "file"), c.want);
    EXPECT_TRUE(is_safe_file_name(c.want));
  }
  // The default comes back exactly as given, unfiltered.
  EXPECT_EQ(sanitize_file_name(" . ", " dl:? "), " dl:? ");
  EXPECT_EQ(sanitize_file_name(std::nullopt, ""), "");
}

// Names Windows would take as a path, a stream, a device or another file's name.
TEST(SafeFileName, RefusesWhatWindowsReadsAsAnotherName) {
  const char* unsafe[] = {
      "", ".", "..", "a\\b", "a/b", "C:x", "name:stream", "name.", "name ", "name. ", "CON", "nul.txt",
      "COM1 .log", "lpt\xC2\xB9", "a\tb", "a?b", "a*b", "<a>", "a|b", "\"a\"",
  };
  for (const char* name : unsafe) EXPECT_FALSE(is_safe_file_name(name)) << name;
  const char* safe[] = {"report.pdf", ".gitignore", "..abc", " lead", "_CON", "COM0", "a\x7f", "\xD0\xBE.txt"};
  for (const char* name : safe) EXPECT_TRUE(is_safe_file_name(name)) << name;
}

TEST(NameParts, LastComponentPerFlavour) {
  struct Case {
    std::string path;
    PathFlavour flavour;
    std::optional<std::string> want;
  };
  const auto P = PathFlavour::posix;
  const auto W = PathFlavour::windows;
  const Case cases[] = {
      {"/home/u/photo.png", P, "photo.png"},
      {"/home/u/photos/", P, "photos"},
      {"/home/u/photos/.", P, "photos"},
      {"/home/u/..", P, std::nullopt},
      {"/", P, std::nullopt},
      {"", P, std::nullopt},
      {"a\\b.txt", P, "a\\b.txt"},  // a backslash is a character of a Linux name
      {"C:\\Users\\u\\report.pdf", W, "report.pdf"},
      {"C:\\Users\\u\\Desktop\\", W, "Desktop"},
      {"C:\\", W, std::nullopt},
      {"C:", W, std::nullopt},
      {"C:file.txt", W, "file.txt"},
      {"\\\\server\\share", W, std::nullopt},
      {"\\\\server\\share\\dir\\x.log", W, "x.log"},
      {"a/b\\c", W, "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = last_component(c.path, c.flavour);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want);
  }
}

TEST(NameParts, StemAndExtension) {
  struct Case {
    std::string name;
    std::string stem;
    std::optional<std::string> ext;
  };
  const Case cases[] = {
      {"archive.tar.gz", "archive.tar", "gz"},
      {".gitignore", ".gitignore", std::nullopt},
      {"..abc", ".", "abc"},
      {"name.", "name", ""},
      {"README", "README", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NameParts p = split_name(c.name);
    EXPECT_EQ(p.stem, c.stem);
    EXPECT_EQ(p.extension ? std::optional<std::string>(std::string(*p.extension)) : std::nullopt, c.ext);
  }
}

TEST(MediaType, ByExtensionOnly) {
  struct Case {
    std::string path;
    PathFlavour flavour;
    std::string want;
  };
  const auto P = PathFlavour::posix;
  const auto W = PathFlavour::windows;
  const Case cases[] = {
      {"/x/photo.JPG", P, "image/jpeg"},
      {"/x/a.jpeg", P, "image/jpeg"},
      {"/x/.png", P, "application/octet-stream"},
      {"/x/file.", P, "application/octet-stream"},
      {"/x/data.json5", P, "application/octet-stream"},
      {"/x/notes.md", P, "text/plain"},
      {"/x/a.TXT", P, "text/plain"},
      {"/x/a.log", P, "text/plain"},
      {"/x/a.json", P, "application/json"},
      {"/x/a.pdf", P, "application/pdf"},
      {"/x/a.png", P, "image/png"},
      {"/x/a.gif", P, "image/gif"},
      {"/x/a.webp", P, "image/webp"},
      {"/x/a.svg", P, "image/svg+xml"},
      {"/x/a.bmp", P, "image/bmp"},
      {"/x/a.ico", P, "image/x-icon"},
      {"/x/a.tif", P, "image/tiff"},
      {"/x/a.TIFF", P, "image/tiff"},
      {"/x/a.avif", P, "image/avif"},
      {"/x/photos.png/", P, "image/png"},  // a folder's name counts like a file's
      {"/x/README", P, "application/octet-stream"},
      {"/x/..", P, "application/octet-stream"},
      {"/x/a.p\xC3\xA9g", P, "application/octet-stream"},
      {"C:\\x\\shot.PNG", W, "image/png"},
      {"C:\\x\\shot.PNG", P, "image/png"},
      {"C:\\x.png\\notes", W, "application/octet-stream"},
      {"C:\\x.png\\notes", P, "application/octet-stream"},  // one Linux name with a "." inside
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(media_type_for_path(c.path, c.flavour), c.want);
  }
}

TEST(UniqueFilePath, NumbersUntilFree) {
  TempDir d;
  EXPECT_EQ(unique_file_path(d.path() / "missing", "report.pdf"), d.path() / "missing" / "report.pdf");
  EXPECT_EQ(unique_file_path(d.path(), "report.pdf"), d.path() / "report.pdf");
  for (const char* n : {"report.pdf", "report (1).pdf", "report (2).pdf"}) d.touch(n);
  EXPECT_EQ(unique_file_path(d.path(), "report.pdf"), d.path() / "report (3).pdf");

  struct Case {
    std::string name;
    std::string first_numbered;
  };
  const Case cases[] = {
      {"archive.tar.gz", "archive.tar (1).gz"},
      {"README", "README (1)"},
      {"name.", "name (1)"},
      {".gitignore", ".gitignore (1)"},
      {"..abc", ". (1).abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.touch(c.name);
    EXPECT_EQ(unique_file_path(d.path(), c.name), d.path() / c.first_numbered);
  }

  // Anything the file system has metadata for is taken, a folder or a link to one included; a
  // dangling link has none.
  fs::create_directory(d.path() / "dir");
  EXPECT_EQ(unique_file_path(d.path(), "dir"), d.path() / "dir (1)");
#ifndef _WIN32  // wine makes no symbolic links
  fs::create_symlink(d.path() / "nowhere", d.path() / "dangling");
  EXPECT_EQ(unique_file_path(d.path(), "dangling"), d.path() / "dangling");
#endif
}

TEST(UniqueFilePath, AfterAllNumberedNamesAFreshUuidPrefix) {
  TempDir d;
  d.touch("report.pdf");
  for (int i = 1; i <= 999; ++i) d.touch("report (" + std::to_string(i) + ").pdf");
  const fs::path got = unique_file_path(d.path(), "report.pdf");
  EXPECT_EQ(got.parent_path(), d.path());
  EXPECT_TRUE(std::regex_match(got.filename().string(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}-report\\.pdf")))
      << got;
  EXPECT_NE(unique_file_path(d.path(), "report.pdf"), got);
}

// Names too long for the file system are shortened, never refused: the stem is cut at a UTF-8
// character boundary, the extension and the number stay.
TEST(LongNames, ShortenedAtACharacterBoundaryKeepingExtensionAndNumber) {
  const std::string e_acute = "\xC3\xA9";  // two bytes
  const std::string ext = ".pdf";
  struct Case {
    std::string name;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {std::string(255, 'a'), 255, std::string(255, 'a')},
      {std::string(300, 'a') + ext, 255, std::string(251, 'a') + ext},
      {std::string(300, 'a'), 255, std::string(255, 'a')},
      // 126 two-byte characters fill 252 bytes; a 127th would split at byte 253.
      {[&] { std::string s; for (int i = 0; i < 200; ++i) s += e_acute; return s + ".txt"; }(), 257,
       [&] { std::string s; for (int i = 0; i < 126; ++i) s += e_acute; return s + ".txt"; }()},
      {"a" + e_acute + "b.txt", 6, "a.txt"},
      // An extension that leaves no character of stem is cut with the rest.
      {"a." + std::string(300, 'x'), 255, "a." + std::string(253, 'x')},
      // No "." or " " left at the end by the cut.
      {std::string(254, 'a') + " " + std::string(300, 'c'), 255, std::string(254, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20) + "... (" + std::to_string(c.name.size()) + " bytes)");
    EXPECT_EQ(shorten_file_name(c.name, c.max), c.want);
  }
  const std::string long_name = std::string(300, 'r') + ext;
  EXPECT_EQ(sanitize_file_name(long_name, "file"), std::string(251, 'r') + ext);
  EXPECT_EQ(numbered_name(long_name, 2), std::string(247, 'r') + " (2)" + ext);
  EXPECT_EQ(numbered_name(std::string(255, 'r'), 12), std::string(250, 'r') + " (12)");
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += e_acute;
  EXPECT_EQ(numbered_name(wide, 1).size(), 254u);  // 125 characters, then " (1)"
}

TEST(LongNames, ATakenNameOfTheLongestLengthGetsAShortenedNumberedOne) {
  TempDir d;
  const std::string taken = std::string(251, 'n') + ".txt";
  d.touch(taken);
  const fs::path got = unique_file_path(d.path(), taken);
#ifdef _WIN32
  // Windows also keeps the whole path under MAX_PATH: the stem is shortened further (and the taken
  // name, too long for a path there, may not exist, so no number is needed).
  std::string stem = got.stem().string();
  if (stem.ends_with(" (1)")) stem.resize(stem.size() - 4);
  EXPECT_EQ(got.extension(), ".txt");
  EXPECT_EQ(stem.find_first_not_of('n'), std::string::npos) << stem;
  EXPECT_LT(got.wstring().size(), 260u);
  EXPECT_EQ(got.parent_path(), d.path());
#else
  EXPECT_EQ(got, d.path() / (std::string(247, 'n') + " (1).txt"));
#endif
  EXPECT_EQ(unique_file_path(d.path(), std::string(300, 'n') + ".txt"), got);
  vk::testing::write_file(got, "x");
  EXPECT_TRUE(fs::exists(got));
}
