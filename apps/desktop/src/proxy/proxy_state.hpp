// What one running proxy holds: its state shared by every task, and its part of each event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <vk/thread_annotations.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "asset_answers.hpp"
#include "connection.hpp"
#include "desktop/proxy.hpp"
#include "file_server.hpp"
#include "open_connection.hpp"
#include "response.hpp"
#include "tunnel_slots.hpp"
#include "upstream.hpp"

namespace vorkel::proxy {

class WaitingPlace;

// A forwarded request waiting for the sidecar's answer, watched for its client leaving (closing, or
// ending only its sending side, as a reverse proxy takes a half-close by default).
struct WaitingRequest
    : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
  explicit WaitingRequest(boost::asio::ip::tcp::socket::native_handle_type c, Connection* owner = nullptr,
                          bool input_kept = false)
      : client(c), conn(owner), keeps_input(input_kept) {}
  boost::asio::ip::tcp::socket::native_handle_type client;
  Connection* conn;  // the connection's task owns the client, when there is one
  bool keeps_input;  // an upgrade: what the client sent behind it goes on after a 101
  // Where an upgrade's later bytes may be read into while it waits, if anywhere (see peer_closed).
  std::string* kept_input = nullptr;
  WaitingPlace* place = nullptr;  // given back the moment its client is seen gone
  SendWatch send;
};
using WaitingRequests =
    boost::intrusive::list<WaitingRequest, boost::intrusive::constant_time_size<false>>;

// One of the proxy's event loops as one proxy uses it. Everything in it but its counters is touched on the
// loop's own thread only.
struct ProxyShard {
  ProxyShard(boost::asio::io_context& io, SidecarUrl url, const ProxyLimits& limits)
      : executor(io.get_executor()), client(executor, std::move(url), limits) {}
  boost::asio::any_io_executor executor;
  UpstreamClient client;  // its keep-alive pool serves this loop only
  std::optional<boost::asio::ip::tcp::acceptor> listener;  // one per loop where each loop listens; else on the first
  PendingRequests pending;                  // heads and bodies still arriving
  WaitingRequests waiting;                  // forwarded, waiting for the sidecar
  bool sweeping = false;                    // a task drops the pending past their deadline and the
                                            // waiting whose client left, while there are any
  boost::asio::steady_timer* sweep_timer = nullptr;  // that task's, while it runs
  std::unordered_set<Connection*> open;     // every connection, for the stop
  AssetAnswers assets;
  std::atomic<std::size_t> active{0};       // open connections, read by the choice of loop at the accept
  std::atomic<std::size_t> accepted{0};     // connections this loop took to serve, ever
  std::size_t next_hand = 0;                // where this loop's search for a loop to hand a connection to starts
  bool handing_out = false;                 // a burst steered here is handed to other loops, until its queue is empty
  std::list<Connection*> lingering;         // connections in their lingering close, oldest first
  bool stopping = false;

  // The pending request nearest its deadline, its entry brought up to date; end() when none.
  PendingRequests::iterator nearest_due(const ProxyLimits& limits);
  // Drops the pending request nearest its deadline (the oldest head, or the oldest slowest body);
  // false when there is none.
  bool drop_nearest_due(const ProxyLimits& limits);
  void leave_pending(Connection& c);
  // Counts `c` among the lingering closes; past the loop's share the oldest one ends.
  void enter_lingering(Connection& c, std::size_t share);
  void leave_lingering(Connection& c);
  // Abandons the waiting requests whose client has closed its connection.
  void abandon_left();
};

