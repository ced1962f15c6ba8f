/*
 * Serves pages to a browser under test from a loopback port chosen at startup, on an accept thread
 * that starts one answering thread per connection. Tests register pages, redirects, fixed
 * responses and WebSocket echo paths; each request's target and head are recorded, and /report?
 * requests queue JSON that report() waits for, woken through cv_. mu_ guards every table and the
 * set of open connections, which the destructor shuts down and drains before joining the threads.
 */
#include <vk/testing/page_server.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace vk::testing {
namespace {

// Decodes %XX escapes into bytes and keeps every other character, '+' included, as it is:
// "%7B%22t%22%7D" becomes {"t"}, while a '%' within the last two characters stays literal.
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

// The value of header `name` (any case) in `head`; empty when absent.
std::string header(const std::string& head, const std::string& name) {
  // A line counts only when its colon sits right after a name of the same length, so "key : v" is
  // not found for "key"; the CR left by CRLF ends is trimmed with the blanks, so
  // "sec-websocket-key: abc\r" gives abc.
  std::istringstream in(head);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon != name.size()) continue;
    if (!std::equal(name.begin(), name.end(), line.begin(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      continue;
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(" \t"));
    v.erase(v.find_last_not_of(" \t\r") + 1);
    return v;
  }
  return {};
}

std::string websocket_accept(const std::string& key) {
  // Builds the handshake answer: the client's key joined with the protocol's fixed GUID, hashed
  // with SHA-1, then base64-encoded by hand below.
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The 20-byte digest makes seven groups of three; the last (i = 18) holds only two bytes, so it
  // yields three letters and one '=', 28 characters in all.
  for (std::size_t i = 0; i < sizeof digest; i += 3) {
    const unsigned n = (digest[i] << 16) | ((i + 1 < sizeof digest ? digest[i + 1] : 0) << 8) |
                       (i + 2 < sizeof digest ? digest[i + 2] : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < sizeof digest ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < sizeof digest ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Loops because recv may return fewer bytes than asked; a closed peer (0) or an error ends with
// false and a partly filled buffer.
bool read_exactly(int fd, unsigned char* out, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

PageServer::PageServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  // The value-initialised address left the port at zero, so the system chose a free one;
  // getsockname reads it back into port_.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, so serve finds fd_ already listening and port_ set.
  thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
  ::shutdown(fd_, SHUT_RDWR);
  // Shutting down the listening socket first makes the blocked accept4 fail, so serve returns and
  // this join ends.
  thread_.join();
  ::close(fd_);
  // The accept thread is gone: nothing adds connections now.
  std::vector<std::thread> answering;
  {
    vk::MutexLock lock(mu_);
    // Shutdown wakes each answering thread blocked in recv or echo; each then closes and erases
    // its descriptor and signals all_answered_.
    for (const int c : open_) ::shutdown(c, SHUT_RDWR);
    while (!open_.empty()) lock.wait(all_answered_);
    answering.swap(answering_);
  }
  // Joined after the lock is let go; by now every thread has passed its last use of the tables.
  for (auto& t : answering) t.join();
}

std::string PageServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string PageServer::reporting(const std::string& body) const {
  // Wraps body in a function where report(tag, v) requests /report? with {tag, v} as encoded JSON,
  // which answer_to queues for report() to find: report('t', 1) asks for
  // /report?%7B%22tag%22%3A%22t%22%2C%22v%22%3A1%7D.
  return "(function(){var report=function(tag,v){return fetch('" + base() +
         "/report?'+encodeURIComponent(JSON.stringify({tag:tag,v:v})));};" + body + "})();";
}

// Script for use inside reporting's body: it swaps the handler's postMessage for a wrapper that
// puts the original back on its first use and reports, under tag, what that call's promise
// resolves to, then invokes command with args.
std::string PageServer::raw_answer(const std::string& tag, const std::string& command, const std::string& args) {
  // The glue posts the call at once, so the wrapper sees this call's answer and no other.
  return "var h=window.webkit.messageHandlers.zyr,post=h.postMessage;"
         "h.postMessage=function(m){h.postMessage=post;return post.call(h,m).then(function(t){report('" +
         tag + "',t);return t;});};window.__ZYR__.invoke('" + command + "'," + args + ");";
}

void PageServer::page(const std::string& path, const std::string& html) {
  vk::MutexLock lock(mu_);
  // A later call for the same path replaces the page; answer_to reads these tables under the same
  // lock.
  pages_[path] = html;
}

void PageServer::redirect(const std::string& path, const std::string& location) {
  vk::MutexLock lock(mu_);
  redirects_[path] = location;
}

std::optional<nlohmann::json> PageServer::report(const std::string& tag, std::chrono::milliseconds limit) {
  vk::MutexLock lock(mu_);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Takes the oldest queued report with a matching tag and removes it; unparsable or
    // other-tagged reports stay for later calls.
    for (auto it = reports_.begin(); it != reports_.end(); ++it) {
      auto j = nlohmann::json::parse(*it, nullptr, false);
      if (j.is_object() && j.value("tag", "") == tag) {
        reports_.erase(it);
        return j;
      }
    }
    // Every answered request notifies cv_, so the queue is scanned again after each; at the
    // deadline it gives up without a last scan.
    if (lock.wait_until(cv_, end) == std::cv_status::timeout) return std::nullopt;
  }
}

void PageServer::respond(const std::string& path, std::string status, std::string headers, std::string body) {
  vk::MutexLock lock(mu_);
  // Takes precedence over a redirect or page at the same path; headers are pasted in as they are
  // before the fixed headers, so each must end in CRLF, and no Content-Type is added.
  responses_[path] = Response{std::move(status), std::move(headers), std::move(body)};
}

void PageServer::websocket_echo(const std::string& path) {
  vk::MutexLock lock(mu_);
  // Only requests that also carry Sec-WebSocket-Key are upgraded; a plain GET to this path falls
  // through to the other tables.
  websockets_.push_back(path);
}

std::vector<std::string> PageServer::requests() const {
  vk::MutexLock lock(mu_);
  return requests_;
}

std::string PageServer::head(const std::string& target) const {
  vk::MutexLock lock(mu_);
  auto it = heads_.find(target);
  return it == heads_.end() ? std::string() : it->second;
}

// Client frames are masked; answers are not. Ends at a close frame, a long frame or a broken connection.
void PageServer::echo(int fd) {
  // Only short frames are read: a 7-bit length up to 125 and four mask bytes always expected. Ping
  // and other non-text frames are read and dropped; a text frame goes back with FIN set and no
  // mask, so 0x81 0x82, a zero mask and "hi" return as 0x81 0x02 "hi".
  for (unsigned char h[2]; read_exactly(fd, h, 2);) {
    const unsigned opcode = h[0] & 0x0f, len = h[1] & 0x7f;
    unsigned char mask[4], payload[125];
    if (len > 125 || !read_exactly(fd, mask, 4) || !read_exactly(fd, payload, len)) break;
    for (unsigned i = 0; i < len; ++i) payload[i] ^= mask[i & 3];
    // A close frame is answered with an empty close frame before the loop ends.
    if (opcode == 0x8) {
      const unsigned char close[2] = {0x88, 0};
      ::send(fd, close, sizeof close, MSG_NOSIGNAL);
      break;
    }
    if (opcode != 0x1) continue;
    std::string frame = {static_cast<char>(0x81), static_cast<char>(len)};
    frame.append(reinterpret_cast<const char*>(payload), len);
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  }
  ::shutdown(fd, SHUT_WR);
}

void PageServer::serve() {
  while (true) {
    // Fails once the destructor shuts the listening socket, which ends the loop.
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // The descriptor joins open_ in the same locked step that starts its thread, so the
    // destructor, which shuts down every member of open_, cannot miss a live connection.
    vk::MutexLock lock(mu_);
    open_.insert(c);
    answering_.emplace_back([this, c] { answer(c); });
  }
}

void PageServer::answer(int c) {
  std::string req;
  char buf[4096];
  // Reads until the blank line that ends the head; any body stays unread, and a peer that closes
  // or errors first leaves whatever came.
  while (req.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, static_cast<std::size_t>(n));
  }
  std::istringstream first(req.substr(0, req.find("\r\n")));
  std::string method, target;
  first >> method >> target;
  // A connection that sent nothing, such as one woken by the destructor's shutdown, yields an
  // empty target and gets no answer.
  if (!target.empty()) {
    // The head passed on ends with the last header's CRLF, without the blank line.
    const Answer a = answer_to(target, req.substr(0, req.find("\r\n\r\n") + 2));
    // Wakes report() waiters after every request, whether or not it queued a report.
    cv_.notify_all();
    ::send(c, a.text.data(), a.text.size(), MSG_NOSIGNAL);
    // A WebSocket keeps this thread until the client closes it or the destructor shuts it down.
    if (a.websocket) echo(c);
  }
  // The last step that touches this object: once the set is empty the destructor may go on.
  vk::MutexLock lock(mu_);
  ::close(c);
  // Erased under the same lock as the close, so the destructor never shuts down a descriptor
  // number that is already closed and possibly reused.
  open_.erase(c);
  all_answered_.notify_all();
}

PageServer::Answer PageServer::answer_to(const std::string& target, const std::string& head) {
  std::string status = "200 OK", type = "text/html", body, extra;
  {
    vk::MutexLock lock(mu_);
    // Every request is recorded with its query; heads_ keeps only the latest head for each target.
    requests_.push_back(target);
    heads_[target] = head;
    // Checked in order: WebSocket upgrade, report, given response, redirect, page, then 404; all
    // but the report match on the path before '?'.
    const std::string path = target.substr(0, target.find('?'));
    if (std::find(websockets_.begin(), websockets_.end(), path) != websockets_.end() &&
        !header(head, "Sec-WebSocket-Key").empty()) {
      return {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " +
                  websocket_accept(header(head, "Sec-WebSocket-Key")) + "\r\n\r\n",
              true};
    }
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
  // Every ordinary answer closes the connection and forbids caching; Content-Length counts the
  // body, so a 302 or 404 carries 0.
  return {"HTTP/1.1 " + status + "\r\n" + (type.empty() ? "" : "Content-Type: " + type + "\r\n") + extra +
              "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
          false};
}

}  // namespace vk::testing
