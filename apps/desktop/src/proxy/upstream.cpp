#include "upstream.hpp"

#include "sockets.hpp"

#include <vk/text.hpp>
#include <vk/thread_cache.hpp>
#include <vk/url.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <memory>
#include <optional>

namespace vorkel::proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMemoryStep = 1u << 20;  // bodies of unknown length are counted in these steps
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kSpareBuffers = 8;

// Bytes a request line cannot carry as they are: controls, space, non-ASCII. A fragment never travels.
std::string encode_target(std::string_view target) {
  target = target.substr(0, target.find('#'));
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool valid_field_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

}  // namespace

vk::Result<SidecarUrl> parse_sidecar_url(std::string_view text) {
  VK_TRY_ASSIGN(const vk::url::Url url, vk::url::parse(text));
  const auto port = url.port_or_default();
  if (!port) return vk::error("Missing host port");
  SidecarUrl u;
  u.scheme = url.scheme();
  u.host = url.hostname();
  if (url.host_kind() == vk::url::HostKind::ipv6) u.host = u.host.substr(1, u.host.size() - 2);
  u.port = *port;
  u.host_header = url.host();
  std::string_view base = text;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  u.base = std::string(base);
  u.path_prefix = url.pathname() + url.search();
  while (!u.path_prefix.empty() && u.path_prefix.back() == '/') u.path_prefix.pop_back();
  return u;
}


void SendWatch::abandon() {
  abandoned = true;
  if (in_use) close_socket(*in_use);
}

struct UpstreamClient::Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  std::uint64_t round = 0;  // bumped each time it enters the pool; tells a stale watch from the current one
  bool pooled = false;
  Clock::time_point expires{};
  char probe = 0;
};

namespace {

// A pooled connection with nothing to read and no end of stream is usable; bytes or an end of stream
// waiting there mean the sidecar is done with it or has said something no request asked for.
bool quiet(tcp::socket& s) {
  char c;
  boost::system::error_code ec;
  s.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// How long the sidecar keeps an idle connection, from its "Keep-Alive: timeout=<s>", less a second.
std::optional<Clock::duration> announced_keep(const GroupedHeaders& headers) {
  for (const auto& [name, values] : headers) {
    if (name != "keep-alive") continue;
    for (const auto& v : values) {
      const std::size_t at = vk::text::ascii_lower(v).find("timeout=");
      if (at == std::string::npos) continue;
      unsigned secs = 0;
      const auto [end, ec] = std::from_chars(v.data() + at + 8, v.data() + v.size(), secs);
      if (ec != std::errc()) continue;
      return secs <= 1 ? Clock::duration::zero() : std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs - 1));
    }
  }
  return std::nullopt;
}

// Read buffers, kept per thread: Beast reads no more than a buffer's free capacity at a time, so each
// starts with room for large reads, and each loop reuses a few instead of allocating one per answer.
class ReadBuffer {
 public:
  ReadBuffer() {
    auto& spare = spares();
    if (spare.empty()) {
      buf_ = std::make_unique<boost::beast::flat_buffer>();
      buf_->reserve(kReadSize);
    } else {
      buf_ = std::move(spare.back());
      spare.pop_back();
    }
  }
  ~ReadBuffer() {
    auto& spare = spares();
    if (spare.size() < kSpareBuffers && buf_->capacity() <= 4 * kReadSize) {
      buf_->clear();
      spare.push_back(std::move(buf_));
    }
  }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  boost::beast::flat_buffer& operator*() { return *buf_; }

 private:
  static std::vector<std::unique_ptr<boost::beast::flat_buffer>>& spares() {
    return vk::thread_cache<std::vector<std::unique_ptr<boost::beast::flat_buffer>>, struct SpareReadBuffers>();
  }
  std::unique_ptr<boost::beast::flat_buffer> buf_;
};

vk::Error over_cap(const ProxyLimits& limits) {
  return vk::error("answer body larger than " + std::to_string(limits.max_answer_body) + " bytes");
}

