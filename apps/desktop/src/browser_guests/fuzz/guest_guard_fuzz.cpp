// The guest navigation guard: no spelling of this machine on the proxy's port passes, whatever the
// URL text. Loopback is judged here by the C library's reading of the parsed host, not the guard's.
// Input: two bytes of the proxy's port, then the URL text a guest navigates to.
#include "browser_guests/guard.hpp"

#include <vk/fuzz_check.hpp>
#include <vk/url.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace guests = vorkel::browser_guests;
namespace url = vk::url;

namespace {

bool this_machine(const url::Url& u) {
  std::string host = u.hostname();
  if (u.host_kind() == url::HostKind::domain) {
    if (!host.empty() && host.back() == '.') host.pop_back();
    return host == "localhost" || host.ends_with(".localhost");
  }
  if (u.host_kind() != url::HostKind::ipv4 && u.host_kind() != url::HostKind::ipv6) return false;
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  VK_FUZZ_CHECK(getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0);
  bool local = false;
  const sockaddr* a = found->ai_addr;
  if (a->sa_family == AF_INET) {
    const std::uint32_t v = ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
    local = (v >> 24) == 127 || v == 0;
  } else if (a->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    std::uint32_t v4 = 0;
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    v4 = ntohl(v4);
    local = IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) ||
            (IN6_IS_ADDR_V4MAPPED(&v6) && ((v4 >> 24) == 127 || v4 == 0));
  }
  freeaddrinfo(found);
  return local;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint16_t port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  if (port == 0) return 0;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port) + "/";
  const auto u = url::parse(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
  if (!u.ok()) return 0;

  const bool allowed = guests::guest_url_allowed(*u, std::string_view(proxy));
  if (allowed) {
    VK_FUZZ_CHECK(u->scheme() == "http" || u->scheme() == "https" || u->href() == "about:blank");
    VK_FUZZ_CHECK(!(this_machine(*u) && u->port_or_default() == port));
  }
  VK_FUZZ_CHECK(guests::is_loopback_host(*u) == this_machine(*u));
  // The page's own reading of the address it was sent to decides the same.
  const auto again = url::parse(u->href());
  VK_FUZZ_CHECK(again.ok() && guests::guest_url_allowed(*again, std::string_view(proxy)) == allowed);
  return 0;
}
