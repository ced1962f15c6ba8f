#include "upstream.hpp"

#include <vk/url.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>

namespace vorkel::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kIdleMax = 256;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kSpareChunks = 4;
constexpr std::size_t kMaxChunkLine = 4096;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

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

struct Head {
  int minor = 1;
  std::uint16_t status = 0;
  GroupedHeaders headers;
};

std::vector<std::string>* find(GroupedHeaders& h, std::string_view name) {
  for (auto& [n, v] : h) {
    if (n == name) return &v;
  }
  return nullptr;
}

bool has_token(const GroupedHeaders& h, std::string_view name, std::string_view token) {
  for (const auto& [n, values] : h) {
    if (n != name) continue;
    for (const auto& v : values) {
      std::string_view rest = v;
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view t = rest.substr(0, comma);
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
        if (iequals(t, token)) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  return false;
}

// Chunked framing applies only when chunked is the final coding.
bool last_coding_chunked(const std::vector<std::string>& values) {
  if (values.empty()) return false;
  std::string_view v = values.back();
  if (const std::size_t comma = v.rfind(','); comma != std::string_view::npos) v.remove_prefix(comma + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return iequals(v, "chunked");
}

// Parses a complete response head (without its blank line); nothing when it is malformed.
std::optional<Head> parse_head(std::string_view text) {
  Head head;
  bool first = true;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ') return std::nullopt;
      head.minor = line[7] - '0';
      unsigned status = 0;
      const auto [end, ec] = std::from_chars(line.data() + 9, line.data() + 12, status);
      if (ec != std::errc() || end != line.data() + 12 || status < 100 || (line.size() > 12 && line[12] != ' '))
        return std::nullopt;
      head.status = static_cast<std::uint16_t>(status);
      continue;
    }
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') return std::nullopt;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    std::string name = lower(line.substr(0, colon));
    if (auto* values = find(head.headers, name)) {
      values->emplace_back(value);
    } else {
      head.headers.emplace_back(std::move(name), std::vector<std::string>{std::string(value)});
    }
  }
  return head;
}

// Read scratch blocks, kept per thread: each event loop reuses a few instead of allocating one per answer.
std::vector<std::unique_ptr<char[]>>& spare_chunks() {
  thread_local std::vector<std::unique_ptr<char[]>> spare;
  return spare;
}

std::unique_ptr<char[]> take_chunk() {
  auto& spare = spare_chunks();
  if (spare.empty()) return std::make_unique_for_overwrite<char[]>(kReadChunk);
  auto chunk = std::move(spare.back());
  spare.pop_back();
  return chunk;
}

class Reader {
 public:
  explicit Reader(tcp::socket& s) : s_(s) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (auto& spare = spare_chunks(); chunk_ && spare.size() < kSpareChunks) spare.push_back(std::move(chunk_));
  }
  std::string buf;
  std::size_t pos = 0;  // consumed bytes of buf
  bool got_bytes = false;
  boost::system::error_code ec;

  // Reads more into buf; false on end of input or error (ec set).
  asio::awaitable<bool> more() {
    if (pos > 0 && pos == buf.size()) buf.clear(), pos = 0;
    // Read into a scratch block rather than a grown string, which would zero 64 KiB per read.
    if (!chunk_) chunk_ = take_chunk();
    auto [e, n] = co_await s_.async_read_some(asio::buffer(chunk_.get(), kReadChunk), asio::as_tuple(asio::use_awaitable));
    buf.append(chunk_.get(), n);
    if (n > 0) got_bytes = true;
    ec = e;
    co_return n > 0;
  }

  // Waits until the bytes from pos contain `delim`; answers its index, or npos.
  asio::awaitable<std::size_t> until(std::string_view delim, std::size_t cap) {
    std::size_t from = pos;
    for (;;) {
      const std::size_t at = buf.find(delim, from);
      if (at != std::string::npos) co_return at;
      if (buf.size() - pos > cap) co_return std::string::npos;
      from = buf.size() >= delim.size() ? std::max(pos, buf.size() - delim.size() + 1) : pos;
      if (!co_await more()) co_return std::string::npos;
    }
  }

  // Appends exactly n bytes to out.
  asio::awaitable<bool> take(std::size_t n, std::string& out) {
    const std::size_t have = std::min(n, buf.size() - pos);
    out.append(buf, pos, have);
    pos += have;
    n -= have;
    if (n == 0) co_return true;
    const std::size_t old = out.size();
    out.resize(old + n);
    auto [e, got] = co_await asio::async_read(s_, asio::buffer(out.data() + old, n), asio::as_tuple(asio::use_awaitable));
    if (got > 0) got_bytes = true;
    ec = e;
    out.resize(old + got);
    co_return got == n;
  }

 private:
  tcp::socket& s_;
  std::unique_ptr<char[]> chunk_;
};

