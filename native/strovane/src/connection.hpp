// One admitted producer: its packet thread reads and checks what the producer sends, a writer
// thread sends GRANTs, RELEASEs and messages, and a GPU worker prepares frames (gpu_worker.cpp,
// relay_worker.cpp) on the paths that need one. Lock order in receiver.hpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "budget.hpp"
#include "event.hpp"
#include "frame_ledger.hpp"
#include "gpu_ops.hpp"
#include "packet.hpp"
#include <vk/result.hpp>
#include <vk/thread_annotations.hpp>

namespace zyr_strovane {

// What a receiver is made with; each of its connections takes its limits from it.
struct ReceiverOptions {
  uint32_t max_frames = 1;
  uint64_t channel_budget = 1;
  uint32_t frame_timeout_ms = 1;
  std::string presentation_adapter_id;
  bool relay_latest_only = false;
  std::shared_ptr<Budget> budget;
  std::shared_ptr<GpuOps> gpu;  // none: the platform's
};

// What a connection needs of the receiver that owns it.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  // Any thread; never blocks on JavaScript. False: the event was destroyed.
  virtual bool emit(std::unique_ptr<Event> event) = 0;
  virtual uint64_t take_delivery_id() = 0;
  // Until `ledger` holds no frame or the owner stops or cannot report; true when it drained.
  virtual bool wait_drained(FrameLedger& ledger) = 0;
  // At the connection's end, from its packet thread.
  virtual void retire(Connection& connection, bool drained) = 0;
};

// The longest wait of the listener's and a packet thread's receives: how soon they see a stop.
inline constexpr uint32_t round_ms = 100;

struct GpuJob {
  std::unique_ptr<Event> event;
  uint64_t allocation_id = 0;
  std::shared_ptr<Reservation> reservation;  // set: a retirement job
  std::shared_ptr<RelayTexture> copy;        // GPU work the worker advances; none: nothing to do
  std::shared_ptr<RelayStorage<RelayReadback>> readback;
  std::shared_ptr<RelayStorage<RelayTexture>> slot;
  bool ready = false;
};

