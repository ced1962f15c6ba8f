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

  // Guards `held`, `allocations` and `held_bytes`, and the connection's relay pools.
  std::mutex mutex;
  std::map<uint64_t, HeldFrame> held;
  std::map<uint64_t, std::shared_ptr<Reservation>> allocations;
  uint64_t held_bytes = 0;
  const std::shared_ptr<Budget> budget;
  const std::shared_ptr<DrainSignal> drain;
  // The producer may send and be sent to: set by the receiver around the handshake, cleared at the end.
  std::atomic<bool> active{false};
  // Frames may still go to JavaScript; cleared once, when the connection stops.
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
  // Builds the endpoint and listens on it, or takes `listener` (tests script their own); throws
  // the platform's texts. Any thread.
  explicit Receiver(const ReceiverOptions& options, std::unique_ptr<Listener> listener = nullptr);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  std::string tx() const;

  // The owner's thread (JavaScript's in the add-on). Before start_listener: where events go.
  void set_dispatcher(std::unique_ptr<EventDispatcher> dispatcher);
  // Starts the listener thread; `completion` runs once on it when it is done. Throws std::system_error.
  void start_listener(std::function<void()> completion);
  // The listener has finished (its thread may still be joined). Any thread.
  bool listener_done() const { return listener_done_; }
  // The owner's thread: joins the listener thread when it was started and is not joined yet.
  void join_listener();
  // The owner's thread, once the listener is done: gives back the owner's dispatcher share in
  // release mode, so that queued events are still handled. Idempotent.
  void release_owner_share();
  // Any thread. An event could not be handed to the dispatcher, so the listener ends; overflow:
  // because its queue was full.
  bool dispatch_failed() const { return dispatch_failed_; }
  bool event_overflow() const { return event_overflow_; }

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
  // The connection in the slot, if any. Any thread.
  std::shared_ptr<Connection> connection();

  // A connection's threads.
  uint64_t take_delivery_id() { return next_delivery_id.fetch_add(1); }
  // Until `ledger` holds no frame or the receiver stops or cannot report; true when it drained.
  bool wait_drained(FrameLedger& ledger);
  // At a connection's end: it leaves the slot for the retired list, and after a drain a waiting
  // successor is started.
  void retire(Connection& connection, bool drained);

 private:
  void listener_loop() noexcept;
  void admit_candidate(std::unique_ptr<Candidate> candidate);
  std::string validate_hello(const Received& hello) const;
  // No packet is sent with `mutex` held: `start` is entered and left with `lock` (on `mutex`) held
  // and lets it go for the WELCOME; `refuse` runs unlocked.
  void start(std::unique_ptr<Candidate> candidate, std::unique_lock<std::mutex>& lock);
  void refuse(Candidate& candidate, const std::string& code);
  // With `mutex` held: the waiting successor, when it sent something (to be refused unlocked).
  std::unique_ptr<Candidate> poll_successor();
  void fail_channel(const std::string& message);
  void join_retired();
  // With `dispatch_mutex` held: gives back one dispatcher share, once.
  void give_back_share(bool& released, bool abort);

  // Immutable after construction.
  const ReceiverOptions options;  // with the GPU operations filled in
  const std::shared_ptr<DrainSignal> drain = std::make_shared<DrainSignal>();  // its own mutex
  Endpoint endpoint;

  // Lock-free.
  std::atomic<uint64_t> next_delivery_id{1};
  std::atomic<bool> stopping{false};          // set once, under `mutex`
  std::atomic<bool> dispatch_failed_{false};  // set once, after an event was refused
  std::atomic<bool> event_overflow_{false};   // set under `dispatch_mutex`
  std::atomic<bool> listener_done_{false};    // set once, by the listener thread as it ends

  std::mutex mutex;
  // Reset under `mutex` by the listener thread only, which also uses it unlocked; others
  // interrupt it under `mutex`.
  std::unique_ptr<Listener> listener;
  uint64_t next_connection_id = 1;                 // mutex
  std::shared_ptr<Connection> current;             // mutex
  std::unique_ptr<Candidate> successor;            // mutex
  std::list<std::shared_ptr<Connection>> retired;  // mutex

  std::mutex dispatch_mutex;
  std::unique_ptr<EventDispatcher> dispatcher;  // dispatch_mutex, as is every call on it
  bool dispatch_main_released = false;          // dispatch_mutex
  bool dispatch_listener_released = false;      // dispatch_mutex
  bool dispatch_closed = false;                 // dispatch_mutex

  // The owner's thread only.
  std::thread listener_thread;
  // Set before the listener thread starts; then that thread's only.
  std::function<void()> completion;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `path` and the producer's adapter are what the handshake settled.
  Connection(Receiver& receiver, const ReceiverOptions& options, std::shared_ptr<DrainSignal> drain, uint64_t id,
             uint32_t path, std::string producer_adapter_id, std::unique_ptr<Channel> channel);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The receiver's side, with its mutex held unless said otherwise.
  // Before the packet thread runs, without the receiver's mutex: the WELCOME to a HELLO with
  // `hello_flags`. False when it could not be sent.
  bool welcome(uint32_t hello_flags);
  // Set for the handshake; an inactive connection in the slot is ending and a successor may wait.
  void set_active(bool active) { ledger->active = active; }
  bool active() const { return ledger->active; }
  // Starts the packet thread.
  void start_thread();
  // Listener thread: joins the packet thread when it runs.
  void join();
  // Listener thread: joined and holding no frame, so nothing is left to release through it.
  bool finished();

  // Any thread.
  // Queues a packet for the writer; false when stopped, inactive or 256 are waiting.
  bool enqueue(const Packet& packet);
  void fail_connection(const std::string& text);
  // Idempotent.
  void stop();
  // JavaScript thread: `release`. Gives back a delivered frame and returns the producer its
  // credit; false when this connection does not hold it.
  bool release_delivery(uint64_t delivery_id);

  // Any thread: what the handshake settled, and whether the writer lost the producer.
  uint64_t id() const { return id_; }
  uint32_t path() const { return path_; }
  uint32_t copies() const { return copies_; }
  bool send_failed() const { return send_failed_; }

 private:
  // Packet thread body.
  void run() noexcept;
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
  bool post(GpuJob job);
  // Wakes the GPU worker after JavaScript released a frame.
  void wake_worker();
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

  // Immutable after construction.
  Receiver& receiver;
  const uint64_t id_;
  const uint32_t max_frames;
  const uint64_t channel_budget;
  const uint32_t frame_timeout_ms;
  const std::string presentation_adapter_id;
  const std::string producer_adapter_id;
  const bool relay_latest_only;
  const uint32_t path_;
  const uint32_t copies_;
  const std::shared_ptr<FrameLedger> ledger;    // its own mutex
  const std::shared_ptr<GrantWake> grant_wake;  // its own mutex
  const std::shared_ptr<GpuOps> gpu;
  // None on the single path. wake() from any thread, the rest on the GPU worker.
  const std::unique_ptr<WorkerWait> wait;

  // Lock-free.
  std::atomic<bool> stopped{false};  // set once, under grant_wake->mutex
  // The writer could not reach the producer; the packet thread reads what the producer sent
  // before it left and then decides how the connection ended.
  std::atomic<bool> send_failed_{false};

  // Sends and receives need no lock. The packet thread resets it at its end, under
  // grant_wake->mutex once the writer has ended; stop() interrupts it under that mutex.
  std::unique_ptr<Channel> channel;

  // Assigned by start_thread under the receiver's mutex; joined by the listener thread.
  std::thread thread;
  // The packet thread's only.
  std::thread writer;
  std::thread worker;

  std::mutex jobs_mutex;
  std::condition_variable jobs_cv;
  std::deque<GpuJob> jobs;   // jobs_mutex
  bool jobs_closed = false;  // jobs_mutex

  std::mutex failure_mutex;
  std::string first_failure;  // failure_mutex

  // The GPU worker thread's only.
  bool gpu_failed = false;
  std::map<uint64_t, std::shared_ptr<RelayTexture>> copy_targets;
  std::shared_ptr<RelayDevice> copy_device;
  // Relay pools, under ledger->mutex: filled by the packet thread at the first relay allocation,
  // used and at the end cleared by the worker.
  std::vector<std::shared_ptr<RelayStorage<RelayTexture>>> relay_textures;
  std::vector<std::shared_ptr<RelayStorage<RelayReadback>>> relay_readbacks;
  uint64_t relay_slot_bytes = 0;  // packet thread, under ledger->mutex
};

// `dispatch` helpers for the JavaScript thread. frame_dispatchable: false = drop the event
// (an expired one has already failed its connection). hand_over: marks the frame delivered;
// false = drop it.
bool frame_dispatchable(Event& event);
bool hand_over(Event& event);
void undeliverable(const Event& event, const char* reason);

}  // namespace zyr_strovane