enum class BodyResult { ok, failed, too_large };

asio::awaitable<BodyResult> read_chunked(Reader& r, std::string& out) {
  for (;;) {
    const std::size_t lf = co_await r.until("\n", kMaxChunkLine);
    if (lf == std::string::npos) co_return BodyResult::failed;
    std::string_view line(r.buf.data() + r.pos, lf - r.pos);
    r.pos = lf + 1;
    std::uint64_t size = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    if (ec != std::errc() || end == line.data()) co_return BodyResult::failed;
    if (size == 0) break;
    if (size > kMaxBody || out.size() + size > kMaxBody) co_return BodyResult::too_large;
    if (!co_await r.take(size, out)) co_return BodyResult::failed;
    const std::size_t crlf_end = co_await r.until("\n", 2);
    if (crlf_end == std::string::npos || crlf_end - r.pos > 1) co_return BodyResult::failed;
    r.pos = crlf_end + 1;
  }
  // Trailers are read and discarded.
  for (std::size_t total = 0;;) {
    const std::size_t lf = co_await r.until("\n", kMaxChunkLine);
    if (lf == std::string::npos) co_return BodyResult::failed;
    const bool blank = lf == r.pos || (lf == r.pos + 1 && r.buf[r.pos] == '\r');
    total += lf + 1 - r.pos;
    r.pos = lf + 1;
    if (blank) co_return BodyResult::ok;
    if (total > kMaxHead) co_return BodyResult::failed;
  }
}

