// Accepting on Linux: every loop listens on the port (SO_REUSEPORT); the kernel puts a connection on
// the first loop while the proxy is all but idle and spreads them otherwise (a socket filter on the
// port, switched by the load: open connections and the first loop's queue), and hands it over only
// once its first bytes are there (TCP_DEFER_ACCEPT). A burst that the steering put on the first loop
// (its connections queued behind the one taken) is handed out to the other loops, and a loop already serving a connection hands a new tunnel to an idle loop. A request that came whole with its connection is answered without
// the loop ever watching the client's socket when the socket takes the whole answer at once.
#include "accept.hpp"

#include "head_buffer.hpp"
#include "proxy_state.hpp"
#include "routing.hpp"
#include "sockets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vorkel::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A request that came whole with its connection, which it owns until it is closed or handed on.
struct Whole {
  Whole(int f, RequestHead h, std::string b) : fd(f), head(std::move(h)), body(std::move(b)) {}
  Whole(Whole&& o) noexcept : fd(std::exchange(o.fd, -1)), head(std::move(o.head)), body(std::move(o.body)) {}
  Whole& operator=(Whole&&) = delete;
  ~Whole() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
  RequestHead head;
  std::string body;
};

// What one write that does not wait achieved: done when the kernel took all of it or the connection
// failed (nothing more to send); otherwise the rest, from `sent` on, is still to go.
struct SentNow {
  bool done;
  std::size_t sent;
};

// The port's socket filters: the index of the listener that takes a new connection. The first
// listener is the first loop's; an index past the last one leaves the choice to the kernel's hash.
sock_filter g_to_first[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
sock_filter g_by_hash[] = {BPF_STMT(BPF_RET | BPF_K, 0xffffffffu)};

bool attach_steering(int listener, bool spread) {
  sock_fprog prog{1, spread ? g_by_hash : g_to_first};
  return ::setsockopt(listener, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) == 0;
}

SentNow send_now(int fd, const AssetAnswers::Answer& a) {
  const long sent = send_answer_part(fd, a.head, a.body_view(), a.file ? a.file->fd() : -1, 0);
  if (sent < 0) return {errno != EAGAIN, 0};
  return {static_cast<std::size_t>(sent) == a.head.size() + a.body_view().size(), static_cast<std::size_t>(sent)};
}

// Routes a request that came whole and writes its answer without the loop ever watching the client's
// socket, unless the socket does not take the whole answer at once: then the rest goes out in a
// connection's task, with the write deadline.
asio::awaitable<void> answer_whole(std::shared_ptr<ProxyState> st, ProxyShard& shard, Whole whole,
                                   OpenConnection open) {
  if (shard.stopping) co_return;
  const Cors cors = cors_for(whole.head);
  WaitingRequest waiting(whole.fd);
  Routed routed = co_await route(whole.head, std::move(whole.body), cors, st, shard, waiting);
  if (shard.stopping || routed.close_only) co_return;
  std::shared_ptr<const AssetAnswers::Answer> answer = std::move(routed.ready);
  if (!answer) {
    auto& r = routed.answer;
    std::string head = response_head(r);  // before the body moves out
    auto bytes = r.shared_body ? r.shared_body : std::make_shared<const std::string>(std::move(r.body));
    answer = std::make_shared<const AssetAnswers::Answer>(
        AssetAnswers::Answer{std::move(head), std::move(bytes), std::move(r.shared_file)});
  }
  const SentNow now = send_now(whole.fd, *answer);
  if (now.done) co_return;

  Begun begun;
  begun.open = std::move(open);
  begun.sent = now.sent;
  begun.answer = std::move(answer);
  begun.held = std::move(routed.held);
  tcp::socket sock(shard.executor);
  boost::system::error_code ec;
  sock.assign(tcp::v4(), whole.fd, ec);
  if (ec) co_return;
  whole.fd = -1;  // the socket's now
  co_await proxy_connection_task(std::move(sock), std::move(st), shard, std::move(begun));
}

// A request that came whole with the accept (the listener hands a connection over only once its first
// bytes are there) for an embedded asset whose answer this loop keeps is answered here and now: no
// task, no timer, no registration with the loop. Any other request that came whole is answered by
// answer_whole; anything else goes on with what was read, a tunnel's upgrade on a loop of its choice.
enum class AtOnce { answered, whole, go_on, tunnel };

AtOnce answer_at_once(int fd, const ProxyState& st, ProxyShard& shard, Begun& begun, std::optional<Whole>& whole) {
  char buf[kReaderSize];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return AtOnce::go_on;  // nothing yet, the end or an error: the connection's task sees it again
  const std::string_view data(buf, static_cast<std::size_t>(n));
  const auto go_on = [&](AtOnce how = AtOnce::go_on) {
    begun.first_bytes.assign(data);
    return how;
  };
  HeadParser parser;
  if (parser.feed(data, false) != HeadParser::Status::complete) return go_on();
  const RequestHead& head = parser.head();
  // Refusals, tunnels, bodies still on their way and bytes behind the request take the full path.
  const std::string_view body = data.substr(parser.body_offset());
  if (!request_allowed(head, st)) return go_on();
  if (head.websocket) return go_on(AtOnce::tunnel);
  if (head.content_length != body.size()) return go_on();
  const auto cleaned = clean_asset_path(head.target);
  auto ready = asks_for_asset(head) && cleaned ? shard.assets.find(*cleaned, head.method == "HEAD", head.origin)
                                               : nullptr;
  if (!ready) {
    whole.emplace(fd, parser.take_head(), std::string(body));
    return AtOnce::whole;
  }

  const SentNow now = send_now(fd, *ready);
  if (now.done) {
    ::close(fd);
    return AtOnce::answered;
  }
  // The socket took part of it: the connection's task writes the rest.
  begun.answer = std::move(ready);
  begun.sent = now.sent;
  return AtOnce::go_on;
}

}  // namespace

