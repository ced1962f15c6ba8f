#include "server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <exception>
#include <limits>
#include <tuple>

#include <vk/descriptor_limit.hpp>

#if defined(__linux__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#endif
#include <vk/runtime.hpp>
#include <vk/text.hpp>

#include "event_loops.hpp"
#include "response.hpp"
#include "sockets.hpp"

namespace vorkel::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReaderSize = 8192;
constexpr std::size_t kSpareHeadBuffers = 64;  // per loop thread: 512 KiB at most
constexpr std::size_t kAcceptBatch = 16;
constexpr std::size_t kNoDelayFrom = 16 * 1024;

void log_failure(std::string_view where, std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  std::fprintf(stderr, "local proxy: %.*s: %s\n", static_cast<int>(where.size()), where.data(), what.c_str());
}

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

void close_socket(tcp::socket& s) {
  boost::system::error_code ec;
  s.close(ec);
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

bool is_api_path(std::string_view target) {
  for (std::string_view p : {"/plugins/", "/api/", "/social-creator/", "/oauth/", "/mcp/"}) {
    if (target.starts_with(p)) return true;
  }
  return false;
}

// The bytes of one request head as they arrive, read straight where the parser sees them. The first
// block comes from a few kept per loop thread: a head that fits one block costs no allocation.
class HeadBuffer {
 public:
  HeadBuffer() {
    auto& spare = spares();
    if (spare.empty()) {
      block_ = std::make_unique_for_overwrite<char[]>(kReaderSize);
    } else {
      block_ = std::move(spare.back());
      spare.pop_back();
    }
  }
  ~HeadBuffer() { release(); }
  HeadBuffer(const HeadBuffer&) = delete;
  HeadBuffer& operator=(const HeadBuffer&) = delete;

  std::string_view view() const { return {block_.get(), size_}; }
  // Where the next read goes; twice the room once the block is full (the parser caps the head).
  asio::mutable_buffer room() {
    if (size_ == capacity_) {
      auto bigger = std::make_unique_for_overwrite<char[]>(capacity_ * 2);
      std::memcpy(bigger.get(), block_.get(), size_);
      if (capacity_ == kReaderSize) keep(std::move(block_));
      block_ = std::move(bigger);
      capacity_ *= 2;
    }
    return asio::buffer(block_.get() + size_, capacity_ - size_);
  }
  void commit(std::size_t n) { size_ += n; }
  void append(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto to = room();
      const std::size_t n = std::min(bytes.size(), to.size());
      std::memcpy(to.data(), bytes.data(), n);
      commit(n);
      bytes.remove_prefix(n);
    }
  }
  void release() {
    if (block_ && capacity_ == kReaderSize) keep(std::move(block_));
    block_.reset();
    size_ = 0;
  }

 private:
  static std::vector<std::unique_ptr<char[]>>& spares() {
    thread_local std::vector<std::unique_ptr<char[]>> spare;
    return spare;
  }
  static void keep(std::unique_ptr<char[]> block) {
    auto& spare = spares();
    if (spare.size() < kSpareHeadBuffers) spare.push_back(std::move(block));
  }
  std::unique_ptr<char[]> block_;
  std::size_t size_ = 0;
  std::size_t capacity_ = kReaderSize;
};

// Only our own host names (a page of another site resolved to 127.0.0.1 cannot reach us) and origins.
bool request_allowed(const RequestHead& head, const ProxyState& st) {
  bool host_ok = false;
  for (const auto& h : head.headers) {
    if (!vk::text::ascii_iequals(h.name, "host")) continue;
    host_ok = host_allowed(h.value, st.port);
    if (!host_ok) break;
  }
  return host_ok && (!head.origin || *head.origin == st.own_origin || *head.origin == st.frontend_origin);
}

void leave_heads(Connection& c) {
  if (!c.head_entry) return;
  c.shard.heads.erase(*c.head_entry);
  c.head_entry.reset();
}

void start_sweep(const std::shared_ptr<ProxyState>& owner, ProxyShard& shard);

