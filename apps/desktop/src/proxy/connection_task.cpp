#include "connection_task.hpp"

#include "head_buffer.hpp"
#include "proxy_state.hpp"
#include "routing.hpp"
#include "sockets.hpp"
#include "tunnel.hpp"

#include <vk/runtime/task.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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

asio::awaitable<bool> write_answer(Connection& c, std::string_view head, std::string_view body, const ProxyState& st) {
  // An answer of several segments must not wait for the client's delayed acknowledgement of the one
  // before its last; a small one goes out in one segment anyway.
  if (body.size() > kNoDelayFrom) {
    boost::system::error_code ec;
    c.sock.set_option(tcp::no_delay(true), ec);
  }
  // Head and body go out in one gathered write.
  co_return co_await write_all(c, {asio::buffer(head), asio::buffer(body)}, st.limits.write_stall, kCloseFollows);
}

// An answer kept ready, from `sent` on: the body from its memory file when it has one.
asio::awaitable<bool> write_ready(Connection& c, const AssetAnswers::Answer& a, std::size_t sent, const ProxyState& st) {
  std::string_view head = a.head;
  std::string_view body = a.body_view();
#if defined(__linux__)
  if (a.file) {
    boost::system::error_code ec;
    c.sock.set_option(tcp::no_delay(true), ec);
    c.sock.non_blocking(true, ec);
    if (ec) co_return false;
    while (sent < head.size() + body.size()) {
      const long n = send_answer_part(c.sock.native_handle(), head, body, a.file->fd(), sent);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c.deadline_in(st.limits.write_stall);
        c.reset_at_deadline = true;
        auto [wec] = co_await c.sock.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        c.reset_at_deadline = false;
        if (wec || c.dropped) co_return false;
        continue;
      }
      if (n < 0 || c.dropped) co_return false;
      sent += static_cast<std::size_t>(n);
    }
    c.no_deadline();
    co_return true;
  }
#endif
  const std::size_t from_head = std::min(sent, head.size());
  head.remove_prefix(from_head);
  body.remove_prefix(sent - from_head);
  co_return co_await write_answer(c, head, body, st);
}

asio::awaitable<bool> write_proxy_response(Connection& c, const Response& r, const ProxyState& st) {
  const std::string head = response_head(r);
  co_return co_await write_answer(c, head, r.body_view(), st);
}

// After an answer sent before the request was read whole: let the client read it before the close, as
// closing with unread input would reset the connection and could destroy the answer in flight. Each
// holds a descriptor meanwhile: past the loop's share, the oldest one ends.
asio::awaitable<void> lingering_close(Connection& c, const ProxyState& st) {
  c.open.release();
  boost::system::error_code ec;
  c.sock.shutdown(tcp::socket::shutdown_send, ec);
  c.shard.enter_lingering(c, st.lingering_per_loop);
  c.deadline_in(st.limits.drain_time);
  std::array<char, 8192> sink;
  for (std::size_t total = 0; total < kDrainMax && !c.dropped;) {
    auto [rec, n] = co_await c.sock.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    total += n;
  }
  c.shard.leave_lingering(c);
  close_socket(c.sock);
}

asio::awaitable<void> answer_early(Connection& c, const Response& r, const ProxyState& st) {
  if (co_await write_proxy_response(c, r, st)) co_await lingering_close(c, st);
}

// Bodies this large give their memory back to the system once they are let go.
constexpr std::size_t kReturnFrom = 8u << 20;
std::atomic<bool> g_return_queued{false};

// The allocator keeps what a large body freed for later use by this thread; the program would keep
// that memory long after the load that needed it.
void return_freed_memory() {
#if defined(__GLIBC__)
  if (g_return_queued.exchange(true)) return;
  try {
    // Off the loop: a trim walks the whole heap.
    asio::post(vk::runtime::blocking_executor(), [] {
      g_return_queued = false;
      ::malloc_trim(0);
    });
  } catch (const std::exception&) {
    g_return_queued = false;  // the run time is shutting down
  }
#endif
}

enum class BodyRead { whole, closed, over_memory };

