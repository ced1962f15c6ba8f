// The Deflate64 decoder (our own; zlib does not read it) on any stream, pulled in pieces of random
// sizes: it ends with its output, "truncated" or "corrupt", and the same one however the input was
// cut, so a refill at any piece boundary reads the same bits.
// Input: a byte seeding the piece sizes, then the compressed stream.
#include <vk/fuzz_check.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "deflate64.hpp"

namespace d = vk::zip::detail;

namespace {

struct Source {
  const unsigned char* data;
  std::size_t size;
  std::uint32_t rng;  // 0: the whole input at once
  std::size_t at = 0;

  bool next(const unsigned char*& p, std::size_t& n) {
    if (at == size) return false;
    std::size_t piece = size - at;
    if (rng != 0) {
      rng ^= rng << 13;
      rng ^= rng >> 17;
      rng ^= rng << 5;
      piece = std::min<std::size_t>(piece, 1 + rng % 19);
    }
    p = data + at;
    n = piece;
    at += piece;
    return true;
  }
};

struct Sink {
  std::string out;
  vk::Result<void> emit(const char* p, std::size_t n) {
    // A bomb is not this target's business: stop at 1 MiB.
    if (out.size() + n > (std::size_t{1} << 20)) return vk::error("enough");
    out.append(p, n);
    return {};
  }
  vk::Error truncated() const { return vk::error("truncated"); }
  vk::Error corrupt(const char* why) const { return vk::error(std::string("corrupt: ") + why); }
};

std::string decode(d::Deflate64& decoder, const std::uint8_t* data, std::size_t size, std::uint32_t rng) {
  Source src{data, size, rng};
  Sink sink;
  const auto r = decoder.run(src, sink);
  return r.ok() ? "ok " + sink.out : r.error() + " after " + std::to_string(sink.out.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static d::Deflate64 decoder;  // reused across streams, as a reader thread does
  const std::string whole = decode(decoder, data + 1, size - 1, 0);
  const std::string pieces = decode(decoder, data + 1, size - 1, data[0] * 2654435761u + 1);
  VK_FUZZ_CHECK(whole == pieces);
  return 0;
}
