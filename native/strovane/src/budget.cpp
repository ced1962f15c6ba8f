/*
 * Grants reservations from a shared byte limit in strict queue order, one whole group at a time.
 * enqueue and release take the mutex and then call advance, which drops exhausted groups and
 * grants the front group only when all its live bytes fit, waking each member's writer.
 */
#include "budget.hpp"

namespace zyr_strovane {

void Budget::enqueue(const std::vector<std::shared_ptr<Reservation>>& members) {
  // Members are held weakly, so a reservation whose holders all drop it stops counting.
  ReservationGroup group(members.begin(), members.end());
  vk::MutexLock lock(mutex);
  groups.push_back(std::move(group));
  advance();
}

void Budget::advance() {
  while (!groups.empty()) {
    ReservationGroup& front = groups.front();
    std::vector<std::shared_ptr<Reservation>> live;
    uint64_t live_bytes = 0;
    for (auto& weak : front) {
      if (auto member = weak.lock(); member && !member->cancelled(mutex)) {
        live_bytes += member->bytes;
        live.push_back(std::move(member));
      }
    }
    // A group with no live bytes is discarded so it cannot block the groups behind it.
    if (live_bytes == 0) {
      groups.pop_front();
      continue;
    }
    // Example: limit 100, used 70, front needs 40: nothing is granted until 10 bytes are freed.
    if (live_bytes > limit - used) return;  // grants never overtake the front group
    for (auto& member : live) {
      used += member->bytes;
      member->granted = true;
      if (auto wake = member->wake.lock()) {
        vk::MutexLock wake_lock(wake->mutex);
        if (!wake->stopped) {
          wake->grant_pending = true;
          wake->cv.notify_one();
        }
      }
    }
    groups.pop_front();
  }
}

void Budget::cancel_locked(Reservation& reservation) {
  // Returning early keeps granted bytes from being subtracted twice.
  if (reservation.cancelled(mutex)) return;
  reservation.cancel(mutex);
  if (reservation.granted) used -= reservation.bytes;
  advance();
}

void Budget::release(const std::shared_ptr<Reservation>& reservation) {
  vk::MutexLock lock(mutex);
  cancel_locked(*reservation);
}

uint64_t Budget::used_bytes() {
  vk::MutexLock lock(mutex);
  return used;
}

std::shared_ptr<Reservation> reserve(Budget& budget, uint64_t allocation_id, uint64_t bytes,
                                     const std::shared_ptr<GrantWake>& wake) {
  auto reservation = std::make_shared<Reservation>();
  reservation->allocation_id = allocation_id;
  reservation->bytes = bytes;
  reservation->wake = wake;
  budget.enqueue({reservation});
  return reservation;
}

}  // namespace zyr_strovane