// The relay path's open producer textures, by allocation.
using RelaySources = std::map<uint64_t, std::shared_ptr<RelaySource>>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `path` and the producer's adapter are what the handshake settled; `wait` is the GPU worker's
  // sleep, none on path 0.
  Connection(ConnectionOwner& owner, const ReceiverOptions& options, std::shared_ptr<DrainSignal> drain, uint64_t id,
             uint32_t path, std::string producer_adapter_id, std::unique_ptr<Channel> channel,
             std::unique_ptr<WorkerWait> wait);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The owner's side, with its mutex held unless said otherwise.
  // Before the packet thread runs, without the owner's mutex: the WELCOME to a HELLO with
  // `hello_flags`. False when it could not be sent.
  bool welcome(uint32_t hello_flags);
  // Set for the handshake; an inactive connection in the slot is ending and a successor may wait.
  void set_active(bool active) { ledger->active = active; }
  bool active() const { return ledger->active; }
  // A producer waits for this active connection's slot: a ticket that the packet thread answers
  // once it has read everything that was waiting when asked and its producer is still there.
  // Under the owner's mutex.
  uint64_t ask_presence() { return ++presence_asked; }
  bool present_since(uint64_t ticket) const { return presence_answered >= ticket; }
  // Starts the packet thread.
  void start_thread();
  // Listener thread: joins the packet thread when it runs. The packet thread joins its writer
  // and GPU worker before it ends, so a joined connection runs no thread.
  void join();
  // The packet thread has done all its work, so join() returns at once. Any thread.
  bool thread_ended() const { return thread_ended_; }
  // Listener thread: joined and holding no frame, so nothing is left to release through it.
  bool finished();

  // Any thread.
  // Queues a packet for the writer; false when stopped, inactive or 256 are waiting.
  bool enqueue(const Packet& packet) TS_EXCLUDES(grant_wake->mutex);
  void fail_connection(const std::string& text) TS_EXCLUDES(failure_mutex, grant_wake->mutex);
  // Idempotent.
  void stop() TS_EXCLUDES(grant_wake->mutex, jobs_mutex);
  // JavaScript thread: `release`. Gives back a delivered frame and returns the producer its
  // credit; false when this connection does not hold it.
  bool release_delivery(uint64_t delivery_id);

  // Any thread: what the handshake settled, and whether the writer lost the producer.
  uint64_t id() const { return id_; }
  uint32_t path() const { return path_; }
  uint32_t copies() const { return copies_; }
  // Path 0: frames are prepared and delivered on the packet thread, and the GPU worker only
  // gives back retired allocations.
  bool on_connection_thread() const { return path_ == 0; }
  bool send_failed() const { return send_failed_; }
  bool stopping() const { return stopped; }

 private:
  // Packet thread body.
  void run() noexcept;
  void receive_packets();
  // False: the loop ends.
  bool handle_allocate(const Packet& packet);
  bool handle_retire(const Packet& packet);
  bool handle_frame(Received& received, Clock::time_point received_at);
  // Prepares and delivers a frame; a failure fails the connection.
  void run_frame_job(GpuJob& job);
  vk::Result<void> prepare_frame(GpuJob& job);
  vk::Result<void> deliver_frame(std::unique_ptr<Event> event);
  void writer_thread() noexcept;
  // False: a GRANT could not be sent.
  bool send_pending();
  bool post(GpuJob job) TS_EXCLUDES(jobs_mutex);
  // Wakes the GPU worker after JavaScript released a frame.
  void wake_worker() TS_EXCLUDES(jobs_mutex);
  void gpu_worker_thread() noexcept;
  void run_gpu_jobs() TS_EXCLUDES(jobs_mutex);
  // Paths 1 and 2 (gpu_worker.cpp).
  void run_copy_worker();
  // True when a frame went out.
  vk::Result<bool> advance_front(std::deque<GpuJob>& pending);
  vk::Result<void> advance_pending(std::deque<GpuJob>& pending);
  void wait_gpu_work(const std::deque<GpuJob>& pending, bool cleanup);
  vk::Result<void> prepare_copy(GpuJob& job);
  // Path 3 (relay_worker.cpp).
  void process_gpu_jobs();
  // One round of the relay: finishes, stages, uploads and takes in what it can.
  vk::Result<void> relay_round(RelaySources& sources, std::unique_ptr<GpuJob>& readback_job,
                               std::deque<GpuJob>& uploads, std::unique_ptr<GpuJob>& upload_job);
  void wait_gpu_work_retry(const GpuJob* readback_job, const GpuJob* upload_job, const std::deque<GpuJob>& uploads,
                           bool cleanup);
  // Arms the timer when `timeout` is set, waits, and turns a failure into the worker's fallback.
  void sleep_on(std::vector<WaitHandle>& handles, std::optional<std::chrono::nanoseconds> timeout);
  void add_wait(std::vector<WaitHandle>& handles, WaitHandle event, std::optional<std::chrono::nanoseconds>& timeout);
  // Once a wait has failed, every wait is a short sleep: true when it slept.
  bool slept_after_failure();
  // `cause`: why the clean-up cannot finish, when a step said so.
  void report_stall(std::optional<Clock::time_point>& deadline, bool& reported, const std::string& cause = {});
  void end();
  std::string failure() TS_EXCLUDES(failure_mutex);
  // The handshake's, the packet thread's and the writer's: none of them runs once the packet
  // thread resets the channel, so they use it without the lock.
  Channel& transport() TS_NO_ANALYSIS { return *channel; }

  // Immutable after construction.
  ConnectionOwner& owner;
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
  const std::shared_ptr<GrantWake> grant_wake;  // its own mutex, which also guards `channel`'s reset
  const std::shared_ptr<GpuOps> gpu;
  // None on the single path. wake() from any thread, the rest on the GPU worker.
  const std::unique_ptr<WorkerWait> wait;

  // Lock-free.
  std::atomic<bool> stopped{false};  // set once, under grant_wake->mutex
  // The writer could not reach the producer; the packet thread reads what the producer sent
  // before it left and then decides how the connection ended.
  std::atomic<bool> send_failed_{false};
  // Set by the packet thread as its last act: a promotion it runs (a successor's WELCOME) is done.
  std::atomic<bool> thread_ended_{false};
  // Raised by the listener only; answered by the packet thread only, each answer a value of
  // `presence_asked` read before a receive that then found nothing waiting.
  std::atomic<uint64_t> presence_asked{0};
  std::atomic<uint64_t> presence_answered{0};

  // The packet thread resets it at its end, under grant_wake->mutex once the writer has ended;
  // stop() interrupts it under that mutex. Sends and receives go through transport().
  std::unique_ptr<Channel> channel TS_GUARDED_BY(grant_wake->mutex);

  // Assigned by start_thread under the owner's mutex; joined by the listener thread. The
  // destructor finds all three joined.
  std::thread thread;
  // The packet thread's only.
  std::thread writer;
  std::thread worker;

  vk::Mutex jobs_mutex;
  std::condition_variable jobs_cv;
  std::deque<GpuJob> jobs TS_GUARDED_BY(jobs_mutex);
  bool jobs_closed TS_GUARDED_BY(jobs_mutex) = false;

  vk::Mutex failure_mutex;
  std::string first_failure TS_GUARDED_BY(failure_mutex);

  // The GPU worker thread's only.
  bool gpu_failed = false;
  std::map<uint64_t, std::shared_ptr<RelayTexture>> copy_targets;
  std::shared_ptr<RelayDevice> copy_device;
};

}  // namespace zyr_strovane
