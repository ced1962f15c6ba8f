// Shared byte budget: reservations are granted first come, first served, a whole group at a
// time, never overtaking. Lock order: ledger mutex -> Budget::mutex -> GrantWake::mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "packet.hpp"
#include <vk/thread_annotations.hpp>

namespace zyr_strovane {

// One per connection: wakes its writer thread for grants and queued packets.
struct GrantWake {
  vk::Mutex mutex;
  std::condition_variable cv;
  std::deque<Packet> outgoing TS_GUARDED_BY(mutex);
  bool grant_pending TS_GUARDED_BY(mutex) = false;
  bool stopped TS_GUARDED_BY(mutex) = false;
};

struct Reservation {
  uint64_t allocation_id = 0;
  uint64_t bytes = 0;
  std::atomic<bool> granted{false};  // read by the writer without the budget mutex
  std::weak_ptr<GrantWake> wake;

  // Flags guarded by the lock of another object, which each use names.
  bool grant_sent(const vk::Mutex& ledger_mutex) const TS_REQUIRES(ledger_mutex) { return grant_sent_; }
  void set_grant_sent(const vk::Mutex& ledger_mutex) TS_REQUIRES(ledger_mutex) { grant_sent_ = true; }
  bool cancelled(const vk::Mutex& budget_mutex) const TS_REQUIRES(budget_mutex) { return cancelled_; }
  void cancel(const vk::Mutex& budget_mutex) TS_REQUIRES(budget_mutex) { cancelled_ = true; }

 private:
  bool grant_sent_ = false;  // the writer thread's, under its ledger's mutex
  bool cancelled_ = false;   // under its budget's mutex
};

using ReservationGroup = std::vector<std::weak_ptr<Reservation>>;

class Budget {
 public:
  explicit Budget(uint64_t limit) : limit(limit) {}

  // Appends one group and grants what fits. Any thread; takes `mutex`.
  void enqueue(const std::vector<std::shared_ptr<Reservation>>& members) TS_EXCLUDES(mutex);
  // Cancels (idempotent) and grants what then fits. Any thread; takes `mutex`.
  void release(const std::shared_ptr<Reservation>& reservation) TS_EXCLUDES(mutex);
  // Grants waiting groups in order.
  void advance() TS_REQUIRES(mutex);
  // Cancel steps with `mutex` already held.
  void cancel_locked(Reservation& reservation) TS_REQUIRES(mutex);

  uint64_t used_bytes() TS_EXCLUDES(mutex);

  const uint64_t limit;
  vk::Mutex mutex;
  uint64_t used TS_GUARDED_BY(mutex) = 0;
  std::deque<ReservationGroup> groups TS_GUARDED_BY(mutex);
};

// A reservation for one allocation of `bytes`, queued as a group of its own.
std::shared_ptr<Reservation> reserve(Budget& budget, uint64_t allocation_id, uint64_t bytes,
                                     const std::shared_ptr<GrantWake>& wake);

}  // namespace zyr_strovane
