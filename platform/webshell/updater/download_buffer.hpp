// The bytes of an update download, held in memory without ever holding much more than they are.
// A vector that doubles would, near the 2 GiB bound, briefly hold its old copy and one twice as large.
// With a declared length (the client has already refused one past the bound) the whole body is
// reserved once. Without one the bytes go into blocks, each twice the last up to `max_step`, and are
// joined once at the end, every block freed as soon as it is copied.
//
// Thread-safety: none; one transfer fills it.
#pragma once

#include "bounds.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace webshell::updater {

class DownloadBuffer {
 public:
  explicit DownloadBuffer(std::uint64_t max_step = kDownloadGrowthStep);

  // `declared`: the answer's length, the same on every call.
  void append(std::string_view chunk, std::optional<std::uint64_t> declared);

  std::uint64_t size() const { return size_; }
  std::uint64_t held() const;  // bytes allocated for the body now

  // The body; the buffer is empty afterwards.
  std::vector<std::uint8_t> take();

 private:
  std::uint64_t max_step_;
  std::vector<std::vector<std::uint8_t>> blocks_;  // one block when the length was declared
  std::uint64_t size_ = 0;
};

}  // namespace webshell::updater
