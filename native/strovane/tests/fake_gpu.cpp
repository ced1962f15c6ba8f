/*
 * Implements the scripted GPU. Every override builds a call name and takes its answer through
 * next(), which serves that operation's queued script first and its default after. Textures and
 * readbacks are made on demand and numbered separately. A texture's busy flag, which tests change
 * under the same mutex, makes copies report unfinished and completion checks false until it is
 * cleared. wait_relay lets a stop or a passed deadline end the relay steps.
 */
#include "fake_gpu.hpp"

#include <thread>

#include "gpu_text.hpp"

namespace zyr_strovane::test {

namespace {
struct FakeDevice : RelayDevice {};
struct FakeTexture : RelayTexture {
  int number = 0;
};
struct FakeSource : RelaySource {};
struct FakeReadback : RelayReadback {
  // Numbered by readbacks_made, apart from textures, so r1 and t1 can exist side by side.
  int number = 0;
};
}  // namespace

FakeGpu::FakeGpu() = default;

void FakeGpu::script(GpuOp op, std::vector<GpuAnswer> answers) {
  std::lock_guard lock(mutex);
  // Answers are appended to whatever is still queued, so repeated calls lengthen the script.
  for (auto& answer : answers) scripts[static_cast<int>(op)].push_back(std::move(answer));
}

void FakeGpu::answer_by_default(GpuOp op, GpuAnswer answer) {
  std::lock_guard lock(mutex);
  defaults[static_cast<int>(op)] = std::move(answer);
}

void FakeGpu::set_busy(int texture, bool value) {
  std::lock_guard lock(mutex);
  busy_textures[texture] = value;
}

void FakeGpu::set_new_textures_busy(bool value) {
  std::lock_guard lock(mutex);
  new_textures_busy = value;
}

void FakeGpu::finish_everything() {
  std::lock_guard lock(mutex);
  for (auto& queue : scripts) queue.clear();
  // A default-built answer has result 1 and no delay, so every operation then succeeds at once.
  for (auto& answer : defaults) answer = GpuAnswer{};
  for (auto& [texture, busy] : busy_textures) busy = false;
  new_textures_busy = false;
  completion_handle = no_wait_handle;
}

std::vector<std::string> FakeGpu::calls() {
  std::lock_guard lock(mutex);
  return recorded;
}

size_t FakeGpu::count(const std::string& call) {
  std::lock_guard lock(mutex);
  size_t n = 0;
  for (auto& c : recorded) n += c == call ? 1 : 0;
  return n;
}

GpuAnswer FakeGpu::next(GpuOp op, const std::string& call) {
  GpuAnswer answer;
  {
    std::lock_guard lock(mutex);
    // The call is recorded before its answer is picked, so calls() also lists calls that are still
    // delayed or held.
    recorded.push_back(call);
    auto& queue = scripts[static_cast<int>(op)];
    if (queue.empty()) {
      answer = defaults[static_cast<int>(op)];
    } else {
      answer = std::move(queue.front());
      queue.pop_front();
    }
  }
  // The delay and the hold are waited out after the lock is released, so a test can change busy
  // flags or scripts, or call finish_everything, while a call blocks.
  if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
  if (answer.hold.valid()) answer.hold.wait();
  return answer;
}

void FakeGpu::make_texture(std::shared_ptr<RelayDevice>& device, std::shared_ptr<RelayTexture>& texture) {
  if (!device) device = std::make_shared<FakeDevice>();
  // A texture that already exists is kept and gets no new number; only a missing device is filled
  // in.
  if (texture) return;
  auto made = std::make_shared<FakeTexture>();
  std::lock_guard lock(mutex);
  made->number = ++textures_made;
  busy_textures[made->number] = new_textures_busy;
  texture = made;
}

int FakeGpu::texture_number(RelayTexture& texture) { return static_cast<FakeTexture&>(texture).number; }

bool FakeGpu::busy(int texture) {
  std::lock_guard lock(mutex);
  // operator[] inserts false for an unknown number, so a texture that was never marked reads as
  // idle.
  return busy_textures[texture];
}

vk::Result<SourceTexture> FakeGpu::resource_dimensions(uintptr_t, uint32_t, uint32_t, uint32_t, TimePoint) {
  GpuAnswer answer = next(GpuOp::dimensions, "dimensions");
  // Any result other than 1, zero included, fails.
  if (answer.result != 1) return vk::error(answer.error);
  return SourceTexture{answer.adapter.empty() ? adapter : answer.adapter, answer.keyed};
}

bool FakeGpu::gpu_completion_done(RelayTexture* texture) {
  // A null texture counts as done and is not recorded.
  if (texture == nullptr) return true;
  int number = texture_number(*texture);
  {
    std::lock_guard lock(mutex);
    recorded.push_back("done t" + std::to_string(number));
  }
  return !busy(number);
}

WaitHandle FakeGpu::completion_event(RelayTexture&) { return completion_handle; }
WaitHandle FakeGpu::completion_event(RelayReadback&) { return completion_handle; }

uintptr_t FakeGpu::shared_handle(RelayTexture& texture) {
  // The handle is shared_handle_base plus the texture number, so texture 2 gives 0x5002.
  return shared_handle_base + static_cast<uintptr_t>(texture_number(texture));
}

vk::Result<void> FakeGpu::open_relay_source(uintptr_t, uint32_t, uint32_t, const std::string&, TimePoint deadline,
                                            const std::atomic<bool>& stop, std::shared_ptr<RelayDevice>& device,
                                            std::shared_ptr<RelayTexture>& texture) {
  GpuAnswer answer = next(GpuOp::open_source, "open source");
  // The answer, with its delay or hold, is taken before the stop and deadline check, so a slow
  // scripted open can run past its deadline and then time out.
  VK_TRY(wait_relay(stop, deadline));
  if (answer.result != 1) return vk::error(answer.error);
  make_texture(device, texture);
  return {};
}

vk::Result<bool> FakeGpu::relay_copy(RelayTexture& texture, const std::atomic<bool>& stop, TimePoint deadline) {
  int number = texture_number(texture);
  // Here the check comes first: a stop or a passed deadline ends the copy before it is recorded.
  VK_TRY(wait_relay(stop, deadline));
  GpuAnswer answer = next(GpuOp::copy, "copy t" + std::to_string(number));
  if (answer.result < 0) return vk::error(answer.error);
  // A result of 0 reports the copy unfinished, and so does a result of 1 on a busy texture.
  return answer.result == 1 && !busy(number);
}

vk::Result<SourceTexture> FakeGpu::prepare_relay_source(uintptr_t, uint32_t, uint32_t, uint32_t,
                                                        std::shared_ptr<RelayReadback>& readback,
                                                        std::shared_ptr<RelaySource>& source, TimePoint) {
  GpuAnswer answer = next(GpuOp::prepare, "prepare");
  if (answer.result != 1) return vk::error(answer.error);
  if (!readback) {
    auto made = std::make_shared<FakeReadback>();
    std::lock_guard lock(mutex);
    made->number = ++readbacks_made;
    readback = made;
  }
  if (!source) source = std::make_shared<FakeSource>();
  return SourceTexture{answer.adapter.empty() ? adapter : answer.adapter, answer.keyed};
}

vk::Result<bool> FakeGpu::release_readback(RelayReadback* readback, bool force) {
  if (readback == nullptr) return true;
  std::string call = "readback r" + std::to_string(static_cast<FakeReadback*>(readback)->number);
  // force picks the forced_readback script and adds " forced" to the call; a positive result
  // reports the readback as released.
  GpuAnswer answer = force ? next(GpuOp::forced_readback, call + " forced") : next(GpuOp::readback, call);
  if (answer.result < 0) return vk::error(answer.error);
  return answer.result > 0;
}

vk::Result<bool> FakeGpu::map_relay_readback(RelayReadback& readback, uint32_t, uint32_t, const std::string&,
                                             std::shared_ptr<RelayDevice>& device,
                                             std::shared_ptr<RelayTexture>& texture, TimePoint deadline,
                                             const std::atomic<bool>& stop) {
  GpuAnswer answer = next(GpuOp::map, "map r" + std::to_string(static_cast<FakeReadback&>(readback).number));
  if (answer.result < 0) return vk::error(answer.error);
  // Zero or any value above 1 reports the readback as not mapped, before the relay wait and before
  // any texture is made.
  if (answer.result != 1) return false;
  VK_TRY(wait_relay(stop, deadline));
  make_texture(device, texture);
  return true;
}

}  // namespace zyr_strovane::test
