/*
 * Tests guest_url_allowed, which decides which URLs a guest web view may load, against a table of
 * schemes and loopback spellings. When a proxy URL is given, a URL is refused if its host is any
 * loopback or unspecified-address spelling and its port equals the proxy's port. A URL is also
 * refused if its scheme is not http or https, or if it is not exactly about:blank. When the proxy
 * is absent or does not parse, the scheme rule is the one that applies. The last test passes a
 * ProxyUrls collection that gains entries between checks, and each added proxy's port is then
 * refused.
 */
#include <browser_guests/guard.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using vorkel::browser_guests::guest_url_allowed;

// Parses first and records a parse failure as a test error, so a mistyped row cannot pass as a
// refusal. The optional proxy string is rewrapped as an optional string_view that borrows from the
// caller's string.
bool allowed(const std::string& url, std::optional<std::string> proxy) {
  auto parsed = vk::url::parse(url);
  EXPECT_TRUE(parsed.ok()) << url;
  return parsed && guest_url_allowed(parsed.value(), proxy ? std::optional<std::string_view>(*proxy) : std::nullopt);
}

TEST(GuestUrlGuard, SchemesAndTheProxysHostAndPort) {
  const std::string proxy = "http://127.0.0.1:51234/";
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:51234/api", false},
      {"https://127.0.0.1:51234/", false},
      {"http://user:pw@127.0.0.1:51234/x?y#z", false},
      {"http://127.0.0.1:51235/", true},
      {"http://127.0.0.1/", true},
      {"https://203.0.113.7/", true},
      {"HTTPS://203.0.113.7/", true},
      {"https://203.0.113.7:51234/", true},  // another host on the same port
      {"about:blank", true},
      {"about:blank#top", false},
      {"about:srcdoc", false},
      {"file:///C:/x", false},
      {"ftp://203.0.113.7/", false},
      {"data:text/html,x", false},
      {"javascript:alert(1)", false},
      {"ws://203.0.113.7/", false},
      // Every loopback spelling on the proxy's port is the proxy.
      {"http://localhost:51234/", false},
      {"http://LOCALHOST.:51234/", false},
      {"http://api.localhost:51234/", false},
      {"http://127.1:51234/", false},
      {"http://0x7f.0.0.1:51234/", false},
      {"http://2130706433:51234/", false},
      {"http://127.255.0.9:51234/", false},
      {"http://[::1]:51234/", false},
      {"http://[::ffff:127.0.0.1]:51234/", false},
      {"http://[0:0:0:0:0:0:0:1]:51234/", false},
      {"http://0.0.0.0:51234/", false},
      {"http://0:51234/", false},
      // ... and on other ports, or other hosts, it is not.
      {"http://localhost:51235/", true},
      {"http://[::1]:8080/", true},
      {"http://localhost.example:51234/", true},
      {"http://128.0.0.1:51234/", true},
      {"http://[::2]:51234/", true},
      {"http://[::ffff:128.0.0.1]:51234/", true},
  };
  // Streaming the URL into the failure names the failing row.
  for (const Case& c : cases) EXPECT_EQ(allowed(c.url, proxy), c.allowed) << c.url;
}

TEST(GuestUrlGuard, WithoutAUsableProxyUrlOnlySchemesCount) {
  // An absent proxy and one that does not parse both leave the scheme check alone, so even the
  // proxy's own address on 51234 passes.
  for (const std::optional<std::string>& proxy : {std::optional<std::string>(), std::optional<std::string>("not a url")}) {
    EXPECT_TRUE(allowed("http://127.0.0.1:51234/", proxy));
    EXPECT_TRUE(allowed("about:blank", proxy));
    EXPECT_FALSE(allowed("file:///etc/passwd", proxy));
  }
  // A proxy on a default port: the absent port of either URL is that default.
  EXPECT_FALSE(allowed("http://localhost/", std::string("http://127.0.0.1:80/")));
  // The proxy omits its port and the guest names 80, so both resolve to http's default and match.
  // In the https case below, the guest's default port differs from the proxy's, so it passes.
  EXPECT_FALSE(allowed("http://localhost:80/", std::string("http://127.0.0.1/")));
  EXPECT_TRUE(allowed("https://localhost/", std::string("http://127.0.0.1/")));
}

TEST(GuestUrlGuard, EveryPublishedProxyIsRefused) {
  vorkel::sidecar::ProxyUrls proxies;
  // The lambda holds proxies by reference, so URLs added later are seen by the same check. While
  // the collection is empty, the scheme rule is the one that refuses.
  const auto check = [&](const std::string& url) { return guest_url_allowed(vk::url::parse(url).value(), proxies); };
  EXPECT_TRUE(check("http://127.0.0.1:40001/"));
  EXPECT_FALSE(check("ftp://203.0.113.7/"));
  proxies.add("http://127.0.0.1:40001/");
  proxies.add("http://127.0.0.1:40002/");
  EXPECT_FALSE(check("http://localhost:40001/"));
  EXPECT_FALSE(check("http://localhost:40002/"));
  EXPECT_TRUE(check("http://localhost:40003/"));
}

}  // namespace
