#include <vk/testing/page_server.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

namespace vk::testing {
namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

PageServer::PageServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

std::string PageServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string PageServer::reporting(const std::string& body) const {
  return "(function(){var report=function(tag,v){return fetch('" + base() +
         "/report?'+encodeURIComponent(JSON.stringify({tag:tag,v:v})));};" + body + "})();";
}

std::string PageServer::raw_answer(const std::string& tag, const std::string& command, const std::string& args) {
  // The glue posts the call at once, so the wrapper sees this call's answer and no other.
  return "var h=window.webkit.messageHandlers.zyr,post=h.postMessage;"
         "h.postMessage=function(m){h.postMessage=post;return post.call(h,m).then(function(t){report('" +
         tag + "',t);return t;});};window.__ZYR__.invoke('" + command + "'," + args + ");";
}

void PageServer::page(const std::string& path, const std::string& html) {
  std::lock_guard lock(mu_);
  pages_[path] = html;
}

void PageServer::redirect(const std::string& path, const std::string& location) {
  std::lock_guard lock(mu_);
  redirects_[path] = location;
}

std::optional<nlohmann::json> PageServer::report(const std::string& tag, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    for (auto it = reports_.begin(); it != reports_.end(); ++it) {
      auto j = nlohmann::json::parse(*it, nullptr, false);
      if (j.is_object() && j.value("tag", "") == tag) {
        reports_.erase(it);
        return j;
      }
    }
    if (cv_.wait_until(lock, end) == std::cv_status::timeout) return std::nullopt;
  }
}

void PageServer::respond(const std::string& path, std::string status, std::string headers, std::string body) {
  std::lock_guard lock(mu_);
  responses_[path] = Response{std::move(status), std::move(headers), std::move(body)};
}

std::vector<std::string> PageServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void PageServer::serve() {
  while (true) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    std::istringstream first(req.substr(0, req.find("\r\n")));
    std::string method, target;
    first >> method >> target;
    std::string status = "200 OK", type = "text/html", body, extra;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(target);
      const std::string path = target.substr(0, target.find('?'));
      if (target.starts_with("/report?")) {
        reports_.push_back(unescape(target.substr(8)));
        type = "text/plain";
      } else if (auto given = responses_.find(path); given != responses_.end()) {
        status = given->second.status;
        type.clear();
        extra = given->second.headers;
        body = given->second.body;
      } else if (auto r = redirects_.find(path); r != redirects_.end()) {
        status = "302 Found";
        extra = "Location: " + r->second + "\r\n";
      } else if (auto it = pages_.find(path); it != pages_.end()) {
        body = it->second;
      } else {
        status = "404 Not Found";
      }
    }
    cv_.notify_all();
    const std::string res = "HTTP/1.1 " + status + "\r\n" + (type.empty() ? "" : "Content-Type: " + type + "\r\n") + extra +
                            "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ::send(c, res.data(), res.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

}  // namespace vk::testing
