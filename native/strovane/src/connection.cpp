#include "connection.hpp"

#include <cassert>
#include <new>

#include "dropping.hpp"  // thread bodies: an exception there would end the host process
#include "platform.hpp"

namespace zyr_strovane {

namespace {
// How long the packet thread keeps reading a producer that the writer could not reach: one that
// neither reads nor stops sending must not hold its connection open.
constexpr auto unreachable_drain = std::chrono::seconds(1);

constexpr size_t max_outgoing = 256;
constexpr size_t max_jobs = 256;
}  // namespace


Connection::Connection(ConnectionOwner& o, const ReceiverOptions& options, std::shared_ptr<DrainSignal> drain,
                       uint64_t connection_id, uint32_t presentation_path, std::string producer_adapter,
                       std::unique_ptr<Channel> c, std::unique_ptr<WorkerWait> worker_wait)
    : owner(o),
      id_(connection_id),
      max_frames(options.max_frames),
      channel_budget(options.channel_budget),
      frame_timeout_ms(options.frame_timeout_ms),
      presentation_adapter_id(options.presentation_adapter_id),
      producer_adapter_id(std::move(producer_adapter)),
      relay_latest_only(options.relay_latest_only),
      path_(presentation_path),
      copies_(path_copies(presentation_path)),
      ledger(std::make_shared<FrameLedger>(options.budget, std::move(drain),
                                           LedgerLimits{max_frames, channel_budget, path_, copies_})),
      grant_wake(std::make_shared<GrantWake>()),
      gpu(options.gpu),
      wait(std::move(worker_wait)),
      channel(std::move(c)) {
  channel->bind_connection(id_);
}

Connection::~Connection() {
  // Each thread runs on `this`: the listener joins the packet thread, which joins the other two,
  // before the last reference goes. Should one be left in a release build, it must not end the
  // process.
  assert(!thread.joinable() && !writer.joinable() && !worker.joinable() &&
         "a connection's threads are joined before it goes");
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
  return transport().send(*packet, 0);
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
  if (!on_connection_thread()) wake_worker();
  if (frame_id != 0 && ledger->active) {
    Packet release;
    release.kind = RELEASE;
    release.frame_id = frame_id;
    if (!enqueue(release)) stop();
  }
  return true;
}

std::string Connection::failure() {
  vk::MutexLock lock(failure_mutex);
  return first_failure;
}

void Connection::fail_connection(const std::string& text) {
  {
    vk::MutexLock lock(failure_mutex);
    if (first_failure.empty()) first_failure = text;
  }
  stop();
}

void Connection::stop() {
  {
    vk::MutexLock lock(grant_wake->mutex);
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
    vk::MutexLock lock(jobs_mutex);
    jobs_cv.notify_all();
  }
  if (wait) wait->wake();
}

bool Connection::enqueue(const Packet& packet) {
  vk::MutexLock lock(grant_wake->mutex);
  if (stopped || !ledger->active || grant_wake->outgoing.size() >= max_outgoing) return false;
  grant_wake->outgoing.push_back(packet);
  grant_wake->cv.notify_one();
  return true;
}

bool Connection::post(GpuJob job) {
  {
    vk::MutexLock lock(jobs_mutex);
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
  thread_ended_ = true;
}

void Connection::end() {
  stop();
  {
    vk::MutexLock lock(jobs_mutex);
    jobs_closed = true;
  }
  jobs_cv.notify_all();
  if (wait) wait->wake();
  if (worker.joinable()) worker.join();
  if (writer.joinable()) writer.join();
  clear_validation_device();
  ledger->active = false;
  {
    vk::MutexLock lock(grant_wake->mutex);
    channel.reset();
  }
  ledger->retire_idle();
  owner.emit(make_event(EventType::disconnected, id_, failure()));
  bool drained = owner.wait_drained(*ledger);
  if (drained) owner.emit(make_event(EventType::drained, id_));
  owner.retire(*this, drained);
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
    // A question asked before this receive is answered by its finding nothing: all the producer
    // had sent by then was read, and it has not left (a hang-up would be waiting here too).
    uint64_t asked = presence_asked;
    bool question = asked != presence_answered;
    Receipt result = transport().receive(*received, draining || question ? 0 : round_ms);
    if (result == Receipt::none) {
      if (draining) {
        fail_connection("Strovane producer connection lost");
        return;
      }
      presence_answered = asked;
      continue;
    }
    if (result == Receipt::closed) {
      if (transport().wrong_connection) {
        fail_connection("Strovane producer sent a packet for another connection");
      } else if (transport().foreign_handle) {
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
        owner.emit(make_event(EventType::message, id_, packet_text(packet)));
        break;
      default:  // CLOSE: the producer ended the connection
        return;
    }
  }
}

bool Connection::handle_allocate(const Packet& packet) {
  // A stop that landed while this packet was on its way is no fault of the producer's: the
  // connection ends as the stop ends it.
  if (stopped) return false;
  if (!ledger->allocate(packet.allocation_id, packet.bytes, grant_wake)) {
    fail_connection("Invalid strovane allocation request");
    return false;
  }
  return true;
}

bool Connection::handle_retire(const Packet& packet) {
  std::shared_ptr<Reservation> reservation;
  if (!ledger->retire(packet.allocation_id, reservation)) {
    fail_connection("Producer released an in-use strovane allocation");
    return false;
  }
  if (!reservation) return true;  // unknown: ignored
  GpuJob job;
  job.allocation_id = packet.allocation_id;
  job.reservation = reservation;
  if (!post(std::move(job))) {
    ledger->restore(packet.allocation_id, reservation);
    // Refused because the connection stopped meanwhile: it ends as the stop ends it.
    if (!stopped) fail_connection("Strovane GPU job queue rejected allocation retirement");
    return false;
  }
  return true;
}

bool Connection::handle_frame(Received& received, Clock::time_point received_at) {
  const Packet& packet = received.packet;
  uintptr_t resource = receive_resource(received);
  if (resource == 0 || packet.frame_id < 1 || packet.frame_id > max_safe_integer || packet.width < 1 ||
      packet.width > 16384 || packet.height < 1 || packet.height > 16384 ||
      !frame_rows_fit(packet.width, packet.stride)) {
    release_resource(resource);
    fail_connection("Invalid strovane frame fields");
    return false;
  }
  uint64_t bytes = frame_bytes(resource, packet.stride, packet.height);
  uint64_t delivery_id = owner.take_delivery_id();
  if (!ledger->hold(delivery_id, HeldFrame{resource, bytes, packet.allocation_id, packet.frame_id, false, {}, {}})) {
    release_resource(resource);
    fail_connection("Strovane frame budget or identifier violated");
    return false;
  }
  auto event = make_event(EventType::frame, 0);
  event->packet = packet;
  event->handle = resource;
  event->delivery_id = delivery_id;
  event->ledger = ledger;
  event->connection = weak_from_this();
  event->expiry = received_at + std::chrono::milliseconds(frame_timeout_ms);
  GpuJob job;
  job.event = std::move(event);
  if (on_connection_thread()) {
    run_frame_job(job);
    return !stopped;
  }
  if (!post(std::move(job))) {
    if (!stopped) fail_connection("Strovane GPU job queue rejected frame");  // as for a retirement
    return false;
  }
  return true;
}

void Connection::run_frame_job(GpuJob& job) {
  vk::Result<void> done = contained([&]() -> vk::Result<void> {
    VK_TRY(prepare_frame(job));
    return deliver_frame(std::move(job.event));
  });
  if (!done.ok()) fail_connection(done.error());
}

vk::Result<void> Connection::prepare_frame(GpuJob& job) {
  if (stopped) return {};
  Event& event = *job.event;
  if (Clock::now() >= event.expiry) return vk::timed_out("Strovane frame expired in GPU queue");
  const Packet& packet = event.packet;
  // Shared surfaces are ready once checked; textures wait up to the frame's deadline for their producer.
  VK_TRY_ASSIGN(SourceTexture texture,
                on_connection_thread()
                    ? resource_dimensions(event.handle, packet.width, packet.height, packet.stride, Clock::time_point{})
                    : gpu->resource_dimensions(event.handle, packet.width, packet.height, packet.stride, event.expiry));
  event.source_keyed_mutex = texture.keyed_mutex;
  if (!producer_adapter_id.empty() && producer_adapter_id != texture.adapter) {
    return vk::error("Strovane texture adapter differs from producer handshake");
  }
  event.adapter_id = texture.adapter;
  if (on_connection_thread()) return {};
  switch (path_) {
    case 1:
      if (!event.source_keyed_mutex) {
        return vk::error("Producer declared keyed mutex support but supplied a legacy texture");
      }
      job.ready = true;
      break;
    case 2:
      if (event.source_keyed_mutex) {
        job.ready = true;
      } else {
        VK_TRY(prepare_copy(job));
      }
      break;
    case 3:
      return vk::error("Relay frames require independent source preparation");
    default:
      break;
  }
  event.presentation_adapter_id = presentation_adapter_id;
  return {};
}

vk::Result<void> Connection::deliver_frame(std::unique_ptr<Event> event) {
  if (stopped) return {};  // the event goes back to the ledger
  if (Clock::now() >= event->expiry) return vk::timed_out("Strovane frame expired before delivery");
  event->connection_id = id_;
  owner.emit(std::move(event));
  return {};
}

void Connection::writer_thread() noexcept {
  try {
    for (;;) {
      bool grants = false;
      std::unique_ptr<Packet> packet;
      {
        vk::MutexLock lock(grant_wake->mutex);
        while (!grant_wake->stopped && !grant_wake->grant_pending && grant_wake->outgoing.empty()) {
          lock.wait(grant_wake->cv);
        }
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
      if (packet && !stopped && !transport().send(*packet, 0)) {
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
  std::vector<std::shared_ptr<Reservation>> ready = ledger->unsent_grants();
  auto grant = std::make_unique<Packet>();
  grant->kind = GRANT;
  for (auto& reservation : ready) {
    grant->allocation_id = reservation->allocation_id;
    if (stopped) return true;
    if (!transport().send(*grant, 0)) return false;
    ledger->grant_sent(*reservation);
  }
  return true;
}

void Connection::gpu_worker_thread() noexcept {
  try {
    if (on_connection_thread()) {
      run_gpu_jobs();
    } else {
      {
        vk::MutexLock lock(jobs_mutex);
        while (jobs.empty() && !jobs_closed) lock.wait(jobs_cv);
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
  vk::MutexLock lock(jobs_mutex);
  for (;;) {
    if (!jobs.empty()) {
      GpuJob job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      if (job.reservation) {
        ledger->budget->release(job.reservation);
      } else if (job.event && !stopped) {
        run_frame_job(job);
      }
      job = GpuJob{};  // an undelivered event goes back to its ledger outside jobs_mutex
      lock.lock();
      continue;
    }
    if (jobs_closed) break;
    lock.wait(jobs_cv);
  }
}

}  // namespace zyr_strovane
