// The byte-array codec: file contents of up to tens of MiB cross the command interface as [1,2,3].
// Both directions work straight on the text, a fixed number of bytes per element.
#include <vk/json.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vk::json {
namespace {

static_assert(std::endian::native == std::endian::little, "the codec reads digits as little-endian words");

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

// Elements handled between two resizes of the output; the freshly zeroed stretch stays in cache.
constexpr std::size_t chunk = 16384;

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

}  // namespace

void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    out += "[]";
    return;
  }
  out.reserve(out.size() + 2 + bytes.size() * 4);
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); i += chunk) {
    const std::size_t n = std::min(chunk, bytes.size() - i);
    const std::size_t start = out.size();
    out.resize(start + n * 4);  // within the reserved capacity: no reallocation
    char* p = out.data() + start;
    for (const std::uint8_t b : bytes.subspan(i, n)) {
      const std::uint64_t e = digits[b];
      const auto text = static_cast<std::uint32_t>(e);
      std::memcpy(p, &text, 4);  // the padding is overwritten by the next element
      p += e >> 32;
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
  }
  out.back() = ']';  // in place of the last ','
}

namespace {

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

#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
#define VK_JSON_SSSE3 1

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

}  // namespace

Result<std::vector<std::uint8_t>> decode_byte_array(std::string_view text) {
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

  std::vector<std::uint8_t> out;
  std::size_t n = 0;
  // Every element takes at least two characters, so this capacity is never exceeded; pages that are
  // reserved but never written cost no memory.
  out.reserve(static_cast<std::size_t>(end - p) / 2 + 1);
  // Grows the written part by whole chunks (zeroed while still in cache), never beyond the capacity.
  const auto room = [&](std::size_t need) {
    if (out.size() - n < need) out.resize(std::min(out.size() + std::max(chunk, need), out.capacity()));
  };

  bool closed = p < end && *p == ']';
  if (closed) ++p;
#ifdef VK_JSON_SSSE3
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
#endif
  while (!closed) {
#ifdef VK_JSON_SSSE3
    if (ssse3 && end - p >= 64) {
      room(chunk);
      const std::size_t got = decode_lanes(p, end, out.data() + n, out.size() - n);
      n += got;
      if (got != 0) continue;
    }
#endif
    // Fast path: a block of 64 bytes of digits and commas; every element between two commas is
    // checked without a branch and the block is taken only when all of them are bytes. The 4-byte
    // reads of an element may run 3 bytes past the block. A block writes one byte per comma before it
    // knows whether they are good: over 32 commas (an empty element) would run past the room made.
    std::uint64_t commas = 0;
    if (end - p >= 67 && scan_block(p, commas) && commas != 0 && std::popcount(commas) <= 32) {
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
  return out;
}

}  // namespace vk::json
