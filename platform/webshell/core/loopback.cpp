#include <webshell/loopback.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace webshell {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The host as the URL parser leaves it: percent-decoded, lower case.
std::string decoded_host(std::string_view host) {
  std::string out;
  for (std::size_t i = 0; i < host.size(); ++i) {
    // A '%' is decoded only when two hex digits follow it; otherwise it is copied as it stands.
    // For example, "LOCAL%48OST" becomes "localhost".
    if (host[i] == '%' && i + 2 < host.size() && hex_value(host[i + 1]) >= 0 && hex_value(host[i + 2]) >= 0) {
      out += lower(static_cast<char>(hex_value(host[i + 1]) * 16 + hex_value(host[i + 2])));
      i += 2;
    } else {
      out += lower(host[i]);
    }
  }
  return out;
}

// One part of an IPv4 address: 0x.. hex, 0.. octal, else decimal; nullopt when it is none of them.
std::optional<std::uint64_t> ipv4_part(std::string_view p) {
  int base = 10;
  // For example, "0x7f" is read in base 16 as 127 and "017" in base 8 as 15, while a lone "0"
  // stays decimal. "0x" with no digits leaves p empty and yields 0.
  if (p.size() >= 2 && p[0] == '0' && p[1] == 'x') {
    base = 16;
    p.remove_prefix(2);
  } else if (p.size() >= 2 && p[0] == '0') {
    base = 8;
    p.remove_prefix(1);
  } else if (p.empty()) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  for (char c : p) {
    const int d = hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Checked after every digit, so a long part is rejected before the uint64 value could
    // overflow.
    if (v > 0xffffffffULL) return std::nullopt;
  }
  return v;
}

// The address of a host written as IPv4 in any of its spellings ("127.1", "0x7f.1", "2130706433").
std::optional<std::uint32_t> ipv4(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::array<std::uint64_t, 4> parts{};
  std::size_t n = 0;
  while (true) {
    const auto dot = host.find('.');
    // A fifth dotted part makes the host not IPv4.
    if (n == 4) return std::nullopt;
    auto part = ipv4_part(host.substr(0, dot));
    if (!part) return std::nullopt;
    parts[n++] = *part;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  std::uint64_t address = 0;
  // Every part but the last fills one byte from the top, and the last part fills all the remaining
  // low bytes. For "127.1" the parts are {127, 1} with n=2, so the address is 127<<24 and the last
  // part must be below 1<<24, giving 0x7f000001.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (parts[i] > 255) return std::nullopt;
    address |= parts[i] << (8 * (3 - i));
  }
  const std::uint64_t last = parts[n - 1];
  // With n=1 the bound is 1<<32, so "2130706433" stands for the whole address.
  if (last >= (1ULL << (8 * (5 - n)))) return std::nullopt;
  return static_cast<std::uint32_t>(address | last);
}

// Eight groups of an IPv6 address (between the brackets), an IPv4 tail included.
std::optional<std::array<std::uint16_t, 8>> ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> groups{};
  std::size_t n = 0;
  std::optional<std::size_t> gap;
  if (s.starts_with("::")) {
    gap = 0;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    const auto colon = s.find(':');
    const std::string_view piece = s.substr(0, colon);
    if (piece.find('.') != std::string_view::npos) {
      // An IPv4 tail is allowed only as the last piece and after at most six groups, since it
      // takes up two groups.
      auto v4 = colon == std::string_view::npos && n <= 6 ? ipv4(piece) : std::nullopt;
      // ipv4 would accept a trailing dot, so it is refused here inside brackets.
      if (!v4 || piece.back() == '.') return std::nullopt;
      groups[n++] = static_cast<std::uint16_t>(*v4 >> 16);
      groups[n++] = static_cast<std::uint16_t>(*v4 & 0xffff);
      break;
    }
    if (piece.empty() || piece.size() > 4 || n == 8) return std::nullopt;
    std::uint16_t g = 0;
    for (char c : piece) {
      const int d = hex_value(c);
      if (d < 0) return std::nullopt;
      g = static_cast<std::uint16_t>(g * 16 + d);
    }
    groups[n++] = g;
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
    // An empty piece after a colon marks the "::" gap at the count of groups read so far. A second
    // gap is refused, and so is a single trailing ':'.
    if (s.starts_with(":")) {
      if (gap) return std::nullopt;
      gap = n;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return std::nullopt;
    }
  }
  if (gap) {
    // A gap must stand for at least one zero group.
    if (n == 8) return std::nullopt;
    std::array<std::uint16_t, 8> out{};
    for (std::size_t i = 0; i < *gap; ++i) out[i] = groups[i];
    // Groups after the gap are right-aligned. In "1::2", gap=1 and n=2, so out[0]=1 and out[7]=2.
    // "::" alone gives all zeros.
    for (std::size_t i = *gap; i < n; ++i) out[8 - (n - i)] = groups[i];
    return out;
  }
  if (n != 8) return std::nullopt;
  return groups;
}

bool loopback_v4(std::uint32_t a) { return (a >> 24) == 127 || a == 0; }

bool loopback_host(const std::string& host) {
  if (host.starts_with("[")) {
    if (!host.ends_with("]")) return false;
    auto g = ipv6(std::string_view(host).substr(1, host.size() - 2));
    if (!g) return false;
    for (std::size_t i = 0; i < 5; ++i)
      if ((*g)[i] != 0) return false;
    if ((*g)[5] == 0 && (*g)[6] == 0) return (*g)[7] <= 1;  // [::] and [::1]
    // An IPv4-mapped address (::ffff:a.b.c.d) is judged by its IPv4 part.
    return (*g)[5] == 0xffff && loopback_v4((std::uint32_t{(*g)[6]} << 16) | (*g)[7]);
  }
  std::string_view name = host;
  if (name.ends_with(".")) name.remove_suffix(1);
  // The name test drops one trailing dot here, while ipv4 strips its own.
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  auto v4 = ipv4(host);
  return v4 && loopback_v4(*v4);
}

}  // namespace

bool loopback_port_url(std::string_view url, const std::set<std::uint16_t>& ports) {
  const auto colon = url.find(':');
  // A colon in first place leaves no scheme.
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme += lower(c);
  std::string_view rest = url.substr(colon + 1);
  // Special schemes take any run of slashes and backslashes before the host.
  std::size_t slashes = 0;
  while (slashes < rest.size() && (rest[slashes] == '/' || rest[slashes] == '\\')) ++slashes;
  // A URL with no slashes after the scheme, such as "mailto:x", has no host to test.
  if (slashes == 0) return false;
  rest.remove_prefix(slashes);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port_text;
  const auto close = authority.rfind(']');
  const auto last_colon = authority.rfind(':');
  // A colon inside the brackets belongs to the IPv6 address; only a colon after ']' starts a port,
  // as in "[::1]:8080".
  if (last_colon != std::string_view::npos && (close == std::string_view::npos || last_colon > close)) {
    host = authority.substr(0, last_colon);
    port_text = authority.substr(last_colon + 1);
  }
  std::optional<std::uint32_t> port;
  if (!port_text.empty()) {
    std::uint32_t v = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
      if (v > 65535) return false;
    }
    port = v;
  } else if (scheme == "http" || scheme == "ws") {
    port = 80;
  } else if (scheme == "https" || scheme == "wss") {
    port = 443;
  }
  // The cast keeps the value, since the port was bounded to 65535 above.
  if (!port || !ports.count(static_cast<std::uint16_t>(*port))) return false;
  return loopback_host(decoded_host(host));
}

}  // namespace webshell
