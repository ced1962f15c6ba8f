/*
 * Runs the receiving side of a Strovane channel. A listener thread accepts candidates and checks
 * each HELLO against the endpoint's credential. It puts at most one connection at a time in
 * `current` and keeps at most one waiting `successor`. Connections that leave the slot go to
 * `retired`, where the listener's rounds join them, and a drained retirement starts the successor.
 * Events reach the dispatcher through `emit` under `dispatch_mutex`, and the owner's and
 * listener's dispatcher shares are each given back once. The owner sets the dispatcher, starts the
 * listener, joins it and then releases its own share.
 */
#include "receiver.hpp"

#include <cassert>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "connection.hpp"
#include "dropping.hpp"  // thread bodies: an exception there would end the host process
#include "platform.hpp"

namespace zyr_strovane {

namespace {
ReceiverOptions with_gpu(ReceiverOptions options) {
  // Platform GPU operations are filled in only when the caller supplied none.
  if (!options.gpu) options.gpu = platform_gpu_ops();
  return options;
}
}  // namespace

// ---- receiver --------------------------------------------------------------------------------

vk::Result<std::shared_ptr<Receiver>> Receiver::create(const ReceiverOptions& options,
                                                       std::unique_ptr<Listener> listener) {
  Endpoint endpoint;
  endpoint.pid = process_id();
  // The credential and the name part come from two separate tokens; if either fails, create
  // returns that error.
  VK_TRY_ASSIGN(endpoint.credential, token());
  VK_TRY_ASSIGN(std::string name_part, token());
  endpoint.name = endpoint_name(name_part);
  // A listener passed in is used as given; otherwise one is opened on the new endpoint with the
  // frame time-out.
  if (!listener) {
    VK_TRY_ASSIGN(listener, listen(endpoint, options.frame_timeout_ms));
  }
  return std::make_shared<Receiver>(options, std::move(endpoint), std::move(listener));
}

Receiver::Receiver(const ReceiverOptions& o, Endpoint e, std::unique_ptr<Listener> l)
    : options(with_gpu(o)), endpoint(std::move(e)), listener(std::move(l)) {
  // This runs after with_gpu, so it throws only when GPU paths are in use and even the platform
  // gave no operations.
  if (gpu_paths() && !options.gpu) throw std::logic_error("Strovane receiver has no GPU operations");
}

Receiver::~Receiver() {
  // The listener thread runs on `this`: its owner joins it first. Should one be left in a release
  // build, it must not end the process.
  assert(!listener_thread.joinable() && "the owner joins the listener before the receiver goes");
  // Detaching avoids std::thread's destructor calling std::terminate on a joinable thread.
  if (listener_thread.joinable()) listener_thread.detach();
}

std::string Receiver::endpoint_text() const {
  // The fields are joined with '|'; for pid 42 the text starts "1|42|", followed by the credential
  // and the name.
  return "1|" + std::to_string(endpoint.pid) + "|" + endpoint.credential + "|" + endpoint.name;
}

void Receiver::set_dispatcher(std::unique_ptr<EventDispatcher> events) {
  vk::MutexLock lock(dispatch_mutex);
  dispatcher = std::move(events);
}

void Receiver::start_listener(std::function<void()> done) {
  // Set before the thread exists, so the listener thread can read it later without a lock.
  completion = std::move(done);
  listener_thread = std::thread([this] { listener_loop(); });
}

void Receiver::join_listener() {
  if (listener_thread.joinable()) listener_thread.join();
}

void Receiver::give_back_share(bool& released, bool abort) {
  // Does nothing when this share was already given back or no dispatcher was set, so each share is
  // released at most once.
  if (released || !dispatcher) return;
  released = true;
  dispatcher->release(abort);
}

void Receiver::release_owner_share() {
  vk::MutexLock lock(dispatch_mutex);
  give_back_share(dispatch_main_released, false);
}

bool Receiver::emit(std::unique_ptr<Event> event) {
  vk::MutexLock lock(dispatch_mutex);
  if (dispatch_closed || dispatch_listener_released || !dispatcher) return false;
  EventDispatcher::Status status = dispatcher->call(event.get());
  // Only on ok does ownership pass to the dispatcher's queue.
  if (status == EventDispatcher::Status::ok) {
    event.release();  // now owned by the dispatcher's queue
    return true;
  }
  // A status other than ok or closing gives back the listener's share here and marks overflow; on
  // closing, only the flags change.
  if (status != EventDispatcher::Status::closing) {
    dispatcher->release(false);
    event_overflow_ = true;
  }
  dispatch_listener_released = true;
  dispatch_closed = true;
  // The lock is dropped before the event is destroyed and waiters are woken, so neither runs under
  // dispatch_mutex.
  lock.unlock();
  event.reset();
  dispatch_failed_ = true;
  // dispatch_failed_ is one of wait_drained's wake conditions, so a thread blocked on a ledger
  // returns.
  notify_waiters(*drain);
  return false;
}

void Receiver::release_event_dispatcher() {
  vk::MutexLock lock(dispatch_mutex);
  // Closing first makes every later emit return false; the owner's share is released with abort,
  // which drops queued events.
  dispatch_closed = true;
  give_back_share(dispatch_listener_released, false);
  give_back_share(dispatch_main_released, true);
}

void Receiver::stop() {
  std::unique_ptr<Candidate> refused;
  std::shared_ptr<Connection> connection;
  {
    vk::MutexLock lock(mutex);
    // The exchange makes stop idempotent: only the first caller goes on.
    if (stopping.exchange(true)) return;
    refused = std::move(successor);
    successor_ticket = 0;
    connection = current;
    // Interrupted under mutex because the listener thread resets `listener` under the same mutex.
    if (listener) listener->interrupt();
  }
  // The refusal sends a packet, so it runs after the lock is released, and through dropping so an
  // exception cannot escape.
  if (refused) dropping([&] { refuse(*refused, "channel-closed"); });
  if (connection) connection->stop();
  notify_waiters(*drain);
}

bool Receiver::release_delivery(uint64_t delivery_id) {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    vk::MutexLock lock(mutex);
    // The connections are copied under the lock and asked unlocked; the first one that knows the
    // id ends the search.
    if (current) connections.push_back(current);
    connections.insert(connections.end(), retired.begin(), retired.end());
  }
  for (auto& connection : connections) {
    if (connection->release_delivery(delivery_id)) return true;
  }
  return false;
}

