#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vk/zip.hpp"
#include "zip_writer.hpp"

namespace vk::zip {
namespace {

namespace fs = std::filesystem;
using testing::EntryPlan;
using testing::ZipWriter;
using test::TempDir;

// A destination that already holds an earlier extraction, to see that failures leave it alone.
struct Previous {
  TempDir dir;
  fs::path dest = dir / "cache/desktop-host";
  std::map<std::string, std::string> before;

  Previous() {
    test::write_text(dest / "lib/index.js", "old");
    test::write_text(dest / ".archive-stamp", "1:2");
    before = test::snapshot(dest);
  }

  Result<void> extract(const std::string& zip_bytes, const Limits& limits = {}, unsigned threads = 0) {
    testing::write_file(dir / "t.zip", zip_bytes);
    auto a = Archive::open(dir / "t.zip");
    if (!a) return Error{a.error()};
    return extract_all(*a, dest, limits, threads);
  }

  // Nothing but the destination is left in its parent: no temporary or old siblings.
  std::vector<std::string> siblings() const {
    std::vector<std::string> names;
    for (const auto& it : fs::directory_iterator(dest.parent_path())) names.push_back(it.path().filename().string());
    return names;
  }
};

TEST(Extract, SevenZipTreeReplacesThePreviousFolder) {
  if (test::kNo7z) GTEST_SKIP() << test::kNo7z;
  Previous p;
  TempDir src;
  test::write_text(src / "in/lib/index.js", test::sample_text(200'000, 7));
  test::write_text(src / "in/lib/deep/a/b/c.js", "c");
  test::write_text(src / "in/bin/run", "#!/bin/sh\n");
  test::write_text(src / "in/empty.txt", "");
  fs::create_directories(src / "in/empty-dir");
  fs::permissions(src / "in/bin/run", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(test::run_7z(src / "in", "a -tzip -mm=Deflate ../t.zip ."));
  const auto expected = test::snapshot(src / "in");

  auto a = Archive::open(src / "t.zip");
  ASSERT_TRUE(a.ok()) << a.error();
  auto r = extract_all(*a, p.dest);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::snapshot(p.dest), expected);  // the old stamp and index.js are gone
  EXPECT_EQ(p.siblings(), std::vector<std::string>{"desktop-host"});
  const auto owner_exec = [](const fs::path& f) {
    return (fs::status(f).permissions() & fs::perms::owner_exec) != fs::perms::none;
  };
  EXPECT_TRUE(owner_exec(p.dest / "bin/run"));
  EXPECT_FALSE(owner_exec(p.dest / "lib/index.js"));
}

TEST(Extract, IntoMissingFolderWithBackslashSeparators) {
  TempDir dir;
  ZipWriter w;
  w.add_file("lib\\index.js", "x", method::zstd);
  w.add_file("./a//b.txt", "y", method::deflate);
  testing::write_file(dir / "t.zip", w.finish());
  auto a = Archive::open(dir / "t.zip");
  ASSERT_TRUE(a.ok()) << a.error();
  auto r = extract_all(*a, dir / "new/parents/out");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::snapshot(dir / "new/parents/out"),
            (std::map<std::string, std::string>{{"a", "<dir>"}, {"a/b.txt", "y"}, {"lib", "<dir>"},
                                                {"lib/index.js", "x"}}));
}

// Archives that must not be extracted, each failing with its reason and leaving the previous
// folder untouched. The good entry first shows that nothing was written before the refusal.
struct Refusal {
  const char* label;
  std::function<void(ZipWriter&)> add;
  const char* text;
};

EntryPlan file(std::string name, std::string data = "x") {
  EntryPlan e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, LeavesPreviousFolderAsItWas) {
  Previous p;
  ZipWriter w;
  w.add_file("lib/index.js", "new");
  GetParam().add(w);
  auto r = p.extract(w.finish());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find(GetParam().text), std::string::npos) << r.error();
  EXPECT_EQ(test::snapshot(p.dest), p.before);
  EXPECT_EQ(p.siblings(), std::vector<std::string>{"desktop-host"});
}

INSTANTIATE_TEST_SUITE_P(
    Names, Refused,
    ::testing::Values(
        Refusal{"absolute", [](ZipWriter& w) { w.add(file("/etc/x")); }, "is refused: absolute path"},
        Refusal{"absolute_backslash", [](ZipWriter& w) { w.add(file("\\x")); }, "is refused: absolute path"},
        Refusal{"drive", [](ZipWriter& w) { w.add(file("C:/x")); }, "is refused: drive letter"},
        Refusal{"drive_relative", [](ZipWriter& w) { w.add(file("c:x")); }, "is refused: drive letter"},
        Refusal{"colon", [](ZipWriter& w) { w.add(file("a/b:stream")); }, "is refused: \":\" in name"},
        Refusal{"dotdot", [](ZipWriter& w) { w.add(file("../x")); }, "is refused: \"..\" component"},
        Refusal{"dotdot_inner", [](ZipWriter& w) { w.add(file("a/../../x")); }, "\"..\" component"},
        Refusal{"dotdot_backslash", [](ZipWriter& w) { w.add(file("a\\..\\..\\x")); }, "\"..\" component"},
        Refusal{"dotdot_dir", [](ZipWriter& w) { w.add_dir("a/../"); }, "\"..\" component"},
        Refusal{"nul", [](ZipWriter& w) { w.add(file(std::string("a\0b", 3))); }, "NUL character"},
        Refusal{"empty", [](ZipWriter& w) { w.add(file("")); }, "is refused: empty name"},
        Refusal{"symlink", [](ZipWriter& w) { w.add_symlink("lib/link", "/etc/passwd"); },
                "is refused: symbolic link"},
        Refusal{"encrypted",
                [](ZipWriter& w) {
                  auto e = file("secret");
                  e.extra_flags = 1;
                  w.add(e);
                },
                "is refused: encrypted"},
        Refusal{"file_then_folder",
                [](ZipWriter& w) {
                  w.add(file("a"));
                  w.add(file("a/b"));
                },
                "Entry \"a\" is refused: a folder of the same name is in the archive"},
        Refusal{"folder_then_file",
                [](ZipWriter& w) {
                  w.add_dir("d/");
                  w.add(file("d"));
                },
                "Entry \"d\" is refused: a folder of the same name is in the archive"},
        Refusal{"imploded",
                [](ZipWriter& w) {
                  auto e = file("a");
                  e.method = 6;
                  e.compressed = "zz";
                  w.add(e);
                },
                "unsupported compression method 6"}),
    [](const auto& tp) { return std::string(tp.param.label); });

// Failures found only while writing: the temporary folder goes, the previous folder stays.
INSTANTIATE_TEST_SUITE_P(
    WhileWriting, Refused,
    ::testing::Values(
        Refusal{"crc",
                [](ZipWriter& w) {
                  auto e = file("lib/z.js", test::sample_text(5000, 9));
                  e.method = method::zstd;
                  e.crc = 7;
                  w.add(e);
                },
                "CRC-32 mismatch"}),
    [](const auto& tp) { return std::string(tp.param.label); });

TEST(Extract, LimitsAreCheckedBeforeWriting) {
  ZipWriter w;
  w.add_file("a", std::string(600, 'a'), method::deflate);
  w.add_file("b", std::string(600, 'b'), method::deflate);
  const std::string zip = w.finish();
  {
    Previous p;
    auto r = p.extract(zip, Limits{.max_total_size = 1199, .max_entries = 10});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("expands to more than the limit of 1199 bytes"), std::string::npos) << r.error();
    EXPECT_EQ(test::snapshot(p.dest), p.before);
  }
  {
    Previous p;
    auto r = p.extract(zip, Limits{.max_total_size = 1200, .max_entries = 1});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("has 2 entries, more than the limit of 1"), std::string::npos) << r.error();
    EXPECT_EQ(test::snapshot(p.dest), p.before);
  }
  Previous p;
  auto r = p.extract(zip, Limits{.max_total_size = 1200, .max_entries = 2});
  EXPECT_TRUE(r.ok()) << r.error();
}