bool lost_before_answer(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

// The request's head: Host first unless given, Content-Length when there is a body. Fails on a header
// that cannot go out as it is.
vk::Result<std::string> request_head(const SidecarUrl& url, std::string_view method, std::string_view target,
                                     const Headers& headers, std::size_t body_size) {
  std::string req;
  req.reserve(256 + headers.size() * 64);
  req.append(method).append(" ").append(url.path_prefix).append(encode_target(target)).append(" HTTP/1.1\r\n");
  const bool has_host =
      std::any_of(headers.begin(), headers.end(), [](const Header& h) { return vk::text::ascii_iequals(h.name, "host"); });
  if (!has_host) req.append("Host: ").append(url.host_header).append("\r\n");
  for (const auto& h : headers) {
    if (!is_token(h.name) || !valid_field_value(h.value)) return vk::error("invalid header " + h.name);
    req.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  if (body_size != 0) req.append("Content-Length: ").append(std::to_string(body_size)).append("\r\n");
  req.append("\r\n");
  return req;
}

// Writes the request; the bytes written, and the error that stopped it.
using Written = std::pair<boost::system::error_code, std::size_t>;

asio::awaitable<Written> write_request(tcp::socket& sock, const std::string& req, const std::string& body) {
  // A request that fits the socket's buffer goes out here and now, without a trip through the loop.
  boost::system::error_code wec;
  std::size_t written = sock.send(std::array{asio::buffer(req), asio::buffer(body)}, 0, wec);
  if (wec == asio::error::would_block || wec == asio::error::try_again) wec = {}, written = 0;
  if (!wec && written < req.size() + body.size()) {
    const std::size_t from_req = std::min(written, req.size());
    const std::array rest{asio::buffer(req) + from_req, asio::buffer(body) + (written - from_req)};
    auto [ec, n] = co_await asio::async_write(sock, rest, asio::as_tuple(asio::use_awaitable));
    wec = ec;
    written += n;
  }
  co_return Written{wec, written};
}

using Parser = http::response_parser<http::string_body>;

// How reading the answer's head ended: the head is in `parser`, the connection was lost before any
// byte of it (another may be tried), or the failure's reason.
struct HeadRead {
  bool lost = false;
  std::optional<vk::Error> failure;
};

// Reads heads until the answer's own: interim answers are not the answer.
asio::awaitable<HeadRead> read_head(tcp::socket& sock, boost::beast::flat_buffer& buf, std::optional<Parser>& parser,
                                    const ProxyLimits& limits, bool head_request, const SendWatch& watch) {
  bool any_byte = false;
  for (;;) {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(kMaxHead));
    parser->body_limit(limits.max_answer_body);
    if (head_request) parser->skip(true);
    auto [ec, n] = co_await http::async_read_header(sock, buf, *parser, asio::as_tuple(asio::use_awaitable));
    any_byte = any_byte || n > 0 || buf.size() > 0 || parser->got_some();
    if (watch.abandoned) co_return HeadRead{.failure = vk::cancelled("the client left")};
    if (ec) {
      if (!any_byte && lost_before_answer(ec)) {
        co_return HeadRead{.lost = true, .failure = vk::error("connection closed before an answer")};
      }
      if (ec == http::error::header_limit) co_return HeadRead{.failure = vk::error("answer head too large")};
      if (ec == http::error::body_limit) co_return HeadRead{.failure = over_cap(limits)};
      if (any_byte) co_return HeadRead{.failure = vk::error("invalid answer from upstream")};
      co_return HeadRead{.failure = lost_before_answer(ec) ? vk::error("connection closed before an answer")
                                                           : vk::text::system_error(ec)};
    }
    const unsigned status = parser->get().result_int();
    if (status >= 200 || status == 101) co_return HeadRead{};
  }
}

GroupedHeaders grouped_headers(const Parser::value_type& msg) {
  GroupedHeaders out;
  for (const auto& f : msg) {
    std::string name = vk::text::ascii_lower(f.name_string());
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& g) { return g.first == name; });
    if (it == out.end()) {
      out.emplace_back(std::move(name), std::vector<std::string>{std::string(f.value())});
    } else {
      it->second.emplace_back(f.value());
    }
  }
  return out;
}

