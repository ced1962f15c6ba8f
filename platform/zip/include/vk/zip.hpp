// ZIP reader (central directory, ZIP64, data descriptors) and safe extraction.
// Methods: stored, Deflate, Deflate64, bzip2, LZMA, Zstandard (93 and the older 20), XZ and PPMd
// (variant I, revision 1). Others answer "unsupported compression method".
//
// Thread-safety: an open Archive is read-only; its const members may be called from any thread
// at once (reads use pread on one descriptor).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "vk/result.hpp"

namespace vk::zip {

namespace method {
inline constexpr std::uint16_t stored = 0;
inline constexpr std::uint16_t deflate = 8;
inline constexpr std::uint16_t deflate64 = 9;
inline constexpr std::uint16_t bzip2 = 12;
inline constexpr std::uint16_t lzma = 14;
inline constexpr std::uint16_t zstd_old = 20;
inline constexpr std::uint16_t zstd = 93;
inline constexpr std::uint16_t xz = 95;
inline constexpr std::uint16_t ppmd = 98;
}  // namespace method

struct Entry {
  std::string name;  // raw bytes as stored; "/" or "\" separated
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;  // general-purpose bit flags
  std::uint32_t crc32 = 0;
  std::uint16_t made_by = 0;  // host system in the high byte
  std::uint32_t external_attributes = 0;
  std::uint64_t local_header_offset = 0;
  bool is_dir = false;
  bool is_symlink = false;

  bool encrypted() const { return (flags & 0x0041) != 0; }  // traditional or strong encryption
};

// Receives an entry's content in order, one chunk at a time; an error stops the read.
using Sink = std::function<Result<void>(std::span<const char>)>;

namespace detail {
class EntryReader;
}

class Archive {
 public:
  // Opens the file and reads its central directory.
  static Result<Archive> open(const std::filesystem::path& path);

  Archive(Archive&& other) noexcept;
  Archive& operator=(Archive&& other) noexcept;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive();

  const std::filesystem::path& path() const { return path_; }
  const std::vector<Entry>& entries() const { return entries_; }

  // Streams one entry's content into `sink`, checking its size and CRC-32 against the central
  // directory. Never holds more than a buffer of the entry in memory.
  Result<void> read(const Entry& entry, const Sink& sink) const;
  // The whole content in memory; for small entries.
  Result<std::string> read_all(const Entry& entry) const;

 private:
  friend class detail::EntryReader;
  Archive() = default;

  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t file_size_ = 0;
  std::uint64_t data_limit_ = 0;  // entry data must end here: the start of the central directory
  std::vector<Entry> entries_;
};

struct Limits {
  std::uint64_t max_total_size = std::uint64_t{4} << 30;  // sum of the entries' sizes
  std::uint64_t max_entries = 1'000'000;
  // XZ headers name their dictionary: what the XZ decoders of an extraction may hold at once, on
  // however many threads. An entry whose decoder needs more is refused.
  std::uint64_t max_decoder_memory = std::uint64_t{1} << 30;
};

// Extracts every entry below `dest_dir`. Unsafe entries (absolute names, drive letters, ":",
// ".." components, symbolic links, encrypted entries) and archives over `limits` are refused
// before anything is written. The entries are written into a temporary sibling folder that
// replaces `dest_dir` only when all of them are in place, so on failure `dest_dir` is as it was.
// A name that two entries give is written from the later one; a name used for a file and a folder
// is refused. Decodes and writes on the calling thread and `threads - 1` threads of its own (0: one
// per core), each taking whole entries; each thread's decoder gets an equal share of
// `limits.max_decoder_memory`, and an entry that needs more is decoded alone after the others.
Result<void> extract_all(const Archive& archive, const std::filesystem::path& dest_dir,
                         const Limits& limits = {}, unsigned threads = 0);

// Removes `dir` and everything below it, links themselves but never what they point to; on Windows
// also where paths pass the 260 characters that plain Win32 paths may have. False when something
// stayed.
bool remove_tree(const std::filesystem::path& dir);

}  // namespace vk::zip
