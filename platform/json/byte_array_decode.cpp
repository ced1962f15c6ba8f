// The byte-array decoder: whole blocks of plainly valid text first, the exact element-by-element
// reader for the rest and for every error.
#include "byte_array_support.hpp"

#include <vk/json.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

namespace vk::json::detail {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

Error at(std::string_view what, std::size_t offset) {
  return error(std::string(what) + " at offset " + std::to_string(offset));
}

// Reads one element at p (a value position, white space already skipped) the slow, exact way: either
// a byte value or the error that describes the element.
struct Element {
  unsigned value = 0;
  const char* next = nullptr;
};

Result<Element> slow_element(const char* begin, const char* p, const char* end) {
  const std::size_t offset = static_cast<std::size_t>(p - begin);
  if (p == end) return at("unexpected end of input, expected a number", offset);
  if (*p == ']') return at("expected a number, found ']' after ','", offset);
  const char* q = p;
  if (*q == '-') ++q;
  if (q == end || !is_digit(*q)) return at("expected a number from 0 to 255", offset);
  const bool leading_zero = *q == '0' && q + 1 < end && is_digit(q[1]);
  unsigned long long v = 0;
  bool big = false;
  for (; q < end && is_digit(*q); ++q) {
    v = v * 10 + static_cast<unsigned>(*q - '0');
    big = big || v > 255;
  }
  if (q < end && (*q == '.' || *q == 'e' || *q == 'E')) return at("number is not an integer", offset);
  if (leading_zero) return at("number has a leading zero", offset);
  if (*p == '-' || big) return at("number is out of the range 0 to 255", offset);
  return Element{static_cast<unsigned>(v), q};
}


// The 64 bytes at p hold only digits and commas: sets bit i of commas for each ',' at p[i].
bool scan_block(const char* p, std::uint64_t& commas) {
  constexpr std::uint64_t ones = 0x0101010101010101u, high = 0x8080808080808080u, low7 = 0x7F7F7F7F7F7F7F7Fu;
  std::uint64_t bad = 0, mask = 0;
  for (int i = 0; i < 8; ++i) {
    std::uint64_t w;
    std::memcpy(&w, p + 8 * i, 8);
    const std::uint64_t a = w ^ (0x30 * ones);  // digits become 0..9
    const std::uint64_t non_digit = (((a & low7) + 0x76 * ones) | a) & high;
    const std::uint64_t c = w ^ (',' * ones);  // commas become 0
    const std::uint64_t comma = ~(((c & low7) + low7) | c) & high;
    bad |= non_digit & ~comma;
    // One bit per byte: the high bits, moved down and gathered into the top byte by the multiply.
    mask |= (((comma >> 7) * 0x0102040810204080u) >> 56) << (8 * i);
  }
  commas = mask;
  return bad == 0;
}

#ifdef VK_JSON_SSSE3

// Sixteen bytes at a time: the commas among the first twelve pick a table entry that moves the
// digits of up to four elements into four 32-bit lanes (hundreds, tens, units), where two
// multiply-adds make the values. SSSE3 is asked of the processor at run time. Any doubt (white space, an element of 0 or more than 3 digits, a
// leading zero, a value over 255) leaves the rest to the paths below, which know the errors.
struct Lanes {
  std::array<std::array<std::uint8_t, 16>, 4096> shuffle{};  // 0x80: a zero byte
  // Whole elements (each with its comma) and their characters: a small table of its own, because
  // each step waits for it.
  std::array<std::uint8_t, 4096> count{};
  std::array<std::uint8_t, 4096> consumed{};
};

constexpr Lanes make_lanes() {
  Lanes t;
  for (unsigned commas = 0; commas < 4096; ++commas) {
    t.shuffle[commas].fill(0x80);
    unsigned start = 0, count = 0;
    for (unsigned c = 0; c < 12 && count < 4; ++c) {
      if (!(commas >> c & 1)) continue;
      const unsigned len = c - start;
      if (len == 0 || len > 3) break;  // the exact path names it
      for (unsigned i = 0; i < len; ++i) {
        t.shuffle[commas][count * 4 + (3 - len) + i] = static_cast<std::uint8_t>(start + i);
      }
      ++count;
      start = c + 1;
    }
    t.count[commas] = static_cast<std::uint8_t>(count);
    t.consumed[commas] = static_cast<std::uint8_t>(start);
  }
  return t;
}

constexpr Lanes lanes = make_lanes();

// Decodes whole elements from p (an element's first character) while each step is plainly valid
// and 64 bytes of text and 4 bytes of output are left; returns the bytes written, p moved on. The
// character classes of 64 bytes are found first, so a step waits only for the previous step's
// length, not for its loads.
__attribute__((target("ssse3"))) std::size_t decode_lanes(const char*& p, const char* end, std::uint8_t* d,
                                                          std::size_t room) {
  const __m128i zero_char = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i comma_char = _mm_set1_epi8(',');
  const __m128i weights = _mm_set1_epi32(0x00010A64);  // 100, 10, 1, 0 per lane
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i max_byte = _mm_set1_epi32(255);
  std::size_t n = 0;
  while (end - p >= 64 && room - n >= 16) {
    std::uint64_t digit = 0, comma = 0, zero = 0;
    for (int i = 0; i < 4; ++i) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      const __m128i v = _mm_sub_epi8(x, zero_char);
      digit |= static_cast<std::uint64_t>(static_cast<unsigned>(
                   _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, nine), nine)))) << (16 * i);
      comma |= static_cast<std::uint64_t>(static_cast<unsigned>(
                   _mm_movemask_epi8(_mm_cmpeq_epi8(x, comma_char)))) << (16 * i);
      zero |= static_cast<std::uint64_t>(static_cast<unsigned>(
                  _mm_movemask_epi8(_mm_cmpeq_epi8(x, zero_char)))) << (16 * i);
    }
    unsigned o = 0;
    // Up to 48: a step reads 12 bits of the masks and 16 bytes of text.
    while (o <= 48 && room - n >= 4) {
      const auto c = static_cast<unsigned>(comma >> o);
      const unsigned index = c & 0xFFF;
      const unsigned count = lanes.count[index];
      const unsigned consumed = lanes.consumed[index];
      const unsigned span = (1u << consumed) - 1;
      const unsigned starts = ((c << 1) | 1) & span;
      // Nothing whole, a character that is neither digit nor comma, or a '0' that starts a longer number.
      if (count == 0 || ((static_cast<unsigned>((digit | comma) >> o)) & span) != span ||
          (starts & static_cast<unsigned>(zero >> o) & ~(c >> 1)) != 0) {
        p += o;
        return n;
      }
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + o));
      const __m128i shuffled = _mm_shuffle_epi8(_mm_sub_epi8(x, zero_char),
                                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes.shuffle[index].data())));
      const __m128i values = _mm_madd_epi16(_mm_maddubs_epi16(shuffled, weights), ones);
      if (_mm_movemask_epi8(_mm_cmpgt_epi32(values, max_byte)) != 0) {
        p += o;
        return n;
      }
      const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(values, values), values);
      const auto four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(packed));
      std::memcpy(d + n, &four, 4);  // bytes past the count are overwritten by the next step
      n += count;
      o += consumed;
    }
    p += o;
  }
  return n;
}
#endif

