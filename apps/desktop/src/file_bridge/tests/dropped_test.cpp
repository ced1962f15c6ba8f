/*
 * Checks the dropped-file reader against edge cases built in a scratch folder: sparse files at and
 * past the size caps, a directory with an image name, symlinks, a FIFO and names with an embedded
 * NUL. read_dropped_paths gets all eighteen paths in one call, and its thirteen entries are
 * compared in order with a table. A second test checks the exact JSON text of collected entries.
 */
#include <file_bridge/file_bridge.hpp>

#include <vk/testing/steps.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace vorkel::file_bridge;
using vk::runtime::block_on;
using vk::testing::ScratchDir;
using vk::testing::write_file;

// A file of `size` bytes that takes no room: a hole with one marked byte at the end.
void sparse(const fs::path& p, std::uint64_t size) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate leaves a hole: the length reads as `size` but no data blocks are written, so
  // multi-MiB caps cost no disk space.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  // The guard keeps size - 1 from wrapping at zero; the '!' tells the last byte apart from the
  // hole's zeros.
  if (size > 0) ASSERT_EQ(::pwrite(fd, "!", 1, static_cast<off_t>(size - 1)), 1);
  ::close(fd);
}

struct Want {
  std::string name;
  bool dir;
  std::string media_type;
  std::uint64_t bytes;  // how many were read
};

TEST(DroppedFiles, TreeOfEdgeCases) {
  ScratchDir d;
  write_file(d / "notes.md", "# hi");
  write_file(d / "empty.txt", "");
  write_file(d / "noext", "raw");
  sparse(d / "at-cap.txt", kMaxDroppedFileBytes);
  sparse(d / "over-cap.txt", kMaxDroppedFileBytes + 1);
  sparse(d / "BIG.PNG", 60ull << 20);              // images pass the 50 MiB bound...
  sparse(d / "huge.webp", kMaxDroppedImageBytes + 1);  // ...but not their own
  // A directory named like an image is still reported as a directory with an empty media type.
  fs::create_directory(d / "photos.png");
  fs::create_symlink(d / "notes.md", d / "link-to-notes");
  fs::create_symlink(d / "over-cap.txt", d / "link-to-big.md");
  fs::create_symlink(d / "nowhere", d / "dangling.txt");
  // This FIFO, the missing path, the dangling link and both NUL names are expected to give no
  // entry at all.
  ASSERT_EQ(::mkfifo((d / "pipe.txt").c_str(), 0600), 0);
  write_file(d / "secret.bin", "secret");
  // The system would stop reading these names at the NUL and open secret.bin.
  const std::string nul_inside = (d / "secret.bin").string() + std::string("\0.png", 5);
  const std::string nul_at_end = (d / "secret.bin").string() + std::string(1, '\0');

  const std::vector<std::string> paths = {
      (d / "notes.md").string(),      (d / "missing.txt").string(),  (d / "empty.txt").string(),
      (d / "noext").string(),         (d / "at-cap.txt").string(),   (d / "over-cap.txt").string(),
      (d / "BIG.PNG").string(),       (d / "huge.webp").string(),    (d / "photos.png").string(),
      (d / "photos.png/").string(),   (d / "link-to-notes").string(), (d / "link-to-big.md").string(),
      (d / "dangling.txt").string(),  (d / "pipe.txt").string(),     (d / "notes.md").string(),
      "/",                            nul_inside,                    nul_at_end,
  };
  // Duplicates and the trailing-slash photos.png/ still get their own entries, the latter named
  // photos.png.
  const std::vector<Want> want = {
      {"notes.md", false, "text/plain", 4},
      {"empty.txt", false, "text/plain", 0},
      {"noext", false, "application/octet-stream", 3},
      {"at-cap.txt", false, "text/plain", kMaxDroppedFileBytes},
      {"over-cap.txt", false, "text/plain", 0},
      {"BIG.PNG", false, "image/png", 60ull << 20},
      {"huge.webp", false, "image/webp", 0},
      {"photos.png", true, "", 0},
      {"photos.png", true, "", 0},
      {"link-to-notes", false, "application/octet-stream", 4},
      {"link-to-big.md", false, "text/plain", 0},  // the target's size decides
      {"notes.md", false, "text/plain", 4},
      {"/", true, "", 0},
  };
  auto got = block_on(read_dropped_paths(paths));
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), want.size());
  std::size_t p = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const FileEntry& e = (*got)[i];
    SCOPED_TRACE(e.path);
    while (paths[p] != e.path) ++p;  // entries keep the order of the paths that made them
    EXPECT_EQ(e.name, want[i].name);
    EXPECT_EQ(e.is_directory, want[i].dir);
    EXPECT_EQ(e.media_type, want[i].media_type);
    EXPECT_EQ(e.bytes.size(), want[i].bytes);
    // Only the sparse files pass 100 bytes; the final '!' shows the read reached their end.
    if (want[i].bytes > 100) EXPECT_EQ(e.bytes.back(), '!');
  }
  EXPECT_EQ((*got)[0].bytes, (std::vector<std::uint8_t>{'#', ' ', 'h', 'i'}));
  // An empty list still succeeds, with no entries.
  EXPECT_TRUE(block_on(read_dropped_paths({}))->empty());
}

TEST(DroppedFiles, AnswerText) {
  ScratchDir d;
  // 0x01 and 0xff show that bytes are written as unsigned numbers, 1 and 255.
  write_file(d / "a.json", std::string("\x01\xff", 2));
  fs::create_directory(d / "dir");
  const auto entries = collect_dropped_files({(d / "a.json").string(), (d / "dir").string()});
  EXPECT_EQ(to_json_text(entries), R"([{"path":")" + (d / "a.json").string() +
                                       R"(","name":"a.json","isDirectory":false,"mediaType":"application/json","bytes":[1,255]},)"
                                       R"({"path":")" + (d / "dir").string() +
                                       R"(","name":"dir","isDirectory":true,"mediaType":"","bytes":[]}])");
  EXPECT_EQ(to_json_text(std::vector<FileEntry>{}), "[]");
}

}  // namespace
