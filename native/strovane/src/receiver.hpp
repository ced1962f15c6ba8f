// The receiver: listener and handshake, one connection at a time with its frame ledger, and
// the events it reports. Portable; the platform enters through platform.hpp and the
// compile-time PlatformVariant.
//
// Lock order: Receiver::mutex -> dispatch_mutex; DrainSignal -> ledger -> Budget -> GrantWake.
// failure_mutex is released before GrantWake is taken. Threads are joined outside every lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "budget.hpp"
#include "gpu_ops.hpp"
#include "packet.hpp"

namespace zyr_strovane {

using Clock = std::chrono::steady_clock;

struct DrainSignal {
  std::mutex mutex;
  std::condition_variable cv;
};
void notify_waiters(DrainSignal& drain);

struct HeldFrame {
  uintptr_t resource = 0;
  uint64_t bytes = 0;
  uint64_t allocation_id = 0;
  uint64_t frame_id = 0;
  bool delivered = false;
  // Keep the receiver's copy of the frame alive while JavaScript holds it.
  std::shared_ptr<RelayTexture> copy_target;
  std::shared_ptr<RelayStorage<RelayTexture>> relay_texture;
};

class FrameLedger {
 public:
  FrameLedger(std::shared_ptr<Budget> budget, std::shared_ptr<DrainSignal> drain);
  FrameLedger(const FrameLedger&) = delete;
  FrameLedger& operator=(const FrameLedger&) = delete;
  ~FrameLedger();

  // Any thread. True if a frame was removed; `frame_id` gets its id when it still held a resource.
  bool release(uint64_t delivery_id, bool only_delivered, uint64_t* frame_id);
  // Cancels the allocations that no resource-holding frame uses. Any thread; takes `mutex`.
  void retire_idle();
  bool empty();

  std::mutex mutex;
  std::map<uint64_t, HeldFrame> held;
  std::map<uint64_t, std::shared_ptr<Reservation>> allocations;
  std::shared_ptr<Budget> budget;
  std::shared_ptr<DrainSignal> drain;
  uint64_t held_bytes = 0;
  std::atomic<bool> active{false};
  std::atomic<bool> delivering{true};

 private:
  void retire_idle_locked();
};

class Connection;

// One report to JavaScript. Destroying a frame event that was not handed over gives its frame
// back to the ledger (no RELEASE is sent).
struct Event {
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  std::string type;
  std::string text;
  std::string adapter_id;
  std::string presentation_adapter_id;
  Packet packet;
  uintptr_t handle = 0;
  uint32_t pid = 0;
  uint64_t delivery_id = 0;
  uint64_t connection_id = 0;
  std::shared_ptr<FrameLedger> ledger;
  std::weak_ptr<Connection> connection;
  bool handed_over = false;
  bool source_keyed_mutex = false;
  Clock::time_point expiry{};
};

std::unique_ptr<Event> make_event(const char* type, uint64_t connection_id, const std::string& text = {});

struct GpuJob {
  std::unique_ptr<Event> event;
  uint64_t allocation_id = 0;
  std::shared_ptr<Reservation> reservation;  // set: a retirement job
  std::shared_ptr<RelayTexture> copy;        // GPU work the worker advances; none: nothing to do
  std::shared_ptr<RelayStorage<RelayReadback>> readback;
  std::shared_ptr<RelayStorage<RelayTexture>> slot;
  bool ready = false;
};

// Carries events to JavaScript without ever blocking the caller.
class EventDispatcher {
 public:
  enum class Status { ok, closing, failed };
  virtual ~EventDispatcher() = default;
  // On ok the event now belongs to the dispatcher.
  virtual Status call(Event* event) = 0;
  // Gives back one share: the listener's (release mode) or the main thread's (abort mode).
  virtual void release(bool abort) = 0;
};

struct ReceiverOptions {
  uint32_t max_frames = 1;
  uint64_t channel_budget = 1;
  uint32_t frame_timeout_ms = 1;
  std::string presentation_adapter_id;
  bool relay_latest_only = false;
  std::shared_ptr<Budget> budget;
  std::shared_ptr<GpuOps> gpu;  // none: the platform's
};

uint32_t path_copies(uint32_t path);
uint64_t view_budget(uint32_t path, uint32_t max_frames, uint64_t channel_budget);

class Receiver {
 public:
  // Builds the endpoint and listens on it; throws the platform's texts. Any thread.
  explicit Receiver(const ReceiverOptions& options);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  std::string tx() const;
  // Starts the listener thread; `completion` runs once on it when it is done. Throws std::system_error.
  void start_listener(std::function<void()> completion);
  // Any thread; never blocks on JavaScript. False: the event was destroyed.
  bool emit(std::unique_ptr<Event> event);
  // Any thread; idempotent.
  void stop();
  // Gives back both dispatcher shares; events still queued are dropped.
  void release_event_dispatcher();
  // JavaScript thread: `release`. True when a delivered frame was found.
  bool release_delivery(uint64_t delivery_id);
  // JavaScript thread: `send`. False when the connection is not current and active.
  bool send_control(uint64_t connection_id, const Packet& message);

  // Listener side. No packet is sent with `mutex` held: `start` is entered and left with `lock`
  // (on `mutex`) held and lets it go for the WELCOME; `refuse` runs unlocked.
  std::string validate_hello(const Received& hello) const;
  void start(std::unique_ptr<Candidate> candidate, std::unique_lock<std::mutex>& lock);
  void refuse(Candidate& candidate, const std::string& code);
  void fail_channel(const std::string& message);
  void join_retired();

