// A small ZIP writer for tests and benchmarks: the methods our reader takes, ZIP64, data
// descriptors, and deliberately wrong archives (bad CRC or size, odd names, link entries).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vk::zip::testing {

struct EntryPlan {
  std::string name;
  std::string data;
  std::uint16_t method = 0;  // 0 stored, 8 Deflate, 20/93 Zstandard, 95 XZ
  bool data_descriptor = false;
  bool zip64 = false;  // ZIP64 extra fields even where the sizes fit 32 bits
  std::uint16_t made_by = (3 << 8) | 63;  // Unix
  std::uint32_t external_attributes = 0100644u << 16;
  std::uint16_t extra_flags = 0;  // ORed into the general-purpose flags, e.g. 1 (encrypted)
  std::optional<std::uint32_t> crc;               // recorded CRC-32 instead of the real one
  std::optional<std::uint64_t> size;              // recorded size instead of the real one
  std::optional<std::string> compressed;          // stored bytes instead of compressing `data`
  std::optional<std::string> local_name;          // a different name in the local header
  std::string comment;                            // the entry's comment in the central directory
};

class ZipWriter {
 public:
  void add(const EntryPlan& entry);
  void add_file(std::string name, std::string data, std::uint16_t method = 0);
  void add_dir(std::string name);
  void add_symlink(std::string name, std::string target);

  // The archive's bytes. ZIP64 end records are written when needed or when `zip64_end` is set.
  std::string finish(const std::string& comment = {}, bool zip64_end = false);

  static std::string compress(std::uint16_t method, const std::string& data);

 private:
  std::string out_;
  std::vector<std::string> central_;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace vk::zip::testing
