#include "server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>

#include "desktop/proxy.hpp"
#include "response.hpp"

#include <vk/runtime.hpp>

namespace vorkel::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kHeadDeadline = 30s;  // whole request line and header section
constexpr auto kBodyIdle = 60s;      // between two reads of a body
constexpr auto kDrainTime = 2s;      // lingering close after an early answer
constexpr std::size_t kDrainMax = 1u << 20;
constexpr std::size_t kReaderSize = 8192;

// A connection's socket with its deadline; the timer handler holds a reference so it can never outlive it.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
  tcp::socket sock;
  asio::steady_timer timer;
  bool timed_out = false;

  void arm(asio::steady_timer::duration d) {
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->timer.expiry() > asio::steady_timer::clock_type::now()) return;
      self->timed_out = true;
      self->sock.cancel();
    });
  }
  void disarm() { timer.cancel(); }
};

asio::awaitable<void> write_proxy_response(tcp::socket& s, const Response& r) {
  const std::string head = response_head(r);
  // Head and body go out in one gathered write: two segments back to back, no Nagle wait between them.
  const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(r.body_view())};
  co_await asio::async_write(s, out, asio::as_tuple(asio::use_awaitable));
}

// After an answer sent before the request was read whole: let the client read it before the close, as
// closing with unread input would reset the connection and could destroy the answer in flight.
asio::awaitable<void> lingering_close(Connection& c) {
  boost::system::error_code ec;
  c.sock.shutdown(tcp::socket::shutdown_send, ec);
  c.arm(kDrainTime);
  std::array<char, 8192> sink;
  for (std::size_t total = 0; total < kDrainMax && !c.timed_out;) {
    auto [rec, n] = co_await c.sock.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    total += n;
  }
  c.disarm();
  c.sock.close(ec);
}

asio::awaitable<void> answer_early(Connection& c, const Response& r) {
  c.disarm();
  co_await write_proxy_response(c.sock, r);
  co_await lingering_close(c);
}

bool is_api_path(std::string_view target) {
  for (std::string_view p : {"/plugins/", "/api/", "/social-creator/", "/oauth/", "/mcp/"}) {
    if (target.starts_with(p)) return true;
  }
  return false;
}

asio::awaitable<void> handle_proxy_connection(std::shared_ptr<Connection> c, const ProxyContext& ctx) {
  std::string in;
  std::array<char, kReaderSize> reader;
  HeadParser parser;
  c->arm(kHeadDeadline);
  HeadParser::Status st = HeadParser::Status::need_more;
  while ((st = parser.feed(in, false)) == HeadParser::Status::need_more) {
    auto [ec, n] = co_await c->sock.async_read_some(asio::buffer(reader), asio::as_tuple(asio::use_awaitable));
    in.append(reader.data(), n);
    if (c->timed_out) co_return;
    if (ec) {
      st = parser.feed(in, true);
      break;
    }
  }
  if (st == HeadParser::Status::bad_request || st == HeadParser::Status::too_large) {
    // Named, not a temporary: g++ 12 mishandles non-trivial temporaries inside a co_await expression.
    const Response early = st == HeadParser::Status::bad_request ? bad_request_answer() : header_too_large_answer();
    co_return co_await answer_early(*c, early);
  }
  if (st != HeadParser::Status::complete) co_return;
  RequestHead head = parser.take_head();
  std::string rest = in.substr(parser.body_offset());
  in = std::string();

  // Only our own host names: a page of another site resolved to 127.0.0.1 cannot reach us.
  bool host_ok = false;
  for (const auto& h : head.headers) {
    if (!iequals(h.name, "host")) continue;
    host_ok = host_allowed(h.value, ctx.port);
    if (!host_ok) break;
  }
  if (!host_ok || (head.origin && *head.origin != ctx.own_origin && *head.origin != ctx.frontend_origin)) {
    const Response early = forbidden_answer();
    co_return co_await answer_early(*c, early);
  }

  if (head.websocket) {
    c->disarm();
    co_return co_await tunnel_websocket(c->sock, std::move(rest), head, ctx);
  }

  const Cors cors = cors_for(head);
  if (head.content_length > kMaxBody) {
    const Response early = body_too_large_answer(cors);
    co_return co_await answer_early(*c, early);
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
      c->arm(kBodyIdle);
      auto [ec, n] = co_await c->sock.async_read_some(asio::buffer(body.data() + old, want),
                                                      asio::as_tuple(asio::use_awaitable));
      body.resize(old + n);
      if (ec || c->timed_out) co_return;
    }
  }
  c->disarm();

  Response answer;
  if (head.method == "OPTIONS") {
    answer = preflight_answer(cors);
  } else {
    std::optional<FileAnswer> file;
    if ((head.method == "GET" || head.method == "HEAD") && !is_api_path(head.target)) {
      if (auto cleaned = clean_asset_path(head.target)) {
        file = ctx.files->cached(*cleaned);
        if (!file) {
          auto load = [files = ctx.files.get(), p = std::move(*cleaned)] { return files->load(p); };
          file = co_await vk::runtime::run_blocking(std::move(load));
        }
      }
    }
    if (file) {
      answer = file_answer(cors, std::move(*file), head.method == "HEAD");
    } else {
      if (!head.target.starts_with("/") || !is_token(head.method)) co_return;
      Headers out = forward_request_headers(head.headers, keeps_host(head.target));
      out.push_back({"Cookie", "zyr-desktop-session=" + ctx.secret});
      auto sent = co_await ctx.client->send(head.method, head.target, out, std::move(body));
      if (!sent) {
        answer = error_answer(cors, sent.error());
      } else {
        answer = forward_answer(sent->status, sent->headers, std::move(sent->body), head.target, cors);
      }
    }
  }
  co_await write_proxy_response(c->sock, answer);
  if (unread_input) co_return co_await lingering_close(*c);
  boost::system::error_code ec;
  c->sock.shutdown(tcp::socket::shutdown_send, ec);
  c->sock.close(ec);
}