#ifdef VK_JSON_AVX2
// For each 8-bit mask of the 2-byte words of 16 characters, a shuffle that moves the low bytes of the
// words it selects, in order, to the front.
struct WordPack {
  alignas(16) std::array<std::array<std::uint8_t, 16>, 256> shuffle{};
};

constexpr WordPack make_word_pack() {
  WordPack t;
  for (unsigned m = 0; m < 256; ++m) {
    t.shuffle[m].fill(0x80);
    unsigned k = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if (m >> i & 1) t.shuffle[m][k++] = static_cast<std::uint8_t>(2 * i);
    }
  }
  return t;
}

constexpr WordPack word_pack = make_word_pack();

VK_JSON_AVX2_TARGET inline __m256i avx2_load(const char* s) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
}
VK_JSON_AVX2_TARGET inline __m256i avx2_table(const std::uint8_t* t) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}
VK_JSON_AVX2_TARGET inline std::uint64_t avx2_bits(__m256i v) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
}

// Tables looked up by a character as it stands: a digit by its value, ',' by 0xC (its low four
// bits). Any other character fails the step's checks before its entry counts.
struct ByChar {
  // Ten times the digit (nothing for a ','), less the '0' of the units, which are added as characters.
  alignas(16) std::array<std::uint8_t, 16> tens{};
  // Minus a hundred times the digit: the values are made negated, which the pack turns back.
  alignas(16) std::array<std::uint8_t, 16> minus_hundreds{};
  // Added to tens and units (0..99), sets the high bit when the number is too large or starts
  // with '0': for a hundreds digit, at 56 and more after a '2', always after '0' or '3'-'9'; for
  // a ',' in its place (two digits), 246 moves exactly 0..9 ("0" then a digit) to the high half.
  alignas(16) std::array<std::uint8_t, 16> bad{};
};

