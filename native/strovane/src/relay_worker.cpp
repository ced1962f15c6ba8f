// The GPU worker of the relay path: each frame is staged on the producer's adapter, handed back
// to the producer as soon as the staging copy is done (its source credit), then uploaded into a
// pooled relay texture on the presentation adapter and delivered in arrival order. At most one
// staging copy and one upload are in flight.
#include <utility>

#include "connection.hpp"
#include "dropping.hpp"
#include "platform.hpp"
#include "worker_support.hpp"

namespace zyr_strovane {

namespace {
using std::chrono::nanoseconds;
using namespace worker;

bool expired(const GpuJob& job) { return Clock::now() >= job.event->expiry; }

void drop_latest_jobs(std::deque<GpuJob>& uploads) {
  std::deque<GpuJob> kept;
  for (GpuJob& job : uploads) {
    if ((job.event->packet.flags & latest_frame) == 0) kept.push_back(std::move(job));
  }
  uploads.swap(kept);  // the dropped frames go back to the ledger with `kept`
}

}  // namespace

void Connection::process_gpu_jobs() {
  RelaySources sources;
  std::unique_ptr<GpuJob> readback_job;
  std::deque<GpuJob> uploads;
  std::unique_ptr<GpuJob> upload_job;
  std::optional<Clock::time_point> stall_deadline;
  bool stall_reported = false;
  std::string poll_failure;  // the first failed poll of a stopped worker's staging copies
  for (;;) {
    if (stopped) {
      bool done = true;
      for (auto& storage : ledger->relay_readbacks()) {
        // Only a finished copy (also on a removed device) frees the storage; after a failed poll
        // the GPU may still write into it. The first failure stays the connection's (unless it
        // already has one) and goes with the stall's report.
        vk::Result<bool> finished = gpu->release_readback(storage->value.get(), true);
        if (!finished.ok() && poll_failure.empty()) {
          poll_failure = finished.error();
          fail_connection(poll_failure);
        }
        done = finished.ok() && *finished && done;
      }
      for (auto& storage : ledger->relay_textures()) {
        done = gpu->gpu_completion_done(storage->value.get()) && done;
      }
      if (done) break;
      report_stall(stall_deadline, stall_reported, poll_failure);
      wait_gpu_work_retry(readback_job.get(), upload_job.get(), uploads, true);
      continue;
    }
    vk::Result<void> round = contained([&] { return relay_round(sources, readback_job, uploads, upload_job); });
    if (!round.ok()) fail_connection(round.error());
  }
  // End: queued retirements still give their bytes back; the pools go with the frames that hold them.
  readback_job.reset();
  upload_job.reset();
  uploads.clear();
  sources.clear();
  std::deque<GpuJob> left;
  {
    vk::MutexLock lock(jobs_mutex);
    left.swap(jobs);
  }
  for (GpuJob& job : left) {
    if (job.reservation) ledger->budget->release(job.reservation);
  }
  left.clear();
  ledger->clear_relay_pools();
  copy_device.reset();
  clear_validation_device();
}

void Connection::wait_gpu_work_retry(const GpuJob* readback_job, const GpuJob* upload_job,
                                     const std::deque<GpuJob>& uploads, bool cleanup) {
  if (slept_after_failure()) return;
  std::vector<WaitHandle> handles;
  std::optional<nanoseconds> timeout;
  if (cleanup) {
    timeout = cleanup_interval;
    for (auto& storage : ledger->relay_readbacks()) {
      add_wait(handles, storage->value ? gpu->completion_event(*storage->value) : no_wait_handle, timeout);
    }
    for (auto& storage : ledger->relay_textures()) {
      add_wait(handles, storage->value ? gpu->completion_event(*storage->value) : no_wait_handle, timeout);
    }
    sleep_on(handles, timeout);
    return;
  }
  bool queued = false;
  bool retirement = false;
  {
    vk::MutexLock lock(jobs_mutex);
    wait->reset();
    queued = !jobs.empty();
    retirement = queued && jobs.front().reservation != nullptr;
  }
  // Checked after the reset: whatever frees a storage later sets the wake event again.
  if (stopped || retirement || (queued && readback_job == nullptr && ledger->free_relay_readback())) return;
  handles.push_back(wait->wake_handle());
  if (readback_job) {
    add_wait(handles, gpu->completion_event(*readback_job->readback->value), timeout);
    shorten(timeout, readback_job->event->expiry - Clock::now());
  }
  if (upload_job) {
    add_wait(handles, gpu->completion_event(*upload_job->copy), timeout);
    shorten(timeout, upload_job->event->expiry - Clock::now());
  }
  if (!uploads.empty()) {
    shorten(timeout, uploads.front().event->expiry - Clock::now());
    // An upload start that answered "not yet" is tried again every millisecond.
    if (!upload_job && ledger->free_relay_texture()) shorten(timeout, poll_interval);
  }
  sleep_on(handles, timeout);
}

vk::Result<void> Connection::relay_round(RelaySources& sources, std::unique_ptr<GpuJob>& readback_job,
                                         std::deque<GpuJob>& uploads, std::unique_ptr<GpuJob>& upload_job) {
  // Upload: a finished upload is delivered.
  if (upload_job && !upload_job->ready) {
    VK_TRY_ASSIGN(upload_job->ready, gpu->relay_copy(*upload_job->copy, stopped, upload_job->event->expiry));
  }
  if (upload_job && upload_job->ready) {
    std::unique_ptr<GpuJob> finished = std::move(upload_job);
    if (!stopped) {
      if (expired(*finished)) return vk::timed_out("Strovane frame expired before delivery");
      finished->event->connection_id = id_;
      owner.emit(std::move(finished->event));
    }
  }
  // Readback: once the staging copy is done, the producer gets its texture back.
  if (readback_job) {
    if (expired(*readback_job)) return vk::timed_out("Strovane source readback timed out");
    VK_TRY_ASSIGN(bool staged, gpu->release_readback(readback_job->readback->value.get(), false));
    if (staged) {
      Event& event = *readback_job->event;
      uintptr_t resource = 0;
      uint64_t frame_id = 0;
      if (!ledger->take_source(event.delivery_id, resource, frame_id)) {
        return vk::error("Cannot return strovane source credit");
      }
      release_resource(resource);
      Packet credit;
      credit.kind = RELEASE;
      credit.frame_id = frame_id;
      if (!enqueue(credit)) return vk::error("Cannot return strovane source credit");
      if (relay_latest_only) {
        uploads.clear();
      } else if ((event.packet.flags & latest_frame) != 0) {
        drop_latest_jobs(uploads);
      }
      uploads.push_back(std::move(*readback_job));
      readback_job.reset();
    }
  }
  // Upload start: the oldest staged frame goes into a free relay texture.
  if (!upload_job && !uploads.empty()) {
    GpuJob& front = uploads.front();
    if (expired(front)) return vk::timed_out("Strovane frame expired before upload");
    if (auto slot = ledger->free_relay_texture()) {
      Event& event = *front.event;
      VK_TRY_ASSIGN(bool started,
                    gpu->map_relay_readback(*front.readback->value, event.packet.width, event.packet.height,
                                            presentation_adapter_id, copy_device, slot->value, event.expiry, stopped));
      if (started) {
        front.slot = slot;
        front.copy = slot->value;
        front.readback.reset();
        event.handle = gpu->shared_handle(*front.copy);
        event.presentation_adapter_id = presentation_adapter_id;
        ledger->attach_relay(event.delivery_id, slot);
        upload_job = std::make_unique<GpuJob>(std::move(front));
        uploads.pop_front();
      }
    }
  }
  // Intake: the next queued job, a frame only while a readback is free.
  std::shared_ptr<RelayStorage<RelayReadback>> readback;
  if (!readback_job) readback = ledger->free_relay_readback();
  GpuJob job;
  bool taken = false;
  {
    vk::MutexLock lock(jobs_mutex);
    if (!jobs.empty() && (jobs.front().reservation || readback)) {
      job = std::move(jobs.front());
      jobs.pop_front();
      taken = true;
    }
  }
  if (!taken) {
    readback.reset();  // a storage held here would look busy to the wait
    wait_gpu_work_retry(readback_job.get(), upload_job.get(), uploads, false);
    return {};
  }
  if (job.reservation) {
    sources.erase(job.allocation_id);
    ledger->budget->release(job.reservation);
    return {};
  }
  Event& event = *job.event;
  if (expired(job)) return vk::timed_out("Strovane frame expired in source queue");
  job.readback = std::move(readback);
  std::shared_ptr<RelaySource>& source = sources[event.packet.allocation_id];
  VK_TRY_ASSIGN(SourceTexture texture,
                gpu->prepare_relay_source(event.handle, event.packet.width, event.packet.height, event.packet.stride,
                                          job.readback->value, source, event.expiry));
  event.adapter_id = texture.adapter;
  event.source_keyed_mutex = texture.keyed_mutex;
  if (event.adapter_id != producer_adapter_id) {
    return vk::error("Strovane texture adapter differs from producer handshake");
  }
  readback_job = std::make_unique<GpuJob>(std::move(job));
  return {};
}

}  // namespace zyr_strovane