// What a request read whole gets: an answer, or a close without one.
struct Routed {
  bool close_only = false;
  Response answer;
  std::shared_ptr<const AssetAnswers::Answer> ready;  // instead of `answer`: an embedded asset's kept answer
  AnswerMemory held;  // the upstream body's share of the memory for answers, until it is written
};

// A GET or HEAD outside the API paths: what an embedded asset may answer.
bool asks_for_asset(const RequestHead& head) {
  return (head.method == "GET" || head.method == "HEAD") && !is_api_path(head.target);
}

asio::awaitable<Routed> route(const RequestHead& head, std::string body, const Cors& cors, const ProxyState& st,
                              ProxyShard& shard) {
  Routed routed;
  if (head.method == "OPTIONS") {
    routed.answer = preflight_answer(cors);
    co_return routed;
  }
  const bool head_only = head.method == "HEAD";
  std::optional<FileAnswer> file;
  if (asks_for_asset(head)) {
    if (const auto cleaned = clean_asset_path(head.target)) {
      routed.ready = shard.assets.find(*cleaned, head_only, head.origin);
      if (routed.ready) co_return routed;
      std::string path(*cleaned);
      file = st.files->cached(path);
      if (!file) {
        auto load = [files = st.files.get(), p = std::move(path)] { return files->load(p); };
        file = co_await vk::runtime::run_blocking(std::move(load));
      }
      if (file && file->stable) {
        routed.ready = shard.assets.add(*cleaned, head_only, head.origin, file_answer(cors, *file, head_only));
        co_return routed;
      }
    }
  }
  if (file) {
    routed.answer = file_answer(cors, std::move(*file), head_only);
    co_return routed;
  }
  if (!head.target.starts_with("/") || !is_token(head.method)) {
    routed.close_only = true;
    co_return routed;
  }
  Headers out = forward_request_headers(head.headers, keeps_host(head.target));
  out.push_back({"Cookie", st.session_cookie});
  auto sent = co_await shard.client.send(head.method, head.target, out, std::move(body));
  if (!sent) {
    routed.answer = error_answer(cors, sent.error());
  } else {
    routed.held = std::move(sent->memory);
    routed.answer = forward_answer(sent->status, sent->headers, std::move(sent->body), head.target, cors);
  }
  co_return routed;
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

// What a connection starts with when the accept loop already read from it or began its answer.
struct Begun {
  std::string first_bytes;                             // read, not yet parsed
  std::shared_ptr<const AssetAnswers::Answer> answer;  // or: an answer partly written ...
  std::size_t sent = 0;                                // ... up to here,
  AnswerMemory held;                                   // with what its body holds of the memory for answers
};

// The rest of an answer the accept loop began, then the close.
asio::awaitable<void> finish_answer(Connection& c, const AssetAnswers::Answer& a, std::size_t sent,
                                    const ProxyState& st) {
  std::string_view head = a.head;
  std::string_view body = a.body_view();
  const std::size_t from_head = std::min(sent, head.size());
  head.remove_prefix(from_head);
  body.remove_prefix(sent - from_head);
  if (co_await write_answer(c, head, body, st)) close_socket(c.sock);
}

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

bool transient_accept_error(const boost::system::error_code& ec) {
  namespace e = asio::error;
  return ec == e::no_descriptors || ec == e::connection_aborted || ec == e::no_buffer_space ||
         ec == e::no_memory || ec == e::interrupted ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == boost::system::errc::protocol_error ||
         ec == e::network_down || ec == e::network_unreachable || ec == e::host_unreachable;
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

// Where a connection runs: its own loop where each loop listens; else the loop with fewest connections.
ProxyShard& loop_for(ProxyState& st, ProxyShard& accepting) {
#if defined(__linux__)
  (void)st;
  return accepting;
#else
  (void)accepting;
  ProxyShard* best = st.shards.front().get();
  std::size_t least = best->active.load(std::memory_order_relaxed);
  for (const auto& shard : st.shards) {
    const std::size_t n = shard->active.load(std::memory_order_relaxed);
    if (n < least) best = shard.get(), least = n;
  }
  return *best;
#endif
}

template <class Awaitable>
void spawn_task(const std::shared_ptr<ProxyState>& st, const asio::any_io_executor& ex, Awaitable task,
                std::string_view what) {
  st->task_started();
  asio::co_spawn(ex, std::move(task), [st, what](std::exception_ptr e) {
    if (e) log_failure(what, e);
    st->task_ended();
  });
}

// The listener each loop accepts on. Linux: one per loop on the same port (SO_REUSEPORT, which only
// this user's processes can join), so the kernel spreads connections and no loop hands work to another.
// Elsewhere one listener, exclusively ours (SO_EXCLUSIVEADDRUSE on Windows), on the first loop.
boost::system::error_code open_listener(tcp::acceptor& a, std::uint16_t port) {
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
#if defined(__linux__)
  tcp::socket s = open_socket(a.get_executor(), at.protocol(), ec);
  if (ec) return ec;
  const int fd = s.release(ec);
  if (ec) return ec;
  a.assign(at.protocol(), fd, ec);
  if (ec) return ec;
  a.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
  // A connection is handed over once its first bytes are there: one wake-up less per request, and a
  // client that connects and says nothing costs the loops nothing until then.
  if (!ec) a.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_DEFER_ACCEPT>(1), ec);
#else
  a.open(at.protocol(), ec);
  if (ec) return ec;
#if defined(_WIN32)
  a.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#endif
#endif
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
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

}  // namespace

// ---- Connection -------------------------------------------------------------------------------------

Connection::Connection(tcp::socket s, ProxyShard& sh) : sock(std::move(s)), shard(sh), timer(sock.get_executor()) {}

void Connection::deadline_in(Clock::duration d) {
  deadline = Clock::now() + d;
  // A later deadline is picked up when the running wait ends; only an earlier one restarts it.
  if (waits > 0 && timer.expiry() <= deadline) return;
  timer.expires_at(deadline);
  wait();
}

void Connection::wait() {
  ++waits;
  timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    --self->waits;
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
    self->timer.expires_at(self->deadline);
    self->wait();
  });
}