constexpr ByChar make_by_char() {
  ByChar t;
  for (unsigned d = 0; d < 10; ++d) {
    t.tens[d] = static_cast<std::uint8_t>(10 * d - '0');
    t.minus_hundreds[d] = static_cast<std::uint8_t>(0u - 100 * d);
    t.bad[d] = d == 1 ? 0 : d == 2 ? 128 - 56 : 128;
  }
  t.tens[',' & 0xF] = static_cast<std::uint8_t>(0u - '0');
  t.bad[',' & 0xF] = 246;
  return t;
}

constexpr ByChar by_char = make_by_char();

// Each comma's element is read backwards from it: the characters one, two and three places before
// it are loaded as they stand and looked up in the tables above, so that no element has to fit in a
// step. The values land on the commas' places; no two commas are neighbours, so each 2-byte word
// holds at most one, and a table row per 16 characters packs them. A step with anything in doubt
// (another character, an empty element, four digits in a row, a leading zero, a value over 255) is
// not taken. Reads the three characters before p, which must be inside the text, and takes nothing
// unless the one just before is a ','. Returns the bytes written, never past room, p moved past the
// last comma taken.
VK_JSON_AVX2_TARGET std::size_t decode_avx2(const char*& p, const char* end, std::uint8_t* d, std::size_t room) {
  if (p[-1] != ',') return 0;
  const __m256i zero_char = _mm256_set1_epi8('0'), comma_char = _mm256_set1_epi8(',');
  const __m256i digit_bias = _mm256_set1_epi8(0x76);  // digits become 0x76..0x7F, all else 0x80 and up
  const __m256i comma_bias = _mm256_set1_epi8(-0x2D);  // ',' alone becomes 0xFF, digits 3..12
  const __m256i tens = avx2_table(by_char.tens.data()), minus_hundreds = avx2_table(by_char.minus_hundreds.data());
  const __m256i bad_table = avx2_table(by_char.bad.data());
  const char* q = p;
  std::size_t n = 0;
  // The previous step's commas, and its places with a comma there or one before; at the start,
  // the character before p ends an element.
  std::uint64_t prev_comma = ~std::uint64_t{0}, prev_near = ~std::uint64_t{0};
  // A step writes at most 32 values and stores up to 48 bytes past n: the steps that fit are
  // counted once.
  const auto steps = std::min(static_cast<std::size_t>(end - q) / 64, room >= 64 ? (room - 64) / 32 + 1 : 0);
  for (const char* const last = q + 64 * steps; q != last; q += 64) {
    std::uint64_t comma = 0;
    __m256i commas[2], negated[2], bad = _mm256_setzero_si256();
    for (int h = 0; h < 2; ++h) {
      const char* s = q + 32 * h;
      const __m256i x = avx2_load(s);
      commas[h] = _mm256_cmpeq_epi8(x, comma_char);
      const __m256i not_digit = _mm256_adds_epu8(_mm256_sub_epi8(x, zero_char), digit_bias);
      const __m256i tens_char = avx2_load(s - 2);
      const __m256i low = _mm256_add_epi8(_mm256_shuffle_epi8(tens, tens_char), avx2_load(s - 1));  // 0..99
      // The hundreds place, or 0xFF (no entry) when the tens place holds the ',': a digit there
      // becomes 3..12, below any character of the hundreds place that counts.
      const __m256i hundreds = _mm256_max_epu8(avx2_load(s - 3), _mm256_add_epi8(tens_char, comma_bias));
      const __m256i bad_value = _mm256_add_epi8(low, _mm256_shuffle_epi8(bad_table, hundreds));
      // On a comma, whether its value is bad; elsewhere, whether the character is no digit.
      bad = _mm256_or_si256(bad, _mm256_blendv_epi8(not_digit, bad_value, commas[h]));
      comma |= avx2_bits(commas[h]) << (32 * h);
      negated[h] = _mm256_sub_epi8(_mm256_shuffle_epi8(minus_hundreds, hundreds), low);
    }
    // Bit i: a comma one place before character i; a comma there or one before; that or the same
    // two places before, i.e. a comma at most three places back. An empty element, four digits in a row.
    const std::uint64_t c1 = comma << 1 | prev_comma >> 63, near = comma | c1;
    const std::uint64_t within = near | near << 2 | prev_near >> 62;
    if ((avx2_bits(bad) | (comma & c1) | ~within) != 0) break;

    // Which words hold a comma: a multiply-add of the commas by themselves makes such a word
    // negative, a saturating pack a byte of it. Bits 0-7 and 8-15: characters 0-15 of the first
    // and the second half; bits 16-23 and 24-31: their characters 16-31.
    const auto words = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_packs_epi16(
        _mm256_maddubs_epi16(commas[0], commas[0]), _mm256_maddubs_epi16(commas[1], commas[1]))));
    for (int h = 0; h < 2; ++h) {
      // Each word's value in its low byte: the comma's byte (-1) times the negated value.
      const __m256i values = _mm256_maddubs_epi16(negated[h], commas[h]);
      const unsigned lo = words >> (8 * h) & 0xFF, hi = words >> (16 + 8 * h) & 0xFF;
      const __m256i shuffle = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(word_pack.shuffle[lo].data()))),
          _mm_load_si128(reinterpret_cast<const __m128i*>(word_pack.shuffle[hi].data())), 1);
      const __m256i packed = _mm256_shuffle_epi8(values, shuffle);
      const auto first = static_cast<std::size_t>(std::popcount(lo));
      // Each store reaches at most 16 bytes past what it keeps.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n), _mm256_castsi256_si128(packed));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n + first), _mm256_extracti128_si256(packed, 1));
      n += first + static_cast<std::size_t>(std::popcount(hi));
    }
    prev_comma = comma;
    prev_near = near;
  }
  // Every step taken has a comma (no four digits in a row): p goes past the last one.
  p = q - std::countl_zero(prev_comma);
  return n;
}
#endif