bool Receiver::send_control(uint64_t connection_id, const Packet& message) {
  vk::MutexLock lock(mutex);
  return current && current->id() == connection_id && current->active() && current->enqueue(message);
}

bool Receiver::event_lost(uint64_t connection_id, const std::string& text) {
  std::shared_ptr<Connection> connection;
  {
    vk::MutexLock lock(mutex);
    // An id of 0 names no connection; only a live current connection with a matching id is failed.
    if (connection_id != 0 && current && current->id() == connection_id && current->active()) connection = current;
  }
  if (connection) {
    connection->fail_connection(text);
    return true;
  }
  // Otherwise the receiver itself fails: the result tells whether the failure event reached the
  // dispatcher.
  bool told = emit(make_event(EventType::failed, 0, text));
  stop();
  return told;
}

std::shared_ptr<Connection> Receiver::connection() {
  vk::MutexLock lock(mutex);
  return current;
}

bool Receiver::wait_drained(FrameLedger& ledger) {
  {
    vk::MutexLock lock(drain->mutex);
    while (!stopping && !dispatch_failed_ && !ledger.empty()) lock.wait(drain->cv);
  }
  // Returns false when a stop or dispatch failure ended the wait with frames still outstanding.
  return ledger.empty();
}

void Receiver::retire(Connection& connection, bool drained) {
  vk::MutexLock lock(mutex);
  // A connection that no longer holds the slot leaves the current one untouched.
  if (current.get() == &connection) {
    retired.push_back(current);
    current.reset();
  }
  if (drained) start_waiting();
}

void Receiver::start_waiting() {
  // This is a loop because start releases the mutex during WELCOME: if that start unwinds, a
  // successor admitted meanwhile is started next.
  while (!stopping && !current && successor) {
    successor_ticket = 0;
    start(std::move(successor));
  }
}

