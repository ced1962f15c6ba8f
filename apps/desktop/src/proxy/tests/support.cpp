/*
 * Test helpers shared by the proxy suites, with Winsock and POSIX differences kept behind small
 * wrappers. Client helpers connect to loopback, send, read to a count or to the end, and watch for
 * resets and closes, with time-outs set so that a fault fails a test instead of hanging it.
 * fixture_assets stands in for the embedded asset table. ScriptedUpstream is a loopback server
 * that runs a script on its own thread for each accepted connection and records what it receives.
 * RunningProxy starts the real desktop proxy with the test secret and frontend origin, and fills
 * placeholders in request text.
 */
#include "support.hpp"

#ifdef _WIN32
#include <windows.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>
#endif

#include <chrono>
#include <stdexcept>

#include <vk/text.hpp>

namespace vorkel::proxy::test {

namespace {

#ifdef _WIN32
using socklen_t = int;
// Winsock sends fail without a signal, so no flag is needed there.
constexpr int kNoSignal = 0;  // Winsock raises no signal on a broken connection
pollfd poll_entry(int fd, short events) { return {static_cast<SOCKET>(fd), events, 0}; }
int poll_one(pollfd& p, int ms) { return ::WSAPoll(&p, 1, ms); }
// Not inheritable, so that the proxy's own sockets are the only ones a test finds inheritable.
int new_socket() {
  // The overlapped flag keeps the socket usable with ordinary blocking calls, and no-inherit keeps
  // it out of child processes.
  return static_cast<int>(::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}
// Accepted sockets have the inherit flag cleared too, so that they are not counted as inheritable
// either.
void keep_from_children(int fd) { ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(fd)), HANDLE_FLAG_INHERIT, 0); }

// The helpers may run before anything else has started Winsock.
const struct WinsockUp {
  // A static object, so Winsock 2.2 is started before any test runs. Nothing calls WSACleanup.
  WinsockUp() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
} winsock_up;

// Winsock takes the time-out as DWORD milliseconds; POSIX takes a timeval.
void set_receive_timeout(int fd, std::chrono::seconds t) {
  const DWORD ms = static_cast<DWORD>(std::chrono::milliseconds(t).count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

// Five seconds each way: a silent peer fails the send or recv instead of hanging the suite.
void set_timeout(int fd) {
  set_receive_timeout(fd, std::chrono::seconds(5));
  const DWORD ms = 5000;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
#else
// MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE and ending
// the test process.
constexpr int kNoSignal = MSG_NOSIGNAL;
pollfd poll_entry(int fd, short events) { return {fd, events, 0}; }
int poll_one(pollfd& p, int ms) { return ::poll(&p, 1, ms); }
int new_socket() { return ::socket(AF_INET, SOCK_STREAM, 0); }
void keep_from_children(int) {}

void set_receive_timeout(int fd, std::chrono::seconds t) {
  timeval tv{static_cast<time_t>(t.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void set_timeout(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
#endif

// A "%" followed by two hex digits becomes that byte; any other "%" is kept as it is. "caf%C3%A9"
// becomes the UTF-8 bytes of "café".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// The search resumes after the inserted text, so a replacement that contains from is not scanned
// again.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Connects `fd` to the loopback port, or closes it and throws.
int connect_fd(int fd, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close_fd(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

// Every connection gets the five-second time-outs.
int connect_to(std::uint16_t port) {
  const int fd = connect_fd(new_socket(), port);
  set_timeout(fd);
  return fd;
}

// The small buffer is set before connect, so the window the peer sees is small from the start. The
// 60 s receive time-out outlasts the 30 s write deadline tests wait for.
int connect_small_receiver(std::uint16_t port) {
  const int fd = new_socket();
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
  set_receive_timeout(fd, std::chrono::seconds(60));  // a fault must not hang the suite
  return connect_fd(fd, port);
}

// With no events requested, only error or hang-up can wake poll. A time-out returns 0, which gives
// false.
bool reset_within(int fd, std::chrono::milliseconds within) {
  pollfd p = poll_entry(fd, 0);  // POLLERR and POLLHUP are always reported
  return poll_one(p, static_cast<int>(within.count())) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

bool readable_within(int fd, std::chrono::milliseconds within) {
  pollfd p = poll_entry(fd, POLLIN);
  return poll_one(p, static_cast<int>(within.count())) == 1;
}

// A linger of zero seconds makes close send a reset instead of an orderly FIN.
void reset_and_close(int fd) {
  const linger now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&now), sizeof now);
  close_fd(fd);
}

// Drains whatever arrives until recv reports the end or an error. Data alone does not count as
// closed. The time left is clamped at zero, because a negative poll time-out waits forever.
bool closed_within(int fd, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (!readable_within(fd, std::max(left, std::chrono::milliseconds(0)))) return false;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;  // readable: it does not wait
  }
}

// Sockets are handles on Windows: the process's handle count tells a socket left open.
std::size_t open_descriptors() {
#ifdef _WIN32
  DWORD n = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &n);
  return n;
#else
  // Counts the entries in /proc/self/fd, which include the one opendir itself holds. Callers
  // compare counts taken the same way.
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
#endif
}

void close_fd(int fd) {
#ifdef _WIN32
  ::closesocket(static_cast<SOCKET>(fd));
#else
  ::close(fd);
#endif
}

void shut_send(int fd) {
#ifdef _WIN32
  ::shutdown(fd, SD_SEND);
#else
  ::shutdown(fd, SHUT_WR);
#endif
}

void shut_both(int fd) {
#ifdef _WIN32
  ::shutdown(fd, SD_BOTH);
#else
  ::shutdown(fd, SHUT_RDWR);
#endif
}

// Binds loopback port 0, reads the port the system chose, then closes it, so nothing listens there
// at that moment.
std::uint16_t closed_port() {
  const int fd = new_socket();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close_fd(fd);
  return ntohs(addr.sin_port);
}

// Sends at most 1 GiB per call so the size fits an int. On error or a closed peer it stops without
// telling the caller.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1u << 30)), kNoSignal);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Ends on an orderly close, on an error, or on the receive time-out.
std::string read_to_eof(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// May return fewer than n bytes if the peer closes or the time-out passes; callers compare the
// result.
std::string read_exactly(int fd, std::size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    const auto got = ::recv(fd, buf, static_cast<int>(std::min(sizeof buf, n - out.size())), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// One connection per request. The answer ends only when the server closes, or after the
// five-second time-out.
std::string exchange(std::uint16_t port, std::string_view request) {
  const int fd = connect_to(port);
  send_all(fd, request);
  std::string answer = read_to_eof(fd);
  close_fd(fd);
  return answer;
}

AssetResolver fixture_assets(std::map<std::string, std::string> files) {
  return [files = std::move(files)](std::string_view path) -> std::optional<FrontendAsset> {
    std::string p(path);
    if (!p.empty() && p.back() == '/') p.pop_back();
    p = percent_decode(p);
    if (p.empty()) p = "index.html";
    else if (p.front() == '/') p.erase(0, 1);
    for (const std::string& key : {"/" + p, "/" + p + ".html", "/" + p + "/index.html", std::string("/index.html")}) {
      if (auto it = files.find(key); it != files.end()) return FrontendAsset{it->second, "text/whatever", key};
    }
    return std::nullopt;
  };
}

// The server binds loopback port 0 and reads back the port. The acceptor wakes at least every 50
// ms, so it sees stop_ within that time.
ScriptedUpstream::ScriptedUpstream(Script script) : script_(std::move(script)) {
  listen_fd_ = new_socket();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("upstream bind failed");
  }
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p = poll_entry(listen_fd_, POLLIN);
      if (poll_one(p, 50) <= 0) continue;
      const int fd = static_cast<int>(::accept(listen_fd_, nullptr, nullptr));
      if (fd < 0) continue;
      keep_from_children(fd);
      set_timeout(fd);
      ++accepted_;
      vk::MutexLock lock(mu_);
      fds_.push_back(fd);
      // Each connection's script runs on its own thread. The descriptor is kept in fds_ so the
      // destructor can wake the thread and close it.
      workers_.emplace_back([this, fd] { script_(fd, *this); });
    }
  });
}

// The acceptor stops first, so no new connection or thread appears. Shutting both ways wakes
// scripts blocked in recv. Descriptors are closed only after every worker has joined, so no thread
// uses a closed number.
ScriptedUpstream::~ScriptedUpstream() {
  stop_ = true;
  acceptor_.join();
  {
    vk::MutexLock lock(mu_);
    for (int fd : fds_) shut_both(fd);
  }
  for (auto& t : workers_) t.join();
  for (int fd : fds_) close_fd(fd);
  close_fd(listen_fd_);
}

// Wakes any wait_record caller waiting for this entry.
void ScriptedUpstream::record(std::string bytes) {
  vk::MutexLock lock(mu_);
  records_.push_back(std::move(bytes));
  cv_.notify_all();
}

// Returns a copy made under the lock, so callers never hold a reference while workers append.
std::vector<std::string> ScriptedUpstream::records() {
  vk::MutexLock lock(mu_);
  return records_;
}

// Waits up to 5 s for entry index. On time-out it returns a marker string, so the failing
// comparison prints something readable.
std::string ScriptedUpstream::wait_record(std::size_t index) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  vk::MutexLock lock(mu_);
  while (records_.size() <= index)
    if (lock.wait_until(cv_, end) == std::cv_status::timeout) break;
  return records_.size() > index ? records_[index] : std::string("<nothing recorded>");
}

// Reads until the blank line; if the peer closes first, it returns what came, possibly empty. The
// length is taken from the lower-cased head, and the offset 18 skips CRLF plus "content-length: ".
std::string ScriptedUpstream::read_request(int fd) {
  std::string in;
  char buf[65536];
  std::size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return in;
    in.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  const std::string lower = vk::text::ascii_lower(std::string_view(in).substr(0, end));
  if (const auto at = lower.find("\r\ncontent-length: "); at != std::string::npos) {
    length = std::stoul(lower.substr(at + 18));
  }
  // Reads only what is missing: with the head ending at 40 and a length of 5, the request is 49
  // bytes. Bytes past it that came in the same reads stay in the result.
  if (in.size() < end + 4 + length) in += read_exactly(fd, end + 4 + length - in.size());
  return in;
}

// Loops over the requests on one connection: each is recorded, then gets the fixed answer. An
// empty read means the peer has gone. close_after half-closes after the first answer.
ScriptedUpstream::Script ScriptedUpstream::answering(std::string answer, bool close_after) {
  return [answer = std::move(answer), close_after](int fd, ScriptedUpstream& self) {
    for (;;) {
      std::string req = read_request(fd);
      if (req.empty()) return;
      self.record(std::move(req));
      send_all(fd, answer);
      if (close_after) {
        shut_send(fd);
        return;
      }
    }
  };
}

// The options carry the test secret and frontend origin. If start fails, the proxy's error text is
// thrown.
RunningProxy::RunningProxy(std::string sidecar_url, AssetResolver assets, std::optional<std::filesystem::path> dev_dir,
                           ProxyLimits limits) {
  ProxyOptions o;
  o.sidecar_url = std::move(sidecar_url);
  o.secret = std::string(kSecret);
  o.assets = std::move(assets);
  o.frontend_origin = std::string(kFrontendOrigin);
  o.dev_dist_dir = std::move(dev_dir);
  o.limits = limits;
  auto started = start_desktop_proxy(std::move(o));
  if (!started) throw std::runtime_error(started.error());
  handle_ = std::move(*started);
  url_ = handle_->url();
  port_ = static_cast<std::uint16_t>(std::stoi(url_.substr(std::string_view("http://127.0.0.1:").size())));
}

RunningProxy::~RunningProxy() = default;

// {O} becomes the origin built from the proxy's own port, {P} the port, and {S} the secret.
std::string RunningProxy::fill(std::string text) const {
  text = replace_all(std::move(text), "{O}", "http://127.0.0.1:" + std::to_string(port_));
  text = replace_all(std::move(text), "{P}", std::to_string(port_));
  return replace_all(std::move(text), "{S}", kSecret);
}

}  // namespace vorkel::proxy::test
