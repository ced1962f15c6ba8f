// Open connections, the load that decides where new ones go. On Linux every loop listens on the port
// and the kernel picks the listener: while the proxy is all but idle every new connection goes to the
// first loop, so one thread with warm caches serves a client that sends one request after another,
// instead of a sleeping thread on another core being woken for each. Once kSpreadFrom connections are
// open or queued at once (tunnels and requests being answered alike) they spread over every loop
// again, until kSteerAfter connections in a row come to a proxy with none open or queued. Besides, a
// burst that came to the first loop while steering (connections queued behind the one it takes) is
// handed out to the other loops, and a loop that already serves a connection hands a new tunnel to an
// idle loop.
#pragma once

#include <cstddef>
#include <utility>

namespace vorkel::proxy {

struct ProxyShard;
struct ProxyState;

inline constexpr std::size_t kSpreadFrom = 2;
inline constexpr std::size_t kSteerAfter = 8;

// One open connection, counted on the loop that serves it and in the proxy, from its accept until it
// is closed (or its answer is written and only the close is left).
class OpenConnection {
 public:
  OpenConnection() = default;
  OpenConnection(ProxyState& st, ProxyShard& shard);
  OpenConnection(OpenConnection&& o) noexcept : st_(std::exchange(o.st_, nullptr)), shard_(o.shard_) {}
  OpenConnection& operator=(OpenConnection&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::exchange(o.st_, nullptr);
      shard_ = o.shard_;
    }
    return *this;
  }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
  ~OpenConnection() { release(); }
  explicit operator bool() const { return st_ != nullptr; }

  void release();

 private:
  ProxyState* st_ = nullptr;
  ProxyShard* shard_ = nullptr;
};

}  // namespace vorkel::proxy
