// The local proxy: the front-end's HTTP gateway to the sidecar on 127.0.0.1 and a port the system picks.
// It serves the embedded front-end, answers CORS preflights, forwards API calls to the sidecar with the
// session cookie and tunnels WebSocket upgrades. One request per connection; every answer closes it.
#pragma once

#include <vk/result.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
};

// Binds 127.0.0.1:0 and starts the accept loop detached on the proxy's own event loops (one thread per
// core, shared by every proxy; file reads and decompression go to the run time's blocking pool); answers
// "http://127.0.0.1:<port>/" or the failure text. Nothing is left listening after a failure. There is no
// stop: the proxy stops listening once the run time it was started on shuts down.
// Thread-safe; call from any thread once vk::runtime is started.
vk::Result<std::string> start_desktop_proxy(ProxyOptions options);

}  // namespace vorkel::proxy
