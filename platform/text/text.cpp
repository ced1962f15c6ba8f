/*
 * Validates, measures and repairs UTF-8, trims Unicode white space, and adds helpers for Windows
 * device names, unpadded Base64url and path text. Validation and repair share one decoder: lead_of
 * gives a lead byte's continuation count and the range of its first continuation byte,
 * continuation counts how many following bytes fit, and sequence_length accepts only a complete
 * sequence. is_utf8 skips pure-ASCII runs a word at a time before using that decoder, and
 * to_utf8_lossy uses the same pieces to copy good sequences and replace broken ones. trim relies
 * on leading_space matching a White_Space code point from its first bytes, and trailing_space
 * reuses it on the last one to three bytes.
 */
#include <vk/text.hpp>

#ifdef _WIN32
#include <vk/win32_text.hpp>
#endif

#include <cstdint>
#include <cstring>

namespace vk::text {
namespace {

using Byte = unsigned char;

// Each byte's top bit: a word ANDed with this is zero exactly when all eight bytes are below 0x80.
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// memcpy reads eight bytes at any alignment; only the presence of high bits is tested, so byte
// order does not matter.
std::uint64_t load_word(const Byte* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The ranges of the bytes after a lead byte, as in the Unicode table of well-formed sequences: the
// first continuation byte's range excludes overlong forms, surrogates and values above U+10FFFF.
struct Lead {
  std::size_t need = 0;  // continuation bytes; 0: not a lead byte
  // This range applies to the first continuation byte only; continuation resets later bytes to
  // 0x80..0xBF.
  Byte low = 0x80;
  Byte high = 0xBF;
};

// Example: 0xE0 needs two more bytes with the first in 0xA0..0xBF, excluding overlong forms below
// U+0800; 0xED caps the first at 0x9F to exclude surrogates; 0xF4 caps it at 0x8F to stay within
// U+10FFFF. 0xC0, 0xC1, 0x80..0xBF and 0xF5..0xFF give need 0.
Lead lead_of(Byte c) {
  if (c >= 0xC2 && c <= 0xDF) return {1};
  if (c == 0xE0) return {2, 0xA0};
  if (c == 0xED) return {2, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {2};
  if (c == 0xF0) return {3, 0x90};
  if (c == 0xF4) return {3, 0x80, 0x8F};
  if (c >= 0xF1 && c <= 0xF3) return {3};
  return {};
}

// How many bytes after the lead at p[0] continue its sequence (at most lead.need).
std::size_t continuation(const Byte* p, const Byte* end, Lead lead) {
  std::size_t seen = 0;
  // Stops after need bytes, at the end of input, or at the first byte out of range; E2 82 at the
  // end gives 1.
  for (const Byte* q = p + 1; seen < lead.need && q < end; ++q, ++seen) {
    if (*q < lead.low || *q > lead.high) break;
    lead.low = 0x80;
    lead.high = 0xBF;
  }
  return seen;
}

std::size_t sequence_length(const Byte* p, const Byte* end) {
  if (*p < 0x80) return 1;
  const Lead lead = lead_of(*p);
  // A short count means a cut or broken sequence, reported as 0 so callers treat it as invalid.
  if (lead.need == 0 || continuation(p, end, lead) != lead.need) return 0;
  return lead.need + 1;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const Byte*>(bytes.data());
  const Byte* const end = p + bytes.size();
  while (p < end) {
    // With 32 bytes left, one test over four ORed words skips a whole ASCII block; a high bit
    // anywhere drops to the 8-byte check and then to the decoder at p.
    if (end - p >= 32) {
      const std::uint64_t any = load_word(p) | load_word(p + 8) | load_word(p + 16) | load_word(p + 24);
      if ((any & kHighBits) == 0) {
        p += 32;
        continue;
      }
    }
    if (end - p >= 8 && (load_word(p) & kHighBits) == 0) {
      p += 8;
      continue;
    }
    // Reached for a non-ASCII byte or a tail under 8 bytes; an ASCII byte here gives 1.
    const std::size_t n = sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::size_t utf8_sequence_length(std::string_view bytes) {
  // An empty input has no lead byte, so it reports 0, as an invalid sequence does.
  if (bytes.empty()) return 0;
  const auto* p = reinterpret_cast<const Byte*>(bytes.data());
  return sequence_length(p, p + bytes.size());
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Valid input copies byte for byte, so the input size suffices then; each replacement writes
  // three bytes and may grow the buffer.
  out.reserve(bytes.size());
  const auto* const begin = reinterpret_cast<const Byte*>(bytes.data());
  const Byte* const end = begin + bytes.size();
  const Byte* p = begin;
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    const Lead lead = lead_of(*p);
    // Example: F0 9F 98 E2 gives seen 2, so three bytes become one U+FFFD and p lands on E2. For
    // C0 AF, 0xC0 is no lead, seen is 0, and each byte gets its own replacement.
    const std::size_t seen = lead.need == 0 ? 0 : continuation(p, end, lead);
    if (lead.need != 0 && seen == lead.need) {
      out.append(bytes.substr(static_cast<std::size_t>(p - begin), seen + 1));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // A byte that broke a sequence is looked at again as the start of the next.
    p += seen + 1;
  }
  return out;
}

// Returns 1, 2 or 3 for a White_Space code point at the start of text, else 0. Reading past the
// end yields 0, which matches no pattern. Covers TAB..CR, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::size_t leading_space(std::string_view text) {
  const auto b = [&](std::size_t i) { return i < text.size() ? static_cast<Byte>(text[i]) : Byte{0}; };
  const Byte c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2) return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
  if (c == 0xE1) return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;  // U+1680
  if (c == 0xE2) {
    if (b(1) == 0x80) {
      const Byte t = b(2);
      return ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) ? 3 : 0;
    }
    return (b(1) == 0x81 && b(2) == 0x9F) ? 3 : 0;  // U+205F
  }
  if (c == 0xE3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

// Continuation bytes never start a sequence, so trying the 1-, 2- and 3-byte endings in turn is
// unambiguous.
std::size_t trailing_space(std::string_view text) {
  // Example: an ending E3 80 80 fails at n=1 and n=2 and matches at n=3; for C2 C2 A0 the match is
  // C2 A0 at n=2, leaving C2.
  for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    if (leading_space(text.substr(text.size() - n)) == n) return n;
  }
  return 0;
}

// The result views the caller's buffer, so it must not outlive it; invalid bytes at either end
// stop the trimming.
std::string_view trim(std::string_view text) {
  while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

// Takes the part before the first dot, drops its trailing spaces and compares ASCII
// case-insensitively. Example: "CON .txt" gives "CON " then "CON", a device; " CON" keeps its
// leading space and is not one.
bool is_windows_device_name(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (ascii_iequals(base, device)) return true;
  // COM or LPT followed by a digit needs at least four bytes.
  if (base.size() < 4) return false;
  const std::string_view port = base.substr(0, 3);
  if (!ascii_iequals(port, "COM") && !ascii_iequals(port, "LPT")) return false;
  const std::string_view digit = base.substr(3);
  // The superscripts 1, 2 and 3 in UTF-8.
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
         digit == "\xC2\xB3";
}

std::string base64url(std::span<const unsigned char> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Four characters per three bytes, rounded up since no padding is written: 5 bytes give (20+2)/3
  // = 7.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters, two give three, with the missing low bits zero.
  // Example: FB FF gives v = 0xFBFF00, indices 62, 63, 60, written "-_8".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string path_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  // Windows names are UTF-16 that may hold unpaired surrogates, on which u8string() throws.
  return narrow(path.native());
#else
  // Turns char8_t into char element by element; the bytes stay the same.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
#endif
}

std::filesystem::path utf8_path(std::string_view text) {
#ifdef _WIN32
  // Invalid input is repaired first so widen gets valid UTF-8: "a\xFF" "b" becomes a, U+FFFD, b.
  return std::filesystem::path(widen(is_utf8(text) ? text : to_utf8_lossy(text)).value());
#else
  // Elsewhere the bytes become the native name unchanged, valid or not.
  return std::filesystem::path(std::string(text));
#endif
}

// Only the Windows "system" category has text here; every other category, and any call off
// Windows, gives nullopt.
std::optional<std::string> system_code_text(std::string_view category, int value) {
#ifdef _WIN32
  if (category == "system") {
    // Worded as the run times word it: without the closing full stop.
    std::string text = system_error_text(static_cast<unsigned long>(value));
    if (text.ends_with('.')) text.pop_back();
    return text;
  }
#else
  (void)category;
  (void)value;
#endif
  return std::nullopt;
}

}  // namespace vk::text
