// WebSocket upgrades: the request as the sidecar receives it, then raw bytes both ways.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "request.hpp"

namespace vorkel::proxy {

struct Connection;
struct ProxyState;
class WaitingPlace;

// The upgrade request as the sidecar receives it; `session_cookie` is the proxy's Cookie value.
std::string tunnel_head(const RequestHead& head, std::string_view upstream_authority, std::string_view session_cookie);

enum class TunnelEnd {
  closed,    // both sides closed
  answered,  // the sidecar refused with an ordinary answer, relayed whole; the client's side is still open
};

// Sends the upgrade request with its declared body and relays the sidecar's answer, interim ones
// included; only a 101 makes the connection a tunnel, which relays raw bytes both ways until both
// directions ended or one failed. Until the final answer's head the upgrade holds `place` among the
// waiting requests and is abandoned when its client leaves. Owns both sockets until then. On the
// connection's loop.
boost::asio::awaitable<TunnelEnd> tunnel_websocket(Connection& client, std::string read_ahead, const RequestHead& head,
                                                   const std::shared_ptr<ProxyState>& owner, WaitingPlace place);

}  // namespace vorkel::proxy
