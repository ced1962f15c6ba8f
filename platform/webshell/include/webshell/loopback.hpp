// Whether a URL reaches a port of this machine: for engines whose request hooks see URLs as text, read
// as a browser reads them before it connects.
#pragma once

#include <cstdint>
#include <set>
#include <string_view>

namespace webshell {

// True when `url` names one of `ports` on a loopback host: localhost and *.localhost (a trailing dot
// too), 127.0.0.0/8 and 0.0.0.0 in every IPv4 spelling (decimal, octal or hex parts, one to four of
// them, percent-encoded), [::1], [::] and IPv4 loopback mapped into IPv6; user info is skipped, and
// a URL without a port names its scheme's default one (80 for http and ws, 443 for https and wss).
// Pure; any thread.
bool loopback_port_url(std::string_view url, const std::set<std::uint16_t>& ports);

}  // namespace webshell
