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

#include <array>
#include <optional>

#include <vk/text.hpp>

#include "desktop/proxy_limits.hpp"
#include "proxy_state.hpp"
#include "sockets.hpp"

namespace vorkel::proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using vk::text::ascii_iequals;
using vk::text::ascii_istarts_with;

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
// the client gets it unchanged, and nothing behind it. Returns the status, or nothing when the sidecar
// ended or broke its answer first. `got` holds what was read from the sidecar and not yet relayed:
// after a 101, the first bytes of the tunnel.
asio::awaitable<std::optional<unsigned>> relay_answer(tcp::socket& upstream, tcp::socket& client, bool head_request,
                                                      std::string& got) {
  http::response_parser<http::buffer_body> p;
  p.header_limit(static_cast<std::uint32_t>(kMaxHead));
  p.body_limit(boost::none);  // relayed, never held
  p.eager(true);
  if (head_request) p.skip(true);
  std::array<char, kTunnelBuffer> sink;  // the parser's copy of the body, unused
  std::array<char, kTunnelBuffer> buf;
  for (;;) {
    std::size_t used = 0;
    boost::system::error_code ec;
    while (!p.is_done() && used < got.size()) {
      p.get().body().data = sink.data();
      p.get().body().size = sink.size();
      const std::size_t n = p.put(asio::buffer(got.data() + used, got.size() - used), ec);
      used += n;
      if (ec == http::error::need_buffer) {
        ec = {};
        continue;
      }
      if (ec == http::error::need_more) ec = {};
      if (ec || n == 0) break;
    }
    if (ec) co_return std::nullopt;
    if (used > 0) {
      auto [wec, n] =
          co_await asio::async_write(client, asio::buffer(got.data(), used), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return std::nullopt;
      got.erase(0, used);
    }
    if (p.is_done()) co_return p.get().result_int();
    auto [rec, n] = co_await upstream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got.append(buf.data(), n);
    if (rec == asio::error::eof && p.is_header_done() && p.need_eof()) {
      p.put_eof(ec);
      co_return ec ? std::nullopt : std::optional<unsigned>(p.get().result_int());
    }
    if (rec) co_return std::nullopt;
  }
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
                                            const ProxyState& st) {
  tcp::socket& client = c.sock;
  // A bound on open tunnels keeps descriptors for plain requests; one over it is closed like a refusal.
  struct Place {
    TunnelSlots& slots;
    TunnelSlots::Slot slot;
    ~Place() { slots.leave(slot); }
  } place{st.tunnels, {}};
  if (!st.tunnels.admit(place.slot, c)) {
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
  struct Forget {
    Connection& c;
    ~Forget() { c.upstream = nullptr; }
  } forget{c};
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

  // What the client sent behind its request goes on only through a tunnel: refused, it is never sent
  // (it could be a request of its own, which would reach the sidecar without the session cookie).
  const std::string h = tunnel_head(head, st.upstream_authority, st.session_cookie);
  auto [wec, written] = co_await asio::async_write(upstream, asio::buffer(h), asio::as_tuple(asio::use_awaitable));
  (void)written;
  std::string got;
  std::optional<unsigned> status;
  if (!wec && !c.dropped) status = co_await relay_answer(upstream, client, head.method == "HEAD", got);
  if (status && *status != 101) {
    close_socket(upstream);
    co_return TunnelEnd::answered;
  }
  if (status && !c.dropped) {
    // The tunnel's first bytes: the sidecar's behind its 101, the client's behind its request.
    auto [to_client, n1] = co_await asio::async_write(client, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    auto [to_sidecar, n2] =
        co_await asio::async_write(upstream, asio::buffer(read_ahead), asio::as_tuple(asio::use_awaitable));
    if (to_client || to_sidecar || c.dropped) status.reset();
  }
  if (status) {
    got = std::string();
    read_ahead = std::string();
    try {
      co_await (relay(client, upstream, st, &place.slot) && relay(upstream, client, st));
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
