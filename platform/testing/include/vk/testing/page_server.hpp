// A small HTTP server for end-to-end tests on http://127.0.0.1:<port>: serves pages and redirects
// set by the test, and stores reports sent as GET /report?<JSON, percent-encoded> (CORS open, so pages
// of any origin may report). One request per connection, or a WebSocket echo. Each connection has a
// thread of its own: a browser opens connections it may never send on, and such a one must not hold up
// the others. Thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <vk/thread_annotations.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vk::testing {

class PageServer {
 public:
  PageServer();
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int port() const { return port_; }
  std::string base() const;  // "http://127.0.0.1:<port>"
  // A page script running `body` with report(tag, v) at hand, which sends {tag, v} here.
  std::string reporting(const std::string& body) const;
  // A body for reporting() that invokes `command` with `args` (a script expression) through the page
  // glue and reports under `tag` the answer's text as the page receives it, before the glue reads it.
  static std::string raw_answer(const std::string& tag, const std::string& command, const std::string& args = "{}");
  void page(const std::string& path, const std::string& html);
  // GET `path` answers 302 to `location`.
  void redirect(const std::string& path, const std::string& location);
  // The next report whose "tag" is `tag`, waiting up to `limit`.
  std::optional<nlohmann::json> report(const std::string& tag,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60));
  // GET `path` answers with `status` (e.g. "204 No Content"), the header lines `headers` (each ending
  // in CRLF; they replace the default Content-Type) and `body`.
  void respond(const std::string& path, std::string status, std::string headers, std::string body);
  // An upgrade to `path` is answered 101 and each short text message (under 126 bytes) is sent back.
  void websocket_echo(const std::string& path);
  // Request targets received so far, reports included; a connection that sent none adds nothing.
  std::vector<std::string> requests() const;
  // The header section (request line to the empty line) of the last request for `target`; empty if none.
  std::string head(const std::string& target) const;

 private:
  void serve();
  void answer(int fd);
  struct Answer {
    std::string text;
    bool websocket = false;  // the echo goes on on this connection
  };
  // Records the request and answers what the test set for its target.
  Answer answer_to(const std::string& target, const std::string& head);
  void echo(int fd);

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable vk::Mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> pages_ TS_GUARDED_BY(mu_);
  std::map<std::string, std::string> redirects_ TS_GUARDED_BY(mu_);
  struct Response {
    std::string status, headers, body;
  };
  std::map<std::string, Response> responses_ TS_GUARDED_BY(mu_);
  std::deque<std::string> reports_ TS_GUARDED_BY(mu_);
  std::vector<std::string> requests_ TS_GUARDED_BY(mu_);
  std::map<std::string, std::string> heads_ TS_GUARDED_BY(mu_);  // by target
  std::vector<std::string> websockets_ TS_GUARDED_BY(mu_);        // paths
  // Connections being answered, each by a thread of its own; dropping the server shuts them and
  // waits for their threads, since an idle one waits for its client.
  std::set<int> open_ TS_GUARDED_BY(mu_);
  // Joined at the end: a thread still winding down at exit leaves its per-thread state to leak checkers.
  std::vector<std::thread> answering_ TS_GUARDED_BY(mu_);
  std::condition_variable all_answered_;
};

}  // namespace vk::testing
