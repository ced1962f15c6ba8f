// Content-filter rules that keep a web view's every load (navigations, sub-resources, fetch, workers,
// WebSocket) away from one port of this machine. A content filter is what WebKit checks for WebSocket
// handshakes too; its per-page request hooks see only resource loads. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace webshell::gtk {

// The rules (WebKit content-filter JSON) blocking every loopback spelling of `port` as WebKit writes URLs
// after parsing: localhost and *.localhost (a trailing dot too), 127.0.0.0/8, 0.0.0.0, [::1], [::] and IPv4
// loopback mapped into IPv6; URLs with user info too; a scheme's default port written or not.
std::string loopback_port_rules(std::uint16_t port);

}  // namespace webshell::gtk
