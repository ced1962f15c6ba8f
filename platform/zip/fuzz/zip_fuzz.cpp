// The ZIP reader on any file, and extraction of what it opens into a temporary folder: every entry
// reads back to its recorded size or fails, and extraction leaves exactly the destination (or, when
// it fails, what was there before) and writes nothing beside it, above it or through a link.
#include <vk/fuzz_check.hpp>
#include <vk/zip.hpp>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

namespace fs = std::filesystem;
namespace zip = vk::zip;

namespace {

// root/in.zip and root/d1/d2/d3/d4/box/dest: a name that climbed out of the destination would
// still land inside root, where the check below sees it.
struct Place {
  fs::path root, box, dest, archive;
  Place() {
    std::string pattern = (fs::temp_directory_path() / "vk-zip-fuzz-XXXXXX").string();
    VK_FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    root = pattern;
    box = root / "d1" / "d2" / "d3" / "d4" / "box";
    dest = box / "dest";
    archive = root / "in.zip";
    std::atexit([] { fs::remove_all(place().root); });
  }
  static Place& place() {
    static Place p;
    return p;
  }
};

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// Everything below root, symbolic links included, as paths relative to it.
std::set<std::string> everything(const fs::path& root) {
  std::set<std::string> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    paths.insert(fs::relative(it->path(), root).string());
  }
  return paths;
}

std::set<std::string> outside_dest(const std::set<std::string>& paths) {
  const std::string dest = "d1/d2/d3/d4/box/dest";
  std::set<std::string> out;
  for (const auto& path : paths) {
    if (path != dest && path.rfind(dest + "/", 0) != 0) out.insert(path);
  }
  return out;
}

void check_tree(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status();
    VK_FUZZ_CHECK(fs::is_regular_file(status) || fs::is_directory(status));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Place& p = Place::place();
  std::error_code ec;
  fs::remove_all(p.root / "d1", ec);
  fs::create_directories(p.box, ec);
  {
    std::ofstream out(p.archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // Odd sizes extract over a destination that already holds a file; some sizes on three threads.
  const bool existing = size % 2 == 1;
  const unsigned threads = size % 4 >= 2 ? 3 : 1;
  if (existing) {
    fs::create_directories(p.dest);
    std::ofstream(p.dest / "kept") << "before";
  }
  const std::set<std::string> before = everything(p.root);

  auto archive = zip::Archive::open(p.archive);
  if (!archive.ok()) {
    VK_FUZZ_CHECK(!archive.error().empty());
    VK_FUZZ_CHECK(everything(p.root) == before);
    return 0;
  }

  std::size_t n = 0;
  for (const auto& entry : archive->entries()) {
    if (++n > 64) break;
    std::uint64_t got = 0;
    const auto read = archive->read(entry, [&got](std::span<const char> chunk) -> vk::Result<void> {
      got += chunk.size();
      if (got > (std::uint64_t{8} << 20)) return vk::error("enough");
      return {};
    });
    if (read.ok()) VK_FUZZ_CHECK(got == entry.uncompressed_size);
  }

  zip::Limits limits;
  limits.max_total_size = std::uint64_t{8} << 20;
  limits.max_entries = 256;
  const auto extracted = zip::extract_all(*archive, p.dest, limits, threads);
  // Only the destination is left in its folder: no temporary or old sibling stays.
  if (extracted.ok() || existing) {
    VK_FUZZ_CHECK(listing(p.box) == std::set<std::string>{"dest"});
  } else {
    VK_FUZZ_CHECK(listing(p.box).empty());
  }
  if (!extracted.ok() && existing) VK_FUZZ_CHECK(listing(p.dest) == std::set<std::string>{"kept"});
  if (extracted.ok()) check_tree(p.dest);
  // Nothing outside the destination changed.
  VK_FUZZ_CHECK(outside_dest(everything(p.root)) == outside_dest(before));
  return 0;
}