asio::awaitable<BodyResult> read_to_eof(Reader& r, std::string& out) {
  out.append(r.buf, r.pos);
  r.pos = r.buf.size();
  for (;;) {
    if (out.size() > kMaxBody) co_return BodyResult::too_large;
    r.buf.clear(), r.pos = 0;
    if (!co_await r.more()) co_return r.ec == asio::error::eof ? BodyResult::ok : BodyResult::failed;
    out += r.buf;
    r.pos = r.buf.size();
  }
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

UpstreamClient::UpstreamClient(asio::any_io_executor ex, SidecarUrl url) : ex_(std::move(ex)), url_(std::move(url)) {}

UpstreamClient::~UpstreamClient() = default;

std::size_t UpstreamClient::idle_connections() { return idle_.size(); }

bool UpstreamClient::take_idle(Socket& out) {
  if (idle_.empty()) return false;
  out = std::move(idle_.back());
  idle_.pop_back();
  return true;
}

void UpstreamClient::give_back(Socket s) {
  if (idle_.size() < kIdleMax) idle_.push_back(std::move(s));
}

asio::awaitable<vk::Result<UpstreamClient::Socket>> UpstreamClient::connect() {
  Socket s(ex_);
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(url_.host, ec);
  if (!ec) {
    std::tie(ec) = co_await s.async_connect(tcp::endpoint(addr, url_.port), asio::as_tuple(asio::use_awaitable));
  } else {
    tcp::resolver resolver(ex_);
    const std::string service = std::to_string(url_.port);
    auto [rec, results] = co_await resolver.async_resolve(url_.host, service, asio::as_tuple(asio::use_awaitable));
    ec = rec;
    if (!ec) std::tie(ec, std::ignore) = co_await asio::async_connect(s, results, asio::as_tuple(asio::use_awaitable));
  }
  if (ec) co_return vk::error(ec.message());
  s.set_option(tcp::no_delay(true), ec);
  co_return std::move(s);
}

asio::awaitable<vk::Result<UpstreamAnswer>> UpstreamClient::send(std::string_view method, std::string_view target,
                                                                  const Headers& headers, std::string body) {
  const std::string url = url_.base + std::string(target);
  const auto fail = [&](std::string_view why) { return vk::error("request to " + url + " failed: " + std::string(why)); };
  if (url_.scheme != "http") co_return fail("unsupported scheme " + url_.scheme);

  std::string req;
  req.reserve(256 + headers.size() * 64);
  req.append(method).append(" ").append(url_.path_prefix).append(encode_target(target)).append(" HTTP/1.1\r\n");
  const bool has_host = std::any_of(headers.begin(), headers.end(), [](const Header& h) { return iequals(h.name, "host"); });
  if (!has_host) req.append("Host: ").append(url_.host_header).append("\r\n");
  for (const auto& h : headers) {
    if (!is_token(h.name) || !valid_field_value(h.value)) co_return fail("invalid header " + h.name);
    req.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  if (!body.empty()) req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  req.append("\r\n");
  const bool head_request = method == "HEAD";

  for (int attempt = 0; attempt < 2; ++attempt) {
    Socket sock(ex_);
    // A pooled connection may have been closed by the upstream meanwhile: such a failure before any
    // answer byte is retried once on a fresh connection.
    const bool reused = attempt == 0 && take_idle(sock);
    if (!reused) {
      auto c = co_await connect();
      if (!c) co_return fail(c.error());
      sock = std::move(*c);
    }
    const std::array<asio::const_buffer, 2> out{asio::buffer(req), asio::buffer(body)};
    auto [wec, written] = co_await asio::async_write(sock, out, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (wec) {
      if (reused) continue;
      co_return fail(wec.message());
    }

    Reader r(sock);
    std::optional<Head> head;
    for (;;) {
      std::size_t end = co_await r.until("\r\n\r\n", kMaxHead);
      std::size_t skip = 4;
      if (end == std::string::npos) {
        const std::size_t lf = r.buf.find("\n\n", r.pos);
        if (lf == std::string::npos) break;
        end = lf, skip = 2;
      }
      head = parse_head(std::string_view(r.buf).substr(r.pos, end - r.pos));
      r.pos = end + skip;
      if (!head) break;
      // Interim answers are not the answer.
      if (head->status >= 200 || head->status == 101) break;
      head.reset();
    }
    if (!head) {
      if (reused && !r.got_bytes) continue;
      if (r.buf.size() - r.pos > kMaxHead) co_return fail("answer head too large");
      if (r.got_bytes) co_return fail("invalid answer from upstream");
      co_return fail(r.ec && r.ec != asio::error::eof ? r.ec.message() : "connection closed before an answer");
    }

    UpstreamAnswer answer;
    answer.status = head->status;
    answer.headers = std::move(head->headers);
    bool reusable = head->minor >= 1 && !has_token(answer.headers, "connection", "close");
    BodyResult result = BodyResult::ok;
    const bool no_body = head_request || answer.status == 204 || answer.status == 304 || answer.status < 200;
    if (answer.status == 101) reusable = false;
    if (no_body) {
      // nothing to read
    } else if (const auto* te = find(answer.headers, "transfer-encoding")) {
      if (last_coding_chunked(*te)) {
        result = co_await read_chunked(r, answer.body);
      } else {
        reusable = false;
        result = co_await read_to_eof(r, answer.body);
      }
    } else if (const auto* cl = find(answer.headers, "content-length")) {
      std::optional<std::uint64_t> length;
      for (const auto& v : *cl) {
        const std::uint64_t n = parse_content_length(v);
        const bool valid = !v.empty() && v.front() != '+' && (n != 0 || v.find_first_not_of('0') == std::string::npos);
        if (!valid || (length && *length != n)) co_return fail("invalid content-length in answer");
        length = n;
      }
      if (*length > kMaxBody) {
        result = BodyResult::too_large;
      } else {
        answer.body.reserve(static_cast<std::size_t>(*length));
        result = co_await r.take(static_cast<std::size_t>(*length), answer.body) ? BodyResult::ok : BodyResult::failed;
      }
    } else {
      reusable = false;
      result = co_await read_to_eof(r, answer.body);
    }
    if (result == BodyResult::too_large) co_return fail("answer body larger than " + std::to_string(kMaxBody) + " bytes");
    if (result == BodyResult::failed) {
      answer.body.clear();
      answer.body_failed = true;
      co_return answer;
    }
    if (reusable && r.pos == r.buf.size()) give_back(std::move(sock));
    co_return answer;
  }
  co_return fail("connection closed before an answer");
}

}  // namespace vorkel::proxy
