// WebSocket upgrades: the request as the sidecar receives it, then raw bytes both ways.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "request.hpp"

namespace vorkel::proxy {

struct Connection;
struct ProxyState;

// The upgrade request as the sidecar receives it; `session_cookie` is the proxy's Cookie value.
std::string tunnel_head(const RequestHead& head, std::string_view upstream_authority, std::string_view session_cookie);

// Relays raw bytes both ways until both directions ended or one failed; owns both sockets until then.
boost::asio::awaitable<void> tunnel_websocket(Connection& client, std::string read_ahead, const RequestHead& head,
                                              const ProxyState& st);

}  // namespace vorkel::proxy
