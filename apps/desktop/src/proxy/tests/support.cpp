#include "support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <vk/text.hpp>

namespace vorkel::proxy::test {

namespace {

void set_timeout(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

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
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

int connect_to(std::uint16_t port) {
  const int fd = connect_fd(::socket(AF_INET, SOCK_STREAM, 0), port);
  set_timeout(fd);
  return fd;
}

int connect_small_receiver(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval tv{60, 0};  // a fault must not hang the suite
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return connect_fd(fd, port);
}

bool reset_within(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, 0, 0};  // POLLERR and POLLHUP are always reported
  return ::poll(&p, 1, static_cast<int>(within.count())) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_to_eof(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string read_exactly(int fd, std::size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::string exchange(std::uint16_t port, std::string_view request) {
  const int fd = connect_to(port);
  send_all(fd, request);
  std::string answer = read_to_eof(fd);
  ::close(fd);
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

ScriptedUpstream::ScriptedUpstream(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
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
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      set_timeout(fd);
      ++accepted_;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { script_(fd, *this); });
    }
  });
}

ScriptedUpstream::~ScriptedUpstream() {
  stop_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
}

void ScriptedUpstream::record(std::string bytes) {
  std::lock_guard lock(mu_);
  records_.push_back(std::move(bytes));
  cv_.notify_all();
}

std::vector<std::string> ScriptedUpstream::records() {
  std::lock_guard lock(mu_);
  return records_;
}

std::string ScriptedUpstream::wait_record(std::size_t index) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(5), [&] { return records_.size() > index; });
  return records_.size() > index ? records_[index] : std::string("<nothing recorded>");
}

std::string ScriptedUpstream::read_request(int fd) {
  std::string in;
  char buf[65536];
  std::size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return in;
    in.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  const std::string lower = vk::text::ascii_lower(std::string_view(in).substr(0, end));
  if (const auto at = lower.find("\r\ncontent-length: "); at != std::string::npos) {
    length = std::stoul(lower.substr(at + 18));
  }
  if (in.size() < end + 4 + length) in += read_exactly(fd, end + 4 + length - in.size());
  return in;
}

ScriptedUpstream::Script ScriptedUpstream::answering(std::string answer, bool close_after) {
  return [answer = std::move(answer), close_after](int fd, ScriptedUpstream& self) {
    for (;;) {
      std::string req = read_request(fd);
      if (req.empty()) return;
      self.record(std::move(req));
      send_all(fd, answer);
      if (close_after) {
        ::shutdown(fd, SHUT_WR);
        return;
      }
    }
  };
}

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

std::string RunningProxy::fill(std::string text) const {
  text = replace_all(std::move(text), "{O}", "http://127.0.0.1:" + std::to_string(port_));
  text = replace_all(std::move(text), "{P}", std::to_string(port_));
  return replace_all(std::move(text), "{S}", kSecret);
}

}  // namespace vorkel::proxy::test
