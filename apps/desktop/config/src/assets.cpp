/*
 * Serves built-in web assets from one read-only blob: a 16-byte header with a magic tag and a
 * record count, then 16-byte records giving the offset and length of each path and of its
 * Brotli-compressed body inside the same blob. The constructor checks every record once, so later
 * lookups read offsets without checks. find binary-searches the records by path, and resolve maps
 * a request path to candidate paths, decompresses the first hit and sets its media type and, for
 * HTML, the security policy.
 */
#include <desktop/assets.hpp>
#include <desktop/config.hpp>

#include <brotli/decode.h>
#include <vk/text.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

namespace vorkel::config {
namespace {

// The header holds the tag at offset 0 and the count at offset 8, and its last four bytes are
// never read. Each record is four u32 values: path offset, path length, data offset and data
// length.
constexpr std::size_t header_size = 16, record_size = 16;

// Reads little-endian with no bounds check: bytes 01 02 00 00 starting at `at` give 513.
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed escapes stay as written.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the '%'. "a%20b" gives "a b", while "%zz" and a
    // trailing "%4" stay as they are. "%2541" gives "%41" because the output is not rescanned.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

AssetTable::AssetTable(std::span<const std::uint8_t> blob) : blob_(blob) {
  // The build wrote this data; a mismatch means a broken build, which serves nothing rather than crash.
  if (blob.size() < header_size || std::memcmp(blob.data(), "VKASSET1", 8) != 0) return;
  const std::size_t count = read_u32(blob, 8);
  // The count comes from the blob, so it is bounded before the loop: a 64-byte blob fits at most
  // (64 - 16) / 16 = 3 records.
  if (count > (blob.size() - header_size) / record_size) return;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = header_size + record_size * i;
    // The sums are taken in 64 bits so that offset plus length cannot wrap: 0xFFFFFFF0 + 0x20
    // stays 0x100000010 instead of becoming 0x10.
    const std::uint64_t path_end = std::uint64_t{read_u32(blob, at)} + read_u32(blob, at + 4);
    const std::uint64_t data_end = std::uint64_t{read_u32(blob, at + 8)} + read_u32(blob, at + 12);
    if (path_end > blob.size() || data_end > blob.size()) return;
  }
  // count_ is set only after every record has passed, so entry() can trust each index below
  // count_.
  count_ = count;
}

// There is no range check here, so callers must keep i < count_.
AssetTable::Entry AssetTable::entry(std::size_t i) const {
  const std::size_t at = header_size + record_size * i;
  const auto* base = reinterpret_cast<const char*>(blob_.data());
  return Entry{std::string_view(base + read_u32(blob_, at), read_u32(blob_, at + 4)),
               blob_.subspan(read_u32(blob_, at + 8), read_u32(blob_, at + 12))};
}

std::string_view AssetTable::path_at(std::size_t i) const { return entry(i).path; }

std::optional<std::span<const std::uint8_t>> AssetTable::get(std::string_view path) const {
  // "app.js" and "/app.js" find the same record. The span returned is still compressed.
  if (path.empty() || path.front() != '/') return find("/" + std::string(path));
  return find(path);
}

// The search is correct only if the records are sorted by path in byte order and no path appears
// twice.
std::optional<std::span<const std::uint8_t>> AssetTable::find(std::string_view path) const {
  std::size_t lo = 0, hi = count_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const Entry e = entry(mid);
    if (e.path == path) return e.data;
    if (e.path < path) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

std::optional<Asset> AssetTable::resolve(std::string_view request_path) const {
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) path = "index.html";
  if (path.front() == '/') path.erase(0, 1);
  // For "/docs/" this tries /docs, /docs.html, /docs/index.html and then /index.html, so a path
  // that matches nothing falls back to the index page. A hit that fails to decompress ends the
  // search rather than moving on.
  for (std::string candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    const auto data = find("/" + candidate);
    if (!data) continue;
    auto bytes = brotli_decompress(*data);
    if (!bytes) return std::nullopt;
    Asset a;
    a.path = "/" + candidate;
    a.bytes = std::move(*bytes);
    a.media_type = std::string(media_type_for(a.path));
    if (a.media_type.substr(0, 9) == "text/html") a.csp = std::string(content_security_policy);
    return a;
  }
  return std::nullopt;
}

// Decodes in 64 KiB steps and appends each step's output. Trailing input after the stream,
// truncated input and decode errors all give nullopt.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::size_t avail_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::array<std::uint8_t, 64 * 1024> chunk;
  while (true) {
    std::size_t avail_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), chunk.data(), next_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return avail_in == 0 ? std::optional(std::move(out)) : std::nullopt;
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
  }
}

std::string_view media_type_for(std::string_view path) {
  // Only a dot after the last slash starts an extension. "/a.b/c" therefore gets the fallback
  // type, and so do "/file." and any extension missing from the table.
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string ext = vk::text::ascii_lower(path.substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
      {"xml", "application/xml"},
  };
  for (const auto& [e, type] : types) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace vorkel::config
