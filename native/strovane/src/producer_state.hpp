// The JavaScript producer's shared state. The C interface is never called on the JavaScript thread:
// a worker connects, runs the queued operations in order and retries acquisitions; a poll thread
// reads the receiver's packets and hands them to the worker one at a time (producer_worker.cpp).
// Results come back through one thread-safe function; the end also wakes a libuv handle
// (producer_node.cpp, on the JavaScript thread).
//
// Lock order when nested: pixels_mutex -> dispatch_mutex -> queue_mutex -> client_mutex (-> the
// client's own).
#pragma once

#include "producer_node.hpp"

#include <uv.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "producer.hpp"
#include <vk/thread_annotations.hpp>

namespace zyr_strovane::node_producer {

using Clock = std::chrono::steady_clock;

enum Op : uint32_t { ACQUIRE = 0, WRITE = 1, SUBMIT = 2, DISCARD = 3, MESSAGE_OP = 4, SUBMIT_LATEST = 5 };
enum Kind : uint32_t { READY = 0, COMPLETION = 1, MESSAGE_EVENT = 2, ERROR_EVENT = 3, CLOSED_EVENT = 4 };

struct Producer;

// What may be done with a surface handed to JavaScript.
enum class SurfaceUse : uint8_t {
  Free,      // a write, submit or discard may start
  Writing,   // a write is queued or running
  Consumed,  // submitted, discarded, or its producer closed
};

struct Surface {
  std::weak_ptr<Producer> owner;
  zyr_strovane_surface* surface = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  std::atomic<SurfaceUse> use{SurfaceUse::Free};
};

struct Job {
  uint32_t op = ACQUIRE;
  bool latest = false;
  napi_deferred deferred = nullptr;
  bool uploaded = false;  // a write: its pixels went into the surface when it was queued
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t frame_id = 0;
  bool restore = false;
  std::string text;
  std::shared_ptr<Surface> surface;
  Clock::time_point deadline{};
};

struct Delivery {
  uint32_t kind = READY;
  std::unique_ptr<Job> job;
  std::string text;
};

struct Producer : std::enable_shared_from_this<Producer> {
  ~Producer() {
    // The worker's own reference is the last only when the end was never finished on the
    // JavaScript thread; that must not end the process.
    if (worker.joinable()) worker.detach();
  }

  void run() noexcept;
  vk::Result<void> work();
  void end(const std::string& error);
  void finish_worker() noexcept;
  void poll_loop();
  vk::Result<void> run_job(std::unique_ptr<Job> job);
  void run_acquire_job();
  void complete(std::unique_ptr<Job> job, const std::string& text);
  bool emit(std::unique_ptr<Delivery> delivery);
  void request_close();
  void finish_on_main();
  // JavaScript thread. An acquired surface that JavaScript never got: the worker discards it.
  void give_back(std::shared_ptr<Surface> surface);
  // JavaScript thread. An event that could not reach JavaScript: its text ends the producer as
  // its error, or goes to standard error once the error has been told.
  void delivery_lost(const std::string& text);

  napi_env env = nullptr;
  napi_threadsafe_function dispatcher = nullptr;
  napi_deferred ready_deferred = nullptr;
  napi_deferred closed_deferred = nullptr;
  napi_async_cleanup_hook_handle cleanup_handle = nullptr;
  napi_async_context async_context = nullptr;
  uv_async_t* completion = nullptr;

  // JavaScript thread only.
  bool teardown = false;
  bool closed_delivered = false;
  bool finished = false;
  bool hook_left = false;  // finished, but its clean-up hook could not be removed

  std::atomic<bool> closed{false};
  std::atomic<bool> done{false};
  std::thread worker;
  std::thread poller;

  vk::Mutex dispatch_mutex;
  bool main_released TS_GUARDED_BY(dispatch_mutex) = false;
  bool worker_released TS_GUARDED_BY(dispatch_mutex) = false;
  bool dispatcher_closed TS_GUARDED_BY(dispatch_mutex) = false;

  vk::Mutex queue_mutex;
  std::condition_variable changed;
  std::unique_ptr<zyr_strovane_activity> activity TS_GUARDED_BY(queue_mutex) =
      std::make_unique<zyr_strovane_activity>();
  bool activity_pending TS_GUARDED_BY(queue_mutex) = false;
  bool retry_acquire TS_GUARDED_BY(queue_mutex) = true;
  bool batch_running TS_GUARDED_BY(queue_mutex) = false;  // the worker runs jobs taken from `jobs`
  std::string lost_delivery TS_GUARDED_BY(queue_mutex);    // the first event that could not be delivered
  bool error_told TS_GUARDED_BY(queue_mutex) = false;      // the worker's end has taken its error
  std::deque<std::unique_ptr<Job>> jobs TS_GUARDED_BY(queue_mutex);
  uint32_t queued TS_GUARDED_BY(queue_mutex) = 0;

  // Held by a write putting pixels into its surface on the JavaScript thread, and by the end
  // while it marks the surfaces gone, so no write reaches a closed client's surface.
  vk::Mutex pixels_mutex;
  bool surfaces_gone TS_GUARDED_BY(pixels_mutex) = false;

  vk::Mutex client_mutex;

  // Worker only.
  std::list<std::unique_ptr<Job>> acquires;
  std::map<zyr_strovane_surface*, std::shared_ptr<Surface>> surfaces;
  bool ready_delivered = false;

  uint32_t max_queued = 1;
  uint32_t timeout_ms = 1;
  std::string endpoint;
  // Set and cleared by the worker under client_mutex.
  zyr_strovane_client* client TS_GUARDED_BY(client_mutex) = nullptr;
  // The worker's, and the poll thread's, which runs only while the client is set: no lock needed.
  zyr_strovane_client* connected() TS_NO_ANALYSIS { return client; }
};

}  // namespace zyr_strovane::node_producer
