#include "server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <stdexcept>
#include <tuple>

#include "desktop/proxy.hpp"
#include "event_loops.hpp"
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
constexpr std::size_t kAcceptBatch = 16;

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

asio::awaitable<void> handle_proxy_connection(std::shared_ptr<Connection> c, const ProxyContext& ctx,
                                              ProxyShard& shard) {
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
      auto sent = co_await shard.client.send(head.method, head.target, out, std::move(body));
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

asio::awaitable<void> proxy_connection_task(tcp::socket s, std::shared_ptr<const ProxyContext> ctx,
                                            ProxyShard& shard) {
  struct Count {
    const ProxyContext& ctx;
    ProxyShard& shard;
    ~Count() {
      shard.active.fetch_sub(1, std::memory_order_relaxed);
      ctx.active.fetch_sub(1, std::memory_order_relaxed);
    }
  } count{*ctx, shard};
  auto c = std::make_shared<Connection>(std::move(s));
  try {
    co_await handle_proxy_connection(c, *ctx, shard);
  } catch (const std::exception&) {
    // No connection reports anything anywhere.
  }
  c->disarm();
}

bool transient_accept_error(const boost::system::error_code& ec) {
  namespace e = asio::error;
  return ec == e::no_descriptors || ec == e::connection_aborted || ec == e::no_buffer_space ||
         ec == e::no_memory || ec == e::interrupted ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == boost::system::errc::protocol_error ||
         ec == e::network_down || ec == e::network_unreachable || ec == e::host_unreachable;
}

// The loop with the fewest open connections, the first of equals: one client's requests one after
// another stay on one loop and so reuse its upstream connections.
ProxyShard& least_loaded(const ProxyContext& ctx) {
  ProxyShard* best = ctx.shards.front().get();
  std::size_t least = best->active.load(std::memory_order_relaxed);
  for (const auto& shard : ctx.shards) {
    const std::size_t n = shard->active.load(std::memory_order_relaxed);
    if (n < least) best = shard.get(), least = n;
  }
  return *best;
}

bool same_runtime(const asio::any_io_executor& runtime) {
  try {
    return vk::runtime::started() && vk::runtime::worker_executor() == runtime;
  } catch (const std::logic_error&) {
    return false;  // shut down in between
  }
}

// The proxy lives as long as the run time it was started on: once that is shut down, stop listening.
asio::awaitable<void> watch_runtime(std::shared_ptr<tcp::acceptor> acceptor, asio::any_io_executor runtime) {
  asio::steady_timer tick(acceptor->get_executor());
  while (acceptor->is_open()) {
    tick.expires_after(200ms);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!same_runtime(runtime)) {
      boost::system::error_code ec;
      acceptor->close(ec);
    }
  }
}

}  // namespace

asio::awaitable<void> run_desktop_proxy(std::shared_ptr<tcp::acceptor> acceptor,
                                        std::shared_ptr<const ProxyContext> ctx) {
  struct CloseAtEnd {  // the run-time watch holds the listener too: an ended loop must not leave it open
    tcp::acceptor& a;
    ~CloseAtEnd() {
      boost::system::error_code ec;
      a.close(ec);
    }
  } close_at_end{*acceptor};
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (std::size_t accepted = 0;; ++accepted) {
    // A steady stream of connections must not keep this loop's own connections waiting.
    if (accepted % kAcceptBatch == kAcceptBatch - 1) co_await asio::post(executor, asio::use_awaitable);
    // At the cap, stop accepting until a connection ends; the backlog holds the rest.
    if (ctx->active.load(std::memory_order_relaxed) >= kMaxConnections) {
      pause.expires_after(5ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // The loop is picked once the connection is there, so the count is current; the listener is
    // non-blocking and waited on only once its backlog is empty.
    ProxyShard& shard = least_loaded(*ctx);
    boost::system::error_code ec;
    tcp::socket sock = acceptor->accept(shard.executor, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      std::tie(ec) = co_await acceptor->async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      continue;
    }
    if (ec) {
      if (!transient_accept_error(ec)) co_return;
      pause.expires_after(50ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    ctx->active.fetch_add(1, std::memory_order_relaxed);
    shard.active.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(shard.executor, proxy_connection_task(std::move(sock), ctx, shard), asio::detached);
  }
}

vk::Result<std::string> start_desktop_proxy(ProxyOptions options) {
  VK_TRY_ASSIGN(const SidecarUrl url, parse_sidecar_url(options.sidecar_url));
  auto& loops = EventLoops::instance();

  auto ctx = std::make_shared<ProxyContext>();
  ctx->runtime = vk::runtime::worker_executor();
  ctx->upstream_port = url.port;
  ctx->upstream_authority = "127.0.0.1:" + std::to_string(url.port);

  auto acceptor = std::make_shared<tcp::acceptor>(loops.at(0));
  boost::system::error_code ec;
  const tcp::endpoint bind_to(asio::ip::address_v4::loopback(), 0);
  acceptor->open(bind_to.protocol(), ec);
  if (!ec) acceptor->bind(bind_to, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor->non_blocking(true, ec);
  if (ec) return vk::error("Failed to bind desktop proxy: " + ec.message());
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) return vk::error(ec.message());

  ctx->port = local.port();
  ctx->own_origin = "http://127.0.0.1:" + std::to_string(ctx->port);
  ctx->secret = std::move(options.secret);
  ctx->frontend_origin = std::move(options.frontend_origin);
  ctx->files = std::make_unique<FileServer>(std::move(options.assets), std::move(options.dev_dist_dir));
  for (std::size_t i = 0; i < loops.size(); ++i) ctx->shards.push_back(std::make_unique<ProxyShard>(loops.at(i), url));

  std::string proxy_url = ctx->own_origin + "/";
  asio::co_spawn(loops.at(0), watch_runtime(acceptor, ctx->runtime), asio::detached);
  asio::co_spawn(loops.at(0), run_desktop_proxy(std::move(acceptor), std::move(ctx)), asio::detached);
  return proxy_url;
}

}  // namespace vorkel::proxy
