// What one running proxy holds: its state shared by every task, and its part of each event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "asset_answers.hpp"
#include "connection.hpp"
#include "desktop/proxy.hpp"
#include "file_server.hpp"
#include "tunnel_slots.hpp"
#include "upstream.hpp"

namespace vorkel::proxy {

// One of the proxy's event loops as one proxy uses it. Everything in it but `active` is touched on the
// loop's own thread only.
struct ProxyShard {
  ProxyShard(boost::asio::io_context& io, SidecarUrl url, const ProxyLimits& limits)
      : executor(io.get_executor()), client(executor, std::move(url), limits) {}
  boost::asio::any_io_executor executor;
  UpstreamClient client;  // its keep-alive pool serves this loop only
  std::optional<boost::asio::ip::tcp::acceptor> listener;  // one per loop where each loop listens; else on the first
  std::list<Connection*> heads;             // still reading their request head, oldest first
  bool sweeping = false;                    // a task drops heads past their deadline while there are any
  boost::asio::steady_timer* sweep_timer = nullptr;  // that task's, while it runs
  std::unordered_set<Connection*> open;     // every connection, for the stop
  AssetAnswers assets;
  std::atomic<std::size_t> active{0};       // open connections, read by the single acceptor's choice
  bool stopping = false;

  // Drops the connection that has waited longest for its head; false when none does.
  bool drop_oldest_head();
};

// Read-only after start but for the counters; shared by every task of one proxy.
struct ProxyState {
  std::string url;
  std::string upstream_authority;  // "127.0.0.1:<sidecar port>"
  std::uint16_t upstream_port = 0;
  std::string secret;
  std::string session_cookie;      // the Cookie value every forwarded request carries
  std::uint16_t port = 0;          // our own
  std::string own_origin;          // "http://127.0.0.1:<port>"
  std::string frontend_origin;
  ProxyLimits limits;
  std::size_t heads_per_loop = 1;  // the share of pending heads each loop may hold
  std::unique_ptr<FileServer> files;
  std::vector<std::unique_ptr<ProxyShard>> shards;  // one per event loop
  mutable TunnelSlots tunnels;

  // Tasks of this proxy still running on its loops; stop() waits for none.
  std::atomic<std::size_t> live{0};
  std::mutex mu;
  std::condition_variable idle;
  bool stop_requested = false;  // guarded by mu
  void task_started() { live.fetch_add(1, std::memory_order_relaxed); }
  void task_ended();
  void stop();
};

// A task's failure on stderr: it ends that task only.
void log_failure(std::string_view where, std::exception_ptr e);

// Runs `task` on `ex` as one of the proxy's tasks, which stop() waits for.
template <class Awaitable>
void spawn_task(const std::shared_ptr<ProxyState>& st, const boost::asio::any_io_executor& ex, Awaitable task,
                std::string_view what) {
  st->task_started();
  boost::asio::co_spawn(ex, std::move(task), [st, what](std::exception_ptr e) {
    if (e) log_failure(what, e);
    st->task_ended();
  });
}

}  // namespace vorkel::proxy
