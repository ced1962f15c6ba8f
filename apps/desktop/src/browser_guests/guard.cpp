/*
 * Decides which URLs a guest web view may load. is_loopback_host recognises this machine from the
 * parsed host kind: localhost names by text, and IPv4 or IPv6 addresses read with inet_pton.
 * guest_url_allowed first applies the scheme rule, then refuses a URL that matches the proxy's
 * host, or that is loopback when the proxy is, on the proxy's port. The ProxyUrls overload runs
 * the check once without a proxy and then once per published proxy, and a URL passes only if every
 * check passes.
 */
#include "guard.hpp"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <array>
#include <cstdint>
#include <string>

namespace vorkel::browser_guests {
namespace {

bool loopback_v4(std::string_view dotted) {
  in_addr a{};
  if (inet_pton(AF_INET, std::string(dotted).c_str(), &a) != 1) return false;
  const std::uint32_t v = ntohl(a.s_addr);
  return (v >> 24) == 127 || v == 0;
}

bool loopback_v6(std::string_view bracketed) {
  // An ipv6 hostname keeps its brackets, which are stripped before parsing.
  if (bracketed.size() < 2 || bracketed.front() != '[' || bracketed.back() != ']') return false;
  std::array<std::uint8_t, 16> b{};
  if (inet_pton(AF_INET6, std::string(bracketed.substr(1, bracketed.size() - 2)).c_str(), b.data()) != 1) return false;
  // ::1, :: and the IPv4-mapped forms all begin with ten zero bytes.
  bool zero_head = true;  // the first ten bytes
  for (int i = 0; i < 10; ++i) zero_head = zero_head && b[i] == 0;
  if (!zero_head) return false;
  const bool low_zero = b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  if (low_zero && (b[15] == 1 || b[15] == 0)) return true;  // ::1 and ::
  // ::ffff:a.b.c.d reaches the IPv4 address.
  return b[10] == 0xff && b[11] == 0xff && (b[12] == 127 || (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0));
}

}  // namespace

bool is_loopback_host(const vk::url::Url& url) {
  std::string_view host = url.hostname();
  switch (url.host_kind()) {
    case vk::url::HostKind::domain:
      // Only one trailing dot is removed, so "localhost." matches but "localhost.." does not.
      if (host.ends_with('.')) host.remove_suffix(1);
      return host == "localhost" || host.ends_with(".localhost");
    case vk::url::HostKind::ipv4:
      return loopback_v4(host);
    case vk::url::HostKind::ipv6:
      return loopback_v6(host);
    default:
      return false;
  }
}

bool guest_url_allowed(const vk::url::Url& url, std::optional<std::string_view> proxy_url) {
  const bool web = url.scheme() == "http" || url.scheme() == "https";
  // "about:blank" must match exactly; any other scheme than http or https is refused whatever the
  // proxy.
  if (!web && url.href() != "about:blank") return false;
  if (!proxy_url) return true;
  const auto proxy = vk::url::parse(*proxy_url);
  // A proxy URL that does not parse adds no restriction.
  if (!proxy) return true;
  const bool has_host = url.host_kind() != vk::url::HostKind::none;
  const bool proxy_has_host = proxy->host_kind() != vk::url::HostKind::none;
  // Two URLs share a host when both lack a host, or both have one with the same hostname text.
  const bool same_host = has_host == proxy_has_host && url.hostname() == proxy->hostname();
  const bool both_loopback = is_loopback_host(url) && is_loopback_host(*proxy);
  if (!same_host && !both_loopback) return true;
  return url.port_or_default() != proxy->port_or_default();
}

bool guest_url_allowed(const vk::url::Url& url, const sidecar::ProxyUrls& proxies) {
  // Starting from the no-proxy check keeps the scheme rule in force when no proxy has been
  // published.
  bool allowed = guest_url_allowed(url, std::nullopt);
  proxies.for_each([&](const std::string& p) { allowed = allowed && guest_url_allowed(url, std::string_view(p)); });
  return allowed;
}

}  // namespace vorkel::browser_guests