// Read-only after start but for the counters; shared by every task of one proxy.
struct ProxyState {
  std::string url;
  std::string upstream_authority;  // "127.0.0.1:<sidecar port>"
  std::uint16_t upstream_port = 0;
  std::string session_cookie;      // the Cookie value every forwarded request and tunnel carries
  std::uint16_t port = 0;          // our own
  std::string own_origin;          // "http://127.0.0.1:<port>"
  std::string frontend_origin;
  ProxyLimits limits;
  std::size_t pending_per_loop = 1;  // the share of pending requests each loop may hold
  std::size_t lingering_per_loop = 1;  // and of lingering closes
  std::size_t max_waiting = 1;       // requests waiting for the sidecar, all loops together
  std::unique_ptr<FileServer> files;
  std::vector<std::unique_ptr<ProxyShard>> shards;  // one per event loop
  mutable TunnelSlots tunnels;

  // Requests waiting for the sidecar, all loops together.
  std::atomic<std::size_t> waiting{0};

  // Open connections (see OpenConnection), whether new connections are spread over every loop and how
  // many in a row came while none was open or queued. Every loop reads them without a lock; one switch
  // at a time happens under `steer_mu`.
  std::atomic<std::size_t> open_connections{0};
  std::atomic<bool> spread{false};
  std::atomic<std::size_t> idle_arrivals{0};
  vk::Mutex steer_mu;
  // A connection accepted on `on` while `queued` more wait at its listener, before it is counted open:
  // spreads new connections when the proxy is busy, steers them to the first loop again once it is idle.
  void note_arrival(ProxyShard& on, std::size_t queued);
  // Spreads new connections over every loop, or sends them all to the first; `on` is the caller's loop.
  void steer(ProxyShard& on, bool spread_them) TS_EXCLUDES(steer_mu);

  // Tasks of this proxy still running on its loops; stop_proxy() waits for none. `live` is counted
  // without the lock; the last task to end takes it to wake stop_proxy().
  std::atomic<std::size_t> live{0};
  vk::Mutex mu;
  std::condition_variable idle;
  bool stop_requested TS_GUARDED_BY(mu) = false;
  void task_started() { live.fetch_add(1, std::memory_order_relaxed); }
  void task_ended() TS_EXCLUDES(mu);
};

// Closes the listeners and every connection of `st`, and waits until none of its tasks runs. Any thread
// but its loops.
void stop_proxy(const std::shared_ptr<ProxyState>& st) TS_EXCLUDES(st->mu);

// A place among the requests waiting for the sidecar (all loops together), held until the answer's head
// came; empty when the cap is reached. Any thread.
class WaitingPlace {
 public:
  explicit WaitingPlace(ProxyState& st);
  WaitingPlace(WaitingPlace&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  WaitingPlace& operator=(WaitingPlace&&) = delete;
  ~WaitingPlace() { release(); }
  explicit operator bool() const { return st_ != nullptr; }
  void release();

 private:
  ProxyState* st_;
};

// What a request past the cap of waiting requests gets: 503 at once.
Response waiting_cap_answer(const Cors& cors, const ProxyState& st);

// Counts `c` among the requests still arriving (head or body), by its deadline; past the loop's share
// the one nearest its deadline goes. On the connection's loop.
void enter_pending(Connection& c, const std::shared_ptr<ProxyState>& owner);

// Sends every new connection to the first loop, or spreads them over all loops again; any loop's
// listener switches the whole port. Where one listener hands connections out itself, nothing to do.
void steer_connections(ProxyShard& on, bool spread);

// Starts the loop's sweep unless it runs: it drops pending requests past their deadline and abandons
// waiting ones whose client left, for as long as there are any.
void ensure_sweep(const std::shared_ptr<ProxyState>& st, ProxyShard& shard);

// A task's failure on stderr: it ends that task only.
void log_failure(std::string_view where, std::exception_ptr e);

// Runs `task` on `ex` as one of the proxy's tasks, which stop_proxy() waits for.
template <class Awaitable>
inline void spawn_task(const std::shared_ptr<ProxyState>& st, const boost::asio::any_io_executor& ex, Awaitable task,
                std::string_view what) {
  st->task_started();
  boost::asio::co_spawn(ex, std::move(task), [st, what](std::exception_ptr e) {
    if (e) log_failure(what, e);
    st->task_ended();
  });
}

}  // namespace vorkel::proxy
