// CRC-32 (ZIP's, zlib's), on the processor's carry-less multiplication where it has it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vk::zip::detail {

// `crc` updated with `n` bytes at `data`; 0 to start.
std::uint32_t update_crc32(std::uint32_t crc, const void* data, std::size_t n);

}  // namespace vk::zip::detail
