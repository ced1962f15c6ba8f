// The byte-array encoder: each byte's text comes from a table, sixteen or more at a time where the
// processor allows.
#include "byte_array_support.hpp"

#include <vk/json.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

namespace vk::json::detail {
namespace {

// Per byte value: its decimal digits and ',' in the low four bytes (little-endian, padded), the
// number of those characters above them. One load gives both.
constexpr std::array<std::uint64_t, 256> make_digits() {
  std::array<std::uint64_t, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    char text[4] = {};
    unsigned n = 0;
    if (v >= 100) text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) text[n++] = static_cast<char>('0' + v / 10 % 10);
    text[n++] = static_cast<char>('0' + v % 10);
    text[n++] = ',';
    std::uint64_t e = n;
    for (unsigned i = 4; i-- > 0;) e = e << 8 | static_cast<unsigned char>(text[i]);
    table[v] = e;
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> digits = make_digits();


char* encode_table(const std::uint8_t* b, std::size_t n, char* p) {
  for (const std::uint8_t v : std::span(b, n)) {
    const std::uint64_t e = digits[v];
    const auto text = static_cast<std::uint32_t>(e);
    std::memcpy(p, &text, 4);  // the padding is overwritten by the next element
    p += e >> 32;
  }
  return p;
}


#ifdef VK_JSON_AVX512

// For four elements as 32-bit lanes of hundreds, tens, units and ',': the shuffle that drops the
// leading zeros, by an index whose low four bits say which elements are 10 or more and whose high
// four bits say which are 100 or more. The kept characters number 8 + the index's set bits.
struct Texts {
  alignas(16) std::array<std::array<std::uint8_t, 16>, 256> shuffle{};
};

constexpr Texts make_texts() {
  Texts t;
  for (unsigned index = 0; index < 256; ++index) {
    unsigned k = 0;
    for (unsigned e = 0; e < 4; ++e) {
      if (index >> (4 + e) & 1) t.shuffle[index][k++] = static_cast<std::uint8_t>(4 * e);
      if (index >> e & 1) t.shuffle[index][k++] = static_cast<std::uint8_t>(4 * e + 1);
      t.shuffle[index][k++] = static_cast<std::uint8_t>(4 * e + 2);
      t.shuffle[index][k++] = static_cast<std::uint8_t>(4 * e + 3);
    }
    for (; k < 16; ++k) t.shuffle[index][k] = 0x80;
  }
  return t;
}

constexpr Texts texts = make_texts();

// The shuffles for two groups of four elements, one a 128-bit lane.
VK_JSON_AVX2_TARGET inline __m256i text_shuffles(unsigned first, unsigned second) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(texts.shuffle[first].data()))),
      _mm_load_si128(reinterpret_cast<const __m128i*>(texts.shuffle[second].data())), 1);
}

// Sixteen bytes per step in 16-bit lanes: the digits come from multiplies by reciprocals, each
// element's text is laid out in four bytes, and a shuffle per four elements drops the leading zeros.
// Each 16-byte store stays within room made for 4 characters per byte.
VK_JSON_AVX2_TARGET char* encode_avx2(const std::uint8_t* b, std::size_t n, char* p) {
  const __m256i ten = _mm256_set1_epi16(10);
  // Byte order in each lane after the pack below: which of elements 0-3 are >= 10, which >= 100,
  // the same for elements 4-7; a movemask then gives one index a byte.
  const __m256i order = _mm256_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15,  //
                                         0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i x = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    const __m256i hundreds = _mm256_mulhi_epu16(x, _mm256_set1_epi16(656));  // x / 100 below 256
    const __m256i tens_all = _mm256_mulhi_epu16(x, _mm256_set1_epi16(6554));  // x / 10 below 256
    const __m256i units = _mm256_sub_epi16(x, _mm256_mullo_epi16(tens_all, ten));
    const __m256i tens = _mm256_sub_epi16(tens_all, _mm256_mullo_epi16(hundreds, ten));
    const __m256i high = _mm256_add_epi16(_mm256_or_si256(hundreds, _mm256_slli_epi16(tens, 8)),
                                          _mm256_set1_epi16(0x3030));  // '0' + hundreds, '0' + tens
    const __m256i low = _mm256_add_epi16(units, _mm256_set1_epi16(0x2C30));  // '0' + units, ','
    // Elements 0-3 and 8-11, 4-7 and 12-15.
    const __m256i first = _mm256_unpacklo_epi16(high, low), second = _mm256_unpackhi_epi16(high, low);
    const __m256i sizes = _mm256_packs_epi16(_mm256_cmpgt_epi16(x, _mm256_set1_epi16(9)),
                                             _mm256_cmpgt_epi16(x, _mm256_set1_epi16(99)));
    const auto m = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_shuffle_epi8(sizes, order)));
    const __m256i a = _mm256_shuffle_epi8(first, text_shuffles(m & 0xFF, m >> 16 & 0xFF));
    const __m256i c = _mm256_shuffle_epi8(second, text_shuffles(m >> 8 & 0xFF, m >> 24));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(a));
    p += 8 + std::popcount(m & 0xFF);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(c));
    p += 8 + std::popcount(m >> 8 & 0xFF);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_extracti128_si256(a, 1));
    p += 8 + std::popcount(m >> 16 & 0xFF);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_extracti128_si256(c, 1));
    p += 8 + std::popcount(m >> 24);
  }
  return encode_table(b + i, n - i, p);
}

