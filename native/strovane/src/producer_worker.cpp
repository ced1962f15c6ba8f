// The producer's worker and poll threads: connecting, running the queued operations in order,
// retrying acquisitions, and the end that every worker signals.
#include "producer_state.hpp"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "dropping.hpp"
#include "node_values.hpp"

namespace zyr_strovane::node_producer {
namespace {

// Cancel callback handed to the connect options with `this` as its data: it reports 1 once
// `closed` is set, so a close that arrives while connecting stops the connection attempt.
int producer_cancelled(void* data) { return static_cast<Producer*>(data)->closed ? 1 : 0; }

}  // namespace

// The channel is left open: the end of the worker sends CLOSE before anything else, so the
// receiver sees a clean close rather than a lost connection, and its hang-up wakes the poll thread.
void Producer::request_close() {
  {
    // `closed` is set under queue_mutex so that a thread which has just checked it under the same
    // lock and is about to wait cannot miss the notify below.
    vk::MutexLock lock(queue_mutex);
    closed = true;
  }
  changed.notify_all();
}

// Hands the delivery to the thread-safe function, which owns it only on napi_ok. A full queue is
// retried every millisecond without holding dispatch_mutex. On any other status, the worker's
// reference counts as released and the producer closes. When false is returned, the delivery is
// destroyed here.
bool Producer::emit(std::unique_ptr<Delivery> delivery) {
  for (;;) {
    vk::MutexLock lock(dispatch_mutex);
    // Once the worker's reference is released, the dispatcher may already be gone and must not be
    // called.
    if (dispatcher_closed || worker_released) return false;
    napi_status status = napi_call_threadsafe_function(dispatcher, delivery.get(), napi_tsfn_nonblocking);
    if (status == napi_ok) {
      delivery.release();
      return true;
    }
    if (status == napi_queue_full) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // napi_closing means this thread must make no further call on the function, including a
    // release, so only other failures release it here.
    if (status != napi_closing) {
      report_unowned(failure_text("Cannot queue native producer event", status));
      unowned(napi_release_threadsafe_function(dispatcher, napi_tsfn_release), "Cannot release native producer dispatcher");
    }
    // Setting worker_released here makes finish_worker skip its own release.
    worker_released = true;
    dispatcher_closed = true;
    lock.unlock();
    request_close();
    return false;
  }
}

// An empty text means success. If emit refuses the delivery, the job is dropped along with it.
void Producer::complete(std::unique_ptr<Job> job, const std::string& text) {
  auto delivery = std::make_unique<Delivery>();
  delivery->kind = COMPLETION;
  delivery->job = std::move(job);
  delivery->text = text;
  emit(std::move(delivery));
}

vk::Result<void> Producer::run_job(std::unique_ptr<Job> job) {
  // An expired job does not run. A timed-out submit or discard that carries a surface is flagged
  // with restore before it completes with the timeout text.
  if (Clock::now() >= job->deadline) {
    if ((job->op == SUBMIT || job->op == DISCARD) && job->surface) job->restore = true;
    complete(std::move(job), "Native producer operation timed out");
    return {};
  }
  // A send that found the receiver gone ends the producer as a lost connection does, whichever
  // thread noticed first; the job keeps its own text.
  auto fail = [&](const char* text) {
    // Read before `complete` moves the job. run_job only runs after connecting, so `connected()`
    // is set.
    bool lost = connected()->channel && connected()->channel->peer_gone;
    complete(std::move(job), text);
    return vk::error(lost ? "Native receiver disconnected" : text);
  };
  switch (job->op) {
    case ACQUIRE:
      // An acquisition is not completed here: it waits in `acquires` until run_acquire_job gets it
      // a surface or its deadline passes.
      acquires.push_back(std::move(job));
      return {};
    case WRITE:
      // The pixels were copied on the JavaScript thread when the write was queued. The worker only
      // completes the write in its place in the queue.
      if (!job->uploaded) return fail("Native producer CPU upload failed or timed out");
      break;
    case SUBMIT: {
      auto submit = job->latest ? zyr_strovane_submit_latest : zyr_strovane_submit;
      int sent = submit(connected(), job->surface->surface, job->frame_id, job->text.c_str());
      if (sent == 0) return fail("Native producer submission failed");
      // Once submitted, the surface leaves the map, so the end does not mark it as consumed a
      // second time.
      surfaces.erase(job->surface->surface);
      break;
    }
    case DISCARD: {
      zyr_strovane_discard(connected(), job->surface->surface);
      surfaces.erase(job->surface->surface);
      vk::MutexLock lock(queue_mutex);
      // A discard frees a surface, so an acquisition that stalled may now succeed.
      retry_acquire = true;
      break;
    }
    case MESSAGE_OP:
      if (zyr_strovane_send(connected(), job->text.c_str()) == 0) return fail("Native producer control send failed");
      break;
    default:
      break;
  }
  complete(std::move(job), "");
  return {};
}

// First fails expired acquisitions, then serves the others in queue order. When the C call returns
// null, retries stop until a discard or an activity with result 0 sets retry_acquire again.
void Producer::run_acquire_job() {
  auto now = Clock::now();
  for (auto it = acquires.begin(); it != acquires.end();) {
    if ((*it)->deadline <= now) {
      complete(std::move(*it), "Native surface acquisition timed out");
      it = acquires.erase(it);
    } else {
      ++it;
    }
  }
  for (;;) {
    {
      vk::MutexLock lock(queue_mutex);
      if (!retry_acquire || acquires.empty()) return;
    }
    Job& first = *acquires.front();
    zyr_strovane_surface* made = zyr_strovane_acquire(connected(), first.width, first.height);
    if (made == nullptr) {
      vk::MutexLock lock(queue_mutex);
      retry_acquire = false;
      return;
    }
    auto surface = std::make_shared<Surface>();
    // Weak, so a surface held by JavaScript does not keep its producer alive.
    surface->owner = weak_from_this();
    surface->surface = made;
    surface->width = first.width;
    surface->height = first.height;
    surfaces.emplace(made, surface);
    first.surface = std::move(surface);
    complete(std::move(acquires.front()), "");
    acquires.pop_front();
  }
}

// Polls into its own buffer, then copies into the shared `activity` under the lock. It waits while
// the worker has not yet taken the previous activity, so one activity is handed over at a time. A
// negative result is handed over and then ends the loop.
void Producer::poll_loop() {
  auto received_activity = std::make_unique<zyr_strovane_activity>();
  for (;;) {
    {
      vk::MutexLock lock(queue_mutex);
      while (!closed && activity_pending) lock.wait(changed);
      if (closed) return;
    }
    bool received = false;
    int result = zyr_strovane_poll_activity(connected(), poll_slice_ms, received_activity.get(), &received);
    if (received || result < 0) {
      {
        vk::MutexLock lock(queue_mutex);
        if (closed) return;
        std::memcpy(activity.get(), received_activity.get(), sizeof *activity);
        activity_pending = true;
      }
      changed.notify_all();
      if (result < 0) return;
    }
    // Checked after every poll slice, so the poll thread stops within one slice of a close and the
    // end's join does not hang.
    if (closed) return;
  }
}

// The worker thread's body: nothing escapes it, and the end is always signalled.
void Producer::run() noexcept {
  // An unknown exception leaves `error` empty. The end and finish_worker run on every path.
  std::string error;
  try {
    vk::Result<void> worked = work();
    if (!worked.ok()) error = worked.error();
  } catch (const std::exception& e) {  // a poll thread that could not start, or out of memory
    dropping([&] { error = e.what(); });
  } catch (...) {
  }
  dropping([&] { end(error); });
  finish_worker();
}

vk::Result<void> Producer::work() {
  zyr_strovane_connect_options options{nullptr, timeout_ms, this, producer_cancelled};
  char text[512] = {};
  zyr_strovane_client* connected = zyr_strovane_connect_with_options(endpoint.c_str(), &options, text, sizeof text);
  // The connect call may leave a reason in `text`; if it is empty, a generic message is used
  // instead.
  if (connected == nullptr) return vk::error(text[0] != '\0' ? text : "Native producer connection failed");
  {
    vk::MutexLock lock(client_mutex);
    // The poll thread starts only after this assignment, which is what lets `connected()` skip the
    // lock.
    client = connected;
  }
  if (closed) return vk::error("Native producer closed");
  // If poll_loop throws, a negative activity is posted so the worker leaves its loop instead of
  // waiting forever.
  poller = std::thread([this] {
    try {
      poll_loop();
    } catch (...) {
      // The worker must still hear that nothing more will come.
      {
        vk::MutexLock lock(queue_mutex);
        activity->result = -1;
        activity->text[0] = '\0';
        activity_pending = true;
      }
      changed.notify_all();
    }
  });
  // Set before emitting, so the end never sends a second READY even if this one was refused. A
  // default Delivery is a READY with empty text, meaning success.
  ready_delivered = true;
  emit(std::make_unique<Delivery>());

  auto taken = std::make_unique<zyr_strovane_activity>();
  // Each pass takes the whole job queue and at most one activity under the lock, then runs the
  // jobs without it, so JavaScript can keep queueing meanwhile.
  while (!closed) {
    std::deque<std::unique_ptr<Job>> batch;
    bool have_activity = false;
    bool ran_batch = false;
    {
      vk::MutexLock lock(queue_mutex);
      batch.swap(jobs);
      batch_running = ran_batch = !batch.empty();
      if (activity_pending) {
        std::memcpy(taken.get(), activity.get(), sizeof *taken);
        activity_pending = false;
        // result 0 re-arms acquisition, result 1 carries a message, and a negative result ends the
        // loop after the batch.
        if (taken->result == 0) retry_acquire = true;
        have_activity = true;
      }
    }
    // Wakes the poll thread, which waits while activity_pending is set.
    if (have_activity) changed.notify_all();
    if (have_activity && taken->result == 1) {
      auto message = std::make_unique<Delivery>();
      message->kind = MESSAGE_EVENT;
      message->text = taken->text;
      emit(std::move(message));
    }
    while (!batch.empty()) {
      auto job = std::move(batch.front());
      batch.pop_front();
      // After a close, the remaining jobs complete with the closed text and never touch the
      // client.
      if (closed) {
        complete(std::move(job), "Native producer closed");
        continue;
      }
      vk::Result<void> ran = contained([&] { return run_job(std::move(job)); });
      // When a job fails, the rest of its batch fails too and the error goes to the end. Jobs
      // still waiting in `jobs` are completed by the end.
      if (!ran.ok()) {
        for (auto& rest : batch) complete(std::move(rest), "Native producer failed");
        return ran;
      }
    }
    if (ran_batch) {
      vk::MutexLock lock(queue_mutex);
      batch_running = false;
    }
    if (have_activity && taken->result < 0) {
      // A negative activity during a close is the expected hang-up, not an error.
      if (!closed) return vk::error(taken->text[0] != '\0' ? taken->text : "Native receiver disconnected");
      break;
    }
    // Acquisitions are retried after the batch, so a discard made in this batch can serve a
    // waiting acquisition at once.
    run_acquire_job();
    vk::MutexLock lock(queue_mutex);
    if (acquires.empty()) {
      while (!closed && !activity_pending && jobs.empty()) lock.wait(changed);
    } else {
      // Waits no longer than the earliest acquisition deadline, so an expired acquisition times
      // out on time even if nothing else happens.
      auto earliest = acquires.front()->deadline;
      for (auto& job : acquires) earliest = std::min(earliest, job->deadline);
      while (!closed && !activity_pending && jobs.empty() && Clock::now() < earliest) lock.wait_until(changed, earliest);
    }
  }
  return {};
}

// Marks the surface consumed so JavaScript can no longer use it, then queues a discard that has no
// promise.
void Producer::give_back(std::shared_ptr<Surface> surface) {
  surface->use = SurfaceUse::Consumed;
  auto job = std::make_unique<Job>();  // no promise: nobody waits for it
  job->op = DISCARD;
  job->surface = std::move(surface);
  job->deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  {
    vk::MutexLock lock(queue_mutex);
    if (closed) return;  // the end gives back every surface
    jobs.push_back(std::move(job));
  }
  changed.notify_all();
}

// Until the end has taken its error, the first lost event becomes that error and closes the
// producer; after that, lost events go to standard error.
void Producer::delivery_lost(const std::string& text) {
  {
    vk::MutexLock lock(queue_mutex);
    if (!error_told) {
      if (lost_delivery.empty()) lost_delivery = text;
      closed = true;
      lock.unlock();
      changed.notify_all();
      return;
    }
  }
  report_unowned(text);
}

// Order matters: close and send CLOSE, join the poll thread, choose the error, report it, bar
// further writes, fail what is left, close the client, and send CLOSED last.
void Producer::end(const std::string& worker_error) {
  request_close();
  // CLOSE goes at once: a page that reloads connects again straight away, and the receiver frees
  // the slot only once it has read this. Waiting for the poll to end first would hold CLOSE for a
  // whole poll slice. The client itself is closed below, once no thread uses it.
  if (zyr_strovane_client* open = connected(); open != nullptr) send_close(*open);
  // After the join, no other thread uses the client, so it can be closed below.
  if (poller.joinable()) poller.join();
  std::string error = worker_error;
  {
    vk::MutexLock lock(queue_mutex);
    if (error.empty()) error = lost_delivery;
    error_told = true;
  }
  if (!ready_delivered) {
    auto ready = std::make_unique<Delivery>();
    // A READY with text reports the failure to whoever is waiting for the producer to become
    // ready.
    ready->text = error.empty() ? "Native producer closed" : error;
    emit(std::move(ready));
  }
  if (!error.empty()) {
    auto failed = std::make_unique<Delivery>();
    failed->kind = ERROR_EVENT;
    failed->text = error;
    emit(std::move(failed));
  }
  {
    vk::MutexLock lock(pixels_mutex);
    // From here on, a write on the JavaScript thread no longer puts pixels into a surface.
    surfaces_gone = true;
  }
  std::deque<std::unique_ptr<Job>> left;
  {
    vk::MutexLock lock(queue_mutex);
    left.swap(jobs);
  }
  for (auto& job : left) complete(std::move(job), "Native producer closed");
  for (auto& job : acquires) complete(std::move(job), "Native producer closed");
  acquires.clear();
  for (auto& [pointer, surface] : surfaces) surface->use = SurfaceUse::Consumed;
  surfaces.clear();
  zyr_strovane_client* ending = nullptr;
  {
    vk::MutexLock lock(client_mutex);
    ending = client;
    client = nullptr;
  }
  zyr_strovane_close(ending);
  auto closed_event = std::make_unique<Delivery>();
  closed_event->kind = CLOSED_EVENT;
  emit(std::move(closed_event));
}

// Releases the worker's reference to the dispatcher unless emit already did, then sets `done`
// before waking the libuv handle, so the handle sees the worker as finished.
void Producer::finish_worker() noexcept {
  {
    vk::MutexLock lock(dispatch_mutex);
    if (!worker_released) {
      worker_released = true;
      unowned(napi_release_threadsafe_function(dispatcher, napi_tsfn_release), "Cannot release native producer dispatcher");
    }
  }
  done = true;
  uv_async_send(completion);
}

}  // namespace zyr_strovane::node_producer
