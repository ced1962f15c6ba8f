// Shared byte budget: reservations are granted first come, first served, a whole group at a
// time, never overtaking. Lock order: ledger mutex -> Budget::mutex -> GrantWake::mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "packet.hpp"

namespace zyr_strovane {

// One per connection: wakes its writer thread for grants and queued packets.
struct GrantWake {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Packet> outgoing;
  bool grant_pending = false;
  bool stopped = false;
};

struct Reservation {
  uint64_t allocation_id = 0;
  uint64_t bytes = 0;
  std::atomic<bool> granted{false};  // read by the writer without the budget mutex
  bool grant_sent = false;           // writer thread only, under the ledger mutex
  bool cancelled = false;            // budget mutex
  std::weak_ptr<GrantWake> wake;
};

using ReservationGroup = std::vector<std::weak_ptr<Reservation>>;

class Budget {
 public:
  explicit Budget(uint64_t limit) : limit(limit) {}

  // Appends one group and grants what fits. Any thread; takes `mutex`.
  void enqueue(const std::vector<std::shared_ptr<Reservation>>& members);
  // Cancels (idempotent) and grants what then fits. Any thread; takes `mutex`.
  void release(const std::shared_ptr<Reservation>& reservation);
  // Grants waiting groups in order; the caller holds `mutex`.
  void advance();
  // Cancel steps with `mutex` already held.
  void cancel_locked(Reservation& reservation);

  uint64_t used_bytes();

  const uint64_t limit;
  uint64_t used = 0;
  std::mutex mutex;
  std::deque<ReservationGroup> groups;
};

// A reservation for one allocation of `bytes`, queued as a group of its own.
std::shared_ptr<Reservation> reserve(Budget& budget, uint64_t allocation_id, uint64_t bytes,
                                     const std::shared_ptr<GrantWake>& wake);

}  // namespace zyr_strovane
