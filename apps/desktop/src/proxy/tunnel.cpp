#include "tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include <vk/text.hpp>

#include "desktop/proxy_limits.hpp"
#include "connection.hpp"
#include "proxy_state.hpp"
#include "sockets.hpp"

namespace vorkel::proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using vk::text::ascii_iequals;
using vk::text::ascii_istarts_with;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kTunnelBuffer = 8192;

// Copies one direction; at end of input shuts the other side's sending down, tells `ended` (when given)
// and returns. Throws on error, which ends the other direction too.
asio::awaitable<void> relay(tcp::socket& from, tcp::socket& to, const ProxyState& st,
                            TunnelSlots::Slot* ended = nullptr) {
  std::array<char, kTunnelBuffer> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      // Mostly the socket takes it all at once: no trip through the loop before the next read.
      boost::system::error_code wec;
      std::size_t sent = to.send(asio::buffer(buf.data(), n), 0, wec);
      if (wec == asio::error::would_block || wec == asio::error::try_again) wec = {}, sent = 0;
      if (wec) throw boost::system::system_error(wec);
      if (sent < n) co_await asio::async_write(to, asio::buffer(buf.data() + sent, n - sent), asio::use_awaitable);
    }
    if (ec == asio::error::eof) {
      // Told before the shutdown, so whoever sees the end on the other side finds the tunnel evictable.
      if (ended) st.tunnels.client_ended(*ended);
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec) throw boost::system::system_error(ec);
  }
}

// Relays the sidecar's answer to the upgrade request, as far as its own framing goes, and no further:
// the client gets it unchanged, and nothing behind it. Interim answers (1xx but 101) are passed on and
// the final one awaited. Returns the final status, or nothing when the sidecar ended or broke its
// answer, or the client did not take it within the write deadline. `got` holds what was read from the
// sidecar and not yet relayed: after a 101, the first bytes of the tunnel.
asio::awaitable<std::optional<unsigned>> relay_answer(tcp::socket& upstream, Connection& c, bool head_request,
                                                      std::string& got, const ProxyState& st) {
  std::optional<http::response_parser<http::buffer_body>> p;
  const auto next_answer = [&] {
    p.emplace();
    p->header_limit(static_cast<std::uint32_t>(kMaxHead));
    p->body_limit(boost::none);  // relayed, never held
    p->eager(true);
    if (head_request) p->skip(true);
  };
  next_answer();
  std::array<char, kTunnelBuffer> sink;  // the parser's copy of the body, unused
  std::array<char, kTunnelBuffer> buf;
  for (;;) {
    std::size_t used = 0;
    boost::system::error_code ec;
    std::optional<unsigned> final_status;
    while (used < got.size()) {
      p->get().body().data = sink.data();
      p->get().body().size = sink.size();
      const std::size_t n = p->put(asio::buffer(got.data() + used, got.size() - used), ec);
      used += n;
      if (ec == http::error::need_buffer) {
        ec = {};
        continue;
      }
      if (ec == http::error::need_more) ec = {};
      if (ec) break;
      if (p->is_done()) {
        const unsigned status = p->get().result_int();
        if (status >= 200 || status == 101) {
          final_status = status;
          break;
        }
        next_answer();
        continue;
      }
      if (n == 0) break;
    }
    if (ec) co_return std::nullopt;
    if (used > 0) {
      if (!co_await write_all(c, {asio::buffer(got.data(), used), asio::const_buffer()}, st.limits.write_stall)) {
        co_return std::nullopt;
      }
      got.erase(0, used);
    }
    if (final_status) co_return final_status;
    auto [rec, n] = co_await upstream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got.append(buf.data(), n);
    if (rec == asio::error::eof && p->is_header_done() && p->need_eof()) {
      p->put_eof(ec);
      co_return ec ? std::nullopt : std::optional<unsigned>(p->get().result_int());
    }
    if (rec) co_return std::nullopt;
  }
}

// The rest of the upgrade's declared body, `left` bytes, from the client to the sidecar as it comes,
// in the body phase's deadline and share. Ends early once `answered` is set (the client's read is then
// cancelled): a 101 makes the rest tunnel bytes; no byte read is lost meanwhile. A client that ends
// first has left: the connection is dropped.
asio::awaitable<void> send_body(Connection& c, tcp::socket& upstream, std::uint64_t left, const bool& answered,
                                const std::shared_ptr<ProxyState>& owner) {
  c.in_body = true;
  c.body_from = Clock::now();
  c.body_received = 0;
  enter_pending(c, owner);
  std::array<char, kTunnelBuffer> buf;
  while (left > 0 && !answered && !c.dropped) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left));
    auto [ec, n] = co_await c.sock.async_read_some(asio::buffer(buf.data(), want), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      c.body_received += n;
      left -= n;
      auto [wec, written] =
          co_await asio::async_write(upstream, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    if (ec && !answered) c.drop();
    if (ec) break;
  }
  c.shard.leave_pending(c);
  c.in_body = false;
}

}  // namespace

