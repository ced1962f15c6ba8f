#include "receiver.hpp"

#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#include "dropping.hpp"  // thread bodies: an exception there would end the host process
#include "platform.hpp"
#include "strovane_variant.hpp"

namespace zyr_strovane {

namespace {
constexpr uint32_t round_ms = 100;
// How long the packet thread keeps reading a producer that the writer could not reach: one that
// neither reads nor stops sending must not hold its connection open.
constexpr auto unreachable_drain = std::chrono::seconds(1);

constexpr size_t max_outgoing = 256;
constexpr size_t max_jobs = 256;

std::string protocol_mismatch(uint32_t version) {
  return "producer version " + std::to_string(version) + ", receiver version 1";
}

ReceiverOptions with_gpu(ReceiverOptions options) {
  if (!options.gpu) options.gpu = platform_gpu_ops();
  return options;
}
}  // namespace

void notify_waiters(DrainSignal& drain) {
  std::lock_guard lock(drain.mutex);
  drain.cv.notify_all();
}

// ---- ledger ----------------------------------------------------------------------------------

FrameLedger::FrameLedger(std::shared_ptr<Budget> b, std::shared_ptr<DrainSignal> d)
    : budget(std::move(b)), drain(std::move(d)) {}

FrameLedger::~FrameLedger() {
  for (auto& [id, frame] : held) release_resource(frame.resource);
  std::lock_guard lock(budget->mutex);
  for (auto& [id, reservation] : allocations) budget->cancel_locked(*reservation);
}

bool FrameLedger::release(uint64_t delivery_id, bool only_delivered, uint64_t* frame_id) {
  uintptr_t resource = 0;
  {
    std::lock_guard lock(mutex);
    auto it = held.find(delivery_id);
    if (it == held.end() || (only_delivered && !it->second.delivered)) return false;
    resource = it->second.resource;
    if (resource != 0) {
      held_bytes -= it->second.bytes;
      if (frame_id != nullptr) *frame_id = it->second.frame_id;
    }
    held.erase(it);
  }
  release_resource(resource);
  if (!active) retire_idle();
  notify_waiters(*drain);
  return true;
}

void FrameLedger::retire_idle_locked() {
  std::lock_guard budget_lock(budget->mutex);
  for (auto it = allocations.begin(); it != allocations.end();) {
    bool in_use = false;
    for (auto& [id, frame] : held) {
      if (frame.resource != 0 && frame.allocation_id == it->first) in_use = true;
    }
    if (in_use) {
      ++it;
      continue;
    }
    budget->cancel_locked(*it->second);
    it = allocations.erase(it);
  }
}

void FrameLedger::retire_idle() {
  std::lock_guard lock(mutex);
  retire_idle_locked();
}

bool FrameLedger::empty() {
  std::lock_guard lock(mutex);
  return held.empty();
}

// ---- events ----------------------------------------------------------------------------------

Event::~Event() {
  if (ledger && !handed_over) ledger->release(delivery_id, false, nullptr);
}

std::unique_ptr<Event> make_event(const char* type, uint64_t connection_id, const std::string& text) {
  auto event = std::make_unique<Event>();
  event->type = type;
  event->connection_id = connection_id;
  event->text = text;
  return event;
}

void undeliverable(const Event& event, const char* reason) {
  auto connection = event.connection.lock();
  if (!connection) return;
  connection->fail_connection(reason);
}

bool frame_dispatchable(Event& event) {
  if (!event.ledger || !event.ledger->delivering) return false;
  if (Clock::now() >= event.expiry) {
    undeliverable(event, "Strovane frame expired in the JavaScript delivery queue");
    return false;
  }
  return true;
}

bool hand_over(Event& event) {
  std::unique_lock lock(event.ledger->mutex);
  if (!event.ledger->delivering) return false;
  if (Clock::now() >= event.expiry) {
    lock.unlock();  // failing takes GrantWake; the ledger is not needed for it
    undeliverable(event, "Strovane frame expired during JavaScript delivery");
    return false;
  }
  auto it = event.ledger->held.find(event.delivery_id);
  if (it == event.ledger->held.end()) return false;
  it->second.delivered = true;
  event.handed_over = true;
  return true;
}

// ---- receiver --------------------------------------------------------------------------------

uint32_t path_copies(uint32_t path) {
  if (path > 3) throw std::logic_error("Unknown native presentation path");
  return path == 2 ? 2 : 1;
}

uint64_t view_budget(uint32_t path, uint32_t max_frames, uint64_t channel_budget) {
  switch (path) {
    case 0:
    case 1:
      return channel_budget;
    case 2:
      return channel_budget / 2;
    case 3:
      return (channel_budget / (2 * max_frames + 2)) * max_frames;
    default:
      throw std::logic_error("Unknown native presentation path");
  }
}

Receiver::Receiver(const ReceiverOptions& o, std::unique_ptr<Listener> scripted)
    : options(with_gpu(o)), listener(std::move(scripted)) {
  if (!PlatformVariant::single_path && !options.gpu) throw std::logic_error("Strovane receiver has no GPU operations");
  endpoint.pid = process_id();
  endpoint.credential = token();
  endpoint.name = endpoint_name(token());
  if (!listener) listener = listen(endpoint, options.frame_timeout_ms);
}

Receiver::~Receiver() {
  // The owner joins the listener thread before the last reference goes; never end the process here.
  if (listener_thread.joinable()) listener_thread.detach();
}

std::string Receiver::tx() const {
  return "1|" + std::to_string(endpoint.pid) + "|" + endpoint.credential + "|" + endpoint.name;
}

void Receiver::set_dispatcher(std::unique_ptr<EventDispatcher> events) {
  std::lock_guard lock(dispatch_mutex);
  dispatcher = std::move(events);
}

void Receiver::start_listener(std::function<void()> done) {
  completion = std::move(done);
  listener_thread = std::thread([this] { listener_loop(); });
}

void Receiver::join_listener() {
  if (listener_thread.joinable()) listener_thread.join();
}

void Receiver::give_back_share(bool& released, bool abort) {
  if (released || !dispatcher) return;
  released = true;
  dispatcher->release(abort);
}

void Receiver::release_owner_share() {
  std::lock_guard lock(dispatch_mutex);
  give_back_share(dispatch_main_released, false);
}

bool Receiver::emit(std::unique_ptr<Event> event) {
  std::unique_lock lock(dispatch_mutex);
  if (dispatch_closed || dispatch_listener_released || !dispatcher) return false;
  EventDispatcher::Status status = dispatcher->call(event.get());
  if (status == EventDispatcher::Status::ok) {
    event.release();  // now owned by the dispatcher's queue
    return true;
  }
  if (status != EventDispatcher::Status::closing) {
    dispatcher->release(false);
    event_overflow_ = true;
  }
  dispatch_listener_released = true;
  dispatch_closed = true;
  lock.unlock();
  event.reset();
  dispatch_failed_ = true;
  notify_waiters(*drain);
  return false;
}

void Receiver::release_event_dispatcher() {
  std::lock_guard lock(dispatch_mutex);
  dispatch_closed = true;
  give_back_share(dispatch_listener_released, false);
  give_back_share(dispatch_main_released, true);
}

void Receiver::stop() {
  std::unique_ptr<Candidate> refused;
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex);
    if (stopping.exchange(true)) return;
    refused = std::move(successor);
    connection = current;
    if (listener) listener->interrupt();
  }
  if (refused) dropping([&] { refuse(*refused, "channel-closed"); });
  if (connection) connection->stop();
  notify_waiters(*drain);
}

