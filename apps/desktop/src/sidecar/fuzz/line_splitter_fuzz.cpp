// The line splitter against the obvious split of the whole stream, fed in chunks of random sizes
// through both of its ways in (feed, and prepare with a shorter commit as a read does). It never holds
// more than the cap, a pending CR and one read.
// Input: a byte for the cap, a byte seeding the chunk sizes, then the stream.
#include "sidecar/protocol.hpp"

#include <vk/fuzz_check.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace sidecar = vorkel::sidecar;

namespace {

std::string show(const sidecar::LineSplitter::Line& line) {
  return line.over_cap ? "skip " + std::to_string(line.length) : "line " + std::string(line.text);
}

std::vector<std::string> reference(std::string_view stream, std::size_t cap) {
  std::vector<std::string> out;
  while (!stream.empty()) {
    const std::size_t nl = stream.find('\n');
    std::string_view line = stream.substr(0, nl);
    const std::size_t length = line.size();
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line.size() > cap ? "skip " + std::to_string(length) : "line " + std::string(line));
    if (nl == std::string_view::npos) break;
    stream.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Small caps reach the over-long paths; 255 stands for the real cap.
  const std::size_t cap = data[0] == 255 ? sidecar::kMaxLineBytes : data[0] % 48;
  std::uint32_t rng = data[1] * 2654435761u + 1;
  const auto next_random = [&rng] {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return rng;
  };
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  sidecar::LineSplitter splitter(cap);
  std::vector<std::string> got;
  for (std::size_t off = 0; off < stream.size();) {
    const std::size_t chunk = std::min<std::size_t>(1 + next_random() % 40, stream.size() - off);
    if (next_random() % 2) {
      splitter.feed(stream.substr(off, chunk));
    } else {
      const std::size_t asked = next_random() % 4 ? sidecar::kReadChunk : chunk + next_random() % 8;
      auto room = splitter.prepare(asked);
      VK_FUZZ_CHECK(room.size() == asked);
      std::memcpy(room.data(), stream.data() + off, chunk);
      splitter.commit(chunk);
      VK_FUZZ_CHECK(splitter.capacity() <= std::max(2 * sidecar::kReadChunk, cap + 1 + asked));
    }
    off += chunk;
    VK_FUZZ_CHECK(splitter.buffered() <= cap + 1 + chunk);
    while (auto line = splitter.next()) got.push_back(show(*line));
  }
  if (auto rest = splitter.take_rest()) got.push_back(show(*rest));
  VK_FUZZ_CHECK(!splitter.take_rest());
  VK_FUZZ_CHECK(got == reference(stream, cap));
  return 0;
}