// The same files whatever the number of threads; a name given twice keeps the later entry.
TEST(Extract, SameFilesOnAnyNumberOfThreads) {
  ZipWriter w;
  std::map<std::string, std::string> expected;
  const std::uint16_t methods[] = {method::stored, method::deflate, method::zstd, method::xz};
  for (int i = 0; i < 400; ++i) {
    const std::string dir = "p" + std::to_string(i % 23) + (i % 2 ? "/lib/" : "/");
    const std::string name = dir + "f" + std::to_string(i) + ".js";
    const std::string data = test::sample_text(i % 50 == 0 ? 300'000 : 50 + i * 7, i);
    w.add_file(name, data, methods[i % 4]);
    expected[name] = data;
    for (std::string part = dir; !part.empty();) {
      part.pop_back();
      expected[part] = "<dir>";
      part.erase(part.rfind('/') == std::string::npos ? 0 : part.rfind('/') + 1);
    }
  }
  w.add_file("p1/f1.js", "the later entry", method::deflate);
  expected["p1/f1.js"] = "the later entry";
  // Folders that hold no file are made all the same, and one named by its own entry and by its files once.
  w.add_dir("empty/inner/");
  w.add_dir("p2/lib/");
  expected["empty"] = expected["empty/inner"] = "<dir>";
  const std::string zip = w.finish();
  for (unsigned threads : {1u, 3u, 16u}) {
    SCOPED_TRACE(threads);
    Previous p;
    auto r = p.extract(zip, {}, threads);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(test::snapshot(p.dest) == expected);
    EXPECT_EQ(p.siblings(), std::vector<std::string>{"desktop-host"});
  }
}

// One bad entry among many: whichever thread meets it, the others stop, the error names it and
// the previous folder stays as it was.
TEST(Extract, OneBadEntryAmongManyOnSeveralThreads) {
  ZipWriter w;
  for (int i = 0; i < 600; ++i) {
    EntryPlan e = file("d" + std::to_string(i % 9) + "/f" + std::to_string(i), test::sample_text(2'000 + i, i));
    e.method = i % 2 ? method::zstd : method::deflate;
    if (i == 377) e.crc = 1;
    w.add(e);
  }
  const std::string zip = w.finish();
  for (unsigned threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    Previous p;
    auto r = p.extract(zip, {}, threads);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Entry \"d8/f377\": CRC-32 mismatch");
    EXPECT_EQ(test::snapshot(p.dest), p.before);
    EXPECT_EQ(p.siblings(), std::vector<std::string>{"desktop-host"});
  }
}

// Folders are made on every thread, files written into those made meanwhile: one the file system
// refuses (a name past 255 bytes) stops them all, whichever thread meets it, and leaves the previous
// folder as it was.
TEST(Extract, FolderThatCannotBeMadeOnSeveralThreads) {
  ZipWriter w;
  for (int i = 0; i < 300; ++i) {
    w.add_file("p" + std::to_string(i % 40) + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i), "x",
               method::stored);
  }
  const std::string long_name = "p17/" + std::string(300, 'n');
  w.add_file(long_name + "/f", "x", method::stored);
  const std::string zip = w.finish();
  for (unsigned threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    Previous p;
    auto r = p.extract(zip, {}, threads);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("Cannot create folder "), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(long_name), std::string::npos) << r.error();
    EXPECT_EQ(test::snapshot(p.dest), p.before);
    EXPECT_EQ(p.siblings(), std::vector<std::string>{"desktop-host"});
  }
}

