// The HTTP/1.1 client towards the one upstream (the sidecar): keeps connections alive and reuses them,
// follows no redirects, decompresses nothing, holds answers whole within the caps. Plain http only.
//
// A request is sent a second time only when its pooled connection failed before any byte of it was
// written, or when it is a GET or HEAD and no byte of the answer came. A connection goes back to the
// pool only after an answer framed by its own length or last chunk with nothing behind it; a pooled
// connection that the sidecar closes or writes to is dropped at once, and one idle longer than the
// sidecar keeps it is never reused.
#pragma once

#include <vk/result.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "desktop/proxy_limits.hpp"
#include "held_memory.hpp"
#include "request.hpp"
#include "response.hpp"

namespace vorkel::proxy {

struct SidecarUrl {
  std::string scheme;
  std::string host;         // as the URL parser serialises it, brackets removed for IPv6
  std::uint16_t port = 0;   // explicit or the scheme's default
  std::string host_header;  // host[:port] as a client sends it (no port when it is the default)
  std::string base;         // the URL with every trailing "/" removed: forwarded URLs are base + target
  std::string path_prefix;  // the part of base after the authority
};

// The sidecar's URL through the URL parser: its failure text as it is, or "Missing host port" when the
// URL has neither a port nor a scheme with a default one.
vk::Result<SidecarUrl> parse_sidecar_url(std::string_view url);

// How the one who asked for a send ends it early (its client left): the send shows here the socket it
// is using, and stops at its next step once `abandoned` is set.
struct SendWatch {
  boost::asio::ip::tcp::socket* in_use = nullptr;
  bool abandoned = false;
  // Closing the socket ends whatever the send awaits; the connection is not reused.
  void abandon();
};

struct UpstreamAnswer {
  std::uint16_t status = 0;
  GroupedHeaders headers;
  std::string body;
  bool body_failed = false;  // the head arrived, the body did not: answer with an empty body
  AnswerMemory memory;       // what the body holds of the process-wide cap, until it is written
};

// Bound to one single-threaded event loop: used only from its thread, any number of sends at a time.
class UpstreamClient {
 public:
  UpstreamClient(boost::asio::any_io_executor ex, SidecarUrl url, const ProxyLimits& limits);
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // `headers` go out in order; Host is added first unless present, Content-Length when the body is not
  // empty. An error text when the request could not be sent, no usable answer head came back, or the
  // answer is over its cap or the memory for answers, or `watch` was abandoned.
  boost::asio::awaitable<vk::Result<UpstreamAnswer>> send(std::string_view method, std::string_view target,
                                                          const Headers& headers, std::string body,
                                                          SendWatch* watch = nullptr);

  std::size_t idle_connections();
  // Closes pooled and in-flight connections; later sends fail. On the loop's thread.
  void close_all();

  struct Conn;

 private:
  boost::asio::awaitable<vk::Result<std::shared_ptr<Conn>>> connect(SendWatch& watch);
  std::shared_ptr<Conn> take_idle();
  void give_back(std::shared_ptr<Conn> c, std::chrono::steady_clock::duration keep);

  boost::asio::any_io_executor ex_;
  SidecarUrl url_;
  const ProxyLimits& limits_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Conn>> idle_;  // most recent last
  std::unordered_set<Conn*> busy_;
};

}  // namespace vorkel::proxy
