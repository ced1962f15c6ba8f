// CRC-32 of decoded entries. zlib's table-driven loop takes a few bytes a cycle; folding sixteen
// bytes at a time with carry-less multiplication (where the processor has it) is over twice as fast.
#include "crc32.hpp"

#include <zlib.h>

#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
#define VK_ZIP_CRC_CLMUL 1
#include <immintrin.h>
#endif

namespace vk::zip::detail {

namespace {

std::uint32_t crc32_table(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  return static_cast<std::uint32_t>(crc32_z(crc, p, n));
}

#ifdef VK_ZIP_CRC_CLMUL
#define VK_ZIP_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

// a.lo * k.lo ^ a.hi * k.hi ^ next: 128 bits carried 128 (or 512) bits further, onto the next ones.
VK_ZIP_CLMUL_TARGET inline __m128i fold(__m128i a, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), next);
}

VK_ZIP_CLMUL_TARGET inline __m128i load(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// The constants are x^k mod P for the reflected polynomial (k: 4*128+32, 4*128-32, 128+32, 128-32,
// 64), then P and the Barrett quotient x^64 / P.
VK_ZIP_CLMUL_TARGET std::uint32_t crc32_clmul(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  // n >= 64 here; what is left past the last whole 16 bytes goes to the table.
  const unsigned char* const end = p + (n & ~std::size_t{15});
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  while (end - p >= 64) {
    x1 = fold(x1, k1k2, load(p));
    x2 = fold(x2, k1k2, load(p + 16));
    x3 = fold(x3, k1k2, load(p + 32));
    x4 = fold(x4, k1k2, load(p + 48));
    p += 64;
  }
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  x1 = fold(x1, k3k4, x2);
  x1 = fold(x1, k3k4, x3);
  x1 = fold(x1, k3k4, x4);
  for (; p != end; p += 16) x1 = fold(x1, k3k4, load(p));
  // 128 bits to 64, then to 32 (with 32 zero bits appended), then Barrett's reduction.
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(k3k4, x1, 0x01), _mm_srli_si128(x1, 8));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), _mm_set_epi64x(0, 0x163cd6124), 0x00),
                     _mm_srli_si128(x1, 4));
  const __m128i poly_mu = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly_mu, 0x10), mask32);
  t = _mm_xor_si128(_mm_clmulepi64_si128(t, poly_mu, 0x00), x1);
  const std::uint32_t folded = ~static_cast<std::uint32_t>(_mm_extract_epi32(t, 1));
  return crc32_table(folded, end, n & 15);
}

bool has_clmul() { return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"); }
#endif

}  // namespace

std::uint32_t update_crc32(std::uint32_t crc, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
#ifdef VK_ZIP_CRC_CLMUL
  static const bool clmul = has_clmul();
  if (clmul && n >= 64) return crc32_clmul(crc, p, n);
#endif
  return crc32_table(crc, p, n);
}

}  // namespace vk::zip::detail
