// A connection's books: the allocations the producer was granted, the frames the receiver holds
// for JavaScript, and on the relay path the pooled relay storage those allocations pay for. One
// mutex guards all of it; every step below takes it itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "budget.hpp"
#include "gpu_ops.hpp"
#include <vk/thread_annotations.hpp>

namespace zyr_strovane {

using Clock = std::chrono::steady_clock;

struct DrainSignal {
  vk::Mutex mutex;
  std::condition_variable cv;
};
void notify_waiters(DrainSignal& drain);

struct HeldFrame {
  uintptr_t resource = 0;
  uint64_t bytes = 0;
  uint64_t allocation_id = 0;
  uint64_t frame_id = 0;
  bool delivered = false;
  // Keep the receiver's copy of the frame alive while JavaScript holds it.
  std::shared_ptr<RelayTexture> copy_target;
  std::shared_ptr<RelayStorage<RelayTexture>> relay_texture;
};

// What the handshake settled for the ledger's connection.
struct LedgerLimits {
  uint32_t max_frames = 1;
  uint64_t channel_budget = 1;
  uint32_t path = 0;
  uint32_t copies = 1;
};

using RelayTexturePool = std::vector<std::shared_ptr<RelayStorage<RelayTexture>>>;
using RelayReadbackPool = std::vector<std::shared_ptr<RelayStorage<RelayReadback>>>;

class FrameLedger {
 public:
  FrameLedger(std::shared_ptr<Budget> budget, std::shared_ptr<DrainSignal> drain, const LedgerLimits& limits);
  FrameLedger(const FrameLedger&) = delete;
  FrameLedger& operator=(const FrameLedger&) = delete;
  ~FrameLedger();

  // Any thread. True if a frame was removed; `frame_id` gets its id when it still held a resource.
  bool release(uint64_t delivery_id, bool only_delivered, uint64_t* frame_id) TS_EXCLUDES(mutex);
  // Cancels the allocations that no resource-holding frame uses. Any thread.
  void retire_idle() TS_EXCLUDES(mutex);
  bool empty() TS_EXCLUDES(mutex);

  // The packet thread. ALLOCATE: false when the request breaks the limits or reuses an id. A
  // reservation is queued on the budget; on the relay path it also pays for the pooled storage.
  bool allocate(uint64_t allocation_id, uint64_t bytes, const std::shared_ptr<GrantWake>& wake) TS_EXCLUDES(mutex);
  // RETIRE: false while a held frame uses the allocation; otherwise `reservation` is what it took
  // out (none: the id was unknown).
  bool retire(uint64_t allocation_id, std::shared_ptr<Reservation>& reservation) TS_EXCLUDES(mutex);
  // Puts back what retire took out, when its retirement could not be queued.
  void restore(uint64_t allocation_id, std::shared_ptr<Reservation> reservation) TS_EXCLUDES(mutex);
  // FRAME: holds the frame under `delivery_id`; false when it breaks its allocation or the limits.
  bool hold(uint64_t delivery_id, const HeldFrame& frame) TS_EXCLUDES(mutex);

  // The writer thread: granted reservations whose GRANT is not sent yet, and marking one sent.
  std::vector<std::shared_ptr<Reservation>> unsent_grants() TS_EXCLUDES(mutex);
  void grant_sent(Reservation& reservation) TS_EXCLUDES(mutex);

  // The GPU worker: what keeps a held frame's delivered texture alive, and on the relay path its
  // source handed back early (false: the frame is gone).
  void attach_copy(uint64_t delivery_id, std::shared_ptr<RelayTexture> target) TS_EXCLUDES(mutex);
  void attach_relay(uint64_t delivery_id, std::shared_ptr<RelayStorage<RelayTexture>> slot) TS_EXCLUDES(mutex);
  bool take_source(uint64_t delivery_id, uintptr_t& resource, uint64_t& frame_id) TS_EXCLUDES(mutex);
  // The relay pools. A storage is free while only its pool refers to it; counts change only
  // under the ledger's mutex, where held frames let theirs go.
  std::shared_ptr<RelayStorage<RelayTexture>> free_relay_texture() TS_EXCLUDES(mutex);
  std::shared_ptr<RelayStorage<RelayReadback>> free_relay_readback() TS_EXCLUDES(mutex);
  RelayTexturePool relay_textures() TS_EXCLUDES(mutex);
  RelayReadbackPool relay_readbacks() TS_EXCLUDES(mutex);
  void clear_relay_pools() TS_EXCLUDES(mutex);

  // The JavaScript thread, handing a frame event over: marks the frame delivered.
  enum class HandOver { delivered, expired, refused };
  HandOver hand_over(uint64_t delivery_id, Clock::time_point expiry) TS_EXCLUDES(mutex);

  const std::shared_ptr<Budget> budget;
  const std::shared_ptr<DrainSignal> drain;
  // The producer may send and be sent to: set by the receiver around the handshake, cleared at the end.
  std::atomic<bool> active{false};
  // Frames may still go to JavaScript; cleared once, when the connection stops.
  std::atomic<bool> delivering{true};

 private:
  void retire_idle_locked() TS_REQUIRES(mutex);
  bool in_use_locked(uint64_t allocation_id) TS_REQUIRES(mutex);
  std::shared_ptr<Reservation> reserve_relay_locked(uint64_t allocation_id, uint64_t bytes,
                                                    const std::shared_ptr<GrantWake>& wake) TS_REQUIRES(mutex);

  const LedgerLimits limits;
  vk::Mutex mutex;
  std::map<uint64_t, HeldFrame> held TS_GUARDED_BY(mutex);
  std::map<uint64_t, std::shared_ptr<Reservation>> allocations TS_GUARDED_BY(mutex);
  uint64_t held_bytes TS_GUARDED_BY(mutex) = 0;
  // Made at the first relay allocation; cleared by the GPU worker at its end.
  RelayTexturePool textures TS_GUARDED_BY(mutex);
  RelayReadbackPool readbacks TS_GUARDED_BY(mutex);
  uint64_t relay_slot_bytes TS_GUARDED_BY(mutex) = 0;
};

uint32_t path_copies(uint32_t path);
uint64_t view_budget(uint32_t path, uint32_t max_frames, uint64_t channel_budget);

}  // namespace zyr_strovane
