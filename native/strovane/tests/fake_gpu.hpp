// A scripted GPU for the receiver's worker: each operation answers from its own script, one
// answer per call (result, delay before answering, error text, what it reports), then from its
// default. Relay textures may be held busy by number so that their copies and uploads do not
// finish until a test lets them. The calls are recorded in order.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gpu_ops.hpp"

namespace zyr_strovane::test {

// A forced readback is the stopped worker's poll; it answers from its own script.
enum class GpuOp { dimensions, open_source, copy, prepare, readback, forced_readback, map, count };

struct GpuAnswer {
  int result = 1;
  std::chrono::milliseconds delay{0};
  std::shared_future<void> hold;  // when given, the call waits for it after the delay
  std::string error;
  bool keyed = true;    // dimensions, prepare: the texture has a keyed mutex
  std::string adapter;  // dimensions, prepare: empty gives the fake's own adapter
};

class FakeGpu : public GpuOps {
 public:
  FakeGpu();

  void script(GpuOp op, std::vector<GpuAnswer> answers);
  void answer_by_default(GpuOp op, GpuAnswer answer);
  // Textures are numbered from 1 in the order they are made; a busy one never finishes its work.
  void set_busy(int texture, bool busy);
  void set_new_textures_busy(bool busy);
  // Every script dropped, every answer a success, nothing busy: outstanding work can finish.
  void finish_everything();
  std::vector<std::string> calls();
  size_t count(const std::string& call);

  std::string adapter = "0:1";
  // Given as every pending texture's completion event; no_wait_handle: the worker polls.
  std::atomic<WaitHandle> completion_handle{no_wait_handle};

  vk::Result<SourceTexture> resource_dimensions(uintptr_t handle, uint32_t width, uint32_t height, uint32_t stride,
                                                TimePoint deadline) override;
  bool gpu_completion_done(RelayTexture* texture) override;
  WaitHandle completion_event(RelayTexture& texture) override;
  WaitHandle completion_event(RelayReadback& readback) override;
  uintptr_t shared_handle(RelayTexture& texture) override;
  vk::Result<void> open_relay_source(uintptr_t handle, uint32_t width, uint32_t height, const std::string& presentation,
                                     TimePoint deadline, const std::atomic<bool>& stop,
                                     std::shared_ptr<RelayDevice>& device,
                                     std::shared_ptr<RelayTexture>& texture) override;
  vk::Result<bool> relay_copy(RelayTexture& texture, const std::atomic<bool>& stop, TimePoint deadline) override;
  vk::Result<SourceTexture> prepare_relay_source(uintptr_t handle, uint32_t width, uint32_t height, uint32_t stride,
                                                 std::shared_ptr<RelayReadback>& readback,
                                                 std::shared_ptr<RelaySource>& source, TimePoint deadline) override;
  vk::Result<bool> release_readback(RelayReadback* readback, bool force) override;
  vk::Result<bool> map_relay_readback(RelayReadback& readback, uint32_t width, uint32_t height,
                                      const std::string& presentation, std::shared_ptr<RelayDevice>& device,
                                      std::shared_ptr<RelayTexture>& texture, TimePoint deadline,
                                      const std::atomic<bool>& stop) override;

  static constexpr uintptr_t shared_handle_base = 0x5000;

 private:
  GpuAnswer next(GpuOp op, const std::string& call);
  // Fills empty slots; textures are numbered in the order they are made.
  void make_texture(std::shared_ptr<RelayDevice>& device, std::shared_ptr<RelayTexture>& texture);
  int texture_number(RelayTexture& texture);
  bool busy(int texture);

  std::mutex mutex;
  std::deque<GpuAnswer> scripts[static_cast<int>(GpuOp::count)];
  GpuAnswer defaults[static_cast<int>(GpuOp::count)];
  std::vector<std::string> recorded;
  std::map<int, bool> busy_textures;
  bool new_textures_busy = false;
  int textures_made = 0;
  int readbacks_made = 0;
};

}  // namespace zyr_strovane::test
