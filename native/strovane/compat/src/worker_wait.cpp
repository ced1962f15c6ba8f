// The GPU worker's sleep on Linux: an eventfd for the wake event, a timerfd for the one-shot
// timer and poll for the wait.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "gpu_ops.hpp"

namespace zyr_strovane {

vk::Result<std::unique_ptr<WorkerWait>> WorkerWait::create() {
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int timer_fd = wake_fd < 0 ? -1 : timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (wake_fd < 0 || timer_fd < 0) {
    int code = errno;
    if (wake_fd >= 0) close(wake_fd);
    return vk::os_error(code, "Cannot create strovane GPU worker wake event or retry timer");
  }
  return std::make_unique<WorkerWait>(wake_fd, timer_fd);
}

WorkerWait::~WorkerWait() {
  close(static_cast<int>(wake_value));
  close(static_cast<int>(timer_value));
}

void WorkerWait::wake() {
  uint64_t one = 1;
  // A full counter is still signalled, so a failed write loses nothing.
  [[maybe_unused]] ssize_t written = write(static_cast<int>(wake_value), &one, sizeof one);
}

void WorkerWait::reset() {
  uint64_t count = 0;
  while (read(static_cast<int>(wake_value), &count, sizeof count) > 0) {
  }
}

WaitHandle WorkerWait::wake_handle() const { return wake_value; }
WaitHandle WorkerWait::timer_handle() const { return timer_value; }

bool WorkerWait::arm(std::chrono::nanoseconds due) {
  int64_t units = due.count() / 100;
  if (units < 1) units = 1;
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(units / 10'000'000);
  when.it_value.tv_nsec = static_cast<long>(units % 10'000'000) * 100;
  return timerfd_settime(static_cast<int>(timer_value), 0, &when, nullptr) == 0;
}

bool WorkerWait::wait(const std::vector<WaitHandle>& handles) {
  if (handles.empty() || handles.size() > max_handles) return false;
  pollfd fds[max_handles];
  for (size_t i = 0; i < handles.size(); ++i) fds[i] = pollfd{static_cast<int>(handles[i]), POLLIN, 0};
  int ready = poll(fds, handles.size(), -1);
  if (ready < 0) return errno == EINTR;
  for (size_t i = 0; i < handles.size(); ++i) {
    // A handle that is no open descriptor fails the wait, as an invalid handle does on Windows.
    if ((fds[i].revents & (POLLNVAL | POLLERR)) != 0) return false;
  }
  // An expired timer stays readable until read; the next arm starts it afresh.
  uint64_t expirations = 0;
  [[maybe_unused]] ssize_t n = read(static_cast<int>(timer_value), &expirations, sizeof expirations);
  return true;
}

}  // namespace zyr_strovane
