// Decodes entries with decoder states and buffers kept across entries, so that extracting many
// small entries allocates nothing per entry. One reader per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vk/zip.hpp"

namespace vk::zip::detail {

// "Entry \"name\"" with non-printable bytes escaped, for error texts.
std::string describe(const Entry& entry);
// Empty when the method can be read, else the error text.
std::string unsupported_method(std::uint16_t method);

class EntryReader {
 public:
  // `memory_limit`: what the XZ decoder may hold.
  explicit EntryReader(std::uint64_t memory_limit = Limits{}.max_decoder_memory);
  ~EntryReader();
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;

  Result<void> read(const Archive& archive, const Entry& entry, const Sink& sink);
  // Ends the decoders that hold more than `keep` bytes: for a reader kept for later entries.
  void shed(std::uint64_t keep);
  // After a read refused because its decoder needed more than `memory_limit`: what it needed; else 0.
  std::uint64_t memory_wanted() const { return memory_wanted_; }

 private:
  struct Codecs;
  class Source;
  class Output;

  Result<void> locate(const Archive& archive, const Entry& entry, Source& src);
  Result<void> stored(Source& src, Output& out);
  Result<void> inflate(Source& src, Output& out);
  Result<void> zstd(Source& src, Output& out);
  Result<void> xz(Source& src, Output& out);
  Result<void> lzma(const Entry& entry, Source& src, Output& out);
  Result<void> bzip2(Source& src, Output& out);
  Result<void> ppmd(const Entry& entry, Source& src, Output& out);

  const std::uint64_t memory_limit_;
  std::uint64_t memory_wanted_ = 0;
  std::vector<unsigned char> in_;
  std::vector<char> out_;
  std::unique_ptr<Codecs> codecs_;
};

}  // namespace vk::zip::detail