bool Receiver::release_delivery(uint64_t delivery_id) {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex);
    if (current) connections.push_back(current);
    connections.insert(connections.end(), retired.begin(), retired.end());
  }
  for (auto& connection : connections) {
    if (connection->release_delivery(delivery_id)) return true;
  }
  return false;
}

bool Receiver::send_control(uint64_t connection_id, const Packet& message) {
  std::lock_guard lock(mutex);
  return current && current->id() == connection_id && current->active() && current->enqueue(message);
}

std::shared_ptr<Connection> Receiver::connection() {
  std::lock_guard lock(mutex);
  return current;
}

bool Receiver::wait_drained(FrameLedger& ledger) {
  {
    std::unique_lock lock(drain->mutex);
    drain->cv.wait(lock, [&] { return stopping || dispatch_failed_ || ledger.empty(); });
  }
  return ledger.empty();
}

void Receiver::retire(Connection& connection, bool drained) {
  std::unique_lock lock(mutex);
  if (current.get() == &connection) {
    retired.push_back(current);
    current.reset();
  }
  if (drained && !stopping && successor) start(std::move(successor), lock);
}

std::string Receiver::validate_hello(const Received& hello) const {
  const Packet& p = hello.packet;
  if (p.magic != ZYR1 || p.kind != HELLO || !text_terminated(p)) return "invalid-credential";
  if (p.version != protocol_version) return "protocol-mismatch: " + protocol_mismatch(p.version);
  const void* nul = std::memchr(p.credential, 0, sizeof p.credential);
  if (nul == nullptr || static_cast<size_t>(static_cast<const char*>(nul) - p.credential) != endpoint.credential.size()) {
    return "invalid-credential";
  }
  // Constant time: every byte is visited wherever the texts differ.
  unsigned difference = 0;
  for (size_t i = 0; i < endpoint.credential.size(); ++i) {
    difference |= static_cast<unsigned char>(p.credential[i]) ^ static_cast<unsigned char>(endpoint.credential[i]);
  }
  if (difference != 0) return "invalid-credential";
  if ((p.flags & transferable_tx) == 0) return "transferable-tx-required";
  if ((p.flags & producer_local_handles) == 0) return "producer-local-handles-required";
  return {};
}