std::string Receiver::validate_hello(const Received& hello) const {
  const Packet& p = hello.packet;
  // Malformed packets get the same code as a wrong credential.
  if (p.magic != ZYR1 || p.kind != HELLO || !text_terminated(p)) return "invalid-credential";
  if (p.version != protocol_version) return "protocol-mismatch: " + protocol_mismatch(p.version);
  const void* nul = std::memchr(p.credential, 0, sizeof p.credential);
  // The NUL must sit exactly at the expected length; for a 32-byte credential, it must be at index
  // 32.
  if (nul == nullptr || static_cast<size_t>(static_cast<const char*>(nul) - p.credential) != endpoint.credential.size()) {
    return "invalid-credential";
  }
  // Constant time: every byte is visited wherever the texts differ.
  unsigned difference = 0;
  for (size_t i = 0; i < endpoint.credential.size(); ++i) {
    difference |= static_cast<unsigned char>(p.credential[i]) ^ static_cast<unsigned char>(endpoint.credential[i]);
  }
  if (difference != 0) return "invalid-credential";
  // The flag checks run only after the credential matched; an empty result means accepted.
  if ((p.flags & transferable_tx) == 0) return "transferable-tx-required";
  if ((p.flags & producer_local_handles) == 0) return "producer-local-handles-required";
  return {};
}

void Receiver::refuse(Candidate& candidate, const std::string& code) {
  auto refusal = std::make_unique<Packet>();
  refusal->kind = REFUSE;
  set_text(*refusal, code);
  // REFUSE is sent only over a channel that exists; resetting it closes the channel in either
  // case.
  if (candidate.channel) candidate.channel->send(*refusal, 0);
  candidate.channel.reset();
  emit(make_event(EventType::rejected, 0, code));
}

void Receiver::fail_channel(const std::string& message) {
  emit(make_event(EventType::failed, 0, message));
  stop();
}

void Receiver::start(std::unique_ptr<Candidate> candidate) {
  std::shared_ptr<Connection> connection;
  // Takes the slot back when the connection never ran.
  auto unwind = [&]() TS_REQUIRES(mutex) {
    if (connection && current == connection) {
      connection->stop();
      connection->set_active(false);
      current.reset();
    }
  };
  try {
    // The id is consumed even when this candidate is then rejected.
    uint64_t id = next_connection_id++;
    const Packet& hello = candidate->received.packet;
    std::string producer_adapter_id = packet_text(hello);
    uint32_t path = presentation_path(producer_adapter_id, options.presentation_adapter_id, hello.flags);
    std::unique_ptr<WorkerWait> wait;
    if (path != 0) {
      vk::Result<std::unique_ptr<WorkerWait>> made = WorkerWait::create();
      if (!made.ok()) {
        emit(make_event(EventType::rejected, 0, made.error()));  // the producer sees its channel close
        return;
      }
      wait = std::move(made).value();
    }
    connection = std::make_shared<Connection>(*this, options, drain, id, path, std::move(producer_adapter_id),
                                              std::move(candidate->channel), std::move(wait));
    // The slot is taken before the send, so others are refused meanwhile; no event names the
    // connection yet, so JavaScript cannot reach it. The send itself runs unlocked: a producer that
    // does not read must not hold `release` and `send` for the send's time-out.
    connection->set_active(true);
    current = connection;
    bool welcomed = false;
    {
      vk::MutexUnlock unlocked(mutex);  // taken back on the way out, a throw's too
      welcomed = connection->welcome(hello.flags);
    }
    // Gives up when WELCOME failed, a stop began, or the slot changed during the unlocked send.
    if (!welcomed || stopping || current != connection) {
      unwind();  // the producer sees its connection close
      return;
    }
    // Emitted before the connection's thread starts, so this event comes before any the connection
    // emits itself.
    auto connected = make_event(EventType::connected, id);
    connected->pid = candidate->received.pid;
    emit(std::move(connected));
    connection->start_thread();
  } catch (const std::exception& e) {
    // A connection that cannot run is unwound, so the receiver does not stay busy.
    unwind();
    emit(make_event(EventType::rejected, 0, e.what()));
  }
}

