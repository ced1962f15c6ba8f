// The byte-array codec: file contents of up to tens of MiB cross the command interface as [1,2,3].
// Both directions work straight on the text, a fixed number of bytes per element.
#include <vk/json.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

namespace vk::json {
namespace {

static_assert(std::endian::native == std::endian::little, "the codec reads digits as little-endian words");

struct Digits {
  char text[4];  // the decimal digits followed by ',', padded
  std::uint32_t size;
};

constexpr std::array<Digits, 256> make_digits() {
  std::array<Digits, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    Digits& d = table[v];
    std::uint32_t n = 0;
    if (v >= 100) d.text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) d.text[n++] = static_cast<char>('0' + v / 10 % 10);
    d.text[n++] = static_cast<char>('0' + v % 10);
    d.text[n++] = ',';
    d.size = n;
  }
  return table;
}

constexpr std::array<Digits, 256> digits = make_digits();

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
      std::memcpy(p, digits[b].text, 4);  // the padding is overwritten by the next element
      p += digits[b].size;
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
  }
  out.back() = ']';  // in place of the last ','
}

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
  if (p < end && *p == ']') {
    ++p;
  } else {
    // Every element takes at least two characters: the capacity is never exceeded, and pages that
    // are reserved but not written cost no memory.
    out.reserve(static_cast<std::size_t>(end - p) / 2 + 1);
    std::size_t size = 0;
    for (;;) {
      out.resize(size + chunk);
      std::uint8_t* dst = out.data() + size;
      std::uint8_t* const dst_end = out.data() + out.size();
      bool closed = false;
      while (dst < dst_end) {
        // Fast path: one to three digits followed by ',' inside one 32-bit word.
        if (end - p >= 4) {
          std::uint32_t w;
          std::memcpy(&w, p, 4);
          const std::uint32_t a = w ^ 0x30303030u;  // digit bytes become 0..9
          const std::uint32_t non_digit = (((a & 0x7F7F7F7Fu) + 0x76767676u) | a) & 0x80808080u;
          const unsigned len = non_digit ? static_cast<unsigned>(std::countr_zero(non_digit)) >> 3 : 4u;
          if (len >= 1 && len <= 3) {
            const std::uint32_t r = (a << (8 * (3 - len))) & 0x00FFFFFFu;  // digits right-aligned
            const unsigned v = (r & 0xFF) * 100 + ((r >> 8) & 0xFF) * 10 + (r >> 16);
            const bool leading_zero = len > 1 && (a & 0xFF) == 0;
            if (v <= 255 && !leading_zero && p[len] == ',') {
              *dst++ = static_cast<std::uint8_t>(v);
              p += len + 1;
              continue;
            }
          }
        }
        // Slow path: the last element, white space, or an error.
        skip_ws();
        auto element = slow_element(begin, p, end);
        if (!element) return Error{element.error()};
        *dst++ = static_cast<std::uint8_t>(element->value);
        p = element->next;
        skip_ws();
        if (p == end) return at("unexpected end of input, expected ',' or ']'", offset(p));
        if (*p == ']') {
          ++p;
          closed = true;
          break;
        }
        if (*p != ',') return at("expected ',' or ']'", offset(p));
        ++p;
        skip_ws();
      }
      size = static_cast<std::size_t>(dst - out.data());
      if (closed) break;
    }
    out.resize(size);
  }
  skip_ws();
  if (p != end) return at("unexpected text after the array", offset(p));
  return out;
}

}  // namespace vk::json