// Reads the body into `answer` within the caps; a body cut off leaves it empty and marked failed.
asio::awaitable<vk::Result<void>> read_body(tcp::socket& sock, boost::beast::flat_buffer& buf, Parser& parser,
                                            const ProxyLimits& limits, UpstreamAnswer& answer) {
  const auto over_memory = [&] {
    return vk::error("answers held in memory would pass " + std::to_string(limits.answer_memory) + " bytes");
  };
  auto& msg = parser.get();
  const auto length = parser.content_length();
  if (length && *length > kUnmeteredAnswer && !answer.memory.grow_to(static_cast<std::size_t>(*length), limits.answer_memory)) {
    co_return over_memory();
  }
  while (!parser.is_done()) {
    auto [ec, n] = co_await http::async_read_some(sock, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (ec == http::error::body_limit) co_return over_cap(limits);
    if (ec) {
      answer.body_failed = true;
      answer.memory.release();
      co_return vk::Result<void>{};
    }
    const std::size_t held = msg.body().size();
    if (!length && held > kUnmeteredAnswer &&
        !answer.memory.grow_to((held / kMemoryStep + 1) * kMemoryStep, limits.answer_memory)) {
      co_return over_memory();
    }
  }
  answer.body = std::move(msg.body());
  co_return vk::Result<void>{};
}

}  // namespace

UpstreamClient::UpstreamClient(asio::any_io_executor ex, SidecarUrl url, const ProxyLimits& limits)
    : ex_(std::move(ex)), url_(std::move(url)), limits_(limits) {}

UpstreamClient::~UpstreamClient() = default;

std::size_t UpstreamClient::idle_connections() {
  return static_cast<std::size_t>(
      std::count_if(idle_.begin(), idle_.end(), [](const auto& c) { return c->pooled && c->sock.is_open(); }));
}

void UpstreamClient::close_all() {
  closed_ = true;
  boost::system::error_code ec;
  for (auto& c : idle_) c->sock.close(ec);
  idle_.clear();
  for (Conn* c : busy_) c->sock.close(ec);
}

std::shared_ptr<UpstreamClient::Conn> UpstreamClient::take_idle() {
  const auto now = Clock::now();
  while (!idle_.empty()) {
    std::shared_ptr<Conn> c = std::move(idle_.back());
    idle_.pop_back();
    c->pooled = false;
    boost::system::error_code ec;
    if (c->sock.is_open() && now < c->expires && quiet(c->sock)) {
      c->sock.cancel(ec);  // ends the watch
      return c;
    }
    c->sock.close(ec);
  }
  return nullptr;
}

void UpstreamClient::give_back(std::shared_ptr<Conn> c, Clock::duration keep) {
  if (closed_ || keep <= Clock::duration::zero()) return;
  std::erase_if(idle_, [](const auto& i) { return !i->pooled || !i->sock.is_open(); });
  if (idle_.size() >= kPoolMax) return;
  c->pooled = true;
  c->expires = Clock::now() + keep;
  const std::uint64_t round = ++c->round;
  // Whatever wakes an idle connection (the sidecar closing it, or writing to it unasked) ends it, so
  // it neither lingers half-closed nor hands its late bytes to the next request. The watch starts
  // once the answer that gave the connection back is on its way to the client (take_idle looks for
  // itself meanwhile): its first look is a system call.
  asio::post(ex_, [c, round] {
    if (c->round != round || !c->pooled) return;
    // A peek, not a wait: it takes nothing from the socket, so take_idle still sees whatever came.
    c->sock.async_receive(asio::buffer(&c->probe, 1), tcp::socket::message_peek,
                          [c, round](boost::system::error_code ec, std::size_t) {
                            if (ec == asio::error::operation_aborted || c->round != round || !c->pooled) return;
                            c->pooled = false;
                            c->sock.close(ec);
                          });
  });
  idle_.push_back(std::move(c));
}