void Receiver::refuse(Candidate& candidate, const std::string& code) {
  auto refusal = std::make_unique<Packet>();
  refusal->kind = REFUSE;
  set_text(*refusal, code);
  if (candidate.channel) candidate.channel->send(*refusal, 0);
  candidate.channel.reset();
  emit(make_event("rejected", 0, code));
}

void Receiver::fail_channel(const std::string& message) {
  emit(make_event("failed", 0, message));
  stop();
}

void Receiver::start(std::unique_ptr<Candidate> candidate, std::unique_lock<std::mutex>& lock) {
  std::shared_ptr<Connection> connection;
  // Takes the slot back when the connection never ran; `lock` is held.
  auto unwind = [&] {
    if (connection && current == connection) {
      connection->stop();
      connection->set_active(false);
      current.reset();
    }
  };
  try {
    uint64_t id = next_connection_id++;
    const Packet& hello = candidate->received.packet;
    std::string producer_adapter_id = packet_text(hello);
    uint32_t path = 0;
    if constexpr (!PlatformVariant::single_path) {
      bool same_adapter = producer_adapter_id == options.presentation_adapter_id;
      path = !same_adapter ? 3 : (hello.flags & keyed_mutex_textures) != 0 ? 1 : 2;
    }
    connection = std::make_shared<Connection>(*this, options, drain, id, path, std::move(producer_adapter_id),
                                              std::move(candidate->channel));
    // The slot is taken before the send, so others are refused meanwhile; no event names the
    // connection yet, so JavaScript cannot reach it. The send itself runs unlocked: a producer that
    // does not read must not hold `release` and `send` for the send's time-out.
    connection->set_active(true);
    current = connection;
    lock.unlock();
    const bool welcomed = connection->welcome(hello.flags);
    lock.lock();
    if (!welcomed || stopping || current != connection) {
      unwind();  // the producer sees its connection close
      return;
    }
    auto connected = make_event("connected", id);
    connected->pid = candidate->received.pid;
    emit(std::move(connected));
    connection->start_thread();
  } catch (const std::exception& e) {
    // A connection that cannot run is unwound, so the receiver does not stay busy.
    if (!lock.owns_lock()) lock.lock();
    unwind();
    emit(make_event("rejected", 0, e.what()));
  }
}

void Receiver::admit_candidate(std::unique_ptr<Candidate> candidate) {
  std::string code = validate_hello(candidate->received);
  if (code.empty()) {
    std::unique_lock lock(mutex);
    if (stopping) {
      code = "channel-closed";
    } else if (!current) {
      start(std::move(candidate), lock);
      return;
    } else if (!current->active() && !successor) {
      successor = std::move(candidate);
      return;
    } else {
      code = "channel-busy";
    }
  }
  refuse(*candidate, code);
}