void Connection::drop() {
  dropped = true;
  close_socket(sock);
  if (upstream) close_socket(*upstream);
}

void Connection::finish() {
  no_deadline();
  timer.cancel();
  close_socket(sock);
}

bool ProxyShard::drop_oldest_head() {
  if (heads.empty()) return false;
  Connection* oldest = heads.front();
  heads.pop_front();
  oldest->head_entry.reset();
  oldest->drop();
  return true;
}

// ---- TunnelSlots ------------------------------------------------------------------------------------

bool TunnelSlots::admit(Slot& s, Connection& c) {
  s.conn = c.weak_from_this();
  s.executor = c.sock.get_executor();
  s.opened = Clock::now();
  std::weak_ptr<Connection> evicted;
  asio::any_io_executor evicted_on;
  {
    std::lock_guard lock(mu_);
    if (open_ >= cap_) {
      if (ended_.empty()) return false;
      // The place of the oldest tunnel whose client has left goes to this one.
      Slot* oldest = ended_.begin()->second;
      ended_.erase(ended_.begin());
      oldest->ended.reset();
      oldest->counted = false;
      evicted = oldest->conn;
      evicted_on = oldest->executor;
      --open_;
    }
    ++open_;
    s.counted = true;
  }
  if (evicted_on) {
    asio::post(evicted_on, [evicted = std::move(evicted)] {
      if (auto c = evicted.lock()) c->drop();
    });
  }
  return true;
}

void TunnelSlots::client_ended(Slot& s) {
  std::lock_guard lock(mu_);
  if (s.counted && !s.ended) s.ended = ended_.emplace(s.opened, &s);
}

void TunnelSlots::leave(Slot& s) {
  std::lock_guard lock(mu_);
  if (s.ended) ended_.erase(*s.ended);
  s.ended.reset();
  if (s.counted) --open_;
  s.counted = false;
}

std::size_t TunnelSlots::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

// ---- AssetAnswers -----------------------------------------------------------------------------------

std::string_view AssetAnswers::key(std::string_view cleaned, bool head_only, const std::optional<std::string>& origin) {
  scratch_.assign(cleaned);
  scratch_ += '\0';
  scratch_ += head_only ? 'H' : 'G';
  if (origin) scratch_.append("+").append(*origin);  // an empty Origin is not the same as none
  return scratch_;
}

