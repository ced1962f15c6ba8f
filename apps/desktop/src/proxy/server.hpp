// The server's inner pieces, exposed for the tests: the shared state, the tunnel head, the connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "desktop/proxy.hpp"
#include "file_server.hpp"
#include "request.hpp"
#include "response.hpp"
#include "upstream.hpp"

namespace vorkel::proxy {

struct ProxyShard;

// One client connection; the timer drops it when its deadline passes. Lives on its shard's loop.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(boost::asio::ip::tcp::socket s, ProxyShard& shard);
  boost::asio::ip::tcp::socket sock;
  ProxyShard& shard;
  boost::asio::steady_timer timer;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  int waits = 0;                                    // timer waits in flight
  bool dropped = false;                             // deadline passed, evicted or stopped
  bool reset_at_deadline = false;                   // waiting for a client to take answer bytes
  boost::asio::ip::tcp::socket* upstream = nullptr;  // a tunnel's other end, closed with it
  std::optional<std::list<Connection*>::iterator> head_entry;  // while the head is being read
  std::chrono::steady_clock::time_point arrived;

  // From now on the connection is dropped unless it makes progress within `d`; replaces the last one.
  void deadline_in(std::chrono::steady_clock::duration d);
  void no_deadline() { deadline = std::chrono::steady_clock::time_point::max(); }
  // Closes both sockets: whatever the connection awaits ends at once.
  void drop();
  // At the end: the timer lets go of the connection.
  void finish();

 private:
  void wait();
};

// Answers for embedded assets, the whole head built once and the bytes shared, by cleaned path, method
// and origin. One per loop, used on its thread only; bounded by the limits in proxy_limits.hpp.
class AssetAnswers {
 public:
  struct Answer {
    std::string head;
    std::shared_ptr<const std::string> body;  // none for HEAD
    std::string_view body_view() const { return body ? std::string_view(*body) : std::string_view(); }
  };
  std::shared_ptr<const Answer> find(std::string_view cleaned, bool head_only, const std::optional<std::string>& origin);
  // Builds the answer of `r` and keeps it when it is small enough.
  std::shared_ptr<const Answer> add(std::string_view cleaned, bool head_only, const std::optional<std::string>& origin,
                                    const Response& r);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::string_view key(std::string_view cleaned, bool head_only, const std::optional<std::string>& origin);
  std::unordered_map<std::string, std::shared_ptr<const Answer>, Hash, std::equal_to<>> answers_;
  std::size_t bytes_ = 0;
  std::string scratch_;
};

// One of the proxy's event loops as one proxy uses it. Everything in it but `active` is touched on the
// loop's own thread only.
struct ProxyShard {
  ProxyShard(boost::asio::io_context& io, SidecarUrl url, const ProxyLimits& limits)
      : executor(io.get_executor()), client(executor, std::move(url), limits) {}
  boost::asio::any_io_executor executor;
  UpstreamClient client;  // its keep-alive pool serves this loop only
  std::optional<boost::asio::ip::tcp::acceptor> listener;  // Linux: one per loop; elsewhere on the first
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

// The proxy's open tunnels, across its loops. At the cap a tunnel whose client has ended its side makes
// room for a new one, the oldest such first; a tunnel still open both ways is never closed for a
// newcomer. Thread-safe; the lock is held for bookkeeping only.
class TunnelSlots {
 public:
  // One tunnel's place, in its task's frame from admission to leave().
  struct Slot {
    std::weak_ptr<Connection> conn;
    boost::asio::any_io_executor executor;
    std::chrono::steady_clock::time_point opened;
    bool counted = false;  // false once admitted and then evicted: its place went to a newcomer
    std::optional<std::multimap<std::chrono::steady_clock::time_point, Slot*>::iterator> ended;
  };
  void set_cap(std::size_t cap) { cap_ = cap; }
  // False when the cap is reached by tunnels open both ways.
  bool admit(Slot& s, Connection& c);
  // The client ended its side: from now on the tunnel may be closed for a newcomer.
  void client_ended(Slot& s);
  void leave(Slot& s);
  std::size_t open() const;

 private:
  mutable std::mutex mu_;
  std::size_t cap_ = 1;
  std::size_t open_ = 0;
  std::multimap<std::chrono::steady_clock::time_point, Slot*> ended_;  // oldest first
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

// The upgrade request as the sidecar receives it.
std::string tunnel_head(const RequestHead& head, std::string_view upstream_authority, std::string_view secret);

// Relays raw bytes both ways until both directions ended or one failed; owns both sockets until then.
boost::asio::awaitable<void> tunnel_websocket(Connection& client, std::string read_ahead, const RequestHead& head,
                                              const ProxyState& st);

// Accepts on one loop's listener until it is closed or fails for good.
boost::asio::awaitable<void> run_desktop_proxy(std::shared_ptr<ProxyState> st, ProxyShard& shard);

// Bytes of sidecar answers held right now, process-wide.
std::size_t answer_memory_in_use();

}  // namespace vorkel::proxy
