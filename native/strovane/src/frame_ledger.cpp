/*
 * Keeps one connection's accounts. allocate turns a producer's request into a budget reservation,
 * hold records a received frame against a granted allocation, hand_over marks it delivered for
 * JavaScript, and take_source or release drop its resource and bytes. Allocations stay reserved
 * until retire takes them out or retire_idle cancels those no resource-holding frame uses, which
 * release does once the ledger is inactive. On path 3 each allocation also grows the shared relay
 * texture and readback pools, so every pooled object is paid for. Each release wakes the drain
 * waiters.
 */
#include "frame_ledger.hpp"

#include <stdexcept>
#include <utility>

#include "packet.hpp"
#include "platform.hpp"

namespace zyr_strovane {

void notify_waiters(DrainSignal& drain) {
  vk::MutexLock lock(drain.mutex);
  drain.cv.notify_all();
}

uint32_t path_copies(uint32_t path) {
  if (path > 3) throw std::logic_error("Unknown native presentation path");
  // Path 2 counts two copies and paths 0, 1 and 3 count one; any path above 3 throws.
  return path == 2 ? 2 : 1;
}

uint64_t view_budget(uint32_t path, uint32_t max_frames, uint64_t channel_budget) {
  switch (path) {
    case 0:
    case 1:
      return channel_budget;
    case 2:
      // Path 2 pays for two copies, so views get only half of the channel.
      return channel_budget / 2;
    case 3:
      // Path 3 splits the channel into 2*max_frames+2 shares and lets allocations use max_frames
      // of them. For example, budget 1000 with max_frames 4 gives 1000/10*4 = 400. The other
      // max_frames+2 shares cover the pooled textures and readbacks.
      return (channel_budget / (2 * max_frames + 2)) * max_frames;
    default:
      throw std::logic_error("Unknown native presentation path");
  }
}

FrameLedger::FrameLedger(std::shared_ptr<Budget> b, std::shared_ptr<DrainSignal> d, const LedgerLimits& l)
    : budget(std::move(b)), drain(std::move(d)), limits(l) {}

FrameLedger::~FrameLedger() {
  // Held resources go back first; then the budget's lock is taken once to cancel every remaining
  // allocation.
  for (auto& [id, frame] : held) release_resource(frame.resource);
  vk::MutexLock lock(budget->mutex);
  for (auto& [id, reservation] : allocations) budget->cancel_locked(*reservation);
}

bool FrameLedger::release(uint64_t delivery_id, bool only_delivered, uint64_t* frame_id) {
  uintptr_t resource = 0;
  {
    vk::MutexLock lock(mutex);
    auto it = held.find(delivery_id);
    // With only_delivered set, a frame not yet handed over stays in place and false is returned.
    if (it == held.end() || (only_delivered && !it->second.delivered)) return false;
    resource = it->second.resource;
    // A zero resource was already taken by take_source, which subtracted its bytes then, so they
    // are not subtracted twice here.
    if (resource != 0) {
      held_bytes -= it->second.bytes;
      if (frame_id != nullptr) *frame_id = it->second.frame_id;
    }
    held.erase(it);
  }
  // This runs after the ledger's lock has been dropped.
  release_resource(resource);
  // Once the ledger is inactive, allocations that this release left unused are cancelled at once.
  if (!active) retire_idle();
  notify_waiters(*drain);
  return true;
}

bool FrameLedger::in_use_locked(uint64_t allocation_id) {
  for (auto& [delivery, frame] : held) {
    // A frame whose source was taken no longer pins its allocation.
    if (frame.resource != 0 && frame.allocation_id == allocation_id) return true;
  }
  return false;
}

void FrameLedger::retire_idle_locked() {
  // Lock order here is the ledger's mutex first, then the budget's.
  vk::MutexLock budget_lock(budget->mutex);
  for (auto it = allocations.begin(); it != allocations.end();) {
    if (in_use_locked(it->first)) {
      ++it;
      continue;
    }
    budget->cancel_locked(*it->second);
    it = allocations.erase(it);
  }
}

void FrameLedger::retire_idle() {
  vk::MutexLock lock(mutex);
  retire_idle_locked();
}

bool FrameLedger::empty() {
  vk::MutexLock lock(mutex);
  return held.empty();
}

bool FrameLedger::allocate(uint64_t allocation_id, uint64_t bytes, const std::shared_ptr<GrantWake>& wake) {
  vk::MutexLock lock(mutex);
  uint64_t sum = 0;
  // The sum is in view bytes: each reservation's bytes divided by copies.
  for (auto& [allocation, reservation] : allocations) sum += reservation->bytes / limits.copies;
  const uint64_t limit = view_budget(limits.path, limits.max_frames, limits.channel_budget);
  // bytes <= limit is checked before sum <= limit - bytes, so the subtraction cannot wrap. For
  // example, with limit 400 and sum 300, 100 bytes pass and 101 fail. On path 3 each allocation is
  // also capped at one share, so the pooled growth still fits the channel.
  const bool accepted =
      allocation_id != 0 && allocations.count(allocation_id) == 0 && allocations.size() < limits.max_frames &&
      bytes != 0 && bytes <= limit && sum <= limit - bytes &&
      (limits.path != 3 || bytes <= limits.channel_budget / (2 * uint64_t{limits.max_frames} + 2));
  if (!accepted) return false;
  // Path 3 reserves the requested bytes plus the pool growth; other paths reserve bytes times
  // copies.
  allocations[allocation_id] = limits.path == 3 ? reserve_relay_locked(allocation_id, bytes, wake)
                                                : reserve(*budget, allocation_id, bytes * limits.copies, wake);
  return true;
}

std::shared_ptr<Reservation> FrameLedger::reserve_relay_locked(uint64_t allocation_id, uint64_t bytes,
                                                               const std::shared_ptr<GrantWake>& wake) {
  auto reservation = std::make_shared<Reservation>();
  reservation->allocation_id = allocation_id;
  reservation->bytes = bytes;
  reservation->wake = wake;
  std::vector<std::shared_ptr<Reservation>> group{reservation};
  // The pools are made once: max_frames textures and two readbacks.
  if (textures.empty()) {
    for (uint32_t i = 0; i < limits.max_frames; ++i) {
      textures.push_back(std::make_shared<RelayStorage<RelayTexture>>(budget));
    }
    for (int i = 0; i < 2; ++i) readbacks.push_back(std::make_shared<RelayStorage<RelayReadback>>(budget));
  }
  // Every pooled object is paid for at the largest relay allocation seen.
  if (bytes > relay_slot_bytes) {
    // Only the difference is added to each pooled object. For example, with slot 300 and a new
    // 500-byte allocation, each of the max_frames+2 objects gets a 200-byte reservation, and the
    // slot becomes 500.
    const uint64_t growth_bytes = bytes - relay_slot_bytes;
    auto grow = [&](auto& storages) {
      for (auto& storage : storages) {
        auto growth = std::make_shared<Reservation>();
        growth->bytes = growth_bytes;
        storage->reservations.push_back(growth);
        group.push_back(growth);
      }
    };
    grow(textures);
    grow(readbacks);
    relay_slot_bytes = bytes;
  }
  // The allocation's reservation and every growth are queued on the budget together as one group.
  budget->enqueue(group);
  return reservation;
}

bool FrameLedger::retire(uint64_t allocation_id, std::shared_ptr<Reservation>& reservation) {
  vk::MutexLock lock(mutex);
  // A frame that still holds its resource keeps the allocation from retiring.
  if (in_use_locked(allocation_id)) return false;
  auto it = allocations.find(allocation_id);
  // An unknown id still returns true and leaves `reservation` untouched.
  if (it != allocations.end()) {
    reservation = it->second;
    allocations.erase(it);
  }
  return true;
}

void FrameLedger::restore(uint64_t allocation_id, std::shared_ptr<Reservation> reservation) {
  vk::MutexLock lock(mutex);
  allocations[allocation_id] = std::move(reservation);
}

bool FrameLedger::hold(uint64_t delivery_id, const HeldFrame& frame) {
  vk::MutexLock lock(mutex);
  auto allocation = allocations.find(frame.allocation_id);
  size_t holding = 0;
  bool duplicate = false;
  for (auto& [delivery, other] : held) {
    if (other.resource == 0) continue;
    ++holding;
    // A second frame on an allocation or frame id that is already held is refused.
    if (other.allocation_id == frame.allocation_id || other.frame_id == frame.frame_id) duplicate = true;
  }
  const uint64_t channel_budget = limits.channel_budget;
  // The allocation must be granted and large enough for the frame in view bytes. held_bytes is
  // compared by subtraction after the frame.bytes check, so it cannot wrap. The delivery id must
  // not exceed max_safe_integer.
  const bool accepted = allocation != allocations.end() && allocation->second->granted &&
                        frame.bytes <= allocation->second->bytes / limits.copies && holding < limits.max_frames &&
                        frame.bytes <= channel_budget && held_bytes <= channel_budget - frame.bytes &&
                        delivery_id <= max_safe_integer && !duplicate;
  if (!accepted) return false;
  held[delivery_id] = frame;
  held_bytes += frame.bytes;
  return true;
}

std::vector<std::shared_ptr<Reservation>> FrameLedger::unsent_grants() {
  std::vector<std::shared_ptr<Reservation>> ready;
  vk::MutexLock lock(mutex);
  for (auto& [allocation, reservation] : allocations) {
    // The list is taken under the lock; grant_sent marks each one afterwards.
    if (reservation->granted && !reservation->grant_sent(mutex)) ready.push_back(reservation);
  }
  return ready;
}

void FrameLedger::grant_sent(Reservation& reservation) {
  vk::MutexLock lock(mutex);
  reservation.set_grant_sent(mutex);
}

void FrameLedger::attach_copy(uint64_t delivery_id, std::shared_ptr<RelayTexture> target) {
  vk::MutexLock lock(mutex);
  auto it = held.find(delivery_id);
  if (it != held.end()) it->second.copy_target = std::move(target);
}

void FrameLedger::attach_relay(uint64_t delivery_id, std::shared_ptr<RelayStorage<RelayTexture>> slot) {
  vk::MutexLock lock(mutex);
  auto it = held.find(delivery_id);
  if (it != held.end()) it->second.relay_texture = std::move(slot);
}

bool FrameLedger::take_source(uint64_t delivery_id, uintptr_t& resource, uint64_t& frame_id) {
  vk::MutexLock lock(mutex);
  auto it = held.find(delivery_id);
  if (it == held.end()) return false;
  // The resource leaves the frame, but the entry stays with its copy target and relay slot until
  // release; its bytes stop counting now.
  resource = std::exchange(it->second.resource, 0);
  held_bytes -= it->second.bytes;
  frame_id = it->second.frame_id;
  return true;
}

namespace {
template <typename Value>
std::shared_ptr<RelayStorage<Value>> first_free(const std::vector<std::shared_ptr<RelayStorage<Value>>>& pool) {
  for (auto& storage : pool) {
    // A storage is free when its use_count is one, meaning only the pool refers to it.
    if (storage_free(storage)) return storage;
  }
  return nullptr;
}
}  // namespace

std::shared_ptr<RelayStorage<RelayTexture>> FrameLedger::free_relay_texture() {
  vk::MutexLock lock(mutex);
  return first_free(textures);
}

std::shared_ptr<RelayStorage<RelayReadback>> FrameLedger::free_relay_readback() {
  vk::MutexLock lock(mutex);
  return first_free(readbacks);
}

RelayTexturePool FrameLedger::relay_textures() {
  vk::MutexLock lock(mutex);
  // The copied vector holds shared pointers, so while the caller keeps it every storage counts as
  // in use.
  return textures;
}

RelayReadbackPool FrameLedger::relay_readbacks() {
  vk::MutexLock lock(mutex);
  return readbacks;
}

void FrameLedger::clear_relay_pools() {
  vk::MutexLock lock(mutex);
  readbacks.clear();
  // Dropping the pools' references destroys each storage nothing else holds, and its destructor
  // cancels the reservations that paid for it.
  textures.clear();
}

FrameLedger::HandOver FrameLedger::hand_over(uint64_t delivery_id, Clock::time_point expiry) {
  vk::MutexLock lock(mutex);
  // The checks run in order: stopped delivery refuses, a past expiry reports expired, and a frame
  // no longer held refuses.
  if (!delivering) return HandOver::refused;
  if (Clock::now() >= expiry) return HandOver::expired;
  auto it = held.find(delivery_id);
  if (it == held.end()) return HandOver::refused;
  it->second.delivered = true;
  return HandOver::delivered;
}

}  // namespace zyr_strovane
