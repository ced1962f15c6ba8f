// The receiver: listener and handshake, one connection at a time (connection.hpp) with its frame
// ledger, and the events it reports. Portable; the platform enters through platform.hpp.
//
// Lock order: Receiver::mutex -> dispatch_mutex; DrainSignal -> ledger -> Budget -> GrantWake.
// failure_mutex is released before GrantWake is taken. Threads are joined outside every lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "connection.hpp"
#include "event.hpp"
#include "frame_ledger.hpp"
#include "packet.hpp"
#include <vk/result.hpp>
#include <vk/thread_annotations.hpp>

namespace zyr_strovane {

class Receiver final : public ConnectionOwner {
 public:
  // Builds the endpoint and listens on it, or takes `listener` (tests script their own); fails
  // with the platform's texts. Any thread.
  static vk::Result<std::shared_ptr<Receiver>> create(const ReceiverOptions& options,
                                                      std::unique_ptr<Listener> listener = nullptr);
  // What create makes the receiver from.
  Receiver(const ReceiverOptions& options, Endpoint endpoint, std::unique_ptr<Listener> listener);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // The owner has joined the listener thread (join_listener) before the last reference goes.
  ~Receiver() override;

  // What a producer connects with: version, process, credential and transport name.
  std::string endpoint_text() const;

  // The owner's thread (JavaScript's in the add-on). Before start_listener: where events go.
  void set_dispatcher(std::unique_ptr<EventDispatcher> dispatcher) TS_EXCLUDES(dispatch_mutex);
  // Starts the listener thread; `completion` runs once on it when it is done. Throws std::system_error.
  void start_listener(std::function<void()> completion);
  // The listener has finished (its thread may still be joined). Any thread.
  bool listener_done() const { return listener_done_; }
  // The owner's thread: joins the listener thread when it was started and is not joined yet.
  void join_listener();
  // The owner's thread, once the listener is done: gives back the owner's dispatcher share in
  // release mode, so that queued events are still handled. Idempotent.
  void release_owner_share() TS_EXCLUDES(dispatch_mutex);
  // Any thread. An event could not be handed to the dispatcher, so the listener ends; overflow:
  // because its queue was full.
  bool dispatch_failed() const { return dispatch_failed_; }
  bool event_overflow() const { return event_overflow_; }

  // Any thread; never blocks on JavaScript. False: the event was destroyed.
  bool emit(std::unique_ptr<Event> event) TS_EXCLUDES(dispatch_mutex) override;
  // Any thread; idempotent.
  void stop() TS_EXCLUDES(mutex);
  // Gives back both dispatcher shares; events still queued are dropped.
  void release_event_dispatcher() TS_EXCLUDES(dispatch_mutex);
  // JavaScript thread: `release`. True when a delivered frame was found.
  bool release_delivery(uint64_t delivery_id) TS_EXCLUDES(mutex);
  // JavaScript thread: `send`. False when the connection is not current and active.
  bool send_control(uint64_t connection_id, const Packet& message) TS_EXCLUDES(mutex);
  // JavaScript thread: an event of `connection_id` (0: none) could not reach JavaScript. Fails
  // that connection with `text` while it is live, else the receiver; false when no one could be
  // told (the receiver has stopped reporting).
  bool event_lost(uint64_t connection_id, const std::string& text) TS_EXCLUDES(mutex);
  // The connection in the slot, if any. Any thread.
  std::shared_ptr<Connection> connection() TS_EXCLUDES(mutex);

  // A connection's threads (ConnectionOwner). retire: the connection leaves the slot for the
  // retired list, and after a drain a waiting successor is started.
  uint64_t take_delivery_id() override { return next_delivery_id.fetch_add(1); }
  bool wait_drained(FrameLedger& ledger) override;
  void retire(Connection& connection, bool drained) TS_EXCLUDES(mutex) override;

 private:
  void listener_loop() noexcept;
  void admit_candidate(std::unique_ptr<Candidate> candidate) TS_EXCLUDES(mutex);
  std::string validate_hello(const Received& hello) const;
  // No packet is sent with `mutex` held: `start` lets it go for the WELCOME; `refuse` runs unlocked.
  void start(std::unique_ptr<Candidate> candidate) TS_REQUIRES(mutex);
  void refuse(Candidate& candidate, const std::string& code) TS_EXCLUDES(mutex);
  // Starts the waiting successor while the slot is free and the receiver runs; a successor whose
  // WELCOME fails hands the slot on to the one that came meanwhile.
  void start_waiting() TS_REQUIRES(mutex);
  // A producer to refuse, and the code it is refused with.
  struct Refusal {
    std::unique_ptr<Candidate> candidate;
    std::string code;
  };
  // The waiting successor when it is to be refused (unlocked): it sent something, or the
  // producer it waited behind is still there.
  std::optional<Refusal> poll_successor() TS_REQUIRES(mutex);
  void fail_channel(const std::string& message);
  // Joins the ended connection threads (`all`: every one, waiting for those still running) and
  // forgets drained connections. The listener's rounds join only threads that have ended: one
  // still promoting a successor must not hold the listener for that WELCOME.
  void join_retired(bool all = false) TS_EXCLUDES(mutex);
  Listener& own_listener() TS_NO_ANALYSIS { return *listener; }
  // Gives back one dispatcher share, once.
  void give_back_share(bool& released, bool abort) TS_REQUIRES(dispatch_mutex);

  // Immutable after construction.
  const ReceiverOptions options;  // with the GPU operations filled in
  const std::shared_ptr<DrainSignal> drain = std::make_shared<DrainSignal>();  // its own mutex
  const Endpoint endpoint;

  // Lock-free.
  std::atomic<uint64_t> next_delivery_id{1};
  std::atomic<bool> stopping{false};          // set once, under `mutex`
  std::atomic<bool> dispatch_failed_{false};  // set once, after an event was refused
  std::atomic<bool> event_overflow_{false};   // set under `dispatch_mutex`
  std::atomic<bool> listener_done_{false};    // set once, by the listener thread as it ends

  vk::Mutex mutex;
  // Reset under `mutex` by the listener thread only, which also uses it unlocked (own_listener);
  // others interrupt it under `mutex`.
  std::unique_ptr<Listener> listener TS_GUARDED_BY(mutex);
  uint64_t next_connection_id TS_GUARDED_BY(mutex) = 1;
  std::shared_ptr<Connection> current TS_GUARDED_BY(mutex);
  std::unique_ptr<Candidate> successor TS_GUARDED_BY(mutex);
  // Not 0: the successor came while the current connection was active, whose producer may have
  // sent CLOSE or hung up without the connection having read it yet. Once the connection has
  // read what was waiting and still has its producer (Connection::present_since this ticket), the
  // successor is refused "channel-busy"; once the connection ends, it waits as any successor.
  uint64_t successor_ticket TS_GUARDED_BY(mutex) = 0;
  std::list<std::shared_ptr<Connection>> retired TS_GUARDED_BY(mutex);

  vk::Mutex dispatch_mutex;
  // Every call on it is made under `dispatch_mutex` too.
  std::unique_ptr<EventDispatcher> dispatcher TS_GUARDED_BY(dispatch_mutex);
  bool dispatch_main_released TS_GUARDED_BY(dispatch_mutex) = false;
  bool dispatch_listener_released TS_GUARDED_BY(dispatch_mutex) = false;
  bool dispatch_closed TS_GUARDED_BY(dispatch_mutex) = false;

  // The owner's thread only.
  std::thread listener_thread;
  // Set before the listener thread starts; then that thread's only.
  std::function<void()> completion;
};

}  // namespace zyr_strovane