// The body of a request whose head came, read within its deadline into memory charged to the cap as
// it is taken: holding the cap costs sending the bytes, not declaring them.
asio::awaitable<BodyRead> read_body(Connection& c, std::string& body, std::size_t length, bool expect_continue,
                                    BodyMemory& held, const std::shared_ptr<ProxyState>& owner) {
  boost::system::error_code ec;
  c.sock.non_blocking(true, ec);
  if (ec) co_return BodyRead::closed;
  if (expect_continue) {
    // The client waits for this before it sends the body.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [wec, n] = co_await asio::async_write(c.sock, asio::buffer(kContinue), asio::as_tuple(asio::use_awaitable));
    if (wec || c.dropped) co_return BodyRead::closed;
  }
  c.in_body = true;
  c.body_from = Clock::now();
  c.body_received = body.size();
  enter_pending(c, owner);
  // Read through a scratch block, so the body holds only what came: a body that trickles in does not
  // touch memory ahead of its bytes.
  thread_local std::array<char, 64 * 1024> scratch;
  while (body.size() < length) {
    const std::size_t n = c.sock.receive(asio::buffer(scratch.data(), std::min(scratch.size(), length - body.size())), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wec] = co_await c.sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wec || c.dropped) co_return BodyRead::closed;
      continue;
    }
    if (ec || c.dropped) co_return BodyRead::closed;
    if (body.capacity() - body.size() < n) {
      // What the body holds is charged before it is allocated.
      const std::size_t room = std::min(length, std::max(2 * body.capacity(), body.size() + n));
      if (room > kUnmeteredBody && !held.grow_to(room, owner->limits.body_memory)) co_return BodyRead::over_memory;
      // A fresh string gets just that: reserve() on this one could double it past what was charged.
      std::string grown;
      grown.reserve(room);
      grown.append(body);
      body.swap(grown);
    }
    body.append(scratch.data(), n);
    c.body_received = body.size();
  }
  c.shard.leave_pending(c);
  c.in_body = false;
  co_return BodyRead::whole;
}

asio::awaitable<void> handle_proxy_connection(Connection& c, const std::shared_ptr<ProxyState>& owner,
                                             std::string_view first_bytes) {
  const ProxyState& st = *owner;
  ProxyShard& shard = c.shard;
  c.arrived = Clock::now();
  enter_pending(c, owner);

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
  shard.leave_pending(c);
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

  if (head.websocket) {
    WaitingPlace place(*owner);
    if (!place) {
      const Response early = waiting_cap_answer(cors_for(head), st);
      co_return co_await answer_early(c, early, st);
    }
    // Refused by the sidecar, its answer was relayed before the request's rest was read.
    if (co_await tunnel_websocket(c, std::move(rest), head, owner, std::move(place)) == TunnelEnd::answered) {
      co_await lingering_close(c, st);
    }
    co_return;
  }

  const Cors cors = cors_for(head);
  // A body larger than all the memory for bodies could never be held.
  if (head.content_length > std::min<std::uint64_t>(kMaxBody, st.limits.body_memory)) {
    const Response early = body_too_large_answer(cors);
    co_return co_await answer_early(c, early, st);
  }
  const auto length = static_cast<std::size_t>(head.content_length);
  BodyMemory held;
  struct GiveBack {
    BodyMemory& held;
    ~GiveBack() {
      if (held.held() >= kReturnFrom) return_freed_memory();
    }
  } give_back{held};
  std::string body = std::move(rest);
  // One request per connection: whatever follows the body is never read, only drained before the close.
  const bool unread_input = body.size() > length;
  if (unread_input) body.resize(length);
  if (body.size() < length) {
    const BodyRead read = co_await read_body(c, body, length, head.expect_continue, held, owner);
    if (read == BodyRead::closed) co_return;
    if (read == BodyRead::over_memory) {
      c.shard.leave_pending(c);
      // Given back before the refusal and its lingering close.
      std::string().swap(body);
      held.release();
      const Response early = busy_answer(cors, "request bodies held in memory would pass " +
                                                   std::to_string(st.limits.body_memory) + " bytes; try again later");
      co_return co_await answer_early(c, early, st);
    }
  }

  WaitingRequest waiting(c.sock.native_handle(), &c);
  Routed routed = co_await route(head, std::move(body), cors, owner, shard, waiting);
  if (c.dropped || routed.close_only) co_return;
  const auto& ready = routed.ready;
  const auto& answer = routed.answer;
  const bool written = ready ? co_await write_ready(c, *ready, 0, st) : co_await write_proxy_response(c, answer, st);
  if (!written) co_return;
  if (unread_input) co_return co_await lingering_close(c, st);
  // Nothing unread is left, so the close ends the connection with a FIN, not a reset.
  close_socket(c.sock);
}

// The rest of an answer the accept began, then the close.
asio::awaitable<void> finish_answer(Connection& c, const AssetAnswers::Answer& a, std::size_t sent,
                                    const ProxyState& st) {
  if (co_await write_ready(c, a, sent, st)) close_socket(c.sock);
}

}  // namespace

asio::awaitable<void> proxy_connection_task(tcp::socket s, std::shared_ptr<ProxyState> st, ProxyShard& shard,
                                            Begun begun) {
  auto c = std::make_shared<Connection>(std::move(s), shard);
  c->open = std::move(begun.open);
  shard.open.insert(c.get());
  struct End {
    Connection& c;
    ~End() {
      c.shard.leave_pending(c);
      c.shard.leave_lingering(c);
      c.shard.open.erase(&c);
      c.finish();
      c.open.release();
    }
  } end{*c};
  if (shard.stopping) co_return;
  if (begun.answer) co_return co_await finish_answer(*c, *begun.answer, begun.sent, *st);
  co_await handle_proxy_connection(*c, st, begun.first_bytes);
}

}  // namespace vorkel::proxy
