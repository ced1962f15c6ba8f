// One client connection and its deadline. Lives on its shard's loop and is touched there only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>

#include "desktop/proxy_limits.hpp"
#include "open_connection.hpp"

namespace vorkel::proxy {

struct ProxyShard;
struct Connection;

// Requests still arriving (head or body) by their deadline as it was when last looked at: a body's only
// moves later as its bytes come, so the first entry is brought up to date before it is acted on.
using PendingRequests = std::multimap<std::chrono::steady_clock::time_point, Connection*>;

// The timer drops the connection when its deadline passes.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(boost::asio::ip::tcp::socket s, ProxyShard& shard);
  boost::asio::ip::tcp::socket sock;
  ProxyShard& shard;
  boost::asio::steady_timer timer;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  int waits = 0;                                    // timer waits in flight
  bool dropped = false;                             // deadline passed, evicted or stopped
  bool reset_at_deadline = false;                   // waiting for a client to take answer bytes
  boost::asio::ip::tcp::socket* upstream = nullptr;  // a tunnel's other end, closed with it
  std::optional<PendingRequests::iterator> pending_entry;  // while its head or body is arriving
  std::chrono::steady_clock::time_point arrived;
  std::chrono::steady_clock::time_point body_from;  // when the head was read, for a body still to come
  std::uint64_t body_received = 0;
  bool in_body = false;
  std::optional<std::list<Connection*>::iterator> lingering_entry;  // while in its lingering close
  OpenConnection open;  // until only the close is left

  // By when the head or the body read so far must have come.
  std::chrono::steady_clock::time_point due(const ProxyLimits& limits) const;

  // From now on the connection is dropped unless it makes progress within `d`; replaces the last one.
  void deadline_in(std::chrono::steady_clock::duration d);
  void no_deadline() { deadline = std::chrono::steady_clock::time_point::max(); }
  // Closes both sockets: whatever the connection awaits ends at once.
  void drop();
  // At the end: the timer lets go of the connection.
  void finish();

 private:
  void wait();
};

// Writes the buffers whole, sent with `flags`. Each write that finds the socket full arms the deadline:
// a client that takes no byte for `stall` from then on is dropped, also when an earlier write (at the
// accept) filled the socket, and one that keeps reading is not. False when the connection failed or
// was dropped. On the connection's loop.
boost::asio::awaitable<bool> write_all(Connection& c, std::array<boost::asio::const_buffer, 2> bufs,
                                       std::chrono::steady_clock::duration stall,
                                       boost::asio::socket_base::message_flags flags = 0);

}  // namespace vorkel::proxy
