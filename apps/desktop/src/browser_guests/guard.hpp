// The rule that keeps guest pages away from the local proxy, for commands and for the navigation
// handler inside a guest web view. Pure functions; thread-safe, never block.
#pragma once

#include <sidecar/state.hpp>

#include <vk/url.hpp>

#include <optional>
#include <string_view>

namespace vorkel::browser_guests {

// Whether the host is this machine: localhost and *.localhost (a trailing dot too), 127.0.0.0/8,
// 0.0.0.0, [::1], [::] and those IPv4 addresses mapped into IPv6. The parser has already written every
// IPv4 spelling (127.1, 0x7f.0.0.1, 2130706433, ...) as dotted decimal.
bool is_loopback_host(const vk::url::Url& url);

// A guest may load http and https pages and exactly "about:blank", but not the proxy: a URL with the
// proxy URL's host text, or any loopback host when the proxy's host is one, on the proxy's port (the
// scheme's default when none is written) is refused. No proxy URL, or one that does not parse: only
// the scheme rule applies.
bool guest_url_allowed(const vk::url::Url& url, std::optional<std::string_view> proxy_url);

// The same against every proxy URL published in this run.
bool guest_url_allowed(const vk::url::Url& url, const sidecar::ProxyUrls& proxies);

}  // namespace vorkel::browser_guests
