// The GPU steps of the receiver's worker, behind one interface: the Windows build answers them
// with Direct3D 11, the native tests with a scripted fake. Every step answers at once (done, not
// yet, or a failure whose text reaches JavaScript); none waits for submitted GPU work, only for
// the producer's keyed mutex up to the frame's deadline. Only the connection's GPU worker calls
// them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "budget.hpp"
#include <vk/result.hpp>

namespace zyr_strovane {

// Opaque GPU objects: each implementation derives its own and casts back.
struct RelayDevice {
  virtual ~RelayDevice() = default;
};
// A receiver-owned shareable keyed-mutex texture on the presentation adapter.
struct RelayTexture {
  virtual ~RelayTexture() = default;
};
// The producer's texture of one allocation, kept open on the producer's adapter.
struct RelaySource {
  virtual ~RelaySource() = default;
};
// A CPU-readable staging copy on the producer's adapter.
struct RelayReadback {
  virtual ~RelayReadback() = default;
};

// Something the worker can sleep on: a Windows handle or a descriptor. No value: none.
using WaitHandle = intptr_t;
inline constexpr WaitHandle no_wait_handle = -1;

// What a received texture turned out to be: its adapter and whether it has a keyed mutex.
struct SourceTexture {
  std::string adapter;
  bool keyed_mutex = false;
};

class GpuOps {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~GpuOps() = default;

  // Validates a received frame texture and waits (up to the deadline) for the producer to let it go.
  virtual vk::Result<SourceTexture> resource_dimensions(uintptr_t handle, uint32_t width, uint32_t height,
                                                        uint32_t stride, TimePoint deadline) = 0;
  // True when there is no texture or its last GPU work has finished (or its device is gone).
  virtual bool gpu_completion_done(RelayTexture* texture) = 0;
  // The completion event, only while its work is pending and the event armed.
  virtual WaitHandle completion_event(RelayTexture& texture) = 0;
  virtual WaitHandle completion_event(RelayReadback& readback) = 0;
  virtual uintptr_t shared_handle(RelayTexture& texture) = 0;

  // Copy path: attaches the received texture as the copy source of `texture` (made on first use).
  virtual vk::Result<void> open_relay_source(uintptr_t handle, uint32_t width, uint32_t height,
                                             const std::string& presentation, TimePoint deadline,
                                             const std::atomic<bool>& stop, std::shared_ptr<RelayDevice>& device,
                                             std::shared_ptr<RelayTexture>& texture) = 0;
  // Runs an attached copy and finishes a submitted copy or upload: true done, false not yet.
  virtual vk::Result<bool> relay_copy(RelayTexture& texture, const std::atomic<bool>& stop, TimePoint deadline) = 0;

  // Relay path, step 1: opens (or reuses `source`) and starts the staging copy into `readback`.
  virtual vk::Result<SourceTexture> prepare_relay_source(uintptr_t handle, uint32_t width, uint32_t height,
                                                         uint32_t stride, std::shared_ptr<RelayReadback>& readback,
                                                         std::shared_ptr<RelaySource>& source,
                                                         TimePoint deadline) = 0;
  // Step 2: true finished (forced: also on a removed device), false not yet.
  virtual vk::Result<bool> release_readback(RelayReadback* readback, bool force) = 0;
  // Step 3: uploads the staged pixels into `texture`: true submitted, false not yet.
  virtual vk::Result<bool> map_relay_readback(RelayReadback& readback, uint32_t width, uint32_t height,
                                              const std::string& presentation, std::shared_ptr<RelayDevice>& device,
                                              std::shared_ptr<RelayTexture>& texture, TimePoint deadline,
                                              const std::atomic<bool>& stop) = 0;
};

// The platform's GPU steps; null where the receiver has no GPU worker paths.
std::shared_ptr<GpuOps> platform_gpu_ops();

// One pooled relay object with the reservations that pay for it. Free while only its pool refers
// to it. Tear-down drops the object first, then gives its bytes back.
template <typename Value>
struct RelayStorage {
  explicit RelayStorage(std::shared_ptr<Budget> b) : budget(std::move(b)) {}
  RelayStorage(const RelayStorage&) = delete;
  RelayStorage& operator=(const RelayStorage&) = delete;
  ~RelayStorage() {
    value.reset();
    vk::MutexLock lock(budget->mutex);
    for (auto& reservation : reservations) budget->cancel_locked(*reservation);
  }

  std::shared_ptr<Value> value;
  std::shared_ptr<Budget> budget;
  std::vector<std::shared_ptr<Reservation>> reservations;
};

template <typename Value>
bool storage_free(const std::shared_ptr<RelayStorage<Value>>& storage) {
  return storage.use_count() == 1;
}

// The worker's sleep: a wake event, a one-shot timer and a wait on at most 64 handles.
class WorkerWait {
 public:
  static constexpr size_t max_handles = 64;
  // Fails with "Cannot create strovane GPU worker wake event or retry timer".
  static vk::Result<std::unique_ptr<WorkerWait>> create();
  // Owns both handles.
  WorkerWait(WaitHandle wake, WaitHandle timer) : wake_value(wake), timer_value(timer) {}
  WorkerWait(const WorkerWait&) = delete;
  WorkerWait& operator=(const WorkerWait&) = delete;
  ~WorkerWait();

  void wake();
  void reset();
  WaitHandle wake_handle() const;
  // One-shot, relative, in units of 100 ns (at least one); false when it cannot be armed.
  bool arm(std::chrono::nanoseconds due);
  WaitHandle timer_handle() const;
  // Until any one handle is signalled; false when the wait itself fails.
  bool wait(const std::vector<WaitHandle>& handles);

 private:
  WaitHandle wake_value = no_wait_handle;
  WaitHandle timer_value = no_wait_handle;
};

}  // namespace zyr_strovane