void Receiver::admit_candidate(std::unique_ptr<Candidate> candidate) {
  // A candidate without a channel carries only the accept failure's text, which is reported as a
  // rejection.
  if (!candidate->channel) {
    emit(make_event(EventType::rejected, 0, candidate->failure));
    return;
  }
  std::string code = validate_hello(candidate->received);
  if (code.empty()) {
    // Validation runs before the lock is taken; the lock is taken only to decide the slot.
    vk::MutexLock lock(mutex);
    if (stopping) {
      code = "channel-closed";
    } else if (!current) {
      start(std::move(candidate));
      start_waiting();  // one that came while its WELCOME failed
      return;
    } else if (!successor) {
      // An active connection may not have read its producer's CLOSE or hang-up yet: the newcomer
      // waits until it has, and is refused only if that producer is still there.
      successor_ticket = current->active() ? current->ask_presence() : 0;
      successor = std::move(candidate);
      return;
    } else {
      code = "channel-busy";
    }
  }
  // Runs after the lock's scope has ended, as refuse requires.
  refuse(*candidate, code);
}

std::optional<Receiver::Refusal> Receiver::poll_successor() {
  if (!successor) return std::nullopt;
  if (successor_ticket != 0) {
    // Once the slot's producer has ended, the presence test is dropped and only the successor's
    // own channel is watched.
    if (!current || !current->active()) {
      successor_ticket = 0;  // that producer has ended: the successor waits for the drain
    } else if (current->present_since(successor_ticket)) {
      successor_ticket = 0;
      return Refusal{std::move(successor), "channel-busy"};
    }
  }
  auto received = std::make_unique<Received>();
  // A zero time-out only peeks; none means the successor is still waiting quietly.
  Receipt result = successor->channel->receive(*received, 0);
  if (result == Receipt::none) return std::nullopt;
  auto ended = std::move(successor);
  successor_ticket = 0;
  // A non-packet result ends the wait without a refusal; a packet is refused after its resource is
  // released.
  if (result != Receipt::packet) return std::nullopt;
  release_resource(receive_resource(*received));
  return Refusal{std::move(ended), "invalid-credential"};
}

void Receiver::join_retired(bool all) {
  std::vector<std::shared_ptr<Connection>> copy;
  {
    vk::MutexLock lock(mutex);
    // The threads are joined outside the mutex; `all` also waits for threads still running.
    copy.assign(retired.begin(), retired.end());
  }
  for (auto& connection : copy) {
    if (all || connection->thread_ended()) connection->join();
  }
  vk::MutexLock lock(mutex);
  // Only finished connections leave the list; the others stay for a later round.
  retired.remove_if([](const std::shared_ptr<Connection>& c) { return c->finished(); });
}

void Receiver::listener_loop() noexcept {
  try {
    while (!stopping && !dispatch_failed_) {
      join_retired();
      std::optional<Refusal> refusal;
      {
        vk::MutexLock lock(mutex);
        refusal = poll_successor();
      }
      if (refusal) refuse(*refusal->candidate, refusal->code);
      auto candidate = std::make_unique<Candidate>();
      // Used without the lock: only this thread resets `listener`.
      int result = own_listener().accept(*candidate, round_ms);
      if (result == 1) {
        admit_candidate(std::move(candidate));
      } else if (result < 0) {
        // A listener failure after a stop or dispatch failure is the expected end and is not
        // reported.
        if (!stopping && !dispatch_failed_) {
          emit(make_event(EventType::failed, 0, "Strovane channel listener failed"));
          stop();
        }
        break;
      }
    }
  } catch (const std::exception& e) {
    dropping([&] { fail_channel(e.what()); });
  } catch (...) {
  }
  // Whatever happened above, the connections are joined and the completion runs.
  stop();
  std::shared_ptr<Connection> last;
  {
    vk::MutexLock lock(mutex);
    // Reset under mutex so that stop's interrupt never reaches a destroyed listener.
    listener.reset();
    last = current;
  }
  // The last connection and the retired ones are joined outside mutex.
  if (last) last->join();
  dropping([&] { join_retired(true); });
  {
    vk::MutexLock lock(dispatch_mutex);
    give_back_share(dispatch_listener_released, false);
  }
  // The flag is set before the completion runs, so the completion sees the listener as done.
  listener_done_ = true;
  if (completion) dropping(completion);
}

}  // namespace zyr_strovane
