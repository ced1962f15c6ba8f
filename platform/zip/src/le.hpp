// Little-endian field access and positioned reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vk/result.hpp"

namespace vk::zip::detail {

inline std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t le64(const unsigned char* p) {
  return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Reads exactly `len` bytes at `offset`; a short file is an error ("unexpected end of file").
// Positioned, so any number of threads may read one descriptor at once.
Result<void> pread_exact(int fd, void* buf, std::size_t len, std::uint64_t offset);

}  // namespace vk::zip::detail
