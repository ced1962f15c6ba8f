// Accepting where a port cannot be shared between loops: one listener, exclusively ours, on the first
// loop hands each connection to the loop with the fewest.
#include "accept.hpp"

#include "proxy_state.hpp"
#include "sockets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorkel::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

std::size_t listener_count(std::size_t) { return 1; }

boost::system::error_code open_listener(tcp::acceptor& a, std::uint16_t port) {
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  a.open(at.protocol(), ec);
  if (ec) return ec;
#if defined(SO_EXCLUSIVEADDRUSE)
  // Windows: no other socket may bind the port, not even with address reuse.
  a.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#endif
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

ProxyShard& loop_for(ProxyState& st, ProxyShard&) {
  ProxyShard* best = st.shards.front().get();
  std::size_t least = best->active.load(std::memory_order_relaxed);
  for (const auto& shard : st.shards) {
    const std::size_t n = shard->active.load(std::memory_order_relaxed);
    if (n < least) best = shard.get(), least = n;
  }
  return *best;
}

asio::awaitable<Accepted> accept_one(tcp::acceptor& listener, ProxyShard& target, const std::shared_ptr<ProxyState>&) {
  auto [ec, sock] = co_await listener.async_accept(target.executor, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Accepted{.ec = ec};
  keep_from_children(sock);
  Accepted a;
  a.sock.emplace(std::move(sock));
  co_return a;
}

}  // namespace vorkel::proxy
