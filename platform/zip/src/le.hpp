// Little-endian field access and positioned reads.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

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
inline Result<void> pread_exact(int fd, void* buf, std::size_t len, std::uint64_t offset) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    const ssize_t n = ::pread(fd, p, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return error(std::strerror(errno));
    }
    if (n == 0) return error("unexpected end of file");
    p += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace vk::zip::detail