std::shared_ptr<const AssetAnswers::Answer> AssetAnswers::find(std::string_view cleaned, bool head_only,
                                                               const std::optional<std::string>& origin) {
  const auto it = answers_.find(key(cleaned, head_only, origin));
  return it == answers_.end() ? nullptr : it->second;
}

std::shared_ptr<const AssetAnswers::Answer> AssetAnswers::add(std::string_view cleaned, bool head_only,
                                                              const std::optional<std::string>& origin,
                                                              const Response& r) {
  auto answer = std::make_shared<Answer>(Answer{response_head(r), r.shared_body});
  const std::size_t size = answer->body_view().size();
  if (size > kMaxKeptAssetAnswer) return answer;
  // Full: start over rather than track use; the assets a page needs come straight back.
  if (answers_.size() >= kMaxAssetAnswers || bytes_ + size > kAssetAnswerBytes) {
    answers_.clear();
    bytes_ = 0;
  }
  bytes_ += size;
  answers_.insert_or_assign(std::string(key(cleaned, head_only, origin)), answer);
  return answer;
}

// ---- ProxyState -------------------------------------------------------------------------------------

void ProxyState::task_ended() {
  if (live.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::lock_guard lock(mu);
  idle.notify_all();
}

void ProxyState::stop() {
  {
    std::lock_guard lock(mu);
    if (!stop_requested) {
      stop_requested = true;
      for (auto& shard : shards) {
        asio::post(shard->executor, [s = shard.get()] {
          s->stopping = true;
          boost::system::error_code ec;
          if (s->listener) s->listener->close(ec);
          // drop() only closes sockets; the connections leave `open` as their tasks end.
          for (Connection* c : s->open) c->drop();
          if (s->sweep_timer) s->sweep_timer->cancel();
          s->client.close_all();
        });
      }
    }
  }
  std::unique_lock lock(mu);
  idle.wait(lock, [&] { return live.load(std::memory_order_acquire) == 0; });
}

std::size_t answer_memory_in_use() { return AnswerMemory::in_use(); }

// ---- accepting --------------------------------------------------------------------------------------

namespace {

#if defined(__linux__)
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
#endif

struct Accepted {
  boost::system::error_code ec;
  std::optional<tcp::socket> sock;  // for the connection's task; none when it was answered at once ...
  Begun begun;
#if defined(__linux__)
  std::optional<Whole> whole;       // ... or when its request came whole
#endif
};

Accepted failed(const boost::system::error_code& ec) {
  Accepted a;
  a.ec = ec;
  return a;
}

#if defined(__linux__)
// What one write that does not wait achieved: done when the kernel took all of it or the connection
// failed (nothing more to send); otherwise the rest, from `sent` on, is still to go.
struct SentNow {
  bool done;
  std::size_t sent;
};

SentNow send_now(int fd, std::string_view head, std::string_view body) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_MORE);
  if (sent < 0) return {errno != EAGAIN, 0};
  return {static_cast<std::size_t>(sent) == head.size() + body.size(), static_cast<std::size_t>(sent)};
}

// Routes a request that came whole and writes its answer without the loop ever watching the client's
// socket, unless the socket does not take the whole answer at once: then the rest goes out in a
// connection's task, with the write deadline.
asio::awaitable<void> answer_whole(std::shared_ptr<ProxyState> st, ProxyShard& shard, Whole whole) {
  if (shard.stopping) co_return;
  const Cors cors = cors_for(whole.head);
  Routed routed = co_await route(whole.head, std::move(whole.body), cors, *st, shard);
  if (shard.stopping || routed.close_only) co_return;
  std::string head_text;
  std::string_view head = routed.ready ? std::string_view(routed.ready->head) : std::string_view();
  std::string_view body = routed.ready ? routed.ready->body_view() : routed.answer.body_view();
  if (!routed.ready) head = head_text = response_head(routed.answer);
  const SentNow now = send_now(whole.fd, head, body);
  if (now.done) co_return;

  Begun begun;
  begun.sent = now.sent;
  if (routed.ready) {
    begun.answer = std::move(routed.ready);
  } else {
    auto bytes = routed.answer.shared_body ? routed.answer.shared_body
                                           : std::make_shared<const std::string>(std::move(routed.answer.body));
    begun.answer = std::make_shared<const AssetAnswers::Answer>(AssetAnswers::Answer{std::move(head_text), std::move(bytes)});
  }
  begun.held = std::move(routed.held);
  tcp::socket sock(shard.executor);
  boost::system::error_code ec;
  sock.assign(tcp::v4(), whole.fd, ec);
  if (ec) co_return;
  whole.fd = -1;  // the socket's now
  shard.active.fetch_add(1, std::memory_order_relaxed);
  co_await proxy_connection_task(std::move(sock), std::move(st), shard, std::move(begun));
}