std::size_t listener_count(std::size_t loops) { return loops; }

boost::system::error_code open_listener(tcp::acceptor& a, std::uint16_t port) {
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  open_acceptor(a, at.protocol(), ec);
  if (ec) return ec;
  // Only this user's processes can join the port.
  a.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
  // A connection is handed over once its first bytes are there: one wake-up less per request, and a
  // client that connects and says nothing costs the loops nothing until then.
  if (!ec) a.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_DEFER_ACCEPT>(1), ec);
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  // Every listener sets the same filter on the port: an idle proxy starts steering. A kernel without
  // such filters spreads by hash, as it would anyway.
  if (!ec) attach_steering(a.native_handle(), false);
  return ec;
}

void steer_connections(ProxyShard& on, bool spread) {
  if (on.listener && on.listener->is_open()) attach_steering(on.listener->native_handle(), spread);
}

namespace {

// Connections waiting at a listener: the length of its accept queue.
std::size_t queued_at(const tcp::acceptor& listener) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(const_cast<tcp::acceptor&>(listener).native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
    return 0;
  }
  return info.tcpi_unacked;  // of a listening socket: its accept queue
}

// Where a tunnel runs: an idle loop keeps it; a busy one hands it to an idle loop, if there is one,
// which moves it off the first loop where the kernel put every connection while steering. A tunnel
// lasts and carries a stream, which is worth a trip between threads; a plain request is not, and
// stays where the kernel put it.
ProxyShard& loop_for_tunnel(ProxyState& st, ProxyShard& accepting) {
  if (accepting.active.load(std::memory_order_relaxed) == 0) return accepting;
  for (const auto& shard : st.shards) {
    if (shard->active.load(std::memory_order_relaxed) == 0) return *shard;
  }
  return accepting;
}

}  // namespace

