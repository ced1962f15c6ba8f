// The GPU worker's sleep on Windows: a manual-reset wake event, a high-resolution waitable timer
// where the system has one, and WaitForMultipleObjects on at most 64 handles.
#include <windows.h>

#include <memory>

#include "gpu_ops.hpp"
#include "pipe_transport.hpp"

namespace zyr_strovane {
namespace {
// The GPU worker's sleep: a manual-reset wake event and a retry timer, both kept as raw handles
// inside WaitHandle values and closed by the destructor. wake() signals the event, and it stays
// signalled until reset() clears it. arm() starts the timer once, and wait() blocks until any one
// of the given handles is signalled.
HANDLE handle_of(WaitHandle value) { return reinterpret_cast<HANDLE>(value); }
}  // namespace

// The timer is made only once the event exists. Whichever WinHandle was made closes itself on
// failure, and the error carries GetLastError from the call that failed.
vk::Result<std::unique_ptr<WorkerWait>> WorkerWait::create() {
  WinHandle wake_event = manual_event();
  WinHandle timer = wake_event ? create_retry_timer() : WinHandle();
  if (!wake_event || !timer) {
    return vk::windows_error(GetLastError(),
                        "Cannot create strovane GPU worker wake event or retry timer");
  }
  return std::make_unique<WorkerWait>(reinterpret_cast<WaitHandle>(wake_event.release()),
                                      reinterpret_cast<WaitHandle>(timer.release()));
}

WorkerWait::~WorkerWait() {
  CloseHandle(handle_of(wake_value));
  CloseHandle(handle_of(timer_value));
}

void WorkerWait::wake() { SetEvent(handle_of(wake_value)); }
void WorkerWait::reset() { ResetEvent(handle_of(wake_value)); }
WaitHandle WorkerWait::wake_handle() const { return wake_value; }
WaitHandle WorkerWait::timer_handle() const { return timer_value; }

// The due time goes into 100 ns units, so 250 ns gives 2. Anything under 100 ns becomes 1 unit,
// which keeps the value negative and so relative.
bool WorkerWait::arm(std::chrono::nanoseconds due) {
  int64_t units = due.count() / 100;
  LARGE_INTEGER when;
  when.QuadPart = -(units < 1 ? 1 : units);  // negative: relative
  return SetWaitableTimer(handle_of(timer_value), &when, 0, nullptr, nullptr, FALSE) != 0;
}

// An empty list, or one longer than max_handles, returns false without waiting. Otherwise it waits
// with no time limit, and any result but WAIT_FAILED counts as true, so it never tells which
// handle fired.
bool WorkerWait::wait(const std::vector<WaitHandle>& handles) {
  if (handles.empty() || handles.size() > max_handles) return false;
  HANDLE list[max_handles];
  for (size_t i = 0; i < handles.size(); ++i) list[i] = handle_of(handles[i]);
  return WaitForMultipleObjects(static_cast<DWORD>(handles.size()), list, FALSE, INFINITE) != WAIT_FAILED;
}

}  // namespace zyr_strovane