#ifdef VK_JSON_AVX512
// 64 characters per step, all of them digits or commas. Each comma's element is read backwards from
// it (units one place before, tens two, hundreds three), reaching into the previous step's
// characters, so every step stands alone and no element has to fit in one. The values land on the
// commas' places and a compress packs them together. A step with anything in doubt (any other
// character, an empty element, four digits in a row, a leading zero, a value over 255) is not
// taken; the text from the element after the last comma taken is left to the other paths.
// Returns the bytes written (64 bytes of room at least per step), p moved past the last comma taken.
VK_JSON_AVX512_TARGET std::size_t decode_avx512(const char*& p, const char* end, std::uint8_t* d,
                                                std::size_t room) {
  const __m512i zero_char = _mm512_set1_epi8('0'), comma_char = _mm512_set1_epi8(',');
  const __m512i nine = _mm512_set1_epi8(9), high_nibble = _mm512_set1_epi8(static_cast<char>(0xF0));
  // Tables by digit; an index with the high bit set (a comma: ',' - '0' is 0xFC) gives 0. The last:
  // by hundreds digit, the complement of the smallest tens-and-units that make the number too
  // large, so that ~(tens and units) at most this means too large; 0 (never) without hundreds.
  static constexpr std::uint8_t by_digit[3][16] = {
      {0, 10, 20, 30, 40, 50, 60, 70, 80, 90},
      {0, 100, 200},
      {0, 0, 0xFF - 56, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
  };
  const __m512i times10 = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(by_digit[0])));
  const __m512i times100 = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(by_digit[1])));
  const __m512i too_big = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(by_digit[2])));

  const char* q = p;
  std::size_t n = 0;
  // What the previous step saw; at the start, the character before p ends an element, as a comma does.
  __m512i prev = _mm512_set1_epi8(',' - '0');
  std::uint64_t prev_comma = ~std::uint64_t{0}, prev_zero = 0;
  while (end - q >= 64 && room - n >= 64) {
    const __m512i x = _mm512_loadu_si512(q);
    const __m512i v = _mm512_sub_epi8(x, zero_char);
    const std::uint64_t digit = _mm512_cmple_epu8_mask(v, nine);
    const std::uint64_t comma = _mm512_cmpeq_epi8_mask(x, comma_char);
    const std::uint64_t zero = _mm512_cmpeq_epi8_mask(x, zero_char);
    if (~(digit | comma) != 0) break;
    // Bit i: a comma k places before character i (every other character is a digit now).
    const std::uint64_t c1 = comma << 1 | prev_comma >> 63, c2 = comma << 2 | prev_comma >> 62;
    const std::uint64_t c3 = comma << 3 | prev_comma >> 61, z1 = zero << 1 | prev_zero >> 63;
    // An empty element, four digits in a row, a digit after a '0' that starts an element.
    const std::uint64_t bad = (comma & c1) | ~(comma | c1 | c2 | c3) | (digit & z1 & c2);

    // The characters k places back: each 128-bit lane joined with the lane before it.
    const __m512i lane_before = _mm512_alignr_epi64(v, prev, 6);
    const __m512i units = _mm512_alignr_epi8(v, lane_before, 15);
    const __m512i tens = _mm512_alignr_epi8(v, lane_before, 14);
    // The hundreds count only when the tens are a digit: a comma there sets the high nibble.
    const __m512i hundreds = _mm512_ternarylogic_epi32(_mm512_alignr_epi8(v, lane_before, 13), tens, high_nibble,
                                                       0xF8);  // a | (b & c)
    const __m512i low = _mm512_add_epi8(units, _mm512_shuffle_epi8(times10, tens));  // 0..99
    const __m512i not_low = _mm512_ternarylogic_epi32(low, low, low, 0x55);  // ~low
    const std::uint64_t big = _mm512_mask_cmple_epu8_mask(comma, not_low, _mm512_shuffle_epi8(too_big, hundreds));
    if ((bad | big) != 0) break;

    const __m512i values = _mm512_add_epi8(low, _mm512_shuffle_epi8(times100, hundreds));
    _mm512_storeu_si512(d + n, _mm512_maskz_compress_epi8(comma, values));
    n += _mm_popcnt_u64(comma);
    if (comma != 0) p = q + 64 - std::countl_zero(comma);
    prev = v;
    prev_comma = comma;
    prev_zero = zero;
    q += 64;
  }
  return n;
}
#endif

}  // namespace

