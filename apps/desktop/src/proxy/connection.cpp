/*
 * One steady_timer per Connection enforces its single deadline, and the connection is dropped when
 * the deadline passes. deadline_in moves the deadline and arms the timer only when needed; each
 * timer callback rearms it or drops the connection. write_all sends without blocking and arms the
 * stall deadline only while the socket is full.
 */
#include "connection.hpp"

#include "sockets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vorkel::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

Connection::Connection(tcp::socket s, ProxyShard& sh) : sock(std::move(s)), shard(sh), timer(sock.get_executor()) {}

Clock::time_point Connection::due(const ProxyLimits& limits) const {
  // The head's deadline is fixed from arrival. A body's deadline grows with its bytes: at a rate
  // of 1000 B/s, 5000 bytes received add 5 s to body_from + body_deadline. The max with 1 keeps a
  // zero rate from dividing by zero.
  if (!in_body) return arrived + limits.head_deadline;
  const auto rate = std::max<std::uint64_t>(1, limits.body_min_rate);
  const auto earned = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(body_received) / static_cast<double>(rate)));
  return body_from + limits.body_deadline + earned;
}

void Connection::deadline_in(Clock::duration d) {
  deadline = Clock::now() + d;
  // A later deadline is picked up when the running wait ends; only an earlier one restarts it.
  if (waits > 0 && timer.expiry() <= deadline) return;
  timer.expires_at(deadline);
  wait();
}

void Connection::wait() {
  ++waits;
  // Each wait holds a shared_ptr, so the Connection lives until its callback has run.
  timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    --self->waits;
    // Only the last outstanding wait to finish acts on the deadline, so a restarted wait and the
    // one it replaced do not both drop the connection.
    if (ec || self->dropped || self->waits > 0) return;
    if (self->deadline == Clock::time_point::max()) return;
    if (Clock::now() >= self->deadline) {
      // A client that stopped reading would never take what is queued for it: a reset gives the
      // socket's buffers back at once, and the client learns of the drop without reading.
      if (self->reset_at_deadline) {
        boost::system::error_code lec;
        self->sock.set_option(asio::socket_base::linger(true, 0), lec);
      }
      return self->drop();
    }
    // The deadline moved later while this wait was running, so the timer is rearmed for the new
    // deadline.
    self->timer.expires_at(self->deadline);
    self->wait();
  });
}

void Connection::drop() {
  dropped = true;
  close_socket(sock);
  // Closing the sockets makes every pending operation on them complete with an error.
  if (upstream) close_socket(*upstream);
}

void Connection::finish() {
  no_deadline();
  // Cancelling the timer ends the pending waits, which then release their hold on the Connection.
  timer.cancel();
  close_socket(sock);
}

asio::awaitable<bool> write_all(Connection& c, std::array<asio::const_buffer, 2> bufs, Clock::duration stall,
                                asio::socket_base::message_flags flags) {
  boost::system::error_code ec;
  c.sock.non_blocking(true, ec);
  if (ec) co_return false;
  std::size_t first = 0;
  while (first < bufs.size()) {
    if (bufs[first].size() == 0) {
      ++first;
      continue;
    }
    // The send covers at most the current buffer and the next one.
    const std::array<asio::const_buffer, 2> now{bufs[first],
                                                first + 1 < bufs.size() ? bufs[first + 1] : asio::const_buffer()};
    const std::size_t n = c.sock.send(now, flags, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      c.deadline_in(stall);
      c.reset_at_deadline = true;
      auto [wec] = co_await c.sock.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      c.reset_at_deadline = false;
      if (wec || c.dropped) co_return false;
      continue;
    }
    if (ec || c.dropped) co_return false;
    // Advances past what was sent. With a 100-byte head, a 1000-byte body and n = 150, the head is
    // finished and the body moves on by 50.
    std::size_t left = n;
    for (std::size_t i = first; i < bufs.size() && left > 0; ++i) {
      const std::size_t take = std::min(left, bufs[i].size());
      bufs[i] += take;
      left -= take;
    }
  }
  c.no_deadline();
  co_return true;
}

}  // namespace vorkel::proxy