// A request that came whole with the accept (the listener hands a connection over only once its first
// bytes are there) for an embedded asset whose answer this loop keeps is answered here and now: no
// task, no timer, no registration with the loop. Anything else goes on with what was read. True when
// the connection is done with.
enum class AtOnce { answered, whole, go_on };

AtOnce answer_at_once(int fd, const ProxyState& st, ProxyShard& shard, Begun& begun, std::optional<Whole>& whole) {
  char buf[kReaderSize];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return AtOnce::go_on;  // nothing yet, the end or an error: the connection's task sees it again
  const std::string_view data(buf, static_cast<std::size_t>(n));
  const auto go_on = [&] {
    begun.first_bytes.assign(data);
    return AtOnce::go_on;
  };
  HeadParser parser;
  if (parser.feed(data, false) != HeadParser::Status::complete) return go_on();
  const RequestHead& head = parser.head();
  // Refusals, tunnels, bodies still on their way and bytes behind the request take the full path.
  const std::string_view body = data.substr(parser.body_offset());
  if (head.websocket || !request_allowed(head, st) || head.content_length != body.size()) return go_on();
  const auto cleaned = clean_asset_path(head.target);
  auto ready = asks_for_asset(head) && cleaned ? shard.assets.find(*cleaned, head.method == "HEAD", head.origin)
                                               : nullptr;
  if (!ready) {
    whole.emplace(fd, parser.take_head(), std::string(body));
    return AtOnce::whole;
  }

  const SentNow now = send_now(fd, ready->head, ready->body_view());
  if (now.done) {
    ::close(fd);
    return AtOnce::answered;
  }
  // The socket took part of it: the connection's task writes the rest.
  begun.answer = std::move(ready);
  begun.sent = now.sent;
  return AtOnce::go_on;
}

asio::awaitable<Accepted> accept_one(tcp::acceptor& listener, ProxyShard& target, const ProxyState& st) {
  for (;;) {
    const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [ec] = co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return failed(ec);
      continue;
    }
    if (fd < 0) co_return failed(boost::system::error_code(errno, boost::system::system_category()));
    Accepted a;
    const AtOnce at_once = answer_at_once(fd, st, target, a.begun, a.whole);
    if (at_once != AtOnce::go_on) co_return a;
    a.sock.emplace(target.executor);
    boost::system::error_code ec;
    a.sock->assign(tcp::v4(), fd, ec);
    if (ec) {
      // The loop cannot watch it (out of memory or watches): this connection is dropped, not the listener.
      ::close(fd);
      a.sock.reset();
    }
    co_return a;
  }
}
#else
asio::awaitable<Accepted> accept_one(tcp::acceptor& listener, ProxyShard& target, const ProxyState&) {
  auto [ec, sock] = co_await listener.async_accept(target.executor, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return failed(ec);
  keep_from_children(sock);
  Accepted a;
  a.sock.emplace(std::move(sock));
  co_return a;
}
#endif

}  // namespace