asio::awaitable<void> proxy_connection_task(tcp::socket s, std::shared_ptr<const ProxyContext> ctx) {
  struct Count {
    const ProxyContext& ctx;
    ~Count() { ctx.active.fetch_sub(1, std::memory_order_relaxed); }
  } count{*ctx};
  auto c = std::make_shared<Connection>(std::move(s));
  try {
    co_await handle_proxy_connection(c, *ctx);
  } catch (const std::exception&) {
    // No connection reports anything anywhere.
  }
  c->disarm();
}

bool transient_accept_error(const boost::system::error_code& ec) {
  namespace e = asio::error;
  return ec == e::no_descriptors || ec == e::connection_aborted || ec == e::no_buffer_space ||
         ec == e::no_memory || ec == e::interrupted || ec == e::try_again || ec == e::would_block ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == boost::system::errc::protocol_error ||
         ec == e::network_down || ec == e::network_unreachable || ec == e::host_unreachable;
}

}  // namespace

asio::awaitable<void> run_desktop_proxy(tcp::acceptor acceptor, std::shared_ptr<const ProxyContext> ctx) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // At the cap, stop accepting until a connection ends; the backlog holds the rest.
    if (ctx->active.load(std::memory_order_relaxed) >= kMaxConnections) {
      pause.expires_after(5ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto strand = asio::make_strand(ctx->executor);
    auto [ec, sock] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!transient_accept_error(ec)) co_return;
      pause.expires_after(50ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    ctx->active.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(strand, proxy_connection_task(std::move(sock), ctx), asio::detached);
  }
}

vk::Result<std::string> start_desktop_proxy(ProxyOptions options) {
  auto url = parse_sidecar_url(options.sidecar_url);
  if (!url) return vk::error(url.error());
  const auto workers = vk::runtime::worker_executor();

  auto ctx = std::make_shared<ProxyContext>();
  ctx->upstream_port = url->port;
  ctx->upstream_authority = "127.0.0.1:" + std::to_string(url->port);

  auto accept_strand = asio::make_strand(workers);
  tcp::acceptor acceptor(accept_strand);
  boost::system::error_code ec;
  const tcp::endpoint bind_to(asio::ip::address_v4::loopback(), 0);
  acceptor.open(bind_to.protocol(), ec);
  if (!ec) acceptor.bind(bind_to, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return vk::error("Failed to bind desktop proxy: " + ec.message());
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return vk::error(ec.message());

  ctx->port = local.port();
  ctx->own_origin = "http://127.0.0.1:" + std::to_string(ctx->port);
  ctx->secret = std::move(options.secret);
  ctx->frontend_origin = std::move(options.frontend_origin);
  ctx->executor = workers;
  ctx->files = std::make_unique<FileServer>(std::move(options.assets), std::move(options.dev_dist_dir));
  ctx->client = std::make_unique<UpstreamClient>(workers, std::move(*url));

  std::string proxy_url = ctx->own_origin + "/";
  vk::runtime::spawn(run_desktop_proxy(std::move(acceptor), std::move(ctx)));
  return proxy_url;
}

}  // namespace vorkel::proxy
