// Build tool: packs every file below a folder into one table of Brotli streams.
//
//   desktop_asset_pack <folder> <output> [quality]
//
// Layout (little-endian): "VKASSET1", u32 count, u32 0, then count records {u32 path offset, u32 path
// length, u32 data offset, u32 data length} sorted by path bytes, then the path texts and the streams.
// Paths are "/" + the path below the folder with "/" separators.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One packed entry: the table key of a file and its Brotli stream.
struct File {
  std::string path;
  std::vector<std::uint8_t> compressed;
};

// Writes the low 32 bits of v little-endian into bytes the caller has already allocated; higher
// bits are dropped, so the table size is checked before it is written out. Example: 0x12345678
// becomes 78 56 34 12.
void put_u32(std::vector<std::uint8_t>& out, std::size_t offset, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool compress(const std::vector<std::uint8_t>& in, int quality, std::vector<std::uint8_t>& out) {
  // A result of 0 means the library gives no bound; input size plus 1024 is used instead, and if
  // that is too small the encoder fails rather than writing past the buffer.
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  out.resize(size);
  // size carries the buffer capacity in and the stream length out.
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(), &size,
                             out.data())) {
    return false;
  }
  // Trims the buffer to the bytes actually written.
  out.resize(size);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 is for wrong usage and 1 for every failure while packing.
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: desktop_asset_pack <folder> <output> [quality]\n";
    return 2;
  }
  const fs::path root = argv[1];
  // Quality defaults to BROTLI_MAX_QUALITY, and the optional third argument replaces it.
  const int quality = argc == 4 ? std::stoi(argv[3]) : BROTLI_MAX_QUALITY;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    std::cerr << "desktop_asset_pack: not a folder: " << root << "\n";
    return 1;
  }

  std::vector<File> files;
  // Iteration with an error code stops at the first directory error, which is reported after the
  // loop.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::vector<std::uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reading to the end sets eof, which is expected even for an empty file; only a failure before
    // the end counts as a read error.
    if (!in.good() && !in.eof()) {
      std::cerr << "desktop_asset_pack: cannot read " << it->path() << "\n";
      return 1;
    }
    File f;
    // Example: <folder>/assets/app.css becomes "/assets/app.css", the same key the tests expect.
    f.path = "/" + fs::relative(it->path(), root).generic_string();
    if (!compress(raw, quality, f.compressed)) {
      std::cerr << "desktop_asset_pack: cannot compress " << it->path() << "\n";
      return 1;
    }
    files.push_back(std::move(f));
  }
  if (ec) {
    std::cerr << "desktop_asset_pack: " << ec.message() << "\n";
    return 1;
  }
  // std::string ordering compares characters as unsigned bytes, which gives the byte order the
  // table's readers see.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });

  constexpr std::size_t header = 16, record = 16;
  // The vector starts zero-filled, so the reserved u32 0 and the record slots still to be written
  // are zeros.
  std::vector<std::uint8_t> out(header + record * files.size());
  std::copy_n("VKASSET1", 8, out.begin());
  put_u32(out, 8, files.size());
  // First pass: each path offset is the buffer size just before its text is appended. Example:
  // with two files the header and records take 48 bytes, so the first path starts at 48.
  for (std::size_t i = 0; i < files.size(); ++i) {
    put_u32(out, header + record * i, out.size());
    put_u32(out, header + record * i + 4, files[i].path.size());
    out.insert(out.end(), files[i].path.begin(), files[i].path.end());
  }
  // Second pass: the streams follow all path texts, each with its offset taken the same way.
  for (std::size_t i = 0; i < files.size(); ++i) {
    put_u32(out, header + record * i + 8, out.size());
    put_u32(out, header + record * i + 12, files[i].compressed.size());
    out.insert(out.end(), files[i].compressed.begin(), files[i].compressed.end());
  }
  // Offsets past 4 GiB would already have been truncated by put_u32, so such a table is rejected
  // before anything is written.
  if (out.size() > UINT32_MAX) {
    std::cerr << "desktop_asset_pack: the table exceeds 4 GiB\n";
    return 1;
  }
  // Writing to "<output>.tmp" and then renaming means the output path only ever receives a
  // complete table.
  const fs::path tmp = fs::path(argv[2]).concat(".tmp");
  {
    // The inner scope closes the stream before the rename.
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!o) {
      std::cerr << "desktop_asset_pack: cannot write " << tmp << "\n";
      return 1;
    }
  }
  // fs::rename without an error code throws on failure; on POSIX it replaces an existing output.
  fs::rename(tmp, argv[2]);
  return 0;
}