std::unique_ptr<Candidate> Receiver::poll_successor() {
  if (!successor) return nullptr;
  auto received = std::make_unique<Received>();
  Receipt result = successor->channel->receive(*received, 0);
  if (result == Receipt::none) return nullptr;
  auto ended = std::move(successor);
  if (result != Receipt::packet) return nullptr;
  release_resource(receive_resource(*received));
  return ended;
}

void Receiver::join_retired() {
  std::vector<std::shared_ptr<Connection>> copy;
  {
    std::lock_guard lock(mutex);
    copy.assign(retired.begin(), retired.end());
  }
  for (auto& connection : copy) connection->join();
  std::lock_guard lock(mutex);
  retired.remove_if([](const std::shared_ptr<Connection>& c) { return c->finished(); });
}

void Receiver::listener_loop() noexcept {
  try {
    while (!stopping && !dispatch_failed_) {
      join_retired();
      std::unique_ptr<Candidate> spoke;  // a waiting successor may not speak before its WELCOME
      {
        std::lock_guard lock(mutex);
        spoke = poll_successor();
      }
      if (spoke) refuse(*spoke, "invalid-credential");
      auto candidate = std::make_unique<Candidate>();
      int result = listener->accept(*candidate, round_ms);
      if (result == 1) {
        admit_candidate(std::move(candidate));
      } else if (result < 0) {
        if (!stopping && !dispatch_failed_) {
          emit(make_event("failed", 0, "Strovane channel listener failed"));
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
    std::lock_guard lock(mutex);
    listener.reset();
    last = current;
  }
  if (last) last->join();
  dropping([&] { join_retired(); });
  {
    std::lock_guard lock(dispatch_mutex);
    give_back_share(dispatch_listener_released, false);
  }
  listener_done_ = true;
  if (completion) dropping(completion);
}

// ---- connection ------------------------------------------------------------------------------

Connection::Connection(Receiver& r, const ReceiverOptions& options, std::shared_ptr<DrainSignal> drain,
                       uint64_t connection_id, uint32_t presentation_path, std::string producer_adapter,
                       std::unique_ptr<Channel> c)
    : receiver(r),
      id_(connection_id),
      max_frames(options.max_frames),
      channel_budget(options.channel_budget),
      frame_timeout_ms(options.frame_timeout_ms),
      presentation_adapter_id(options.presentation_adapter_id),
      producer_adapter_id(std::move(producer_adapter)),
      relay_latest_only(options.relay_latest_only),
      path_(presentation_path),
      copies_(path_copies(presentation_path)),
      ledger(std::make_shared<FrameLedger>(options.budget, std::move(drain))),
      grant_wake(std::make_shared<GrantWake>()),
      gpu(options.gpu),
      wait(PlatformVariant::single_path ? nullptr : std::make_unique<WorkerWait>()),
      channel(std::move(c)) {
  channel->bind_connection(id_);
}

Connection::~Connection() {
  // Threads are joined by their owners; a leftover one must not end the process.
  for (std::thread* t : {&thread, &writer, &worker}) {
    if (t->joinable()) t->detach();
  }
}

bool Connection::welcome(uint32_t hello_flags) {
  auto packet = std::make_unique<Packet>();
  packet->kind = WELCOME;
  packet->stride = hello_flags & 7;
  packet->flags = max_frames;
  packet->bytes = view_budget(path_, max_frames, channel_budget);
  return channel->send(*packet, 0);
}

void Connection::start_thread() {
  thread = std::thread([this] { run(); });
}

void Connection::join() {
  if (thread.joinable()) thread.join();
}

bool Connection::finished() { return !thread.joinable() && ledger->empty(); }

bool Connection::release_delivery(uint64_t delivery_id) {
  uint64_t frame_id = 0;
  if (!ledger->release(delivery_id, true, &frame_id)) return false;
  // Frames prepared on the connection thread leave the worker nothing that a release unblocks.
  if (!PlatformVariant::inline_frames) wake_worker();
  if (frame_id != 0 && ledger->active) {
    Packet release;
    release.kind = RELEASE;
    release.frame_id = frame_id;
    if (!enqueue(release)) stop();
  }
  return true;
}

std::string Connection::failure() {
  std::lock_guard lock(failure_mutex);
  return first_failure;
}

void Connection::fail_connection(const std::string& text) {
  {
    std::lock_guard lock(failure_mutex);
    if (first_failure.empty()) first_failure = text;
  }
  stop();
}

void Connection::stop() {
  {
    std::lock_guard lock(grant_wake->mutex);
    if (stopped) return;
    ledger->delivering = false;
    stopped = true;
    grant_wake->stopped = true;
    if (channel) channel->interrupt();
  }
  grant_wake->cv.notify_all();
  wake_worker();
}

void Connection::wake_worker() {
  {
    std::lock_guard lock(jobs_mutex);
    jobs_cv.notify_all();
  }
  if (wait) wait->wake();
}

bool Connection::enqueue(const Packet& packet) {
  std::lock_guard lock(grant_wake->mutex);
  if (stopped || !ledger->active || grant_wake->outgoing.size() >= max_outgoing) return false;
  grant_wake->outgoing.push_back(packet);
  grant_wake->cv.notify_one();
  return true;
}

bool Connection::post(GpuJob job) {
  {
    std::lock_guard lock(jobs_mutex);
    if (stopped || jobs.size() >= max_jobs) return false;
    try {
      jobs.push_back(std::move(job));
    } catch (const std::bad_alloc&) {
      return false;  // refused like a full queue
    }
  }
  jobs_cv.notify_all();
  if (wait) wait->wake();
  return true;
}

void Connection::run() noexcept {
  try {
    writer = std::thread([this] { writer_thread(); });
    worker = std::thread([this] { gpu_worker_thread(); });
    receive_packets();
  } catch (const std::exception& e) {
    dropping([&] { fail_connection(e.what()); });
  } catch (...) {
    stop();
  }
  dropping([&] { end(); });
}

void Connection::end() {
  stop();
  {
    std::lock_guard lock(jobs_mutex);
    jobs_closed = true;
  }
  jobs_cv.notify_all();
  if (wait) wait->wake();
  if (worker.joinable()) worker.join();
  if (writer.joinable()) writer.join();
  clear_validation_device();
  ledger->active = false;
  {
    std::lock_guard lock(grant_wake->mutex);
    channel.reset();
  }
  ledger->retire_idle();
  receiver.emit(make_event("disconnected", id_, failure()));
  bool drained = receiver.wait_drained(*ledger);
  if (drained) receiver.emit(make_event("drained", id_));
  receiver.retire(*this, drained);
}

void Connection::receive_packets() {
  auto received = std::make_unique<Received>();  // every path below takes or releases its resource
  std::optional<Clock::time_point> drain_end;
  while (!stopped) {
    // After a failed send, what the producer sent before it left still decides the end: a CLOSE
    // waiting here is a clean close. Once nothing more is waiting, the producer is lost.
    bool draining = send_failed_;
    if (draining && !drain_end) drain_end = Clock::now() + unreachable_drain;
    if (draining && Clock::now() >= *drain_end) {
      fail_connection("Strovane producer connection lost");
      return;
    }
    Receipt result = channel->receive(*received, draining ? 0 : round_ms);
    if (result == Receipt::none) {
      if (draining) {
        fail_connection("Strovane producer connection lost");
        return;
      }
      continue;
    }
    if (result == Receipt::closed) {
      if (channel->wrong_connection) {
        fail_connection("Strovane producer sent a packet for another connection");
      } else if (channel->foreign_handle) {
        fail_connection("Strovane producer sent a handle it does not own");
      } else if (!stopped) {
        fail_connection("Strovane producer connection lost");
      }
      return;
    }
    Clock::time_point received_at = Clock::now();
    const Packet& packet = received->packet;
    if (packet.magic != ZYR1 || !text_terminated(packet)) {
      release_resource(receive_resource(*received));
      fail_connection("Strovane producer sent an invalid packet");
      return;
    }
    if (packet.version != protocol_version) {
      release_resource(receive_resource(*received));
      fail_connection("Strovane protocol mismatch: " + protocol_mismatch(packet.version));
      return;
    }
    bool takes_resource = packet.kind == FRAME;
    bool known = packet.kind == FRAME || packet.kind == ALLOCATE || packet.kind == RETIRE ||
                 packet.kind == MESSAGE || packet.kind == CLOSE;
    if (!known || (!takes_resource && received->resource != 0)) {
      release_resource(receive_resource(*received));
      fail_connection("Unexpected strovane message");
      return;
    }
    switch (packet.kind) {
      case ALLOCATE:
        if (!handle_allocate(packet)) return;
        break;
      case RETIRE:
        if (!handle_retire(packet)) return;
        break;
      case FRAME:
        if (!handle_frame(*received, received_at)) return;
        break;
      case MESSAGE:
        receiver.emit(make_event("message", id_, packet_text(packet)));
        break;
      default:  // CLOSE: the producer ended the connection
        return;
    }
  }
}

bool Connection::handle_allocate(const Packet& packet) {
  bool accepted = false;
  {
    std::lock_guard lock(ledger->mutex);
    // A stop that landed while this packet was on its way is no fault of the producer's: the
    // connection ends as the stop ends it.
    if (stopped) return false;
    uint64_t sum = 0;
    for (auto& [allocation, reservation] : ledger->allocations) sum += reservation->bytes / copies_;
    uint64_t limit = view_budget(path_, max_frames, channel_budget);
    uint64_t bytes = packet.bytes;
    accepted = packet.allocation_id != 0 && ledger->allocations.count(packet.allocation_id) == 0 &&
               ledger->allocations.size() < max_frames && bytes != 0 && bytes <= limit && sum <= limit - bytes &&
               (path_ != 3 || bytes <= channel_budget / (2 * uint64_t{max_frames} + 2));
    if (accepted) {
      ledger->allocations[packet.allocation_id] =
          path_ == 3 ? reserve_relay(packet.allocation_id, bytes)
                    : reserve(*ledger->budget, packet.allocation_id, bytes * copies_, grant_wake);
    }
  }
  if (!accepted) fail_connection("Invalid strovane allocation request");
  return accepted;
}

std::shared_ptr<Reservation> Connection::reserve_relay(uint64_t allocation_id, uint64_t bytes) {
  auto reservation = std::make_shared<Reservation>();
  reservation->allocation_id = allocation_id;
  reservation->bytes = bytes;
  reservation->wake = grant_wake;
  std::vector<std::shared_ptr<Reservation>> group{reservation};
  if (relay_textures.empty()) {
    for (uint32_t i = 0; i < max_frames; ++i) {
      relay_textures.push_back(std::make_shared<RelayStorage<RelayTexture>>(ledger->budget));
    }
    for (int i = 0; i < 2; ++i) relay_readbacks.push_back(std::make_shared<RelayStorage<RelayReadback>>(ledger->budget));
  }
  // Every pooled object is paid for at the largest relay allocation seen.
  if (bytes > relay_slot_bytes) {
    auto grow = [&](auto& storages) {
      for (auto& storage : storages) {
        auto growth = std::make_shared<Reservation>();
        growth->bytes = bytes - relay_slot_bytes;
        storage->reservations.push_back(growth);
        group.push_back(growth);
      }
    };
    grow(relay_textures);
    grow(relay_readbacks);
    relay_slot_bytes = bytes;
  }
  ledger->budget->enqueue(group);
  return reservation;
}

bool Connection::handle_retire(const Packet& packet) {
  std::shared_ptr<Reservation> reservation;
  bool in_use = false;
  {
    std::lock_guard lock(ledger->mutex);
    for (auto& [delivery, frame] : ledger->held) {
      if (frame.resource != 0 && frame.allocation_id == packet.allocation_id) in_use = true;
    }
    auto it = ledger->allocations.find(packet.allocation_id);
    if (!in_use && it != ledger->allocations.end()) {
      reservation = it->second;
      ledger->allocations.erase(it);
    }
  }
  if (in_use) {
    fail_connection("Producer released an in-use strovane allocation");
    return false;
  }
  if (!reservation) return true;  // unknown: ignored
  GpuJob job;
  job.allocation_id = packet.allocation_id;
  job.reservation = reservation;
  if (!post(std::move(job))) {
    {
      std::lock_guard lock(ledger->mutex);
      ledger->allocations[packet.allocation_id] = reservation;
    }
    // Refused because the connection stopped meanwhile: it ends as the stop ends it.
    if (!stopped) fail_connection("Strovane GPU job queue rejected allocation retirement");
    return false;
  }
  return true;
}

bool Connection::handle_frame(Received& received, Clock::time_point received_at) {
  const Packet& packet = received.packet;
  uintptr_t resource = receive_resource(received);
  bool stride_ok = PlatformVariant::padded_rows ? packet.stride >= packet.width * 4 : packet.stride == packet.width * 4;
  if (resource == 0 || packet.frame_id < 1 || packet.frame_id > max_safe_integer || packet.width < 1 ||
      packet.width > 16384 || packet.height < 1 || packet.height > 16384 || !stride_ok) {
    release_resource(resource);
    fail_connection("Invalid strovane frame fields");
    return false;
  }
  uint64_t bytes = PlatformVariant::bytes_from_resource ? resource_bytes(resource)
                                                        : uint64_t{packet.stride} * packet.height;
  uint64_t delivery_id = receiver.take_delivery_id();
  bool accepted = false;
  {
    std::lock_guard lock(ledger->mutex);
    auto allocation = ledger->allocations.find(packet.allocation_id);
    size_t holding = 0;
    bool duplicate = false;
    for (auto& [delivery, frame] : ledger->held) {
      if (frame.resource == 0) continue;
      ++holding;
      if (frame.allocation_id == packet.allocation_id || frame.frame_id == packet.frame_id) duplicate = true;
    }
    accepted = allocation != ledger->allocations.end() && allocation->second->granted &&
               bytes <= allocation->second->bytes / copies_ && holding < max_frames && bytes <= channel_budget &&
               ledger->held_bytes <= channel_budget - bytes && delivery_id <= max_safe_integer && !duplicate;
    if (accepted) {
      ledger->held[delivery_id] = HeldFrame{resource, bytes, packet.allocation_id, packet.frame_id, false, {}, {}};
      ledger->held_bytes += bytes;
    }
  }
  if (!accepted) {
    release_resource(resource);
    fail_connection("Strovane frame budget or identifier violated");
    return false;
  }
  auto event = make_event("frame", 0);
  event->packet = packet;
  event->handle = resource;
  event->delivery_id = delivery_id;
  event->ledger = ledger;
  event->connection = weak_from_this();
  event->expiry = received_at + std::chrono::milliseconds(frame_timeout_ms);
  if (PlatformVariant::inline_frames || path_ == 0) {
    run_frame_job(std::move(event));
    return !stopped;
  }
  GpuJob job;
  job.event = std::move(event);
  if (!post(std::move(job))) {
    if (!stopped) fail_connection("Strovane GPU job queue rejected frame");  // as for a retirement
    return false;
  }
  return true;
}

void Connection::run_frame_job(std::unique_ptr<Event> event) {
  GpuJob job;
  job.event = std::move(event);
  try {
    prepare_frame(job);
    deliver_frame(std::move(job.event));
  } catch (const std::exception& e) {
    fail_connection(e.what());
  }
}

void Connection::prepare_frame(GpuJob& job) {
  if (stopped) return;
  Event& event = *job.event;
  if (Clock::now() >= event.expiry) throw std::runtime_error("Strovane frame expired in GPU queue");
  std::string error;
  std::string adapter;
  const Packet& packet = event.packet;
  // Shared surfaces are ready once checked; textures wait up to the frame's deadline for their producer.
  bool valid = PlatformVariant::single_path
                   ? resource_dimensions(event.handle, packet.width, packet.height, packet.stride, Clock::time_point{},
                                         error, adapter, &event.source_keyed_mutex)
                   : gpu->resource_dimensions(event.handle, packet.width, packet.height, packet.stride, event.expiry,
                                              error, adapter, &event.source_keyed_mutex);
  if (!valid) throw std::runtime_error(error);
  if (!producer_adapter_id.empty() && producer_adapter_id != adapter) {
    throw std::runtime_error("Strovane texture adapter differs from producer handshake");
  }
  event.adapter_id = adapter;
  if constexpr (PlatformVariant::single_path) return;
  switch (path_) {
    case 1:
      if (!event.source_keyed_mutex) {
        throw std::runtime_error("Producer declared keyed mutex support but supplied a legacy texture");
      }
      job.ready = true;
      break;
    case 2:
      if (event.source_keyed_mutex) {
        job.ready = true;
      } else {
        prepare_copy(job);
      }
      break;
    case 3:
      throw std::logic_error("Relay frames require independent source preparation");
    default:
      break;
  }
  event.presentation_adapter_id = presentation_adapter_id;
}

void Connection::deliver_frame(std::unique_ptr<Event> event) {
  if (stopped) return;  // the event goes back to the ledger
  if (Clock::now() >= event->expiry) throw std::runtime_error("Strovane frame expired before delivery");
  event->connection_id = id_;
  receiver.emit(std::move(event));
}

void Connection::writer_thread() noexcept {
  try {
    for (;;) {
      bool grants = false;
      std::unique_ptr<Packet> packet;
      {
        std::unique_lock lock(grant_wake->mutex);
        grant_wake->cv.wait(lock, [this] {
          return grant_wake->stopped || grant_wake->grant_pending || !grant_wake->outgoing.empty();
        });
        if (grant_wake->stopped) return;
        grants = grant_wake->grant_pending;
        grant_wake->grant_pending = false;
        if (!grant_wake->outgoing.empty()) {
          packet = std::make_unique<Packet>(grant_wake->outgoing.front());
          grant_wake->outgoing.pop_front();
        }
      }
      // A failed send ends this thread; the packet thread reports the end.
      if (grants && !send_pending()) {
        send_failed_ = true;
        return;
      }
      if (packet && !stopped && !channel->send(*packet, 0)) {
        send_failed_ = true;
        return;
      }
      if (stopped) return;
    }
  } catch (const std::exception& e) {
    dropping([&] { fail_connection(e.what()); });
  } catch (...) {
    stop();
  }
}

bool Connection::send_pending() {
  // GRANTs go out after the ledger lock is released, so a producer that stops reading cannot
  // stall the packet loop or JavaScript's release behind this thread.
  std::vector<std::shared_ptr<Reservation>> ready;
  {
    std::lock_guard lock(ledger->mutex);
    for (auto& [allocation, reservation] : ledger->allocations) {
      if (reservation->granted && !reservation->grant_sent) ready.push_back(reservation);
    }
  }
  auto grant = std::make_unique<Packet>();
  grant->kind = GRANT;
  for (auto& reservation : ready) {
    grant->allocation_id = reservation->allocation_id;
    if (stopped) return true;
    if (!channel->send(*grant, 0)) return false;
    std::lock_guard lock(ledger->mutex);
    reservation->grant_sent = true;
  }
  return true;
}

void Connection::gpu_worker_thread() noexcept {
  try {
    if constexpr (PlatformVariant::single_path) {
      run_gpu_jobs();
    } else {
      {
        std::unique_lock lock(jobs_mutex);
        jobs_cv.wait(lock, [this] { return !jobs.empty() || jobs_closed; });
      }
      if (path_ == 3) {
        process_gpu_jobs();
      } else {
        run_copy_worker();
      }
    }
  } catch (...) {
    stop();
  }
  clear_validation_device();
}

void Connection::run_gpu_jobs() {
  std::unique_lock lock(jobs_mutex);
  for (;;) {
    if (!jobs.empty()) {
      GpuJob job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      if (job.reservation) {
        ledger->budget->release(job.reservation);
      } else if (job.event && !stopped) {
        try {
          prepare_frame(job);
          deliver_frame(std::move(job.event));
        } catch (const std::exception& e) {
          fail_connection(e.what());
        }
      }
      job = GpuJob{};  // an undelivered event goes back to its ledger outside jobs_mutex
      lock.lock();
      continue;
    }
    if (jobs_closed) break;
    jobs_cv.wait(lock);
  }
}

}  // namespace zyr_strovane
