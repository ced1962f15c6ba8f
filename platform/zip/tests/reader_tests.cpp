/*
 * Tests reading ZIP archives through Archive::open, entries(), read and read_all. The archives
 * come from four sources: 7z runs (skipped when test::kNo7z is set), checked-in fixtures,
 * ZipWriter, and bytes built by hand. Parameterized suites cover each compression method, the
 * writer's layouts, end records that must be refused, and damaged archives whose opening or
 * reading must fail with a given text. The find, fixture and fixture_entry helpers feed those
 * cases. The last tests compare detail::update_crc32 with zlib's crc32_z and randomly mutate an
 * archive holding every layout, requiring each read either to fail with a text or to return the
 * recorded size.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <zlib.h>

#include "crc32.hpp"
#include "test_support.hpp"
#include "vk/zip.hpp"
#include "zip_writer.hpp"

namespace vk::zip {
namespace {

namespace fs = std::filesystem;
using testing::EntryPlan;
using testing::ZipWriter;
using test::TempDir;

// A linear scan that returns the first entry whose name matches exactly, or null, so callers must
// check the pointer before using it. Folder entries keep their trailing slash, so "d/" and not "d"
// finds one.
const Entry* find(const Archive& a, const std::string& name) {
  for (const Entry& e : a.entries()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Archives written by 7z: each method's decoder against an independent encoder. The big file
// spans several buffers, so the streaming paths are exercised.
struct SevenZipCase {
  // The value given to 7z's -mm switch; it also names the test instance.
  const char* switch_name;
  // The method id the reader must report for the entries 7z wrote.
  std::uint16_t method;
};

class SevenZipMethods : public ::testing::TestWithParam<SevenZipCase> {};

TEST_P(SevenZipMethods, ReadsWhat7zWrote) {
  if (test::kNo7z) GTEST_SKIP() << test::kNo7z;
  TempDir dir;
  const std::string big = test::sample_text(900'000, 1);
  const std::string small = test::sample_text(3'000, 2);
  test::write_text(dir / "in/big.txt", big);
  test::write_text(dir / "in/sub/small.txt", small);
  // 7z runs inside dir/in, adds "." and writes ../t.zip, so the archive is dir/t.zip and its names
  // are relative: "big.txt" and "sub/small.txt".
  ASSERT_TRUE(test::run_7z(dir / "in", std::string("a -tzip -mm=") + GetParam().switch_name + " ../t.zip ."));

  auto a = Archive::open(dir / "t.zip");
  ASSERT_TRUE(a.ok()) << a.error();
  const Entry* b = find(*a, "big.txt");
  const Entry* s = find(*a, "sub/small.txt");
  ASSERT_TRUE(b && s);
  EXPECT_EQ(b->method, GetParam().method);
  EXPECT_EQ(b->uncompressed_size, big.size());
  // Stored entries keep their bytes as they are. Only the compressing methods are held to less
  // than half the size, which expects sample_text to compress that well.
  if (GetParam().method != method::stored) {
    EXPECT_LT(b->compressed_size, big.size() / 2);
  }
  auto got = a->read_all(*b);
  ASSERT_TRUE(got.ok()) << got.error();
  // EXPECT_TRUE on == rather than EXPECT_EQ, so a mismatch does not print two 900,000-byte
  // strings.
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
                                           SevenZipCase{"XZ", method::xz},
                                           SevenZipCase{"Deflate64", method::deflate64},
                                           SevenZipCase{"PPMd", method::ppmd}),
                         [](const auto& tp) { return std::string(tp.param.switch_name); });

// (A VORKEL_ name: wine passes no variable whose name begins with VK_.)
fs::path fixture(const std::string& name) {
  // The environment variable, when set, chooses the fixture folder. Otherwise the relative path
  // resolves against the current directory, so the tests must then run from the repository root.
  const char* folder = std::getenv("VORKEL_ZIP_FIXTURES");
  return fs::path(folder ? folder : "platform/zip/tests/fixtures") / name;
}

// The first entry of a fixture as our writer takes it: its decoded text and its compressed bytes.
EntryPlan fixture_entry(const std::string& name) {
  auto a = Archive::open(fixture(name));
  // ASSERT cannot be used in a function that returns a value, so a failed open throws instead;
  // gtest reports the exception as a failure of the test that called it.
  if (!a) throw std::runtime_error(a.error());
  const Entry& e = a->entries().at(0);
  // The file is read again as raw bytes, so the compressed data can be sliced straight from behind
  // the entry's local header.
  std::ifstream f(fixture(name), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Reads a little-endian 16-bit field at the given offset of the raw bytes.
  const auto le16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
  };
  const std::size_t lho = e.local_header_offset;
  EntryPlan entry;
  entry.name = e.name;
  entry.method = e.method;
  // value() throws if the fixture itself cannot be read back, which again fails the calling test.
  entry.data = a->read_all(e).value();
  // The data starts after the 30-byte fixed local header, the name (its length at offset 26) and
  // the extra field (its length at offset 28). For example, an 8-byte name and a 20-byte extra
  // field put it at lho + 58.
  entry.compressed = bytes.substr(lho + 30 + le16(lho + 26) + le16(lho + 28), e.compressed_size);
  return entry;
}

// Small archives that 7z wrote (fixtures/make.sh). Reading checks 7z's own CRC-32 and size; the
// shape of the text shows the parts that only Deflate64 has: a copy from 40 000 bytes back and
// matches longer than 258 bytes.
TEST(Fixtures, Deflate64From7z) {
  auto a = Archive::open(fixture("deflate64.zip"));
  ASSERT_TRUE(a.ok()) << a.error();
  const Entry& e = a->entries().at(0);
  EXPECT_EQ(e.method, method::deflate64);
  auto got = a->read_all(e);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 180'000u);
  // The second 40,000 bytes equal the first: the back copy the overview comment names.
  EXPECT_TRUE(got->compare(0, 40'000, *got, 40'000, 40'000) == 0);
  // The last 100,000 bytes are a single letter repeated, the long-match part.
  EXPECT_EQ(got->substr(80'000), std::string(100'000, 'a'));
}

TEST(Fixtures, PpmdFrom7z) {
  auto a = Archive::open(fixture("ppmd.zip"));
  ASSERT_TRUE(a.ok()) << a.error();
  const Entry& e = a->entries().at(0);
  EXPECT_EQ(e.method, method::ppmd);
  auto got = a->read_all(e);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->size(), 60'000u);
  EXPECT_EQ(got->substr(0, 1), "w");
}

// PPMd models that fill their memory and are restarted (order up to 6) or cut down (order 7 and
// more) while decoding: 1 MiB of model for 2 MB of text.
TEST(Fixtures, PpmdModelRestorationFrom7z) {
  if (test::kNo7z) GTEST_SKIP() << test::kNo7z;
  TempDir dir;
  const std::string text = test::sample_text(2'000'000, 12);
  test::write_text(dir / "in/a.txt", text);
  // One order on each side of the 6/7 boundary named above, both under the 1 MiB model cap that
  // -mmem=1m sets.
  for (const char* order : {"4", "16"}) {
    SCOPED_TRACE(order);
    // 7z's "a" command adds to an existing archive, so the previous order's t.zip is removed to
    // get a fresh one.
    fs::remove(dir / "t.zip");
    ASSERT_TRUE(test::run_7z(dir / "in", std::string("a -tzip -mm=PPMd -mmem=1m -mo=") + order + " ../t.zip a.txt"));
    auto a = Archive::open(dir / "t.zip");
    ASSERT_TRUE(a.ok()) << a.error();
    auto got = a->read_all(a->entries().at(0));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(*got == text);
  }
}

TEST(Listing, KindsAndAttributesFrom7z) {
  if (test::kNo7z) GTEST_SKIP() << test::kNo7z;
  TempDir dir;
  test::write_text(dir / "in/d/f.txt", "hello");
  // A relative link to d/f.txt. With -snl, 7z stores the link itself rather than the file it
  // points to.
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
  // Whether the sizes and CRC-32 follow the data rather than standing in the local header.
  bool data_descriptor;
  // Whether ZIP64 extra fields and ZIP64 end records are written for every entry, even small ones.
  bool zip64;
};

class WriterLayouts : public ::testing::TestWithParam<WriterCase> {
 protected:
  // "empty", "small.js" and "big.js" (several buffers long) in the case's layout.
  std::string three_entries(const std::string& big) const {
    const WriterCase& c = GetParam();
    ZipWriter w;
    // The zero-length "empty" entry checks that each method handles no data at all.
    for (const auto& [name, data] : {std::pair<std::string, std::string>{"empty", ""},
                                     {"small.js", "module.exports = 1;\n"},
                                     {"big.js", big}}) {
      EntryPlan e;
      e.name = name;
      e.data = data;
      e.method = c.method;
      e.data_descriptor = c.data_descriptor;
      e.zip64 = c.zip64;
      w.add(e);
    }
    // The archive comment checks that the end record is still found behind it, and the case's
    // zip64 flag also forces the ZIP64 end records.
    return w.finish("a comment", c.zip64);
  }
};

TEST_P(WriterLayouts, RoundTrips) {
  const WriterCase& c = GetParam();
  const std::string big = test::sample_text(700'000, 4);
  TempDir dir;
  testing::write_file(dir / "t.zip", three_entries(big));
  auto a = Archive::open(dir / "t.zip");
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_EQ(a->entries().size(), 3u);
  for (const Entry& e : a->entries()) {
    EXPECT_EQ(e.method, c.method);
    auto got = a->read_all(e);
    ASSERT_TRUE(got.ok()) << got.error();
    // The expected text is chosen by entry name: big.js, empty, or the small module.
    EXPECT_TRUE(*got == (e.name == "big.js" ? big : e.name == "empty" ? "" : "module.exports = 1;\n"))
        << e.name;
  }
}

// A thread's reads share buffers and decoders: a read made from inside another read's sink must
// not disturb the outer one.
TEST_P(WriterLayouts, ReadInsideAnotherReadsSink) {
  const std::string big = test::sample_text(700'000, 4);
  TempDir dir;
  testing::write_file(dir / "t.zip", three_entries(big));
  auto a = Archive::open(dir / "t.zip");
  ASSERT_TRUE(a.ok()) << a.error();
  std::string outer;
  int inner_reads = 0;
  // The sink runs once per chunk of big.js and reads a whole entry on each call, alternating
  // between them: call 1 reads small.js, call 2 reads big.js, and so on.
  auto r = a->read(*find(*a, "big.js"), [&](std::span<const char> chunk) -> Result<void> {
    auto inner = a->read_all(*find(*a, ++inner_reads % 2 ? "small.js" : "big.js"));
    // An inner failure is handed back as the sink's result, which ends the outer read with that
    // error.
    if (!inner) return inner.failure();
    outer.append(chunk.data(), chunk.size());
    return {};
  });
  ASSERT_TRUE(r.ok()) << r.error();
  // More than one call means at least one full read of big.js ran inside the outer big.js read,
  // sharing its buffers and decoder.
  EXPECT_GT(inner_reads, 1);
  EXPECT_TRUE(outer == big);
}

// zstd_old_id writes method::zstd_old, the second Zstandard id the writer accepts.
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

// The last entry's comment ends with what looks like a ZIP64 locator (naming other disks), right
// where a real one would stand: the plain end record is whole, so the look-alike is ignored.
TEST(EndRecord, EntryCommentLookingLikeAZip64Locator) {
  ZipWriter w;
  w.add_file("a.txt", "abc");
  EntryPlan e;
  e.name = "b.txt";
  e.data = "def";
  e.comment = "note " + std::string("PK\x06\x07\x02\0\0\0", 8) + std::string(8, '\x10') +
              std::string("\x03\0\0\0", 4);
  w.add(e);
  TempDir dir;
  testing::write_file(dir / "t.zip", w.finish());
  auto a = Archive::open(dir / "t.zip");
  ASSERT_TRUE(a.ok()) << a.error();
  // Both entries are listed, so the central directory was read through the plain end record.
  ASSERT_EQ(a->entries().size(), 2u);
  EXPECT_EQ(a->read_all(a->entries()[1]).value(), "def");
}

// Overwrites 8 bytes at `at` with v in little-endian order; z must already hold those bytes.
void set64(std::string& z, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) z[at + i] = static_cast<char>(v >> (8 * i));
}

// End records that no writer makes: refused, saying what is wrong with them.
struct EndCase {
  const char* label;
  // Gets both archives so that one lambda shape can damage either; use_zip64 picks which one is
  // opened.
  std::function<void(std::string& plain, std::string& zip64)> damage;
  bool use_zip64;
  const char* text;
};

class BadEndRecords : public ::testing::TestWithParam<EndCase> {};

TEST_P(BadEndRecords, AreRefusedWithTheirReason) {
  // One entry "a.txt" and an empty archive comment. zip64 forces the ZIP64 end records even though
  // nothing needs them.
  const auto make = [](bool zip64) {
    ZipWriter w;
    w.add_file("a.txt", "abc");
    return w.finish({}, zip64);
  };
  std::string plain = make(false), zip64 = make(true);
  GetParam().damage(plain, zip64);
  TempDir dir;
  testing::write_file(dir / "t.zip", GetParam().use_zip64 ? zip64 : plain);
  auto a = Archive::open(dir / "t.zip");
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error().find(GetParam().text), std::string::npos) << a.error();
}

// With no archive comment, the ZIP64 record starts 56 + 20 + 22 = 98 bytes from the end. Appending
// a copy of those 98 bytes leaves the copied locator 98 + 56 = 154 bytes after the record it
// names, as the repeated case expects.
constexpr std::size_t kZip64End = 56 + 20 + 22;  // ZIP64 record, locator, plain record

INSTANTIATE_TEST_SUITE_P(
    Cases, BadEndRecords,
    ::testing::Values(
        EndCase{"repeated_end_record", [](std::string& z, std::string&) { z += z.substr(z.size() - 22); }, false,
                "Corrupt ZIP archive (22 unexpected bytes between the central directory and its end record)"},
        EndCase{"repeated_zip64_end_records",
                [](std::string&, std::string& z) { z += z.substr(z.size() - kZip64End); }, true,
                "Corrupt ZIP archive (ZIP64 end of central directory record of 56 bytes where its locator "
                "leaves 154)"},
        EndCase{"all_entries_2_64_minus_1",
                [](std::string&, std::string& z) {
                  // Offset 24 of the ZIP64 record counts the entries on this disk and offset 32
                  // counts them in all. Setting both to 2^64 - 1 keeps them in agreement, so the
                  // refusal must come from the directory's size; setting only the total triggers
                  // the disagreement message instead.
                  set64(z, z.size() - kZip64End + 24, ~std::uint64_t{0});
                  set64(z, z.size() - kZip64End + 32, ~std::uint64_t{0});
                },
                true, "Corrupt ZIP archive (central directory too small for 18446744073709551615 entries)"},
        EndCase{"total_entries_2_64_minus_1",
                [](std::string&, std::string& z) { set64(z, z.size() - kZip64End + 32, ~std::uint64_t{0}); }, true,
                "Corrupt ZIP archive (the end record counts 1 entries on this disk but 18446744073709551615 in all)"},
        EndCase{"second_disk", [](std::string& z, std::string&) { z[z.size() - 22 + 4] = 1; }, false,
                "Multi-part ZIP archives are not supported"}),
    [](const auto& tp) { return std::string(tp.param.label); });

// An entry of exactly 4 GiB - 1 bytes whose sizes are 0xFFFFFFFF and that has no ZIP64 field: the
// sizes stand as written. The archive is sparse (stored zeros after a marker), and only its start
// is read; the directory beyond 4 GiB needs the ZIP64 end records.
TEST(LargeEntry, SizesOf4GiBMinus1WithoutZip64Field) {
  std::string head, tail;
  // Appends the low `bytes` bytes of v in little-endian order.
  const auto put = [](std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
  };
  const std::string name = "big.bin";
  const std::uint64_t size = 0xFFFFFFFF;
  // The local file header, in field order.
  put(head, 0x04034b50, 4);
  put(head, 20, 2);
  put(head, 0, 2);   // flags
  put(head, 0, 2);   // stored
  put(head, 0, 4);   // time and date
  put(head, 0, 4);   // CRC-32 (not checked: the read stops early)
  // Both sizes are 0xFFFFFFFF, and no extra field follows, so they must be taken as the real size.
  put(head, size, 4);
  put(head, size, 4);
  put(head, name.size(), 2);
  put(head, 0, 2);
  head += name;
  // The head is 30 + 7 = 37 bytes, so the central directory starts at 37 + 4,294,967,295 =
  // 4,294,967,332, past what 32 bits can hold.
  const std::uint64_t cd_offset = head.size() + size;
  put(tail, 0x02014b50, 4);
  // Made by Unix, version 20.
  put(tail, (3 << 8) | 20, 2);
  put(tail, 20, 2);
  put(tail, 0, 2);
  put(tail, 0, 2);
  put(tail, 0, 4);
  put(tail, 0, 4);
  put(tail, size, 4);
  put(tail, size, 4);
  put(tail, name.size(), 2);
  put(tail, 0, 2);   // no extra field
  put(tail, 0, 2);   // comment
  put(tail, 0, 2);   // disk
  put(tail, 0, 2);   // internal attributes
  // A regular file with mode 0644, in the high 16 bits.
  put(tail, 0100644u << 16, 4);
  put(tail, 0, 4);   // local header offset
  tail += name;
  // 46 fixed bytes plus the 7-byte name: 53.
  const std::uint64_t cd_size = tail.size();
  // Where the ZIP64 end record starts; the locator names this offset.
  const std::uint64_t z64 = cd_offset + cd_size;
  put(tail, 0x06064b50, 4);
  // The record's size excluding its first 12 bytes, 56 - 12 = 44, then the made-by and needed
  // versions.
  put(tail, 44, 8);
  put(tail, 45, 2);
  put(tail, 45, 2);
  put(tail, 0, 8);   // disks
  // One entry on this disk, one in all, then the directory's size and offset.
  put(tail, 1, 8);
  put(tail, 1, 8);
  put(tail, cd_size, 8);
  put(tail, cd_offset, 8);
  // The locator: disk 0, the ZIP64 record's offset, and 1 disk in all.
  put(tail, 0x07064b50, 4);
  put(tail, 0, 4);
  put(tail, z64, 8);
  put(tail, 1, 4);
  // The plain end record saturates its counts, size and offset, so the reader has to use the ZIP64
  // values.
  put(tail, 0x06054b50, 4);
  put(tail, 0, 4);
  put(tail, 0xFFFF, 2);
  put(tail, 0xFFFF, 2);
  put(tail, 0xFFFFFFFF, 4);
  put(tail, 0xFFFFFFFF, 4);
  put(tail, 0, 2);

  TempDir dir;
  {
    std::ofstream f(dir / "big.zip", std::ios::binary);
    // Only the head and "marker" are written before seeking to cd_offset. The bytes in between are
    // never written, so they read back as zeros and the file system may keep them sparse.
    f << head << "marker";
    f.seekp(static_cast<std::streamoff>(cd_offset));
    f << tail;
    ASSERT_TRUE(f.good());
  }
  auto a = Archive::open(dir / "big.zip");
  ASSERT_TRUE(a.ok()) << a.error();
  const Entry& e = a->entries().at(0);
  EXPECT_EQ(e.uncompressed_size, size);
  EXPECT_EQ(e.compressed_size, size);
  std::string start;
  // After 1 MiB the sink returns an error, which ends the read before the CRC-32, recorded as 0,
  // could be compared.
  auto r = a->read(e, [&](std::span<const char> chunk) -> Result<void> {
    start.append(chunk.data(), chunk.size());
    if (start.size() >= (1u << 20)) return error("enough");
    return {};
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "enough");
  ASSERT_GE(start.size(), 1u << 20);
  EXPECT_EQ(start.substr(0, 6), "marker");
  // Past "marker" the read data holds only zeros.
  EXPECT_EQ(start.find_first_not_of('\0', 6), std::string::npos);
}

// Damaged archives: either opening or reading the entry fails with the given text.
struct DamageCase {
  const char* label;
  std::function<std::string()> make;
  // Selects whether Archive::open must fail or read_all of the first entry must.
  bool fails_on_open;
  const char* text;
};

// Wraps a single planned entry in an archive with no archive comment and plain end records.
std::string one_entry(EntryPlan e) {
  ZipWriter w;
  w.add(e);
  return w.finish();
}

EntryPlan make_entry(std::string data, std::uint16_t m) {
  EntryPlan e;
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

// 100,000 bytes shared by the damage cases, built once before the tests run.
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
                     // Dropping 5 bytes leaves only 17 bytes from the end record's signature to
                     // the end of the file, fewer than the 22 a whole record needs.
                     return z.substr(0, z.size() - 5);
                   },
                   true, "no end of central directory record"},
        DamageCase{"head_cut",
                   [] {
                     auto z = one_entry(make_entry(kText, method::deflate));
                     // Keeping the second half preserves the end record, but its central directory
                     // offset, recorded for the full file, now lies beyond the halved file.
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
                     // The writer's compressed stream is kept only up to its middle, while the
                     // recorded sizes and CRC-32 stay those of the full data.
                     auto c = ZipWriter::compress(method::deflate, kText);
                     e.compressed = c.substr(0, c.size() / 2);
                     return one_entry(e);
                   },
                   false, "compressed data ends early"},
        // Deflate entries that fit the reader's buffers are decoded whole, larger ones streamed: a
        // fault reads the same either way.
        DamageCase{"deflate_size_smaller",
                   [] { auto e = make_entry(kText, method::deflate); e.size = 10; return one_entry(e); }, false,
                   "Entry \"f.txt\": data is larger than its recorded size of 10 bytes"},
        DamageCase{"deflate_crc",
                   [] { auto e = make_entry(kText, method::deflate); e.crc = 1234; return one_entry(e); }, false,
                   "Entry \"f.txt\": CRC-32 mismatch"},
        DamageCase{"deflate_garbage",
                   [] { auto e = make_entry(kText, method::deflate); e.compressed = std::string(64, 'g'); return one_entry(e); },
                   false, "Entry \"f.txt\": corrupt compressed data (invalid block type)"},
        DamageCase{"deflate_far_back",
                   [] {
                     auto e = make_entry(kText, method::deflate);
                     e.compressed = std::string("\x03\x02", 2) + std::string(8, '\0');
                     return one_entry(e);
                   },
                   false, "Entry \"f.txt\": corrupt compressed data (invalid distance too far back)"},
        DamageCase{"deflate_cut_streamed",
                   [] {
                     // 600,000 bytes goes past the reader's buffers, so the same cut fault is hit
                     // on the streamed Deflate path.
                     const std::string big = test::sample_text(600'000, 7);
                     auto e = make_entry(big, method::deflate);
                     auto c = ZipWriter::compress(method::deflate, big);
                     e.compressed = c.substr(0, c.size() / 2);
                     return one_entry(e);
                   },
                   false, "Entry \"f.txt\": compressed data ends early"},
        DamageCase{"zstd_cut",
                   [] {
                     auto e = make_entry(kText, method::zstd);
                     auto c = ZipWriter::compress(method::zstd, kText);
                     // Cutting 3 bytes from the end of the Zstandard frame leaves everything but
                     // its tail.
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
        DamageCase{"deflate64_cut",
                   [] {
                     // The fixture's method, name and decoded data are kept; only the compressed
                     // bytes are replaced, so the writer records the real CRC-32 and size.
                     auto e = fixture_entry("deflate64.zip");
                     e.compressed = e.compressed->substr(0, e.compressed->size() / 2);
                     return one_entry(e);
                   },
                   false, "compressed data ends early"},
        DamageCase{"deflate64_block_type",
                   [] { auto e = fixture_entry("deflate64.zip"); e.compressed = std::string(64, 'g'); return one_entry(e); },
                   false, "corrupt compressed data (invalid block type)"},
        DamageCase{"deflate64_far_back",
                   [] {
                     // A fixed block whose first code is a match: nothing is there to copy yet.
                     auto e = fixture_entry("deflate64.zip");
                     e.compressed = std::string("\x03\x02", 2) + std::string(8, '\0');
                     return one_entry(e);
                   },
                   false, "corrupt compressed data (distance too far back)"},
        DamageCase{"ppmd_cut",
                   [] {
                     // The PPMd fixture's entry is named "text.txt", which the expected texts
                     // quote.
                     auto e = fixture_entry("ppmd.zip");
                     e.compressed = e.compressed->substr(0, e.compressed->size() / 2);
                     return one_entry(e);
                   },
                   false, "Entry \"text.txt\": compressed data ends early"},
        DamageCase{"ppmd_garbage",
                   [] { auto e = fixture_entry("ppmd.zip"); e.compressed = std::string(64, 'g'); return one_entry(e); },
                   false, "Entry \"text.txt\": corrupt compressed data (Invalid parameter set"},
        DamageCase{"encrypted",
                   [] { auto e = make_entry("x", method::stored); e.extra_flags = 1; return one_entry(e); },
                   false, "encrypted entries are not supported"}),
    [](const auto& tp) { return std::string(tp.param.label); });

TEST(Open, MissingFileNamesThePath) {
  auto a = Archive::open("/nonexistent/dir/t.zip");
  ASSERT_FALSE(a.ok());
  // The message joins the given path with the system's text for a missing file.
  EXPECT_EQ(a.error(), "Cannot open archive /nonexistent/dir/t.zip: No such file or directory");
}

}  // namespace
}  // namespace vk::zip

namespace vk::zip {
namespace {

// Random damage anywhere in an archive with every layout we write: each read either fails with
// a text or yields data that passed its size and CRC checks; nothing crashes (see the asan build).
// The folded CRC-32 against zlib's at every length around its 16- and 64-byte steps, from any
// alignment and after any earlier value.
TEST(Crc32, SameAsZlibAtEveryLengthAndAlignment) {
  // A fixed seed, so the 5,000 random bytes are the same on every run.
  std::mt19937 rng(5);
  std::string data(5'000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int wrong = 0;
  for (std::size_t n = 0; n <= 300; ++n) {
    for (const std::size_t offset : {0, 1, 8, 15}) {
      // Each length and offset is also checked as the continuation of an earlier CRC, starting
      // from three different seeds.
      for (const std::uint32_t seed : {0u, 0xcbf43926u, 0xffffffffu}) {
        const auto ours = detail::update_crc32(seed, bytes + offset, n);
        const auto zlib = static_cast<std::uint32_t>(crc32_z(seed, bytes + offset, n));
        // Every mismatch is counted, but only the first three are reported, keeping the output
        // short.
        if (ours != zlib && ++wrong <= 3) ADD_FAILURE() << n << " bytes at " << offset << " after " << seed;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  // One whole 5,000-byte buffer in a single call, for the long-input path.
  EXPECT_EQ(detail::update_crc32(0, bytes, data.size()), static_cast<std::uint32_t>(crc32_z(0, bytes, data.size())));
}

// Four writer entries, each in a different layout, plus the Deflate64 and PPMd fixture entries
// make six entries under ZIP64 end records and a comment.
TEST(Robustness, MutatedArchivesFailCleanly) {
  const std::string text = test::sample_text(20'000, 11);
  ZipWriter w;
  for (std::uint16_t m : {method::stored, method::deflate, method::zstd, method::xz}) {
    EntryPlan e;
    e.name = "d/f" + std::to_string(m);
    e.data = text;
    e.method = m;
    // Deflate gets the data descriptor and XZ gets the ZIP64 fields, so each layout is present
    // among the damaged bytes.
    e.data_descriptor = m == method::deflate;
    e.zip64 = m == method::xz;
    w.add(e);
  }
  for (const char* name : {"deflate64.zip", "ppmd.zip"}) w.add(fixture_entry(name));
  const std::string good = w.finish("comment", true);
  TempDir dir;
  // Seed 1 makes the 300 mutations repeat exactly on every run.
  std::mt19937 rng(1);
  for (int i = 0; i < 300; ++i) {
    std::string bad = good;
    // Between 1 and 4 bytes at random positions are overwritten with random values.
    for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) bad[rng() % bad.size()] = static_cast<char>(rng());
    // One archive in ten is also cut to a random shorter length, possibly zero.
    if (rng() % 10 == 0) bad.resize(rng() % bad.size());
    testing::write_file(dir / "t.zip", bad);
    auto a = Archive::open(dir / "t.zip");
    // A failed open counts as clean when it carries a message.
    if (!a) {
      EXPECT_FALSE(a.error().empty());
      continue;
    }
    for (const Entry& e : a->entries()) {
      auto got = a->read_all(e);
      if (got) {
        // A read that succeeded must have produced exactly the recorded size.
        EXPECT_EQ(got->size(), e.uncompressed_size);
      } else {
        EXPECT_FALSE(got.error().empty());
      }
    }
  }
}

}  // namespace
}  // namespace vk::zip