// XZ decoders of preset 6 need about 9 MiB each. Under a budget that fits one but not one per
// thread, the entries a thread's share cannot hold are written alone afterwards, with the same
// files and the same first failure in archive order; a budget that fits none refuses them.
TEST(Extract, XzDecodersShareOneMemoryBudgetAcrossThreads) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const auto archive = [](int bad_at) {
    ZipWriter w;
    for (int i = 0; i < 12; ++i) {
      EntryPlan e = file("f" + std::to_string(i), test::sample_text(20'000 + i, i));
      e.method = i % 3 == 0 ? method::xz : method::deflate;
      if (i == bad_at) e.crc = 1;
      w.add(e);
    }
    return w.finish();
  };
  const struct {
    std::uint64_t budget;
    unsigned threads;
    int bad_at;        // an entry with a wrong CRC-32, or -1
    const char* error; // how the error ends; null: extracted
  } cases[] = {
      {16 * kMiB, 1, -1, nullptr},
      {16 * kMiB, 4, -1, nullptr},
      // Which XZ entry a thread meets first varies; each is refused alike.
      {4 * kMiB, 1, -1, "\": corrupt compressed data (dictionary too large)"},
      {4 * kMiB, 4, -1, "\": corrupt compressed data (dictionary too large)"},
      // A failure of an entry written alone is reported, and one on a thread is not hidden.
      {16 * kMiB, 4, 3, "Entry \"f3\": CRC-32 mismatch"},
      {16 * kMiB, 4, 7, "Entry \"f7\": CRC-32 mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.budget) + " bytes, " + std::to_string(c.threads) + " threads, bad " +
                 std::to_string(c.bad_at));
    Previous p;
    auto r = p.extract(archive(c.bad_at), Limits{.max_decoder_memory = c.budget}, c.threads);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << r.error();
      std::map<std::string, std::string> expected;
      for (int i = 0; i < 12; ++i) expected["f" + std::to_string(i)] = test::sample_text(20'000 + i, i);
      EXPECT_TRUE(test::snapshot(p.dest) == expected);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().ends_with(c.error)) << r.error();
      EXPECT_EQ(test::snapshot(p.dest), p.before);
    }
    EXPECT_EQ(p.siblings(), std::vector<std::string>{"desktop-host"});
  }
}

// More entries than a plain end record can count: needs the ZIP64 end records. The names come round
// again every 2,000 entries and the later entry wins, so an entry lost past the 65,535th leaves a
// file with an earlier entry's text; only 2,000 files are written (under wine each costs about a
// millisecond).
TEST(Extract, HundredThousandEntries) {
  constexpr int kCount = 100'000;
  constexpr int kFiles = 2'000;
  const auto name = [](int i) { return "m" + std::to_string(i % 100) + "/f" + std::to_string(i % kFiles); };
  ZipWriter w;
  for (int i = 0; i < kCount; ++i) w.add_file(name(i), std::to_string(i), i % 2 ? method::zstd : method::stored);
  Previous p;
  auto r = p.extract(w.finish());
  ASSERT_TRUE(r.ok()) << r.error();
  auto a = Archive::open(p.dir / "t.zip");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->entries().size(), static_cast<std::size_t>(kCount));
  std::map<std::string, std::string> expected;
  for (int i = kCount - kFiles; i < kCount; ++i) {
    expected[name(i)] = std::to_string(i);
    expected["m" + std::to_string(i % 100)] = "<dir>";
  }
  EXPECT_TRUE(test::snapshot(p.dest) == expected);  // no "lib" of the previous folder either
}

}  // namespace
}  // namespace vk::zip
