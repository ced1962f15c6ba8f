// The HTTP/1.1 client towards the one upstream (the sidecar): keeps connections alive and reuses them,
// follows no redirects, decompresses nothing, holds bodies whole within the caps. Plain http only.
#pragma once

#include <vk/result.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

struct UpstreamAnswer {
  std::uint16_t status = 0;
  GroupedHeaders headers;
  std::string body;
  bool body_failed = false;  // the head arrived, the body did not: answer with an empty body
};

// Bound to one single-threaded event loop: used only from its thread, any number of sends at a time.
class UpstreamClient {
 public:
  UpstreamClient(boost::asio::any_io_executor ex, SidecarUrl url);
  ~UpstreamClient();

  // `headers` go out in order; Host is added first unless present, Content-Length when the body is not
  // empty. An error text when the request could not be sent or no answer head came back.
  boost::asio::awaitable<vk::Result<UpstreamAnswer>> send(std::string_view method, std::string_view target,
                                                          const Headers& headers, std::string body);

  std::size_t idle_connections();

 private:
  using Socket = boost::asio::ip::tcp::socket;
  boost::asio::awaitable<vk::Result<Socket>> connect();
  void give_back(Socket s);
  bool take_idle(Socket& out);

  boost::asio::any_io_executor ex_;
  SidecarUrl url_;
  std::vector<Socket> idle_;
};

}  // namespace vorkel::proxy
