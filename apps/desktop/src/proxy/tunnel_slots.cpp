/*
 * Counts admitted tunnels against a cap under one lock, and files those whose client has ended in
 * a map ordered by opening time. admit() evicts the oldest filed tunnel when full, and the drop
 * runs outside the lock on that connection's own executor.
 */
#include "tunnel_slots.hpp"

#include "connection.hpp"

#include <boost/asio/post.hpp>

namespace vorkel::proxy {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

bool TunnelSlots::admit(Slot& s, Connection& c) {
  s.conn = c.weak_from_this();
  s.executor = c.sock.get_executor();
  s.opened = Clock::now();
  std::weak_ptr<Connection> evicted;
  asio::any_io_executor evicted_on;
  {
    vk::MutexLock lock(mu_);
    if (open_ >= cap_) {
      if (ended_.empty()) return false;
      // The place of the oldest tunnel whose client has left goes to this one.
      Slot* oldest = ended_.begin()->second;
      ended_.erase(ended_.begin());
      oldest->ended.reset();
      oldest->counted = false;
      evicted = oldest->conn;
      evicted_on = oldest->executor;
      // The evicted slot's count is removed here, so its later leave() does not decrement open_
      // again.
      --open_;
    }
    ++open_;
    s.counted = true;
  }
  if (evicted_on) {
    asio::post(evicted_on, [evicted = std::move(evicted)] {
      // The weak pointer skips a connection already destroyed.
      if (auto c = evicted.lock()) c->drop();
    });
  }
  return true;
}

void TunnelSlots::client_ended(Slot& s) {
  vk::MutexLock lock(mu_);
  // An evicted or already filed slot is not filed again.
  if (s.counted && !s.ended) s.ended = ended_.emplace(s.opened, &s);
}

void TunnelSlots::leave(Slot& s) {
  vk::MutexLock lock(mu_);
  if (s.ended) ended_.erase(*s.ended);
  s.ended.reset();
  if (s.counted) --open_;
  s.counted = false;
}

std::size_t TunnelSlots::open() const {
  vk::MutexLock lock(mu_);
  return open_;
}

}  // namespace vorkel::proxy
