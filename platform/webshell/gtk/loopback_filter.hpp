// Content-filter rules that keep a web view's every load (navigations, sub-resources, fetch, workers,
// WebSocket) away from one port of this machine. A content filter is what WebKit checks for WebSocket
// handshakes too; its per-page request hooks see only resource loads.
#pragma once

#include <vk/result.hpp>

#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace webshell::gtk {

// The rules (WebKit content-filter JSON) blocking every loopback spelling of `port` as WebKit writes URLs
// after parsing: localhost and *.localhost (a trailing dot too), 127.0.0.0/8, 0.0.0.0, [::1], [::] and IPv4
// loopback mapped into IPv6; URLs with user info too; a scheme's default port written or not. Pure; any thread.
std::string loopback_port_rules(std::uint16_t port);

// The compiled filters of the refused ports and the content managers that must carry them. Main thread only.
class LoopbackGuard {
 public:
  LoopbackGuard() = default;
  LoopbackGuard(const LoopbackGuard&) = delete;
  LoopbackGuard& operator=(const LoopbackGuard&) = delete;
  ~LoopbackGuard();

  // Adds every filter compiled so far to `ucm`, and each later one too. The guard holds `ucm` to its end:
  // the service and shared workers a page starts load under the content manager of the last view made in
  // their web context, and go on doing so after that view is gone.
  void guard(WebKitUserContentManager* ucm);
  // Compiles the rules for `port` (a port already compiled answers at once) and adds the filter to every
  // guarded content manager; `done` gets the filter, which the guard keeps, or the engine's error. Answered
  // on the main thread, never after the guard is gone.
  using Done = std::function<void(vk::Result<WebKitUserContentFilter*>)>;
  void refuse(std::uint16_t port, Done done);

 private:
  std::filesystem::path dir_;  // the store's private folder, made on first use
  std::map<std::uint16_t, WebKitUserContentFilter*> filters_;
  std::vector<WebKitUserContentManager*> guarded_;  // one reference each
  std::shared_ptr<LoopbackGuard*> self_ = std::make_shared<LoopbackGuard*>(this);  // reset when gone
};

}  // namespace webshell::gtk
