/*
 * Turns the raw host text of a URL into a host kind and its serialized text. parse_host picks the
 * route: bracketed text goes to the IPv6 parser, hosts of non-special schemes become opaque
 * percent-encoded text, and any other host is percent-decoded, repaired to UTF-8, mapped to ASCII
 * (lower-cased directly or through libidn2), checked for forbidden characters and finally parsed
 * as IPv4 when its last label is numeric. Each failure returns one of the error texts from
 * host.hpp. The encode-set helpers at the end are shared with the URL parser.
 */
#include "host.hpp"

#include <idn2.h>
#include <vk/text.hpp>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>

namespace vk::url::detail {
namespace {

bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(unsigned char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
unsigned hex_value(unsigned char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Opaque hosts refuse only this set; other controls and '%' pass and are then percent-encoded or
// kept.
bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Domains also refuse every C0 control, '%' and DEL.
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    // A '%' not followed by two hex digits is copied as is: "%41" becomes "A", while "a%2" stays
    // "a%2".
    if (c == '%' && i + 2 < in.size() && is_ascii_hex(in[i + 1]) && is_ascii_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// --- IPv4 ---

// Parses one dotted part: decimal, 0x hex or 0-prefixed octal. Values past 2^32 saturate, which is
// enough to reject them later.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x" alone leaves an empty string that the loop reads as zero, so "0x" is the number 0; a lone
  // "0" stays decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // Any value this large already fails the later limit checks, and capping at 2^33 keeps value *
    // 16 far from overflowing 64 bits.
    if (value > (uint64_t{1} << 33)) value = uint64_t{1} << 33;
  }
  return value;
}

// Always returns at least one part: "" gives {""} and "a." gives {"a", ""}.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// A host whose last label is numeric is an IPv4 address or nothing: "1.2.3.foo" is a domain,
// "foo.0x1" must parse as IPv4 and fails.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  // One trailing dot is ignored, so "1.2.3.4." is judged by "4"; a host that is only empty is not
  // a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    // An all-digit last label counts even when it is not a valid number, so "foo.09" goes to
    // parse_ipv4 and fails there as octal instead of becoming a domain.
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<Host> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  // Only one empty part made by a final dot is dropped; an empty part anywhere else fails in
  // parse_ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return error(kInvalidIpv4);
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return error(kInvalidIpv4);
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    // Every part but the last must fit in one byte.
    if (numbers[i] > 255) return error(kInvalidIpv4);
  }
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return error(kInvalidIpv4);
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    text += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) text += '.';
  }
  return Host{HostKind::ipv4, std::move(text)};
}

// --- IPv6 ---

Result<Host> parse_ipv6(std::string_view s) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  // compress records the piece index where "::" stands.
  std::optional<int> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };

  // A leading colon is valid only as part of "::", which then marks piece 1 as the compression
  // point.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return error(kInvalidIpv6);
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    // Input left after eight pieces means too many pieces.
    if (piece == 8) return error(kInvalidIpv6);
    if (at(p) == ':') {
      // A second "::" fails.
      if (compress) return error(kInvalidIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits form one piece; a fifth is then neither ':' nor '.' and fails below.
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<unsigned char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // Embedded IPv4 in the last 32 bits.
      if (length == 0) return error(kInvalidIpv6);
      // The digits just read are rewound and reread as the first decimal part, and two pieces must
      // remain free for the 32 bits.
      p -= length;
      if (piece > 6) return error(kInvalidIpv6);
      int seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return error(kInvalidIpv6);
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return error(kInvalidIpv6);
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          unsigned n = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            v4 = n;
          } else if (*v4 == 0) {
            return error(kInvalidIpv6);  // no leading zeros
          } else {
            v4 = *v4 * 10 + n;
          }
          if (*v4 > 255) return error(kInvalidIpv6);
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return error(kInvalidIpv6);
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing colon, as in "1::2:", fails.
      if (at(p) == -1) return error(kInvalidIpv6);
    } else if (at(p) != -1) {
      return error(kInvalidIpv6);
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end: "1::2" reads {1, 2} with compress 1 and piece
    // 2, and one swap puts 2 into slot 7, giving 1,0,0,0,0,0,0,2.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" exactly eight pieces are required.
    return error(kInvalidIpv6);
  }

  // Serialize: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // At index 0 both colons come from here; later runs take one colon here and one from the
      // piece before, and a run reaching index 7 ends the text with "::".
      text += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    unsigned v = address[i];
    bool started = false;
    // Leading zero digits are dropped but one digit is always written: 0x00ab gives "ab" and 0
    // gives "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 0xF;
      if (d != 0 || started || shift == 0) {
        text += kHex[d];
        started = true;
      }
    }
    if (i != 7) text += ':';
  }
  text += ']';
  return Host{HostKind::ipv6, std::move(text)};
}

