// The server's inner pieces, exposed for the tests: the shared context, the tunnel head, the connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "file_server.hpp"
#include "request.hpp"
#include "upstream.hpp"

namespace vorkel::proxy {

inline constexpr std::size_t kMaxConnections = 1024;

// One of the proxy's event loops as one proxy uses it. Its connections, their upstream connections and
// tunnels all run on its one thread.
struct ProxyShard {
  explicit ProxyShard(boost::asio::io_context& io, SidecarUrl url)
      : executor(io.get_executor()), client(executor, std::move(url)) {}
  boost::asio::any_io_executor executor;
  UpstreamClient client;                // its keep-alive pool serves this loop only
  std::atomic<std::size_t> active{0};  // open connections on it, tunnels included
};

// Read-only after start (but for the counters), shared by the accept loop and every connection.
struct ProxyContext {
  std::string upstream_authority;  // "127.0.0.1:<sidecar port>"
  std::uint16_t upstream_port = 0;
  std::string secret;
  std::uint16_t port = 0;          // our own
  std::string own_origin;          // "http://127.0.0.1:<port>"
  std::string frontend_origin;
  boost::asio::any_io_executor runtime;  // the run time the proxy was started on; it ends with it
  std::unique_ptr<FileServer> files;
  std::vector<std::unique_ptr<ProxyShard>> shards;  // one per event loop; the accept loop runs on the first
  mutable std::atomic<std::size_t> active{0};       // open connections, tunnels included
};

// The upgrade request as the sidecar receives it.
std::string tunnel_head(const RequestHead& head, std::string_view upstream_authority, std::string_view secret);

// Relays raw bytes both ways until both directions ended or one failed; owns both sockets until then.
boost::asio::awaitable<void> tunnel_websocket(boost::asio::ip::tcp::socket& client, std::string read_ahead,
                                              const RequestHead& head, const ProxyContext& ctx);

// The accept loop, on the first event loop; each connection goes to the least busy loop. The listener
// must be non-blocking.
boost::asio::awaitable<void> run_desktop_proxy(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                               std::shared_ptr<const ProxyContext> ctx);

}  // namespace vorkel::proxy