// Sixteen bytes per step: each becomes a 32-bit lane holding its hundreds, tens, units and ',' as
// text; the leading zeros are cleared and a compress packs the non-zero characters together. Every
// element takes at most four characters, so each 64-byte store stays within room made for 4 per byte.
VK_JSON_AVX512_TARGET char* encode_avx512(const std::uint8_t* b, std::size_t n, char* p) {
  const __m512i by205 = _mm512_set1_epi32(205), by41 = _mm512_set1_epi32(41), ten = _mm512_set1_epi32(10);
  const __m512i hundred = _mm512_set1_epi32(100);
  const __m512i text = _mm512_set1_epi32(0x2C303030);  // '0', '0', '0', ','
  const __m512i drop_hundreds = _mm512_set1_epi32(static_cast<int>(0xFFFFFF00u));
  const __m512i drop_tens = _mm512_set1_epi32(static_cast<int>(0xFFFF0000u));
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i x = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    const __m512i tens_all = _mm512_srli_epi32(_mm512_mullo_epi32(x, by205), 11);  // x / 10 below 1029
    const __m512i hundreds = _mm512_srli_epi32(_mm512_mullo_epi32(x, by41), 12);   // x / 100 below 1000
    const __m512i units = _mm512_sub_epi32(x, _mm512_mullo_epi32(tens_all, ten));
    const __m512i tens = _mm512_sub_epi32(tens_all, _mm512_mullo_epi32(hundreds, ten));
    __m512i v = _mm512_add_epi32(
        _mm512_or_si512(hundreds, _mm512_or_si512(_mm512_slli_epi32(tens, 8), _mm512_slli_epi32(units, 16))), text);
    v = _mm512_mask_and_epi32(v, _mm512_cmplt_epu32_mask(x, hundred), v, drop_hundreds);
    v = _mm512_mask_and_epi32(v, _mm512_cmplt_epu32_mask(x, ten), v, drop_tens);
    const __mmask64 keep = _mm512_test_epi8_mask(v, v);
    _mm512_storeu_si512(p, _mm512_maskz_compress_epi8(keep, v));
    p += _mm_popcnt_u64(keep);
  }
  return encode_table(b + i, n - i, p);
}
#endif

}  // namespace

void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes, [[maybe_unused]] ByteArrayPath path) {
  if (bytes.empty()) {
    out += "[]";
    return;
  }
  const std::size_t start = out.size();
  // Room for 4 characters per byte (the widest element and its ','), which every store stays within.
  const std::size_t room = start + 2 + bytes.size() * 4;
  // Reserved first: growing inside resize_and_overwrite zeroes the new room with some compilers.
  if (room > out.capacity()) {
    out.reserve(room);
    advise_huge_pages(out.data() + start, out.capacity() - start);
  }
  const auto write = [&](char* text) {
    char* p = text + start;
    *p++ = '[';
    const std::uint8_t* b = bytes.data();
    const std::size_t n = bytes.size();
#ifdef VK_JSON_AVX512
    if (path == ByteArrayPath::avx512) {
      p = encode_avx512(b, n, p);
    } else if (path == ByteArrayPath::avx2) {
      p = encode_avx2(b, n, p);
    } else
#endif
    {
      p = encode_table(b, n, p);
    }
    p[-1] = ']';  // in place of the last ','
    return static_cast<std::size_t>(p - text);
  };
#ifdef __cpp_lib_string_resize_and_overwrite
  // Written once, straight into the room: zeroing it first would be a pass of its own.
  out.resize_and_overwrite(room, [&](char* text, std::size_t) { return write(text); });
#else
  out.resize(room);
  out.resize(write(out.data()));
#endif
}
}  // namespace vk::json::detail
