/*
 * Formats 16 secure random bytes as a UUID, with the high nibble of byte 6 set to 4 and the top
 * two bits of byte 8 set to 10.
 */
#include <vk/random.hpp>

#include <array>

namespace vk::text {

std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  secure_random_bytes(b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

}  // namespace vk::text
