// Surfaces take presentation path 0 alone, prepared and delivered on the connection thread: no
// connection here has a GPU worker that sleeps on handles, so none is ever made.
#include <memory>

#include "gpu_ops.hpp"

namespace zyr_strovane {

vk::Result<std::unique_ptr<WorkerWait>> WorkerWait::create() {
  return vk::error("Cannot create strovane GPU worker wake event or retry timer");
}

WorkerWait::~WorkerWait() = default;
void WorkerWait::wake() {}
void WorkerWait::reset() {}
WaitHandle WorkerWait::wake_handle() const { return wake_value; }
WaitHandle WorkerWait::timer_handle() const { return timer_value; }
bool WorkerWait::arm(std::chrono::nanoseconds) { return false; }
bool WorkerWait::wait(const std::vector<WaitHandle>&) { return false; }

}  // namespace zyr_strovane
