// Accepting a proxy's connections. The accept loop is the same everywhere; how a loop listens and
// takes a connection is the platform's: accept_linux.cpp (every loop listens, and a request that comes
// whole with its connection is answered at the accept) or accept_portable.cpp (one listener hands
// connections to the least busy loop). The build picks one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "connection_task.hpp"

namespace vorkel::proxy {

struct ProxyShard;
struct ProxyState;

// Accepts on one loop's listener until it is closed or fails for good.
boost::asio::awaitable<void> run_desktop_proxy(std::shared_ptr<ProxyState> st, ProxyShard& shard);

// ---- per platform ----

// How many of `loops` event loops listen: the first ones.
std::size_t listener_count(std::size_t loops);

// Opens, binds and listens on 127.0.0.1:`port` (0: the system picks), exclusively ours.
boost::system::error_code open_listener(boost::asio::ip::tcp::acceptor& a, std::uint16_t port);

// One accepted connection: for a task on `target`, or taken care of already.
struct Accepted {
  boost::system::error_code ec;
  ProxyShard* target = nullptr;                      // the loop that serves it; none when handed on
  std::optional<boost::asio::ip::tcp::socket> sock;  // for the connection's task; none when it was answered at once
  Begun begun;
  std::optional<boost::asio::awaitable<void>> answer;  // or: a request that came whole, answered by this task
};

// Takes the next connection from `accepting`'s listener, counted open on the loop that serves it. No
// target: it was handed to another loop, which starts it itself.
boost::asio::awaitable<Accepted> accept_one(ProxyShard& accepting, const std::shared_ptr<ProxyState>& st);

// ---- shared ----

// Starts the tasks of a connection accepted for `next.target`. On any loop.
void start_accepted(const std::shared_ptr<ProxyState>& st, Accepted next);

}  // namespace vorkel::proxy
