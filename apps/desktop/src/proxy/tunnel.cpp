#include "tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

#include <vk/text.hpp>

#include "proxy_state.hpp"
#include "sockets.hpp"

namespace vorkel::proxy {

namespace asio = boost::asio;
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

asio::awaitable<void> tunnel_websocket(Connection& c, std::string read_ahead, const RequestHead& head,
                                       const ProxyState& st) {
  tcp::socket& client = c.sock;
  // A bound on open tunnels keeps descriptors for plain requests; one over it is closed like a refusal.
  struct Place {
    TunnelSlots& slots;
    TunnelSlots::Slot slot;
    ~Place() { slots.leave(slot); }
  } place{st.tunnels, {}};
  if (!st.tunnels.admit(place.slot, c)) co_return close_socket(client);

  boost::system::error_code ec;
  const tcp::endpoint to(asio::ip::address_v4::loopback(), st.upstream_port);
  tcp::socket upstream = open_socket(client.get_executor(), to.protocol(), ec);
  if (ec) co_return close_socket(client);
  c.upstream = &upstream;
  struct Forget {
    Connection& c;
    ~Forget() { c.upstream = nullptr; }
  } forget{c};
  auto [cec] = co_await upstream.async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (cec || c.dropped) {
    close_socket(upstream);
    co_return close_socket(client);
  }
  upstream.set_option(tcp::no_delay(true), ec);
  client.set_option(tcp::no_delay(true), ec);
  // The relays write without waiting first.
  upstream.non_blocking(true, ec);
  if (!ec) client.non_blocking(true, ec);
  if (ec) {
    close_socket(upstream);
    co_return close_socket(client);
  }

  const std::string h = tunnel_head(head, st.upstream_authority, st.session_cookie);
  const std::array<asio::const_buffer, 2> first{asio::buffer(h), asio::buffer(read_ahead)};
  auto [wec, written] = co_await asio::async_write(upstream, first, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (!wec && !c.dropped) {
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
}

}  // namespace vorkel::proxy
