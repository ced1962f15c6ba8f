#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "test_support.hpp"
#include "vk/zip.hpp"
#include "zip_writer.hpp"

namespace vk::zip {
namespace {

namespace fs = std::filesystem;
using testing::EntrySpec;
using testing::ZipWriter;
using test::TempDir;

const Entry* find(const Archive& a, const std::string& name) {
  for (const Entry& e : a.entries()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Archives written by 7z: each method's decoder against an independent encoder. The big file
// spans several buffers, so the streaming paths are exercised.
struct SevenZipCase {
  const char* switch_name;
  std::uint16_t method;
};

class SevenZipMethods : public ::testing::TestWithParam<SevenZipCase> {};

TEST_P(SevenZipMethods, ReadsWhat7zWrote) {
  TempDir dir;
  const std::string big = test::sample_text(900'000, 1);
  const std::string small = test::sample_text(3'000, 2);
  test::write_text(dir / "in/big.txt", big);
  test::write_text(dir / "in/sub/small.txt", small);
  ASSERT_TRUE(test::run_7z(dir / "in", std::string("a -tzip -mm=") + GetParam().switch_name + " ../t.zip ."));

  auto a = Archive::open(dir / "t.zip");
  ASSERT_TRUE(a.ok()) << a.error();
  const Entry* b = find(*a, "big.txt");
  const Entry* s = find(*a, "sub/small.txt");
  ASSERT_TRUE(b && s);
  EXPECT_EQ(b->method, GetParam().method);
  EXPECT_EQ(b->uncompressed_size, big.size());
  if (GetParam().method != method::stored) {
    EXPECT_LT(b->compressed_size, big.size() / 2);
  }
  auto got = a->read_all(*b);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE(*got == big);
  got = a->read_all(*s);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, small);
}

INSTANTIATE_TEST_SUITE_P(Methods, SevenZipMethods,
                         ::testing::Values(SevenZipCase{"Copy", method::stored},
                                           SevenZipCase{"Deflate", method::deflate},
                                           SevenZipCase{"BZip2", method::bzip2},
                                           SevenZipCase{"LZMA", method::lzma},
                                           SevenZipCase{"XZ", method::xz}),
                         [](const auto& tp) { return std::string(tp.param.switch_name); });

TEST(Unsupported, Deflate64AndPpmdFrom7z) {
  TempDir dir;
  test::write_text(dir / "in/a.txt", test::sample_text(50'000, 3));
  for (const char* m : {"Deflate64", "PPMd"}) {
    SCOPED_TRACE(m);
    fs::remove(dir / "t.zip");
    ASSERT_TRUE(test::run_7z(dir / "in", std::string("a -tzip -mm=") + m + " ../t.zip a.txt"));
    auto a = Archive::open(dir / "t.zip");
    ASSERT_TRUE(a.ok()) << a.error();
    auto got = a->read_all(a->entries().at(0));
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().find("unsupported compression method"), std::string::npos) << got.error();
    EXPECT_NE(got.error().find(m), std::string::npos) << got.error();
  }
}

TEST(Listing, KindsAndAttributesFrom7z) {
  TempDir dir;
  test::write_text(dir / "in/d/f.txt", "hello");
  fs::create_symlink("d/f.txt", dir / "in/link");
  ASSERT_TRUE(test::run_7z(dir / "in", "a -tzip -snl ../t.zip d link"));
  auto a = Archive::open(dir / "t.zip");
  ASSERT_TRUE(a.ok()) << a.error();
  const Entry* d = find(*a, "d/");
  const Entry* f = find(*a, "d/f.txt");
  const Entry* l = find(*a, "link");
  ASSERT_TRUE(d && f && l);
  EXPECT_TRUE(d->is_dir);
  EXPECT_FALSE(d->is_symlink);
  EXPECT_FALSE(f->is_dir || f->is_symlink);
  EXPECT_EQ(f->uncompressed_size, 5u);
  EXPECT_EQ(f->crc32, 0x3610a686u);  // CRC-32 of "hello"
  EXPECT_TRUE(l->is_symlink);
  EXPECT_FALSE(l->is_dir);
}

// Our own writer: Zstandard (which 7z does not write), data descriptors and ZIP64 records.
struct WriterCase {
  const char* label;
  std::uint16_t method;
  bool data_descriptor;
  bool zip64;
};

class WriterLayouts : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterLayouts, RoundTrips) {
  const WriterCase& c = GetParam();
  const std::string big = test::sample_text(700'000, 4);
  ZipWriter w;
  for (const auto& [name, data] : {std::pair<std::string, std::string>{"empty", ""},
                                   {"small.js", "module.exports = 1;\n"},
                                   {"big.js", big}}) {
    EntrySpec e;
    e.name = name;
    e.data = data;
    e.method = c.method;
    e.data_descriptor = c.data_descriptor;
    e.zip64 = c.zip64;
    w.add(e);
  }
  TempDir dir;
  testing::write_file(dir / "t.zip", w.finish("a comment", c.zip64));
  auto a = Archive::open(dir / "t.zip");
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_EQ(a->entries().size(), 3u);
  for (const Entry& e : a->entries()) {
    EXPECT_EQ(e.method, c.method);
    auto got = a->read_all(e);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(*got == (e.name == "big.js" ? big : e.name == "empty" ? "" : "module.exports = 1;\n"))
        << e.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, WriterLayouts,
    ::testing::Values(WriterCase{"zstd", method::zstd, false, false},
                      WriterCase{"zstd_old_id", method::zstd_old, false, false},
                      WriterCase{"zstd_descriptor_zip64", method::zstd, true, true},
                      WriterCase{"deflate_descriptor", method::deflate, true, false},
                      WriterCase{"stored_zip64", method::stored, false, true},
                      WriterCase{"xz_descriptor", method::xz, true, false}),
    [](const auto& tp) { return std::string(tp.param.label); });

TEST(EndRecord, CommentHoldingASignatureIsSkipped) {
  ZipWriter w;
  w.add_file("a.txt", "abc");
  // A fake end record inside the comment: only the real one's comment reaches the end of the file.
  std::string comment = "PK\x05\x06";
  comment += std::string(30, 'x');
  TempDir dir;
  testing::write_file(dir / "t.zip", w.finish(comment));
  auto a = Archive::open(dir / "t.zip");
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_EQ(a->entries().size(), 1u);
  EXPECT_EQ(a->read_all(a->entries()[0]).value(), "abc");
}

// Damaged archives: either opening or reading the entry fails with the given text.
struct DamageCase {
  const char* label;
  std::function<std::string()> make;
  bool fails_on_open;
  const char* text;
};

std::string one_entry(EntrySpec e) {
  ZipWriter w;
  w.add(e);
  return w.finish();
}

EntrySpec make_entry(std::string data, std::uint16_t m) {
  EntrySpec e;
  e.name = "f.txt";
  e.data = std::move(data);
  e.method = m;
  return e;
}

class Damaged : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Damaged, FailsWithClearError) {
  const DamageCase& c = GetParam();
  TempDir dir;
  testing::write_file(dir / "t.zip", c.make());
  auto a = Archive::open(dir / "t.zip");
  std::string err;
  if (c.fails_on_open) {
    ASSERT_FALSE(a.ok());
    err = a.error();
  } else {
    ASSERT_TRUE(a.ok()) << a.error();
    auto got = a->read_all(a->entries().at(0));
    ASSERT_FALSE(got.ok());
    err = got.error();
  }
  EXPECT_NE(err.find(c.text), std::string::npos) << err;
}

const std::string kText = test::sample_text(100'000, 5);

INSTANTIATE_TEST_SUITE_P(
    Cases, Damaged,
    ::testing::Values(
        DamageCase{"not_zip", [] { return std::string(100, 'x'); }, true,
                   "no end of central directory record"},
        DamageCase{"empty_file", [] { return std::string(); }, true, "too short"},
        DamageCase{"tail_cut",
                   [] {
                     auto z = one_entry(make_entry(kText, method::deflate));
                     return z.substr(0, z.size() - 5);
                   },
                   true, "no end of central directory record"},
        DamageCase{"head_cut",
                   [] {
                     auto z = one_entry(make_entry(kText, method::deflate));
                     return z.substr(z.size() / 2);
                   },
                   true, "central directory out of bounds"},
        DamageCase{"crc", [] { auto e = make_entry(kText, method::zstd); e.crc = 1234; return one_entry(e); },
                   false, "CRC-32 mismatch"},
        DamageCase{"size_larger",
                   [] { auto e = make_entry(kText, method::deflate); e.size = kText.size() + 1; return one_entry(e); },
                   false, "size mismatch"},
        DamageCase{"size_smaller",
                   [] { auto e = make_entry(kText, method::xz); e.size = 10; return one_entry(e); }, false,
                   "larger than its recorded size"},
        DamageCase{"deflate_cut",
                   [] {
                     auto e = make_entry(kText, method::deflate);
                     auto c = ZipWriter::compress(method::deflate, kText);
                     e.compressed = c.substr(0, c.size() / 2);
                     return one_entry(e);
                   },
                   false, "compressed data ends early"},
        DamageCase{"zstd_cut",
                   [] {
                     auto e = make_entry(kText, method::zstd);
                     auto c = ZipWriter::compress(method::zstd, kText);
                     e.compressed = c.substr(0, c.size() - 3);
                     return one_entry(e);
                   },
                   false, "compressed data ends early"},
        DamageCase{"zstd_garbage",
                   [] { auto e = make_entry(kText, method::zstd); e.compressed = std::string(64, 'g'); return one_entry(e); },
                   false, "corrupt compressed data"},
        DamageCase{"xz_garbage",
                   [] { auto e = make_entry(kText, method::xz); e.compressed = std::string(64, 'g'); return one_entry(e); },
                   false, "corrupt compressed data"},
        DamageCase{"local_name",
                   [] { auto e = make_entry("x", method::stored); e.local_name = "g.txt"; return one_entry(e); },
                   false, "does not match the central directory"},
        DamageCase{"encrypted",
                   [] { auto e = make_entry("x", method::stored); e.extra_flags = 1; return one_entry(e); },
                   false, "encrypted entries are not supported"}),
    [](const auto& tp) { return std::string(tp.param.label); });

TEST(Open, MissingFileNamesThePath) {
  auto a = Archive::open("/nonexistent/dir/t.zip");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "Cannot open archive /nonexistent/dir/t.zip: No such file or directory");
}

}  // namespace
}  // namespace vk::zip

namespace vk::zip {
namespace {

// Random damage anywhere in an archive with every layout we write: each read either fails with
// a text or yields data that passed its size and CRC checks; nothing crashes (see the asan build).
TEST(Robustness, MutatedArchivesFailCleanly) {
  const std::string text = test::sample_text(20'000, 11);
  ZipWriter w;
  for (std::uint16_t m : {method::stored, method::deflate, method::zstd, method::xz}) {
    EntrySpec e;
    e.name = "d/f" + std::to_string(m);
    e.data = text;
    e.method = m;
    e.data_descriptor = m == method::deflate;
    e.zip64 = m == method::xz;
    w.add(e);
  }
  const std::string good = w.finish("comment", true);
  TempDir dir;
  std::mt19937 rng(1);
  for (int i = 0; i < 300; ++i) {
    std::string bad = good;
    for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) bad[rng() % bad.size()] = static_cast<char>(rng());
    if (rng() % 10 == 0) bad.resize(rng() % bad.size());
    testing::write_file(dir / "t.zip", bad);
    auto a = Archive::open(dir / "t.zip");
    if (!a) {
      EXPECT_FALSE(a.error().empty());
      continue;
    }
    for (const Entry& e : a->entries()) {
      auto got = a->read_all(e);
      if (got) {
        EXPECT_EQ(got->size(), e.uncompressed_size);
      } else {
        EXPECT_FALSE(got.error().empty());
      }
    }
  }
}

}  // namespace
}  // namespace vk::zip
