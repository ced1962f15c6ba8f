// The GPU worker of the adapter paths 1 and 2: frames that need no copy go out at once, copied
// frames wait in `pending` until their copy has finished and leave it only from the front, so
// copies reach JavaScript in arrival order. The worker never waits for GPU work; it sleeps on the
// wake event, the copies' completion events and a one-shot timer.
#include <thread>

#include "connection.hpp"
#include "dropping.hpp"
#include "platform.hpp"
#include "worker_support.hpp"

namespace zyr_strovane {

namespace {
using std::chrono::nanoseconds;
using namespace worker;
const char* const stall_text = "Strovane GPU cleanup is stalled; resources and budget remain retained";
}  // namespace

vk::Result<void> Connection::prepare_copy(GpuJob& job) {
  Event& event = *job.event;
  std::shared_ptr<RelayTexture>& target = copy_targets[event.packet.allocation_id];
  vk::Result<void> opened = gpu->open_relay_source(event.handle, event.packet.width, event.packet.height,
                                                   presentation_adapter_id, event.expiry, stopped, copy_device, target);
  job.copy = target;
  VK_TRY(opened);
  ledger->attach_copy(event.delivery_id, target);
  event.handle = gpu->shared_handle(*target);
  return {};
}

vk::Result<bool> Connection::advance_front(std::deque<GpuJob>& pending) {
  bool delivered = false;
  while (!pending.empty() && !stopped) {
    GpuJob& front = pending.front();
    if (!front.ready) {
      VK_TRY_ASSIGN(bool copied, gpu->relay_copy(*front.copy, stopped, front.event->expiry));
      if (!copied) return delivered;
      front.ready = true;
    }
    std::unique_ptr<Event> event = std::move(front.event);
    pending.pop_front();
    delivered = true;
    VK_TRY(deliver_frame(std::move(event)));
  }
  return delivered;
}

vk::Result<void> Connection::advance_pending(std::deque<GpuJob>& pending) {
  VK_TRY(advance_front(pending));
  // Later copies are started too, each after another look at the front.
  for (size_t i = 1; i < pending.size() && !stopped; ++i) {
    VK_TRY_ASSIGN(bool delivered, advance_front(pending));
    if (delivered) break;
    GpuJob& job = pending[i];
    if (job.ready) continue;
    VK_TRY_ASSIGN(bool copied, gpu->relay_copy(*job.copy, stopped, job.event->expiry));
    if (copied) job.ready = true;
  }
  VK_TRY(advance_front(pending));
  return {};
}

void Connection::report_stall(std::optional<Clock::time_point>& deadline, bool& reported, const std::string& cause) {
  if (!deadline) deadline = Clock::now() + std::chrono::milliseconds(frame_timeout_ms);
  if (reported || Clock::now() < *deadline) return;
  reported = true;
  owner.emit(make_event(EventType::drain_blocked, id_, cause.empty() ? stall_text : stall_text + (": " + cause)));
}

void Connection::add_wait(std::vector<WaitHandle>& handles, WaitHandle event, std::optional<nanoseconds>& timeout) {
  // One slot stays free for the timer.
  if (event != no_wait_handle && handles.size() < WorkerWait::max_handles - 1) {
    handles.push_back(event);
  } else {
    shorten(timeout, poll_interval);
  }
}

void Connection::sleep_on(std::vector<WaitHandle>& handles, std::optional<nanoseconds> timeout) {
  if (timeout) {
    if (!wait->arm(*timeout)) {
      gpu_failed = true;
      fail_connection("Strovane GPU retry timer failed; retaining unfinished GPU resources");
      return;
    }
    handles.push_back(wait->timer_handle());
  }
  if (!wait->wait(handles)) {
    gpu_failed = true;
    fail_connection("Strovane GPU worker wait failed; retaining unfinished GPU resources");
  }
}

bool Connection::slept_after_failure() {
  if (!gpu_failed) return false;
  std::this_thread::sleep_for(failed_wait_sleep);
  return true;
}

void Connection::wait_gpu_work(const std::deque<GpuJob>& pending, bool cleanup) {
  if (slept_after_failure()) return;
  std::vector<WaitHandle> handles;
  std::optional<nanoseconds> timeout;
  if (cleanup) {
    timeout = cleanup_interval;
    for (auto& [allocation, target] : copy_targets) {
      add_wait(handles, target ? gpu->completion_event(*target) : no_wait_handle, timeout);
    }
  } else {
    handles.push_back(wait->wake_handle());
    for (const GpuJob& job : pending) {
      if (job.ready) continue;
      shorten(timeout, job.event->expiry - Clock::now());
      add_wait(handles, gpu->completion_event(*job.copy), timeout);
    }
  }
  sleep_on(handles, timeout);
}

void Connection::run_copy_worker() {
  std::deque<GpuJob> pending;
  std::optional<Clock::time_point> stall_deadline;
  bool stall_reported = false;
  for (;;) {
    if (!stopped) {
      vk::Result<void> advanced = contained([&] { return advance_pending(pending); });
      if (!advanced.ok()) fail_connection(advanced.error());
    }
    if (stopped) {
      bool done = true;
      for (auto& [allocation, target] : copy_targets) done = gpu->gpu_completion_done(target.get()) && done;
      if (!done) {
        report_stall(stall_deadline, stall_reported);
        wait_gpu_work(pending, true);
        continue;
      }
      pending.clear();  // undelivered: the frames go back to the ledger
    }
    GpuJob job;
    bool taken = false;
    bool finished = false;
    {
      vk::MutexLock lock(jobs_mutex);
      if (!jobs.empty()) {
        job = std::move(jobs.front());
        jobs.pop_front();
        taken = true;
      } else {
        wait->reset();
        finished = jobs_closed && pending.empty();
      }
    }
    if (finished) break;
    if (!taken) {
      wait_gpu_work(pending, false);
      continue;
    }
    if (job.reservation) {
      copy_targets.erase(job.allocation_id);
      ledger->budget->release(job.reservation);
      continue;
    }
    if (stopped) continue;  // the job's frame goes back to the ledger
    vk::Result<void> taken_in = contained([&]() -> vk::Result<void> {
      VK_TRY(prepare_frame(job));
      if (!job.copy) return deliver_frame(std::move(job.event));
      pending.push_back(std::move(job));
      return {};
    });
    // A stop that lands after the check above interrupts the relay: our own stop, no fault.
    if (!taken_in.ok() && !stopped) fail_connection(taken_in.error());
  }
  clear_validation_device();
  copy_targets.clear();
  copy_device.reset();
}

}  // namespace zyr_strovane
