/*
 * Checks loopback_port_url, which reports whether a URL reaches a loopback or unspecified address
 * on one of the given ports. The cases cover the many spellings a URL parser accepts for the same
 * host and port.
 */
#include <webshell/loopback.hpp>

#include <gtest/gtest.h>

namespace webshell {
namespace {

TEST(LoopbackPortUrl, EveryLoopbackSpellingOfARefusedPortAndNothingElse) {
  const std::set<std::uint16_t> ports = {4100, 80};
  const struct {
    const char* url;
    bool refused;
  } cases[] = {
      {"http://127.0.0.1:4100/", true},
      {"HTTP://LOCALHOST:4100/x", true},
      {"http://localhost.:4100", true},
      {"https://a.b.localhost:4100/?q", true},
      {"http://127.1:4100/", true},
      {"http://0x7f.1:4100/", true},
      {"http://0177.0.0.1:4100/", true},
      {"http://2130706433:4100/", true},
      {"http://127.200.3.4:4100/", true},
      {"http://127.0.0.1.:4100/", true},
      {"http://127%2E0.0.1:4100/", true},
      {"http://0.0.0.0:4100/", true},
      {"http://0:4100/", true},
      {"ws://[::1]:4100/socket", true},
      {"http://[::]:4100/", true},
      {"http://[0:0:0:0:0:0:0:1]:4100/", true},
      {"http://[::ffff:127.0.0.1]:4100/", true},
      {"http://[::ffff:7f00:1]:4100/", true},
      {"http://[::ffff:0.0.0.0]:4100/", true},
      {"http://u:p@127.0.0.1:4100/", true},
      {"http://evil.com@127.0.0.1:4100/", true},
      {"http:\\\\127.0.0.1:4100\\x", true},
      {"http://127.0.0.1:04100/", true},
      {"http://localhost/", true},  // 80, the scheme's default
      {"http://localhost:/", true},
      {"ftp://localhost:4100/", true},
      // Not refused: other ports, other hosts, other schemes' defaults, not URLs of a host.
      {"http://127.0.0.1:4101/", false},
      {"https://localhost/", false},
      {"http://128.0.0.1:4100/", false},
      {"http://localhost.example.com:4100/", false},
      {"http://127.0.0.1.5:4100/", false},
      {"http://[::2]:4100/", false},
      {"http://[::ffff:8.8.8.8]:4100/", false},
      {"http://127.0.0.1@example.com:4100/", false},
      {"http://example.com/?u=http://127.0.0.1:4100/", false},
      {"http://127.0.0.1:99999/", false},
      {"data:text/html,http://127.0.0.1:4100/", false},
      {"about:blank", false},
      {"", false},
  };
  // Each URL is checked against the two ports 4100 and 80, and the URL is printed with any
  // mismatch.
  for (const auto& c : cases) EXPECT_EQ(loopback_port_url(c.url, ports), c.refused) << c.url;
  // An empty port set refuses nothing, even a plain loopback URL.
  EXPECT_FALSE(loopback_port_url("http://127.0.0.1:4100/", {}));
}

}  // namespace
}  // namespace webshell