namespace {

// A connection taken on `shard`'s loop, counted open there by `open`: answered at once, or started there.
Accepted take_connection(int fd, const std::shared_ptr<ProxyState>& st, ProxyShard& shard, OpenConnection open) {
  Accepted a;
  a.target = &shard;
  std::optional<Whole> whole;
  const AtOnce at_once = answer_at_once(fd, *st, shard, a.begun, whole);
  if (at_once == AtOnce::whole) {
    if (!open) open = OpenConnection(*st, shard);
    a.answer.emplace(answer_whole(st, shard, std::move(*whole), std::move(open)));
  }
  if (at_once == AtOnce::answered || at_once == AtOnce::whole) return a;
  if (at_once == AtOnce::tunnel) a.target = &loop_for_tunnel(*st, shard);
  ProxyShard& target = *a.target;
  a.sock.emplace(target.executor);
  boost::system::error_code ec;
  a.sock->assign(tcp::v4(), fd, ec);
  if (ec) {
    // The loop cannot watch it (out of memory or watches): this connection is dropped, not the listener.
    ::close(fd);
    a.sock.reset();
    return a;
  }
  a.begun.open = &target == &shard && open ? std::move(open) : OpenConnection(*st, target);
  return a;
}

// Where a connection of a burst goes: the least busy loop, taken in turns among equals. While steering
// every connection of a burst came to the first loop at its SYN, before any load could be seen, so the
// others take it even when no less busy than this one. Nothing: this loop keeps it.
ProxyShard* loop_for_burst(ProxyState& st, ProxyShard& accepting) {
  const std::size_t n = st.shards.size();
  ProxyShard* best = nullptr;
  std::size_t least = accepting.active.load(std::memory_order_relaxed) + 1;
  const std::size_t from = accepting.next_hand++;
  for (std::size_t i = 0; i < n; ++i) {
    ProxyShard* shard = st.shards[(from + i) % n].get();
    if (shard == &accepting) continue;
    const std::size_t active = shard->active.load(std::memory_order_relaxed);
    if (active < least) best = shard, least = active;
  }
  return best;
}

// A connection handed over from the loop that accepted it, taken on its own loop.
asio::awaitable<void> take_handed(int fd, std::shared_ptr<ProxyState> st, ProxyShard& shard, OpenConnection open) {
  if (shard.stopping) {
    ::close(fd);
    co_return;
  }
  start_accepted(st, take_connection(fd, st, shard, std::move(open)));
}

}  // namespace

asio::awaitable<Accepted> accept_one(ProxyShard& accepting, const std::shared_ptr<ProxyState>& st) {
  tcp::acceptor& listener = *accepting.listener;
  // A busy proxy takes what is queued without asking first. An all but idle one waits for the
  // listener first: right after a connection the next one is rarely there, and a try costs a system
  // call before the connection just taken is on its way.
  const bool spread = st->spread.load(std::memory_order_relaxed);
  for (bool wait = !spread;; wait = true) {
    if (wait) {
      auto [ec] = co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Accepted{.ec = ec};
    }
    const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      accepting.handing_out = false;
      continue;
    }
    if (fd < 0) co_return Accepted{.ec = boost::system::error_code(errno, boost::system::system_category())};
    // Spread, a connection found without waiting came while the loop was busy; steered, the queue
    // behind it tells whether the first loop is falling behind (asked only then: a system call, made
    // before the answer, as a client's next request may come right behind it).
    const std::size_t queued = spread ? std::size_t(!wait) : queued_at(listener);
    st->note_arrival(accepting, queued);
    // Steered, a queue behind this one is a burst that came to this loop alone: it is handed out until
    // the queue is empty. Spread, the kernel spreads new connections by itself.
    if (!spread) accepting.handing_out = queued > 0;
    if (accepting.handing_out) {
      if (ProxyShard* other = loop_for_burst(*st, accepting)) {
        // Counted open there at once, so the next choice sees it.
        spawn_task(st, other->executor, take_handed(fd, st, *other, OpenConnection(*st, *other)), "connection");
        co_return Accepted{};
      }
    }
    co_return take_connection(fd, st, accepting, OpenConnection());
  }
}

}  // namespace vorkel::proxy
