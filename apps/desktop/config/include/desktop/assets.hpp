// The embedded front-end: every file of the front-end build folder, Brotli-compressed at build time into
// constant data linked into the program. Lookups read that data in place; bytes are decompressed only
// when a file is served. Everything here is read-only and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorkel::config {

// A served file: its bytes, the table path it was found under ("/index.html"), its media type, and the
// content-security policy for HTML documents.
struct Asset {
  std::string path;
  std::vector<std::uint8_t> bytes;
  std::string media_type;
  std::optional<std::string> csp;
};

class AssetTable {
 public:
  // `blob` is the packed table the build made; it must outlive the table.
  explicit AssetTable(std::span<const std::uint8_t> blob);

  // Exact, case-sensitive lookup of a table path; "index.html" is looked up as "/index.html".
  // Answers the compressed bytes.
  std::optional<std::span<const std::uint8_t>> get(std::string_view path) const;

  // The shell's resolver: one trailing "/" dropped, percent escapes decoded, "" means "index.html";
  // then the path, the path + ".html", the path + "/index.html" and finally "/index.html" are tried.
  // Answers the first hit decompressed, or nothing when none of them exists.
  std::optional<Asset> resolve(std::string_view request_path) const;

  std::size_t size() const { return count_; }
  std::string_view path_at(std::size_t i) const;  // in byte order of the paths

 private:
  struct Entry {
    std::string_view path;
    std::span<const std::uint8_t> data;
  };
  Entry entry(std::size_t i) const;
  std::optional<std::span<const std::uint8_t>> find(std::string_view key) const;

  std::span<const std::uint8_t> blob_;
  std::size_t count_ = 0;
};

// The program's own front-end (web/dist, or the folder named by the VK_FRONTEND_DIR build setting).
const AssetTable& frontend_assets();

// Decompresses one Brotli stream; nothing when it is damaged.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed);

// The media type served for a table path, by its extension (case-insensitive).
std::string_view media_type_for(std::string_view path);

}  // namespace vorkel::config