Result<void> decode_byte_array(std::string_view text, ByteArrayPath path, std::vector<std::uint8_t>& out) {
  out.clear();
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  const auto offset = [&](const char* q) { return static_cast<std::size_t>(q - begin); };
  const auto skip_ws = [&] {
    while (p < end && is_ws(*p)) ++p;
  };

  skip_ws();
  if (p == end || *p != '[') return at("expected '['", offset(p));
  ++p;
  skip_ws();

  std::size_t n = 0;
  // Every element takes at least two characters, so this capacity is never exceeded; pages that are
  // reserved but never written cost no memory.
  if (const std::size_t most = static_cast<std::size_t>(end - p) / 2 + 1; most > out.capacity()) {
    out = {};
    out.reserve(most);
    advise_huge_pages(out.data(), out.capacity());
  }
  // Grows the written part by whole chunks (zeroed while still in cache), never beyond the capacity.
  const auto room = [&](std::size_t need) {
    if (out.size() - n < need) out.resize(std::min(out.size() + std::max(chunk, need), out.capacity()));
  };

  bool closed = p < end && *p == ']';
  if (closed) ++p;
  // A vector path takes what it can from p on; nothing taken leaves p to the paths below it.
  [[maybe_unused]] const auto vector_path = [&](auto decode) {
    if (end - p < 64) return false;
    room(chunk);
    const std::size_t got = decode(p, end, out.data() + n, out.size() - n);
    n += got;
    return got != 0;
  };
  while (!closed) {
#ifdef VK_JSON_AVX512
    if (path >= ByteArrayPath::avx512 && vector_path(decode_avx512)) continue;
#endif
#ifdef VK_JSON_AVX2
    if (path >= ByteArrayPath::avx2 && p - begin >= 3 && vector_path(decode_avx2)) continue;
#endif
#ifdef VK_JSON_SSSE3
    // Under a wider path, one step only: it ends after a ',', where the wider path can take over
    // (right after the '[', say).
    if (path >= ByteArrayPath::ssse3 &&
        vector_path([&](const char*& q, const char* e, std::uint8_t* d, std::size_t r) {
          return decode_lanes(q, path == ByteArrayPath::ssse3 ? e : q + 64, d, r);
        })) {
      continue;
    }
#endif
    // Fast path: a block of 64 bytes of digits and commas; every element between two commas is
    // checked without a branch and the block is taken only when all of them are bytes. The 4-byte
    // reads of an element may run 3 bytes past the block. A block writes one byte per comma before it
    // knows whether they are good: over 32 commas (an empty element) would run past the room made.
    std::uint64_t commas = 0;
    if (path >= ByteArrayPath::swar && end - p >= 67 && scan_block(p, commas) && commas != 0 && std::popcount(commas) <= 32) {
      room(32);
      std::uint8_t* d = out.data() + n;
      unsigned start = 0, count = 0;
      bool bad = false;
      do {
        const auto c = static_cast<unsigned>(std::countr_zero(commas));
        commas &= commas - 1;
        const unsigned len = c - start;  // wraps for an empty element
        std::uint32_t w;
        std::memcpy(&w, p + start, 4);
        const std::uint32_t a = w ^ 0x30303030u;
        const unsigned shift = ((3 - len) & 3) * 8;  // no branch: lengths are random
        const std::uint32_t r = (a << shift) & 0x00FFFFFFu;  // the digits, right-aligned
        const unsigned v = (r & 0xFF) * 100 + ((r >> 8) & 0xFF) * 10 + (r >> 16);
        bad |= (len - 1 > 2) | (v > 255) | ((len > 1) & ((a & 0xFF) == 0));
        d[count++] = static_cast<std::uint8_t>(v);
        start = c + 1;
      } while (commas != 0);
      if (!bad) {
        n += count;
        p += start;
        continue;
      }
      // A bad element in the block: the exact path below finds it and names it.
    }

    // Exact path: one element with the white space around it; the last element; every error.
    skip_ws();
    VK_TRY_ASSIGN(const auto element, slow_element(begin, p, end));
    room(1);
    out[n++] = static_cast<std::uint8_t>(element.value);
    p = element.next;
    skip_ws();
    if (p == end) return at("unexpected end of input, expected ',' or ']'", offset(p));
    if (*p == ']') {
      ++p;
      closed = true;
    } else if (*p == ',') {
      ++p;
    } else {
      return at("expected ',' or ']'", offset(p));
    }
  }
  out.resize(n);
  skip_ws();
  if (p != end) return at("unexpected text after the array", offset(p));
  return {};
}

Result<std::vector<std::uint8_t>> decode_byte_array(std::string_view text, ByteArrayPath path) {
  std::vector<std::uint8_t> out;
  VK_TRY(decode_byte_array(text, path, out));
  return out;
}

}  // namespace vk::json::detail
