// Accepting where a port cannot be shared between loops: one listener, exclusively ours, on the first
// loop hands each connection to the loop with the fewest.
#include "accept.hpp"

#include "proxy_state.hpp"
#include "sockets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>

#if defined(_WIN32)
#include <boost/asio/async_result.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <mswsock.h>
#endif

namespace vorkel::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

std::size_t listener_count(std::size_t) { return 1; }

boost::system::error_code open_listener(tcp::acceptor& a, std::uint16_t port) {
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  open_acceptor(a, at.protocol(), ec);
  if (ec) return ec;
#if defined(SO_EXCLUSIVEADDRUSE)
  // Windows: no other socket may bind the port, not even with address reuse.
  a.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#endif
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

// The listener's loop hands each connection to the least busy loop, the first one when all are idle.
void steer_connections(ProxyShard&, bool) {}

namespace {

ProxyShard& loop_for(ProxyState& st) {
  ProxyShard* best = st.shards.front().get();
  std::size_t least = best->active.load(std::memory_order_relaxed);
  for (const auto& shard : st.shards) {
    const std::size_t n = shard->active.load(std::memory_order_relaxed);
    if (n < least) best = shard.get(), least = n;
  }
  return *best;
}

}  // namespace

#if defined(_WIN32)
namespace {

// AcceptEx into a socket of ours: Asio's accept makes the socket it waits with inheritable, and a child
// started meanwhile would get it and keep the connection that lands on it open.
asio::awaitable<boost::system::error_code> accept_into(tcp::acceptor& listener, SOCKET s) {
  constexpr DWORD kAddress = sizeof(sockaddr_storage) + 16;
  char addresses[2 * kAddress];
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec, n] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
      [&](auto handler) {
        asio::windows::overlapped_ptr op(listener.get_executor(), std::move(handler));
        DWORD got = 0;
        if (::AcceptEx(listener.native_handle(), s, addresses, 0, kAddress, kAddress, &got, op.get()) ||
            ::WSAGetLastError() == ERROR_IO_PENDING) {
          op.release();  // the completion comes through the loop
        } else {
          op.complete(boost::system::error_code(::WSAGetLastError(), asio::error::get_system_category()), 0);
        }
      },
      token);
  (void)n;
  if (ec) co_return ec;
  // getsockname and shutdown work on the new socket only once it is told its listener.
  SOCKET from = listener.native_handle();
  if (::setsockopt(s, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&from), sizeof from) != 0) {
    co_return boost::system::error_code(::WSAGetLastError(), asio::error::get_system_category());
  }
  co_return boost::system::error_code();
}

}  // namespace

asio::awaitable<Accepted> accept_one(ProxyShard& accepting, const std::shared_ptr<ProxyState>& st) {
  tcp::acceptor& listener = *accepting.listener;
  ProxyShard& target = loop_for(*st);
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    co_return Accepted{.ec = boost::system::error_code(::WSAGetLastError(), asio::error::get_system_category())};
  }
  boost::system::error_code ec = co_await accept_into(listener, s);
  Accepted a;
  if (!ec) {
    a.sock.emplace(target.executor);
    a.sock->assign(tcp::v4(), s, ec);
  }
  if (!ec) keep_from_children(*a.sock);  // as every accepted socket, whatever the accept did
  if (ec) {
    ::closesocket(s);
    a.sock.reset();
    a.ec = ec;
    co_return a;
  }
  a.target = &target;
  a.begun.open = OpenConnection(*st, target);
  co_return a;
}
#else
asio::awaitable<Accepted> accept_one(ProxyShard& accepting, const std::shared_ptr<ProxyState>& st) {
  ProxyShard& target = loop_for(*st);
  auto [ec, sock] = co_await accepting.listener->async_accept(target.executor, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Accepted{.ec = ec};
  keep_from_children(sock);
  Accepted a;
  a.target = &target;
  a.sock.emplace(std::move(sock));
  a.begun.open = OpenConnection(*st, target);
  co_return a;
}
#endif

}  // namespace vorkel::proxy
