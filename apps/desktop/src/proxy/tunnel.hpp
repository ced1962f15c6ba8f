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

enum class TunnelEnd {
  closed,    // both sides closed
  answered,  // the sidecar refused with an ordinary answer, relayed whole; the client's side is still open
};

// Sends the upgrade request and relays the sidecar's answer; only a 101 makes the connection a tunnel,
// which relays raw bytes both ways until both directions ended or one failed. Owns both sockets until
// then.
boost::asio::awaitable<TunnelEnd> tunnel_websocket(Connection& client, std::string read_ahead, const RequestHead& head,
                                                   const ProxyState& st);

}  // namespace vorkel::proxy
