// Starting a proxy: its state, one shard per event loop, the listeners and their accept loops; and the
// handle that stops it.
#include "desktop/proxy.hpp"

#include "accept.hpp"
#include "event_loops.hpp"
#include "proxy_state.hpp"

#include <vk/descriptor_limit.hpp>
#include <vk/text.hpp>

#include <algorithm>
#include <limits>

namespace vorkel::proxy {

ProxyHandle::ProxyHandle(std::shared_ptr<ProxyState> state) : state_(std::move(state)) {}
ProxyHandle::~ProxyHandle() { stop(); }
const std::string& ProxyHandle::url() const { return state_->url; }
std::uint16_t ProxyHandle::port() const { return state_->port; }
void ProxyHandle::stop() { stop_proxy(state_); }

vk::Result<std::unique_ptr<ProxyHandle>> start_desktop_proxy(ProxyOptions options) {
  VK_TRY_ASSIGN(const SidecarUrl url, parse_sidecar_url(options.sidecar_url));
  const std::size_t descriptors = vk::descriptor_limit::raise_to_hard();
  auto& loops = EventLoops::instance();

  auto st = std::make_shared<ProxyState>();
  st->limits = options.limits;
  st->upstream_port = url.port;
  st->upstream_authority = "127.0.0.1:" + std::to_string(url.port);
  for (std::size_t i = 0; i < loops.size(); ++i) {
    st->shards.push_back(std::make_unique<ProxyShard>(loops.at(i), url, st->limits));
  }
  // Requests still arriving (heads and bodies) may take a quarter of the descriptors and tunnels (two
  // each) half; requests waiting for the sidecar (two each) an eighth and lingering closes a sixteenth;
  // the rest stays for answers being written and the rest of the program.
  const std::size_t quarter = descriptors == 0 ? std::numeric_limits<std::size_t>::max() : descriptors / 4;
  const std::size_t sixteenth = descriptors == 0 ? std::numeric_limits<std::size_t>::max() : descriptors / 16;
  st->pending_per_loop = std::max<std::size_t>(1, std::min(st->limits.max_pending_requests, quarter) / loops.size());
  st->lingering_per_loop = std::max<std::size_t>(1, std::min(st->limits.max_lingering, sixteenth) / loops.size());
  st->max_waiting = std::max<std::size_t>(1, std::min(st->limits.max_waiting_requests, sixteenth));
  st->tunnels.set_cap(std::max<std::size_t>(1, std::min(st->limits.max_tunnels, quarter)));

  const std::size_t listeners = listener_count(loops.size());
  boost::system::error_code ec;
  for (std::size_t i = 0; i < listeners && !ec; ++i) {
    auto& shard = *st->shards[i];
    shard.listener.emplace(shard.executor);
    ec = open_listener(*shard.listener, st->port);
    // The first listener picks the port; the others join it.
    if (!ec && i == 0) st->port = shard.listener->local_endpoint(ec).port();
  }
  if (ec) return vk::text::system_error(ec, "Failed to bind desktop proxy");

  st->own_origin = "http://127.0.0.1:" + std::to_string(st->port);
  st->url = st->own_origin + "/";
  st->session_cookie = "zyr-desktop-session=" + std::move(options.secret);
  st->frontend_origin = std::move(options.frontend_origin);
  st->files = std::make_unique<FileServer>(std::move(options.assets), std::move(options.dev_dist_dir));

  for (std::size_t i = 0; i < listeners; ++i) {
    ProxyShard& shard = *st->shards[i];
    spawn_task(st, shard.executor, run_desktop_proxy(st, shard), "accept loop");
  }
  return std::make_unique<ProxyHandle>(std::move(st));
}

}  // namespace vorkel::proxy
