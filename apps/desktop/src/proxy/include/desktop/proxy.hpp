// The local proxy: the front-end's HTTP gateway to the sidecar on 127.0.0.1 and a port the system picks.
// It serves the embedded front-end, answers CORS preflights, forwards API calls to the sidecar with the
// session cookie and tunnels WebSocket upgrades. One request per connection; every answer closes it.
#pragma once

#include <vk/result.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/proxy_limits.hpp"

namespace vorkel::proxy {

// One answer of the shell's asset resolver.
struct FrontendAsset {
  std::string bytes;       // decompressed
  std::string media_type;  // the resolver's own; the proxy types by the requested path instead
  std::string path;        // the table key that answered ("/index.html" for the entry-page fallback);
                           // empty when unknown
};

// The shell's asset resolver: the path as the proxy cleaned it (no leading "/", no query), looked up with
// the shell's fallbacks (path, path.html, path/index.html, index.html). Called on the blocking pool, any
// number at a time; must be thread-safe.
using AssetResolver = std::function<std::optional<FrontendAsset>(std::string_view path)>;

struct ProxyOptions {
  std::string sidecar_url;      // the `url` of the sidecar's ready line, as received
  std::string secret;           // the per-launch secret: the value of the session cookie
  AssetResolver assets;         // may be empty: then only the development folder serves files
  std::string frontend_origin;  // origin of the packaged front-end in the main window
  // Development builds: the front-end build folder read when the resolver finds nothing.
  std::optional<std::filesystem::path> dev_dist_dir;
  ProxyLimits limits;
};

struct ProxyState;

// A running proxy. Dropping the handle stops it.
class ProxyHandle {
 public:
  explicit ProxyHandle(std::shared_ptr<ProxyState> state);
  ~ProxyHandle();
  ProxyHandle(const ProxyHandle&) = delete;
  ProxyHandle& operator=(const ProxyHandle&) = delete;

  // "http://127.0.0.1:<port>/"
  const std::string& url() const;
  std::uint16_t port() const;
  // Closes the listeners, cancels every connection, tunnel and upstream connection, and returns once
  // none of the proxy's work is left on its loops. Idempotent; thread-safe; must not be called from a
  // proxy loop's own thread (it would wait for itself).
  void stop();
  // What the proxy holds while it runs, for its own tests.
  ProxyState& state() const { return *state_; }

 private:
  std::shared_ptr<ProxyState> state_;
};

// Raises the descriptor limit to the hard limit (once per process), binds 127.0.0.1:0 and starts
// accepting on the proxy's own event loops (one thread per core, shared by every proxy; file reads and
// decompression go to the run time's blocking pool). Nothing is left listening after a failure.
// Thread-safe; call from any thread once vk::runtime is started.
vk::Result<std::unique_ptr<ProxyHandle>> start_desktop_proxy(ProxyOptions options);

}  // namespace vorkel::proxy
