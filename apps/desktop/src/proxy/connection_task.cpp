#include "connection_task.hpp"

#include "head_buffer.hpp"
#include "proxy_state.hpp"
#include "routing.hpp"
#include "sockets.hpp"
#include "tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>

namespace vorkel::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kNoDelayFrom = 16 * 1024;

#if defined(MSG_MORE)
// The answer is the last thing written before the close: its last segment waits for the close, which
// sends it with the FIN, one packet and one wake-up of the client fewer.
constexpr asio::socket_base::message_flags kCloseFollows = MSG_MORE;
#else
constexpr asio::socket_base::message_flags kCloseFollows = 0;
#endif

// Writes the buffers whole, then the caller closes or shuts the sending side down. Each write that finds
// the socket full arms the deadline: a client that takes no byte for `stall` from then on is dropped,
// also when an earlier write (at the accept) filled the socket, and one that keeps reading is not.
asio::awaitable<bool> write_all(Connection& c, std::array<asio::const_buffer, 2> bufs, Clock::duration stall) {
  boost::system::error_code ec;
  c.sock.non_blocking(true, ec);
  if (ec) co_return false;
  std::size_t first = 0;
  while (first < bufs.size()) {
    if (bufs[first].size() == 0) {
      ++first;
      continue;
    }
    const std::array<asio::const_buffer, 2> now{bufs[first],
                                                first + 1 < bufs.size() ? bufs[first + 1] : asio::const_buffer()};
    const std::size_t n = c.sock.send(now, kCloseFollows, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      c.deadline_in(stall);
      c.reset_at_deadline = true;
      auto [wec] = co_await c.sock.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      c.reset_at_deadline = false;
      if (wec || c.dropped) co_return false;
      continue;
    }
    if (ec || c.dropped) co_return false;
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

asio::awaitable<bool> write_answer(Connection& c, std::string_view head, std::string_view body, const ProxyState& st) {
  // An answer of several segments must not wait for the client's delayed acknowledgement of the one
  // before its last; a small one goes out in one segment anyway.
  if (body.size() > kNoDelayFrom) {
    boost::system::error_code ec;
    c.sock.set_option(tcp::no_delay(true), ec);
  }
  // Head and body go out in one gathered write.
  co_return co_await write_all(c, {asio::buffer(head), asio::buffer(body)}, st.limits.write_stall);
}

asio::awaitable<bool> write_proxy_response(Connection& c, const Response& r, const ProxyState& st) {
  const std::string head = response_head(r);
  co_return co_await write_answer(c, head, r.body_view(), st);
}

// After an answer sent before the request was read whole: let the client read it before the close, as
// closing with unread input would reset the connection and could destroy the answer in flight.
asio::awaitable<void> lingering_close(Connection& c) {
  boost::system::error_code ec;
  c.sock.shutdown(tcp::socket::shutdown_send, ec);
  c.deadline_in(kDrainTime);
  std::array<char, 8192> sink;
  for (std::size_t total = 0; total < kDrainMax && !c.dropped;) {
    auto [rec, n] = co_await c.sock.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    total += n;
  }
  close_socket(c.sock);
}

asio::awaitable<void> answer_early(Connection& c, const Response& r, const ProxyState& st) {
  if (co_await write_proxy_response(c, r, st)) co_await lingering_close(c);
}

void leave_heads(Connection& c) {
  if (!c.head_entry) return;
  c.shard.heads.erase(*c.head_entry);
  c.head_entry.reset();
}

// Drops heads past their deadline, oldest first, while the loop has any; one per loop at a time, so a
// head costs no timer of its own.
asio::awaitable<void> sweep_heads(std::shared_ptr<ProxyState> st, ProxyShard& shard) {
  struct Done {
    ProxyShard& s;
    ~Done() {
      s.sweeping = false;
      s.sweep_timer = nullptr;
    }
  } done{shard};
  const auto tick = std::max<Clock::duration>(std::chrono::milliseconds(10),
                                              std::min<Clock::duration>(std::chrono::seconds(1), st->limits.head_deadline / 4));
  asio::steady_timer timer(shard.executor);
  shard.sweep_timer = &timer;
  while (!shard.heads.empty() && !shard.stopping) {
    timer.expires_after(tick);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto now = Clock::now();
    while (!shard.heads.empty() && now - shard.heads.front()->arrived >= st->limits.head_deadline) {
      shard.drop_oldest_head();
    }
  }
}

void start_sweep(const std::shared_ptr<ProxyState>& owner, ProxyShard& shard) {
  shard.sweeping = true;
  spawn_task(owner, shard.executor, sweep_heads(owner, shard), "head deadline");
}

asio::awaitable<void> handle_proxy_connection(Connection& c, const std::shared_ptr<ProxyState>& owner,
                                             std::string_view first_bytes) {
  const ProxyState& st = *owner;
  ProxyShard& shard = c.shard;
  // Half-sent heads may hold their share of the loop; past it the one that waited longest goes.
  while (shard.heads.size() >= st.heads_per_loop && shard.drop_oldest_head()) {
  }
  c.arrived = Clock::now();
  c.head_entry = shard.heads.insert(shard.heads.end(), &c);
  if (!shard.sweeping) start_sweep(owner, shard);

  HeadBuffer in;
  in.append(first_bytes);
  HeadParser parser;
  HeadParser::Status status = HeadParser::Status::need_more;
  while ((status = parser.feed(in.view(), false)) == HeadParser::Status::need_more) {
    auto [ec, n] = co_await c.sock.async_read_some(in.room(), asio::as_tuple(asio::use_awaitable));
    in.commit(n);
    if (c.dropped) co_return;
    if (ec) {
      status = parser.feed(in.view(), true);
      break;
    }
  }
  leave_heads(c);
  if (status == HeadParser::Status::bad_request || status == HeadParser::Status::too_large) {
    // Named, not a temporary: g++ 12 mishandles non-trivial temporaries inside a co_await expression.
    const Response early = status == HeadParser::Status::bad_request ? bad_request_answer() : header_too_large_answer();
    co_return co_await answer_early(c, early, st);
  }
  if (status != HeadParser::Status::complete) co_return;
  RequestHead head = parser.take_head();
  std::string rest(in.view().substr(parser.body_offset()));
  in.release();

  if (!request_allowed(head, st)) {
    const Response early = forbidden_answer();
    co_return co_await answer_early(c, early, st);
  }

  if (head.websocket) co_return co_await tunnel_websocket(c, std::move(rest), head, st);

  const Cors cors = cors_for(head);
  if (head.content_length > kMaxBody) {
    const Response early = body_too_large_answer(cors);
    co_return co_await answer_early(c, early, st);
  }
  const auto length = static_cast<std::size_t>(head.content_length);
  std::string body = std::move(rest);
  // One request per connection: whatever follows the body is never read, only drained before the close.
  const bool unread_input = body.size() > length;
  if (unread_input) body.resize(length);
  if (body.size() < length) {
    body.reserve(std::min<std::size_t>(length, 4u << 20));
    while (body.size() < length) {
      const std::size_t want = std::min<std::size_t>(length - body.size(), 64 * 1024);
      const std::size_t old = body.size();
      body.resize(old + want);
      c.deadline_in(st.limits.body_idle);
      auto [ec, n] = co_await c.sock.async_read_some(asio::buffer(body.data() + old, want),
                                                     asio::as_tuple(asio::use_awaitable));
      body.resize(old + n);
      if (ec || c.dropped) co_return;
    }
    c.no_deadline();
  }

  Routed routed = co_await route(head, std::move(body), cors, st, shard);
  if (c.dropped || routed.close_only) co_return;
  const auto& ready = routed.ready;
  const auto& answer = routed.answer;
  const bool written = ready ? co_await write_answer(c, ready->head, ready->body_view(), st)
                             : co_await write_proxy_response(c, answer, st);
  if (!written) co_return;
  if (unread_input) co_return co_await lingering_close(c);
  // Nothing unread is left, so the close ends the connection with a FIN, not a reset.
  close_socket(c.sock);
}

// The rest of an answer the accept began, then the close.
asio::awaitable<void> finish_answer(Connection& c, const AssetAnswers::Answer& a, std::size_t sent,
                                    const ProxyState& st) {
  std::string_view head = a.head;
  std::string_view body = a.body_view();
  const std::size_t from_head = std::min(sent, head.size());
  head.remove_prefix(from_head);
  body.remove_prefix(sent - from_head);
  if (co_await write_answer(c, head, body, st)) close_socket(c.sock);
}

}  // namespace

asio::awaitable<void> proxy_connection_task(tcp::socket s, std::shared_ptr<ProxyState> st, ProxyShard& shard,
                                            Begun begun) {
  auto c = std::make_shared<Connection>(std::move(s), shard);
  shard.open.insert(c.get());
  struct End {
    Connection& c;
    ~End() {
      leave_heads(c);
      c.shard.open.erase(&c);
      c.shard.active.fetch_sub(1, std::memory_order_relaxed);
      c.finish();
    }
  } end{*c};
  if (shard.stopping) co_return;
  if (begun.answer) co_return co_await finish_answer(*c, *begun.answer, begun.sent, *st);
  co_await handle_proxy_connection(*c, st, begun.first_bytes);
}

}  // namespace vorkel::proxy