asio::awaitable<vk::Result<std::shared_ptr<UpstreamClient::Conn>>> UpstreamClient::connect(SendWatch& watch) {
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  const auto addr = asio::ip::make_address(url_.host, ec);
  if (!ec) {
    endpoints.emplace_back(addr, url_.port);
  } else {
    tcp::resolver resolver(ex_);
    const std::string service = std::to_string(url_.port);
    auto [rec, results] = co_await resolver.async_resolve(url_.host, service, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return vk::text::system_error(rec);
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  for (const auto& ep : endpoints) {
    tcp::socket s = open_socket(ex_, ep.protocol(), ec);
    if (ec) continue;
    watch.in_use = &s;
    std::tie(ec) = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    watch.in_use = nullptr;
    if (watch.abandoned) co_return vk::cancelled("the client left");
    if (ec) continue;
    s.set_option(tcp::no_delay(true), ec);
    s.non_blocking(true, ec);  // the pool's quiet() check and the first write must not wait
    co_return std::make_shared<Conn>(std::move(s));
  }
  if (!ec) co_return vk::error("no address");
  co_return vk::text::system_error(ec);
}

asio::awaitable<vk::Result<UpstreamAnswer>> UpstreamClient::send(std::string_view method, std::string_view target,
                                                                  const Headers& headers, std::string body,
                                                                  SendWatch* given) {
  SendWatch own;
  SendWatch& watch = given ? *given : own;
  const auto failed = [&](vk::Error why) {
    return vk::prefixed("request to " + url_.base + std::string(target) + " failed: ", std::move(why));
  };
  if (url_.scheme != "http") co_return failed(vk::error("unsupported scheme " + url_.scheme));
  if (closed_) co_return failed(vk::stopped("the proxy is stopping"));
  auto req = request_head(url_, method, target, headers, body.size());
  if (!req) co_return failed(req.failure());
  const bool head_request = method == "HEAD";
  const bool may_repeat = method == "GET" || head_request;

  for (int attempt = 0;; ++attempt) {
    // The second attempt always takes a fresh connection.
    std::shared_ptr<Conn> conn = attempt == 0 ? take_idle() : nullptr;
    // A pooled connection the sidecar closed meanwhile gets the request once more.
    const bool retry_allowed = conn != nullptr;
    if (watch.abandoned) co_return failed(vk::cancelled("the client left"));
    if (!conn) {
      auto c = co_await connect(watch);
      if (!c) co_return failed(c.failure());
      if (closed_) co_return failed(vk::stopped("the proxy is stopping"));
      conn = std::move(*c);
    }
    busy_.insert(conn.get());
    watch.in_use = &conn->sock;
    struct Busy {
      UpstreamClient& self;
      Conn* c;
      SendWatch& w;
      ~Busy() {
        self.busy_.erase(c);
        w.in_use = nullptr;
      }
    } busy{*this, conn.get(), watch};

    const auto [wec, written] = co_await write_request(conn->sock, *req, body);
    if (watch.abandoned) co_return failed(vk::cancelled("the client left"));
    if (wec) {
      if (retry_allowed && written == 0) continue;
      co_return failed(vk::text::system_error(wec));
    }

    ReadBuffer read_buffer;
    boost::beast::flat_buffer& buf = *read_buffer;
    std::optional<Parser> parser;
    HeadRead head = co_await read_head(conn->sock, buf, parser, limits_, head_request, watch);
    if (head.lost && retry_allowed && may_repeat) continue;
    if (head.failure) co_return failed(*std::move(head.failure));

    UpstreamAnswer answer;
    answer.status = static_cast<std::uint16_t>(parser->get().result_int());
    answer.headers = grouped_headers(parser->get());
    auto read = co_await read_body(conn->sock, buf, *parser, limits_, answer);
    if (!read) co_return failed(read.failure());
    if (!answer.body_failed && answer.status != 101 && parser->keep_alive() && !parser->need_eof() && buf.size() == 0) {
      give_back(std::move(conn), std::min<Clock::duration>(limits_.pool_idle, announced_keep(answer.headers).value_or(limits_.pool_idle)));
    }
    co_return answer;
  }
}

}  // namespace vorkel::proxy