// --- Domains ---

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  // All-ASCII input skips libidn2 and is only lower-cased, so forbidden ASCII characters reach the
  // caller's check unchanged.
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    out.reserve(domain.size());
    for (char c : domain) out.push_back(vk::text::ascii_lower(c));
    return out;
  }
  // libidn2 reads a C string.
  if (domain.find('\0') != std::string::npos) return error(kInvalidDomainChar);
  char* raw = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()),
                          reinterpret_cast<uint8_t**>(&raw), IDN2_NONTRANSITIONAL);
  // The unique_ptr frees libidn2's buffer with std::free on every return path below.
  std::unique_ptr<char, FreeDeleter> owned(raw);
  if (rc != IDN2_OK || raw == nullptr) {
    // IDNA passes forbidden ASCII through and the host check refuses it afterwards; libidn2 refuses it
    // itself, so name the forbidden character when there is one. "<" or ">" before U+0338 composes
    // into a valid character and does not count.
    for (size_t i = 0; i < domain.size(); ++i) {
      auto c = static_cast<unsigned char>(domain[i]);
      bool composes = (c == '<' || c == '>') && domain.compare(i + 1, 2, "\xCC\xB8") == 0;
      if (is_forbidden_domain_char(c) && !composes) return error(kInvalidDomainChar);
    }
    return error(kIdnaError);
  }
  out = raw;
  // An empty mapping counts as an IDNA failure.
  if (out.empty()) return error(kIdnaError);
  return out;
}

Result<Host> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    // Every character is checked before any encoding, so '%' is kept and existing escapes survive.
    if (is_forbidden_host_char(static_cast<unsigned char>(c))) return error(kInvalidDomainChar);
  }
  std::string text;
  // Only controls and bytes above 0x7E are percent-encoded in opaque hosts.
  for (char c : input) append_encoded(text, static_cast<unsigned char>(c), EncodeSet::c0_control);
  return Host{HostKind::opaque, std::move(text)};
}

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) {
  // Every set encodes C0 controls, DEL and all non-ASCII bytes; each named set then adds its own
  // printable characters.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' || c == '`' ||
             c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
             c == '\\' || c == ']' || c == '|';
  }
  // Reached only by a value outside the enumerators, which is then encoded.
  return true;
}

// Hex digits are upper case: 0xE9 becomes "%E9".
void percent_encode_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

Result<Host> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    // This check runs before the special and opaque split, so both kinds accept bracketed IPv6;
    // "[" alone fails here, "[]" fails in parse_ipv6.
    if (input.back() != ']' || input.size() < 2) return error(kInvalidIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (not_special) return parse_opaque_host(input);

  // Decoding comes before the ASCII mapping, so "ex%41mple" becomes "example" after lower-casing.
  std::string decoded = percent_decode(input);
  // Ill-formed UTF-8 produced by decoding is repaired instead of refused.
  if (!vk::text::is_utf8(decoded)) decoded = vk::text::to_utf8_lossy(decoded);
  VK_TRY_ASSIGN(std::string ascii, domain_to_ascii(decoded));
  for (char c : ascii) {
    // This is where forbidden characters from the all-ASCII path are caught, along with any that
    // appear in libidn2's output.
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return error(kInvalidDomainChar);
  }
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return Host{HostKind::domain, std::move(ascii)};
}

}  // namespace vk::url::detail
