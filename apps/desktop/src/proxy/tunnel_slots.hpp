// The proxy's open tunnels, across its loops. At the cap a tunnel whose client has ended its side makes
// room for a new one, the oldest such first; a tunnel still open both ways is never closed for a
// newcomer. Thread-safe; the lock is held for bookkeeping only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <vk/thread_annotations.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>

namespace vorkel::proxy {

struct Connection;

class TunnelSlots {
 public:
  // One tunnel's place, in its task's frame from admission to leave(). The first three are set by
  // admit() before the slot is shared; `counted` and `ended` change under the table's lock only.
  struct Slot {
    std::weak_ptr<Connection> conn;
    boost::asio::any_io_executor executor;
    std::chrono::steady_clock::time_point opened;
    bool counted = false;  // false once admitted and then evicted: its place went to a newcomer
    std::optional<std::multimap<std::chrono::steady_clock::time_point, Slot*>::iterator> ended;
  };
  void set_cap(std::size_t cap) {
    vk::MutexLock lock(mu_);
    cap_ = cap;
  }
  // False when the cap is reached by tunnels open both ways.
  bool admit(Slot& s, Connection& c);
  // The client ended its side: from now on the tunnel may be closed for a newcomer.
  void client_ended(Slot& s);
  void leave(Slot& s);
  std::size_t open() const;

 private:
  mutable vk::Mutex mu_;
  std::size_t cap_ TS_GUARDED_BY(mu_) = 1;
  std::size_t open_ TS_GUARDED_BY(mu_) = 0;
  std::multimap<std::chrono::steady_clock::time_point, Slot*> ended_ TS_GUARDED_BY(mu_);  // oldest first
};

}  // namespace vorkel::proxy
