#include "accept.hpp"

#include "proxy_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorkel::proxy {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kAcceptBatch = 16;

// A client that left before its connection was taken: that connection only, nothing to wait for.
bool client_left(const boost::system::error_code& ec) {
#if defined(_WIN32)
  // AcceptEx tells of it in the system's own codes (wine: "unexpected network error").
  if (ec.category() == asio::error::get_system_category() &&
      (ec.value() == ERROR_NETNAME_DELETED || ec.value() == ERROR_CONNECTION_ABORTED ||
       ec.value() == ERROR_UNEXP_NET_ERR)) {
    return true;
  }
#endif
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset;
}

// A shortage or an interruption: accepting works again later.
bool transient_accept_error(const boost::system::error_code& ec) {
  namespace e = asio::error;
#if defined(_WIN32)
  if (ec.category() == asio::error::get_system_category() &&
      (ec.value() == ERROR_NO_SYSTEM_RESOURCES || ec.value() == ERROR_NOT_ENOUGH_MEMORY)) {
    return true;
  }
#endif
  return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory || ec == e::interrupted ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == boost::system::errc::protocol_error ||
         ec == e::network_down || ec == e::network_unreachable || ec == e::host_unreachable;
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

asio::awaitable<void> run_desktop_proxy(std::shared_ptr<ProxyState> st, ProxyShard& shard) {
  asio::ip::tcp::acceptor& listener = *shard.listener;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (std::size_t accepted = 0; !shard.stopping; ++accepted) {
    // A steady stream of connections must not keep this loop's own connections waiting.
    if (accepted % kAcceptBatch == kAcceptBatch - 1) co_await asio::post(executor, asio::use_awaitable);
    if (shard.stopping) break;
    Accepted next = co_await accept_one(shard, st);
    const boost::system::error_code ec = next.ec;
    if (shard.stopping) break;
    if (ec) {
      // A pause for each would let a client that keeps resetting its connections hold the loop up.
      if (client_left(ec)) continue;
      if (!transient_accept_error(ec)) break;
      // Out of descriptors: a half-sent request gives its own up first, so a real request gets in.
      if (out_of_descriptors(ec) && shard.drop_nearest_due(st->limits)) {
        co_await asio::post(executor, asio::use_awaitable);  // lets the dropped one close
        continue;
      }
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (next.target) start_accepted(st, std::move(next));
  }
  boost::system::error_code ec;
  listener.close(ec);
}

void start_accepted(const std::shared_ptr<ProxyState>& st, Accepted next) {
  ProxyShard& target = *next.target;
  target.accepted.fetch_add(1, std::memory_order_relaxed);
  if (next.answer) spawn_task(st, target.executor, std::move(*next.answer), "connection");
  if (!next.sock) return;
  spawn_task(st, target.executor, proxy_connection_task(std::move(*next.sock), st, target, std::move(next.begun)),
             "connection");
}

}  // namespace vorkel::proxy
