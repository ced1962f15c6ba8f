// Requests being read or answered, counted across the proxy's loops, which decides where the kernel
// puts new connections: while only a few are in flight, every new connection goes to the first loop,
// so one thread with warm caches serves a client that sends one request after another, instead of a
// sleeping thread on another core being woken for each; past kSpreadFrom in flight (open tunnels
// counted) they spread over every loop again, until kSteerAfter requests in a row come while none is
// in flight.
#pragma once

#include <cstddef>
#include <utility>

namespace vorkel::proxy {

struct ProxyShard;
struct ProxyState;

inline constexpr std::size_t kSpreadFrom = 4;
inline constexpr std::size_t kSteerAfter = 8;

// One request in flight, from its accept until it is answered or becomes a tunnel; it moves with its
// request to the loop that serves it.
class InFlight {
 public:
  InFlight() = default;
  InFlight(ProxyState& st, ProxyShard& shard);
  InFlight(InFlight&& o) noexcept : st_(std::exchange(o.st_, nullptr)), shard_(o.shard_) {}
  InFlight& operator=(InFlight&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::exchange(o.st_, nullptr);
      shard_ = o.shard_;
    }
    return *this;
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { release(); }

  void release();

 private:
  ProxyState* st_ = nullptr;
  ProxyShard* shard_ = nullptr;
};

}  // namespace vorkel::proxy