  const uint32_t max_frames;
  const uint64_t channel_budget;
  const uint32_t frame_timeout_ms;
  const std::string presentation_adapter_id;
  const bool relay_latest_only;
  const std::shared_ptr<Budget> budget;
  const std::shared_ptr<GpuOps> gpu;
  const std::shared_ptr<DrainSignal> drain = std::make_shared<DrainSignal>();
  Endpoint endpoint;
  std::atomic<uint64_t> next_delivery_id{1};

  std::mutex mutex;
  std::unique_ptr<Listener> listener;
  uint64_t next_connection_id = 1;
  std::shared_ptr<Connection> current;
  std::unique_ptr<Candidate> successor;
  std::list<std::shared_ptr<Connection>> retired;
  std::atomic<bool> stopping{false};
  std::atomic<bool> dispatch_failed{false};
  std::atomic<bool> event_overflow{false};  // the dispatcher refused an event (queue full)
  std::atomic<bool> listener_done{false};

  std::mutex dispatch_mutex;
  std::unique_ptr<EventDispatcher> dispatcher;
  bool dispatch_main_released = false;
  bool dispatch_listener_released = false;
  bool dispatch_closed = false;

  std::thread listener_thread;

 private:
  void listener_loop() noexcept;
  void admit_candidate(std::unique_ptr<Candidate> candidate);
  // With `mutex` held: the waiting successor, when it sent something (to be refused unlocked).
  std::unique_ptr<Candidate> poll_successor();
  std::function<void()> completion;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Receiver& receiver, uint64_t id, uint32_t pid, std::unique_ptr<Channel> channel);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Connection thread body.
  void run() noexcept;
  // Any thread: queues a packet for the writer; false when stopped, inactive or 256 are waiting.
  bool enqueue(const Packet& packet);
  void fail_connection(const std::string& text);
  // Any thread; idempotent.
  void stop();
  bool post(GpuJob job);
  // Wakes the GPU worker after JavaScript released a frame.
  void wake_worker();

  Receiver& receiver;
  const uint64_t id;
  const uint32_t pid;
  std::unique_ptr<Channel> channel;
  const uint32_t max_frames;
  const uint64_t channel_budget;
  uint32_t path = 0;
  const uint32_t frame_timeout_ms;
  uint32_t copies = 1;
  const std::string presentation_adapter_id;
  std::string producer_adapter_id;
  const bool relay_latest_only;
  std::atomic<bool> stopped{false};
  // The writer could not reach the producer; the packet thread reads what the producer sent
  // before it left and then decides how the connection ended.
  std::atomic<bool> send_failed{false};
  std::shared_ptr<FrameLedger> ledger;
  std::thread thread;
  std::thread writer;
  std::thread worker;
  std::mutex jobs_mutex;
  std::condition_variable jobs_cv;
  std::deque<GpuJob> jobs;
  bool jobs_closed = false;
  std::shared_ptr<GrantWake> grant_wake = std::make_shared<GrantWake>();
  std::mutex failure_mutex;
  std::string first_failure;

  // GPU worker of the adapter paths; only its thread touches these while it runs.
  const std::shared_ptr<GpuOps> gpu;
  std::unique_ptr<WorkerWait> wait;
  bool gpu_failed = false;
  std::map<uint64_t, std::shared_ptr<RelayTexture>> copy_targets;
  std::shared_ptr<RelayDevice> copy_device;
  // Relay pools, filled under the ledger mutex at the first relay allocation.
  std::vector<std::shared_ptr<RelayStorage<RelayTexture>>> relay_textures;
  std::vector<std::shared_ptr<RelayStorage<RelayReadback>>> relay_readbacks;
  uint64_t relay_slot_bytes = 0;

 private:
  void receive_packets();
  // False: the loop ends.
  bool handle_allocate(const Packet& packet);
  bool handle_retire(const Packet& packet);
  bool handle_frame(Received& received, Clock::time_point received_at);
  void run_frame_job(std::unique_ptr<Event> event);
  void prepare_frame(GpuJob& job);
  void deliver_frame(std::unique_ptr<Event> event);
  void writer_thread() noexcept;
  // False: a GRANT could not be sent.
  bool send_pending();
  void gpu_worker_thread() noexcept;
  void run_gpu_jobs();
  std::shared_ptr<Reservation> reserve_relay(uint64_t allocation_id, uint64_t bytes);
  // Paths 1 and 2 (gpu_worker.cpp).
  void run_copy_worker();
  bool advance_front(std::deque<GpuJob>& pending);
  void advance_pending(std::deque<GpuJob>& pending);
  void wait_gpu_work(const std::deque<GpuJob>& pending, bool cleanup);
  void prepare_copy(GpuJob& job);
  // Path 3 (relay_worker.cpp).
  void process_gpu_jobs();
  void wait_gpu_work_retry(const GpuJob* readback_job, const GpuJob* upload_job, const std::deque<GpuJob>& uploads,
                           bool cleanup);
  // Arms the timer when `timeout` is set, waits, and turns a failure into the worker's fallback.
  void sleep_on(std::vector<WaitHandle>& handles, std::optional<std::chrono::nanoseconds> timeout);
  void add_wait(std::vector<WaitHandle>& handles, WaitHandle event, std::optional<std::chrono::nanoseconds>& timeout);
  // Once a wait has failed, every wait is a short sleep: true when it slept.
  bool slept_after_failure();
  void report_stall(std::optional<Clock::time_point>& deadline, bool& reported);
  void end();
  std::string failure();
};

// `dispatch` helpers for the JavaScript thread. frame_dispatchable: false = drop the event
// (an expired one has already failed its connection). hand_over: marks the frame delivered;
// false = drop it.
bool frame_dispatchable(Event& event);
bool hand_over(Event& event);
void undeliverable(const Event& event, const char* reason);

}  // namespace zyr_strovane