asio::awaitable<void> run_desktop_proxy(std::shared_ptr<ProxyState> st, ProxyShard& shard) {
  tcp::acceptor& listener = *shard.listener;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (std::size_t accepted = 0; !shard.stopping; ++accepted) {
    // A steady stream of connections must not keep this loop's own connections waiting.
    if (accepted % kAcceptBatch == kAcceptBatch - 1) co_await asio::post(executor, asio::use_awaitable);
    if (shard.stopping) break;
    ProxyShard& target = loop_for(*st, shard);
    Accepted next = co_await accept_one(listener, target, *st);
    const boost::system::error_code ec = next.ec;
    if (shard.stopping) break;
    if (ec) {
      if (!transient_accept_error(ec)) break;
      // Out of descriptors: a half-sent head gives its own up first, so a real request gets in.
      if (out_of_descriptors(ec) && shard.drop_oldest_head()) {
        co_await asio::post(executor, asio::use_awaitable);  // lets the dropped one close
        continue;
      }
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
#if defined(__linux__)
    if (next.whole) spawn_task(st, target.executor, answer_whole(st, target, std::move(*next.whole)), "connection");
#endif
    if (!next.sock) continue;
    target.active.fetch_add(1, std::memory_order_relaxed);
    spawn_task(st, target.executor, proxy_connection_task(std::move(*next.sock), st, target, std::move(next.begun)),
               "connection");
  }
  boost::system::error_code ec;
  listener.close(ec);
}

// ---- start and stop ---------------------------------------------------------------------------------

ProxyHandle::ProxyHandle(std::shared_ptr<ProxyState> state) : state_(std::move(state)) {}
ProxyHandle::~ProxyHandle() { stop(); }
const std::string& ProxyHandle::url() const { return state_->url; }
std::uint16_t ProxyHandle::port() const { return state_->port; }
void ProxyHandle::stop() { state_->stop(); }

vk::Result<std::unique_ptr<ProxyHandle>> start_desktop_proxy(ProxyOptions options) {
  VK_TRY_ASSIGN(const SidecarUrl url, parse_sidecar_url(options.sidecar_url));
  const std::size_t descriptors = vk::descriptor_limit::raise_to_hard();
  auto& loops = EventLoops::instance();

  auto st = std::make_shared<ProxyState>();
  st->limits = options.limits;
  st->upstream_port = url.port;
  st->upstream_authority = "127.0.0.1:" + std::to_string(url.port);
  for (std::size_t i = 0; i < loops.size(); ++i) {
    st->shards.push_back(std::make_unique<ProxyShard>(loops.at(i), url, st->limits));
  }
  // Slow heads may take a quarter of the descriptors and tunnels (two each) half; the last quarter
  // stays for plain requests, their sidecar connections and the rest of the program.
  const std::size_t quarter = descriptors == 0 ? std::numeric_limits<std::size_t>::max() : descriptors / 4;
  st->heads_per_loop = std::max<std::size_t>(1, std::min(st->limits.max_pending_heads, quarter) / loops.size());
  st->tunnels.set_cap(std::max<std::size_t>(1, std::min(st->limits.max_tunnels, quarter)));

#if defined(__linux__)
  const std::size_t listeners = loops.size();
#else
  const std::size_t listeners = 1;
#endif
  boost::system::error_code ec;
  for (std::size_t i = 0; i < listeners && !ec; ++i) {
    auto& shard = *st->shards[i];
    shard.listener.emplace(shard.executor);
    ec = open_listener(*shard.listener, st->port);
    // The first listener picks the port; the others join it.
    if (!ec && i == 0) st->port = shard.listener->local_endpoint(ec).port();
  }
  if (ec) return vk::error("Failed to bind desktop proxy: " + ec.message());

  st->own_origin = "http://127.0.0.1:" + std::to_string(st->port);
  st->url = st->own_origin + "/";
  st->secret = std::move(options.secret);
  st->session_cookie = "zyr-desktop-session=" + st->secret;
  st->frontend_origin = std::move(options.frontend_origin);
  st->files = std::make_unique<FileServer>(std::move(options.assets), std::move(options.dev_dist_dir));

  for (std::size_t i = 0; i < listeners; ++i) {
    ProxyShard& shard = *st->shards[i];
    spawn_task(st, shard.executor, run_desktop_proxy(st, shard), "accept loop");
  }
  return std::make_unique<ProxyHandle>(std::move(st));
}

}  // namespace vorkel::proxy
