// Windows only: what other processes can do with the proxy's sockets. A socket a child inherits keeps
// its port or connection open after the proxy let it go, and a port bound without exclusive use can
// be bound again by another program asking for address reuse, which then takes connections meant for
// the proxy.
#include <gtest/gtest.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "support.hpp"

namespace vorkel::proxy {
namespace {

using namespace std::chrono_literals;
using test::RunningProxy;
using test::ScriptedUpstream;

// Every socket handle of this process that a child started the plain way (every inheritable handle
// passed on) would get, in ascending order. The test client's sockets are made uninheritable.
std::vector<std::uintptr_t> inheritable_sockets() {
  std::vector<std::uintptr_t> found;
  for (std::uintptr_t v = 4; v < 0x10000; v += 4) {
    DWORD flags = 0;
    if (!::GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags) || (flags & HANDLE_FLAG_INHERIT) == 0) continue;
    int type = 0;
    int len = sizeof type;
    if (::getsockopt(static_cast<SOCKET>(v), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0) {
      found.push_back(v);
    }
  }
  return found;
}

// The listener, a connection still sending its head, a pooled sidecar connection and both ends of a
// tunnel: a child started meanwhile would hold any of them open after the proxy let it go.
TEST(ProxySocketsWin, NoneIsInheritable) {
  const std::vector<std::uintptr_t> before = inheritable_sockets();  // what earlier tests' helpers hold
  ScriptedUpstream upstream([](int fd, ScriptedUpstream&) {
    for (;;) {
      const std::string request = ScriptedUpstream::read_request(fd);
      if (request.empty()) return;
      if (request.find("Upgrade: websocket") != std::string::npos) {
        test::send_all(fd, "HTTP/1.1 101 Switching Protocols\r\n\r\n");
        test::read_to_eof(fd);
        return;
      }
      test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()), test::fixture_assets({{"/index.html", "x"}}));
  ASSERT_TRUE(test::exchange(proxy.port(), proxy.fill("GET /api/x HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n")).ends_with("ok"));
  const int slow = test::connect_to(proxy.port());
  test::send_all(slow, "GET / HTTP/1.1\r\n");
  const int tunnel = test::connect_to(proxy.port());
  test::send_all(tunnel, proxy.fill("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nUpgrade: websocket\r\n\r\n"));
  char buf[64];
  ASSERT_GT(::recv(tunnel, buf, sizeof buf, 0), 0);  // the 101: the tunnel is up

  std::vector<std::uintptr_t> new_ones;
  std::ranges::set_difference(inheritable_sockets(), before, std::back_inserter(new_ones));
  EXPECT_EQ(new_ones, std::vector<std::uintptr_t>());
  test::close_fd(slow);
  test::close_fd(tunnel);
}

TEST(ProxySocketsWin, NoOtherSocketBindsTheProxysPort) {
  RunningProxy proxy("http://127.0.0.1:1/");
  for (const bool reuse : {false, true}) {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    const BOOL on = TRUE;
    if (reuse) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(proxy.port());
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << "address reuse " << reuse;
    ::closesocket(s);
  }
}

}  // namespace
}  // namespace vorkel::proxy