std::string tunnel_head(const RequestHead& head, std::string_view upstream_authority, std::string_view session_cookie) {
  std::string out;
  out.reserve(256 + head.headers.size() * 64);
  out.append(head.method).append(" ").append(head.target).append(" HTTP/1.1\r\n");
  bool cookie = false;
  for (const auto& h : head.headers) {
    if (ascii_iequals(h.name, "host")) {
      out.append("Host: ").append(upstream_authority);
    } else if (ascii_iequals(h.name, "origin")) {
      out.append("Origin: http://").append(upstream_authority);
    } else if (ascii_iequals(h.name, "referer") || ascii_istarts_with(h.name, "sec-fetch-")) {
      continue;
    } else if (ascii_iequals(h.name, "cookie")) {
      cookie = true;
      out.append("Cookie: ").append(session_cookie).append("; ").append(h.value);
    } else {
      out.append(h.name).append(": ").append(h.value);
    }
    out.append("\r\n");
  }
  if (!cookie) out.append("Cookie: ").append(session_cookie).append("\r\n");
  out.append("\r\n");
  return out;
}

asio::awaitable<TunnelEnd> tunnel_websocket(Connection& c, std::string read_ahead, const RequestHead& head,
                                            const std::shared_ptr<ProxyState>& owner, WaitingPlace place) {
  const ProxyState& st = *owner;
  tcp::socket& client = c.sock;
  // A bound on open tunnels keeps descriptors for plain requests; one over it is closed like a refusal.
  struct Slot {
    TunnelSlots& slots;
    TunnelSlots::Slot slot;
    ~Slot() { slots.leave(slot); }
  } slot{st.tunnels, {}};
  if (!st.tunnels.admit(slot.slot, c)) {
    close_socket(client);
    co_return TunnelEnd::closed;
  }

  boost::system::error_code ec;
  const tcp::endpoint to(asio::ip::address_v4::loopback(), st.upstream_port);
  tcp::socket upstream = open_socket(client.get_executor(), to.protocol(), ec);
  if (ec) {
    close_socket(client);
    co_return TunnelEnd::closed;
  }
  c.upstream = &upstream;
  // Until the answer's head the upgrade waits like a forwarded request: a client that leaves ends it.
  // Where its end can only be seen by reading, what it sends meanwhile is kept for the tunnel.
  std::string kept;
  WaitingRequest waiting(client.native_handle(), &c, true);
  c.shard.waiting.push_back(waiting);
  ensure_sweep(owner, c.shard);
  struct Forget {
    Connection& c;
    WaitingRequest& w;
    ~Forget() {
      w.unlink();
      c.upstream = nullptr;
    }
  } forget{c, waiting};
  auto [cec] = co_await upstream.async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (cec || c.dropped) {
    close_socket(upstream);
    close_socket(client);
    co_return TunnelEnd::closed;
  }
  upstream.set_option(tcp::no_delay(true), ec);
  client.set_option(tcp::no_delay(true), ec);
  // The relays write without waiting first.
  upstream.non_blocking(true, ec);
  if (!ec) client.non_blocking(true, ec);
  if (ec) {
    close_socket(upstream);
    close_socket(client);
    co_return TunnelEnd::closed;
  }

  // The declared body goes with the head, for a sidecar that reads it before it answers. What the
  // client sent past it goes on only through a tunnel: refused, it is never sent (it could be a
  // request of its own, which would reach the sidecar without the session cookie).
  const std::size_t body_now = static_cast<std::size_t>(std::min<std::uint64_t>(head.content_length, read_ahead.size()));
  const std::uint64_t body_later = head.content_length - body_now;
  const std::string h = tunnel_head(head, st.upstream_authority, st.session_cookie);
  const std::array<asio::const_buffer, 2> request{asio::buffer(h), asio::buffer(read_ahead.data(), body_now)};
  auto [wec, written] = co_await asio::async_write(upstream, request, asio::as_tuple(asio::use_awaitable));
  (void)written;
  read_ahead.erase(0, body_now);
  std::string got;
  std::optional<unsigned> status;
  if (!wec && !c.dropped) {
    const bool head_request = head.method == "HEAD";
    if (body_later == 0) {
      // Nothing else reads the client now: its later bytes may be taken, in order, behind read_ahead.
      waiting.kept_input = &kept;
      status = co_await relay_answer(upstream, c, head_request, got, st);
    } else {
      bool answered = false;
      auto answer = [&]() -> asio::awaitable<void> {
        status = co_await relay_answer(upstream, c, head_request, got, st);
        answered = true;
        // The body's read ends; one refused never reaches the sidecar, which may have stopped reading.
        if (!status || *status != 101) close_socket(upstream);
        boost::system::error_code ignored;
        client.cancel(ignored);
      };
      co_await (answer() && send_body(c, upstream, body_later, answered, owner));
    }
  }
  waiting.unlink();
  place.release();
  if (status && *status != 101) {
    close_socket(upstream);
    co_return TunnelEnd::answered;
  }
  if (status && !c.dropped) {
    // The tunnel's first bytes: the sidecar's behind its 101, the client's behind its request.
    auto [to_client, n1] = co_await asio::async_write(client, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    const std::array<asio::const_buffer, 2> from_client{asio::buffer(read_ahead), asio::buffer(kept)};
    auto [to_sidecar, n2] = co_await asio::async_write(upstream, from_client, asio::as_tuple(asio::use_awaitable));
    if (to_client || to_sidecar || c.dropped) status.reset();
  }
  if (status) {
    got = std::string();
    read_ahead = std::string();
    kept = std::string();
    try {
      co_await (relay(client, upstream, st, &slot.slot) && relay(upstream, client, st));
    } catch (const boost::system::system_error&) {
      // Either direction failing ends the tunnel.
    } catch (const asio::multiple_exceptions&) {
      // Both failed, as when the proxy stops.
    }
  }
  close_socket(upstream);
  close_socket(client);
  co_return TunnelEnd::closed;
}

}  // namespace vorkel::proxy
