// The producer client: handshake, surface states, frames and polls. Portable; the surface
// itself is made, written and destroyed by the platform operations of producer.hpp.
#include "producer.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "dropping.hpp"
#include "platform.hpp"

using zyr_strovane::SurfaceState;

namespace zyr_strovane {
namespace {

// The C interface lets no exception out: a call that cannot finish (out of memory, say) answers
// with its failure value.
template <typename Result, typename Body>
Result guarded(Result failed, Body&& body) noexcept {
  // Any exception from the body becomes the caller's failure value, including std::bad_alloc from
  // growing a string or vector. The noexcept on this function therefore never ends the process for
  // them.
  try {
    return body();
  } catch (...) {
    return failed;
  }
}

constexpr size_t text_limit = sizeof(Packet::text);  // metadata and control JSON stay below it
// The wait of the form without a time-out; only a keyed mutex can make an upload wait.
constexpr uint32_t default_write_timeout_ms = 10000;
// A connection dropped before the handshake is tried again after this pause, and by a connect
// without a time-out of its own for as long as a busy service is waited for.
constexpr auto dropped_retry_pause = std::chrono::milliseconds(10);
// Only a connect without options uses this. It stops retrying dropped connections one second after
// the connect began. With options, the caller's time-out and cancel callback decide instead.
constexpr auto dropped_patience = std::chrono::seconds(1);

// Copies at most error_len - 1 bytes and always ends the buffer with a terminator. With error_len
// 8 and the 26-character text "Strovane connection failed", the caller gets its first 7
// characters. A null buffer or a zero length gets nothing.
void write_error(char* error, size_t error_len, const std::string& text) {
  if (error == nullptr || error_len == 0) return;
  size_t n = std::min(text.size(), error_len - 1);
  std::memcpy(error, text.data(), n);
  error[n] = '\0';
  error[error_len - 1] = '\0';
}

// Refuses a null text, and one whose first text_limit bytes hold no terminator. A fitting text
// therefore has at most text_limit - 1 bytes, which the strlen-sized copies into Packet::text rely
// on.
bool text_fits(const char* text) { return text != nullptr && strnlen(text, text_limit) < text_limit; }

// Both sides count pixels, from 1 to 16384 inclusive. The JavaScript producer reads its dimensions
// with the same range.
bool dimensions_valid(uint32_t width, uint32_t height) {
  return width >= 1 && width <= 16384 && height >= 1 && height <= 16384;
}

// Latest-only frames may have one frame fewer in flight than the receiver's frame count, but never
// fewer than one. The handshake refuses a WELCOME whose flags are 0, so max_frames is at least 1
// and the subtraction cannot wrap: 3 gives 2, and 1 gives 0 and then 1.
uint32_t in_flight_limit(const zyr_strovane_client& client) { return std::max<uint32_t>(1, client.max_frames - 1); }

uint32_t in_flight(zyr_strovane_client& client) TS_REQUIRES(client.mutex) {
  uint32_t count = 0;
  for (auto& surface : client.surfaces) count += surface->state(client.mutex) == SurfaceState::IN_FLIGHT ? 1 : 0;
  return count;
}

// Compares addresses only. A pointer that was retired, or that belongs to another client, is
// refused without being dereferenced.
bool owns(zyr_strovane_client& client, const zyr_strovane_surface* surface) TS_REQUIRES(client.mutex) {
  return std::any_of(client.surfaces.begin(), client.surfaces.end(),
                     [surface](const auto& s) { return s.get() == surface; });
}

// A send that failed because the receiver has gone is no failure of the client's own: the poll
// then reports the receiver's end, as it does when it reads that end first.
void record_send_failure(zyr_strovane_client& client, const char* text) TS_REQUIRES(client.mutex) {
  if (!client.channel->peer_gone) client.last_error = text;
}

// The frame ID and the IN_FLIGHT state change only after the send succeeds. A failed send leaves
// the surface ACQUIRED, or QUEUED_LATEST, as it was. Flag bit 0 marks a latest-only frame.
bool send_frame(zyr_strovane_client& client, zyr_strovane_surface& surface, uint64_t frame_id, const char* metadata,
                bool latest) TS_REQUIRES(client.mutex) {
  if (!text_fits(metadata)) return false;
  Packet packet;
  packet.kind = FRAME;
  packet.width = surface.width;
  packet.height = surface.height;
  packet.stride = surface.stride;
  packet.flags = latest ? 1 : 0;
  packet.frame_id = frame_id;
  packet.allocation_id = surface.allocation_id;
  std::memcpy(packet.text, metadata, std::strlen(metadata));
  if (!client.channel->send(packet, surface_resource(surface))) return false;
  surface.frame_id = frame_id;
  surface.state(client.mutex) = SurfaceState::IN_FLIGHT;
  return true;
}

// After a RELEASE: the queued latest frame goes once there is room.
void send_queued(zyr_strovane_client& client) TS_REQUIRES(client.mutex) {
  // At most one surface is QUEUED_LATEST, because submit_latest returns any earlier one to IDLE
  // before queuing. One free slot sends it, and the loop ends after the first match.
  if (in_flight(client) >= in_flight_limit(client)) return;
  for (auto& surface : client.surfaces) {
    if (surface->state(client.mutex) != SurfaceState::QUEUED_LATEST) continue;
    // The stored string is cleared after the move, because a moved-from string is valid but its
    // contents are unspecified.
    std::string metadata = std::move(surface->metadata(client.mutex));
    surface->metadata(client.mutex).clear();
    if (!send_frame(client, *surface, surface->frame_id, metadata.c_str(), true)) {
      record_send_failure(client, "Strovane frame channel closed");
    }
    return;
  }
}

// Retires every surface not in the caller's hands or the receiver's.
bool release_idle(zyr_strovane_client& client) TS_REQUIRES(client.mutex) {
  // Removes every REQUESTED, GRANTED, IDLE and QUEUED_LATEST surface and sends RETIRE for each. A
  // queued latest frame is dropped with its surface. A failed RETIRE still removes the surface,
  // and the result is then false.
  bool all_sent = true;
  auto idle = [&](auto& surface) TS_REQUIRES(client.mutex) {
    SurfaceState state = surface->state(client.mutex);
    if (state == SurfaceState::ACQUIRED || state == SurfaceState::IN_FLIGHT) return false;
    Packet retire;
    retire.kind = RETIRE;
    retire.allocation_id = surface->allocation_id;
    if (!client.channel->send(retire, 0)) all_sent = false;
    // The surface is destroyed here, so its destructor frees the platform resource under the
    // client mutex. The null entry left behind is what erase then removes.
    surface.reset();
    return true;
  };
  client.surfaces.erase(std::remove_if(client.surfaces.begin(), client.surfaces.end(), idle), client.surfaces.end());
  return all_sent;
}

// Connects, sends HELLO and waits for WELCOME or REFUSE. It tries again when the connection ends
// without an answer. The reply's frame count and view budget later bound the client's surfaces.
vk::Result<std::unique_ptr<zyr_strovane_client>> connect_client(const char* endpoint_text, void* device,
                                                                const zyr_strovane_connect_options* options) {
  if (endpoint_text == nullptr) return vk::error("Missing strovane TX credential");
  VK_TRY_ASSIGN(Endpoint endpoint, parse_endpoint(endpoint_text));
  auto client = std::make_unique<zyr_strovane_client>();
  auto start = std::chrono::steady_clock::now();
  CancelPredicate stop;
  if (options != nullptr) {
    auto cancelled = options->cancelled;
    void* user_data = options->user_data;
    auto limit = std::chrono::milliseconds(options->timeout_ms);
    // The closure copies the callback, its data and the start time. The time-out therefore counts
    // from the start of the connect across every retry, not from each attempt.
    stop = [=] {
      return (cancelled != nullptr && cancelled(user_data) != 0) || std::chrono::steady_clock::now() - start >= limit;
    };
  }
  const CancelPredicate* cancellable = options != nullptr ? &stop : nullptr;
  auto give_up = start + dropped_patience;
  const char* cancelled = "Strovane connection cancelled or timed out";
  const char* rejected = "Strovane receiver rejected handshake";
  auto hello = std::make_unique<Packet>();
  bool hello_made = false;
  auto received = std::make_unique<Received>();
  const char* dropped = nullptr;  // how the last attempt ended before an answer
  for (;;) {
    vk::Result<std::unique_ptr<Channel>> channel = connect_channel(endpoint, cancellable);
    if (!channel.ok()) {
      // A receiver found gone on a later attempt: how the first attempt ended says more.
      if (dropped == nullptr || (cancellable != nullptr && stop())) return channel.failure();
      return vk::error(dropped);
    }
    client->channel = std::move(channel).value();
    // HELLO is made once, because producer_hello sets up the client's device. A retried connection
    // sends the same packet again.
    if (!hello_made) {
      hello->kind = HELLO;
      std::memcpy(hello->credential, endpoint.credential.data(), std::min<size_t>(endpoint.credential.size(), 64));
      VK_TRY(producer_hello(*client, device, *hello));
      hello_made = true;
    }
    Receipt got = Receipt::closed;
    if (client->channel->send(*hello, 0)) {
      // The wait runs in slices of poll_slice_ms so the stop predicate is checked between them.
      // Receipt::none means a slice passed with nothing read.
      do {
        if (cancellable != nullptr && stop()) return vk::cancelled(cancelled);
        got = client->channel->receive(*received, poll_slice_ms);
        release_resource(receive_resource(*received));
      } while (got == Receipt::none);
      // An attempt that ended without a packet is remembered as a rejected handshake. That text is
      // returned if the retries run out.
      dropped = rejected;
    } else {
      dropped = "Cannot send strovane handshake";
    }
    if (got == Receipt::packet) break;
    // The connection ended without an answer: a service under a flood of connections drops
    // the oldest, which may be this one. Tried again like a busy service, until the time-out.
    if (cancellable != nullptr) {
      if (stop()) return vk::cancelled(cancelled);
    } else if (std::chrono::steady_clock::now() >= give_up) {
      return vk::error(dropped);
    }
    std::this_thread::sleep_for(dropped_retry_pause);
  }
  const Packet& answer = received->packet;
  // The reply is checked in this order: magic and protocol version, then a REFUSE with its code,
  // then a WELCOME. The WELCOME needs a nonzero frame count, a nonzero view budget and a nonzero
  // connection ID. It also needs the producer-local-handles bit, which arrives in the reply's
  // stride field.
  if (answer.magic != ZYR1 || answer.version != protocol_version) return vk::error(rejected);
  // strnlen bounds the code to text_limit bytes even when the receiver left it unterminated.
  if (answer.kind == REFUSE) return vk::error(refusal_text(std::string(answer.text, strnlen(answer.text, text_limit))));
  uint64_t id = parse_connection(answer.credential);
  if (answer.kind != WELCOME || answer.flags == 0 || answer.bytes == 0) return vk::error(rejected);
  if (id == 0) return vk::error("Strovane receiver does not support transferable TX credentials");
  if ((answer.stride & producer_local_handles) == 0) {
    return vk::error("Strovane receiver does not accept producer-local handles");
  }
  client->channel->bind_connection(id);
  client->max_frames = answer.flags;
  client->view_budget = answer.bytes;
  // The handshake's receive buffer becomes the one that polls reuse.
  client->inbox = std::move(received);
  return client;
}

// A connected client passes to the caller as a raw pointer, which zyr_strovane_close deletes.
// Every failure, whether thrown or returned, ends as null with its text in the caller's buffer.
zyr_strovane_client* connect_impl(const char* endpoint_text, void* device,
                                  const zyr_strovane_connect_options* options, char* error, size_t error_len) {
  try {
    vk::Result<std::unique_ptr<zyr_strovane_client>> client = connect_client(endpoint_text, device, options);
    if (client.ok()) return std::move(client).value().release();
    write_error(error, error_len, client.error());
  } catch (const std::exception& e) {
    write_error(error, error_len, e.what());
  } catch (...) {
    write_error(error, error_len, "Strovane connection failed");
  }
  return nullptr;
}

// The stride must hold a full row of 4-byte pixels and fit 32 bits: a surface 1920 wide needs at
// least 7680. The upload runs with the client mutex held, so other calls on this client wait for
// the whole upload.
int write_impl(zyr_strovane_surface* surface, const void* pixels, size_t stride, uint32_t timeout_ms) noexcept {
  if (surface == nullptr || pixels == nullptr || stride < uint64_t{surface->width} * 4 || stride > 0xFFFFFFFFu) {
    return 0;
  }
  zyr_strovane_client& client = *surface->client;
  return guarded(0, [&] {
    vk::MutexLock lock(client.mutex);
    // Only a surface the caller holds takes pixels. A closed client refuses them without recording
    // an error.
    if (surface->state(client.mutex) != SurfaceState::ACQUIRED || client.closed) return 0;
    vk::Result<void> uploaded = upload_bgra(*surface, static_cast<const uint8_t*>(pixels), stride, timeout_ms);
    if (uploaded.ok()) return 1;
    client.last_error = uploaded.error();
    return 0;
  });
}

// Checks everything that needs no lock. Frame ID 0 is refused, as are IDs above max_safe_integer
// and metadata that would not fit a packet.
bool submit_arguments(zyr_strovane_client* client, zyr_strovane_surface* surface, uint64_t frame_id,
                      const char* metadata) {
  return client != nullptr && surface != nullptr && frame_id >= 1 && frame_id <= max_safe_integer &&
         !client->closed && text_fits(metadata);
}

}  // namespace

// Codes starting with "protocol-mismatch" keep their detail after the prefix. Any unknown code
// gets the generic rejection text.
std::string refusal_text(const std::string& code) {
  if (code == "channel-busy") return "channel-busy: the strovane channel already has a producer or a waiting successor";
  if (code == "transferable-tx-required") return "Strovane receiver requires a transferable TX producer";
  if (code == "producer-local-handles-required") return "Strovane receiver requires a producer that names only its own handles";
  if (code == "invalid-credential") return "Strovane TX credential was rejected";
  if (code == "channel-closed") return "Strovane channel is closed";
  if (code.rfind("protocol-mismatch", 0) == 0) return "Strovane " + code;
  return "Strovane receiver rejected handshake";
}

// The exchange lets only the first caller on any thread send CLOSE. Every caller still marks the
// client closed, so later calls refuse.
void send_close(zyr_strovane_client& client) {
  if (!client.close_sent.exchange(true)) {
    dropping([&] {
      Packet packet;
      packet.kind = CLOSE;
      client.channel->send(packet, 0);
    });
  }
  client.closed = true;
}

}  // namespace zyr_strovane

using namespace zyr_strovane;

zyr_strovane_surface::~zyr_strovane_surface() { destroy_surface_resource(*this); }
// zyr_strovane_close has already released the device, so this is a second release, which
// producer.hpp allows.
zyr_strovane_client::~zyr_strovane_client() { release_producer_device(*this); }

extern "C" {

// Without options there is no stop predicate. Dropped connections are retried for
// dropped_patience, and connect_channel gets no cancellation.
zyr_strovane_client* zyr_strovane_connect(const char* endpoint, char* error, size_t error_len) {
  return connect_impl(endpoint, nullptr, nullptr, error, error_len);
}

zyr_strovane_client* zyr_strovane_connect_with_device(const char* endpoint, void* device, char* error,
                                                      size_t error_len) {
  return connect_impl(endpoint, device, nullptr, error, error_len);
}

zyr_strovane_client* zyr_strovane_connect_with_options(const char* endpoint, const zyr_strovane_connect_options* options,
                                                       char* error, size_t error_len) {
  // With a zero time-out, the stop predicate would be true from the very start of the connect.
  if (options == nullptr || options->timeout_ms == 0) {
    write_error(error, error_len, "Connection requires a positive timeout");
    return nullptr;
  }
  return connect_impl(endpoint, options->device, options, error, error_len);
}

// Returns a surface only when one of this size is ready. Otherwise it may send ALLOCATE and return
// null, and the caller asks again after a poll has taken the GRANT. Null with a last error is a
// failure; null without one means not yet.
zyr_strovane_surface* zyr_strovane_acquire(zyr_strovane_client* client, uint32_t width, uint32_t height) {
  return guarded<zyr_strovane_surface*>(nullptr, [&]() -> zyr_strovane_surface* {
    if (client == nullptr || client->closed) return nullptr;
    vk::MutexLock lock(client->mutex);
    if (!dimensions_valid(width, height)) {
      client->last_error = "Strovane dimensions outside supported range";
      return nullptr;
    }
    zyr_strovane_surface* granted = nullptr;
    zyr_strovane_surface* queued = nullptr;
    bool requested = false;
    // Among surfaces of this size, the order of preference is: the first IDLE one at once; else
    // the first GRANTED one once its resource is made; else the queued latest one, taken back with
    // its frame dropped; else nothing while a request is still unanswered.
    for (auto& surface : client->surfaces) {
      if (surface->width != width || surface->height != height) continue;
      switch (surface->state(client->mutex)) {
        case SurfaceState::IDLE:
          surface->state(client->mutex) = SurfaceState::ACQUIRED;
          return surface.get();
        case SurfaceState::REQUESTED:
          requested = true;
          break;
        case SurfaceState::QUEUED_LATEST:
          queued = surface.get();
          break;
        case SurfaceState::GRANTED:
          if (granted == nullptr) granted = surface.get();
          break;
        default:
          break;
      }
    }
    if (granted != nullptr) {
      // A GRANTED surface gets its platform resource only here. A failure leaves it GRANTED for a
      // later try.
      if (vk::Result<void> made = create_surface_resource(*granted); !made.ok()) {
        client->last_error = made.error();
        return nullptr;
      }
      granted->state(client->mutex) = SurfaceState::ACQUIRED;
      return granted;
    }
    if (queued != nullptr) {
      queued->metadata(client->mutex).clear();
      queued->state(client->mutex) = SurfaceState::ACQUIRED;
      return queued;
    }
    if (requested) return nullptr;
  
    // No surface of this size can be used. Surfaces of other sizes that are neither held nor in
    // flight are retired first, freeing their bytes. The result is not checked here.
    release_idle(*client);
    uint64_t used = 0;
    for (auto& surface : client->surfaces) used += surface->bytes;
    uint64_t size = surface_request_bytes(width, height);
    if (size > client->view_budget) {
      client->last_error = "Strovane texture exceeds view byte budget";
      return nullptr;
    }
    // The test is written as used > budget - size so that it cannot overflow, and the check just
    // above keeps budget - size from wrapping. With a budget of 100 and a size of 40, 60 used lets
    // the request go ahead and fill the budget. With 70 used it waits, and no error is recorded.
    if (client->surfaces.size() >= client->max_frames || used > client->view_budget - size) return nullptr;
    auto surface = std::make_unique<zyr_strovane_surface>();
    surface->width = width;
    surface->height = height;
    surface->bytes = size;
    // IDs start at 1 and only increase, so a GRANT names at most one surface. An ID whose ALLOCATE
    // could not be sent is not reused.
    surface->allocation_id = client->next_allocation_id++;
    surface->client = client;
    Packet allocate;
    allocate.kind = ALLOCATE;
    allocate.allocation_id = surface->allocation_id;
    allocate.bytes = size;
    // The surface joins the list, in REQUESTED state, only once its ALLOCATE has gone out.
    if (client->channel->send(allocate, 0)) {
      client->surfaces.push_back(std::move(surface));
    } else {
      record_send_failure(*client, "Strovane allocation channel closed");
    }
    return nullptr;
  });
}

int zyr_strovane_write_bgra(zyr_strovane_surface* surface, const void* pixels, size_t stride) {
  return write_impl(surface, pixels, stride, default_write_timeout_ms);
}

int zyr_strovane_write_bgra_with_timeout(zyr_strovane_surface* surface, const void* pixels, size_t stride,
                                         uint32_t timeout_ms) {
  if (timeout_ms == 0) return 0;
  return write_impl(surface, pixels, stride, timeout_ms);
}

// Sends at once even when in_flight_limit is reached. The frame ID must not match a frame in
// flight or queued, because RELEASE finds its surface by that ID.
int zyr_strovane_submit(zyr_strovane_client* client, zyr_strovane_surface* surface, uint64_t frame_id,
                        const char* metadata) {
  return guarded(0, [&]() -> int {
    if (!submit_arguments(client, surface, frame_id, metadata)) return 0;
    vk::MutexLock lock(client->mutex);
    if (!owns(*client, surface) || surface->state(client->mutex) != SurfaceState::ACQUIRED) return 0;
    for (auto& other : client->surfaces) {
      SurfaceState state = other->state(client->mutex);
      if ((state == SurfaceState::IN_FLIGHT || state == SurfaceState::QUEUED_LATEST) && other->frame_id == frame_id) {
        return 0;
      }
    }
    return send_frame(*client, *surface, frame_id, metadata, false) ? 1 : 0;
  });
}

// First drops any earlier queued latest frame, returning its surface to IDLE. If fewer than
// in_flight_limit frames are in flight, it sends now. Otherwise it keeps the metadata and queues
// this surface for send_queued after a RELEASE. A queued frame with the same ID is no conflict,
// since it is being replaced.
int zyr_strovane_submit_latest(zyr_strovane_client* client, zyr_strovane_surface* surface, uint64_t frame_id,
                               const char* metadata) {
  return guarded(0, [&]() -> int {
    if (!submit_arguments(client, surface, frame_id, metadata)) return 0;
    vk::MutexLock lock(client->mutex);
    if (!owns(*client, surface) || surface->state(client->mutex) != SurfaceState::ACQUIRED) return 0;
    for (auto& other : client->surfaces) {
      if (other->state(client->mutex) == SurfaceState::IN_FLIGHT && other->frame_id == frame_id) return 0;
    }
    for (auto& other : client->surfaces) {
      if (other->state(client->mutex) == SurfaceState::QUEUED_LATEST) {
        other->metadata(client->mutex).clear();
        other->state(client->mutex) = SurfaceState::IDLE;
      }
    }
    if (in_flight(*client) < in_flight_limit(*client)) {
      return send_frame(*client, *surface, frame_id, metadata, true) ? 1 : 0;
    }
    // A failed copy leaves the surface ACQUIRED in the caller's hands, and 0 is returned.
    try {
      surface->metadata(client->mutex) = metadata;
    } catch (const std::bad_alloc&) {
      return 0;
    }
    surface->frame_id = frame_id;
    surface->state(client->mutex) = SurfaceState::QUEUED_LATEST;
    return 1;
  });
}

// Only an ACQUIRED surface goes back to IDLE, keeping its resource for the next acquire. No packet
// is sent, and any other state is left as it is.
void zyr_strovane_discard(zyr_strovane_client* client, zyr_strovane_surface* surface) {
  dropping([&] {
    if (client == nullptr || surface == nullptr) return;
    vk::MutexLock lock(client->mutex);
    if (!owns(*client, surface)) return;
    SurfaceState& state = surface->state(client->mutex);
    if (state == SurfaceState::ACQUIRED) state = SurfaceState::IDLE;
  });
}

int zyr_strovane_trim(zyr_strovane_client* client) {
  return guarded(0, [&]() -> int {
    if (client == nullptr || client->closed) return 0;
    vk::MutexLock lock(client->mutex);
    // Surfaces are removed even when a RETIRE cannot be sent. The error is then recorded and 0
    // returned.
    if (!release_idle(*client)) {
      record_send_failure(*client, "Strovane allocation channel closed");
      return 0;
    }
    return 1;
  });
}

namespace {

// -1 is a failure, with any text in activity. 0 means nothing for the caller, since RELEASE and
// GRANT are handled here. 1 is a MESSAGE whose text was copied out. A recorded last error is
// reported before anything is read. This function does not clear it, so later polls report it
// again.
int poll_activity(zyr_strovane_client* client, uint32_t timeout_ms, zyr_strovane_activity* activity, bool* received) {
  bool ignored = false;
  bool& got_packet = received != nullptr ? *received : ignored;
  got_packet = false;
  if (client == nullptr || activity == nullptr) return -1;
  activity->result = 0;
  activity->text[0] = '\0';
  auto fail = [&] {
    activity->result = -1;
    activity->text[0] = '\0';
    return -1;
  };
  {
    vk::MutexLock lock(client->mutex);
    if (!client->last_error.empty()) {
      size_t n = std::min(client->last_error.size(), text_limit - 1);
      std::memcpy(activity->text, client->last_error.data(), n);
      activity->text[n] = '\0';
      activity->result = -1;
      return -1;
    }
  }
  // The inbox is used without the mutex because it is the one poller's buffer. Only one thread may
  // poll a client at a time.
  Received& in = *client->inbox;
  // The wait is capped at poll_slice_ms. With the default 100, a poll asked for 5000 ms returns
  // after one 100 ms slice, and the caller polls again.
  Receipt got = client->channel->receive(in, std::min(timeout_ms, poll_slice_ms));
  release_resource(receive_resource(in));
  // closed is checked after the wait, so an interrupt or close during the wait fails the poll even
  // when a packet arrived.
  if (got == Receipt::closed || client->closed) return fail();
  if (got == Receipt::none) return 0;
  got_packet = true;
  const Packet& packet = in.packet;
  if (packet.magic != ZYR1 || packet.version != protocol_version) return fail();
  switch (packet.kind) {
    // The first IN_FLIGHT surface with this frame ID returns to IDLE. Submits refuse an ID already
    // in flight, so at most one matches, and an unknown ID changes nothing. The freed slot may
    // then send the queued latest frame.
    case RELEASE: {
      vk::MutexLock lock(client->mutex);
      for (auto& surface : client->surfaces) {
        if (surface->state(client->mutex) == SurfaceState::IN_FLIGHT && surface->frame_id == packet.frame_id) {
          surface->state(client->mutex) = SurfaceState::IDLE;
          break;
        }
      }
      send_queued(*client);
      return 0;
    }
    // Only a REQUESTED surface with this allocation ID moves on. Its resource is made later, by
    // the acquire that takes it.
    case GRANT: {
      vk::MutexLock lock(client->mutex);
      for (auto& surface : client->surfaces) {
        SurfaceState& state = surface->state(client->mutex);
        if (state == SurfaceState::REQUESTED && surface->allocation_id == packet.allocation_id) {
          state = SurfaceState::GRANTED;
          break;
        }
      }
      return 0;
    }
    case MESSAGE:
      // The text must be terminated within the packet before strlen runs on it. The copy includes
      // the terminator.
      if (!text_terminated(packet)) return fail();
      std::memcpy(activity->text, packet.text, std::strlen(packet.text) + 1);
      activity->result = 1;
      return 1;
    case CLOSE:
      // The receiver ended the connection. Marking the client closed makes later calls refuse.
      client->closed = true;
      return fail();
    default:
      return fail();
  }
}

}  // namespace

int zyr_strovane_poll_activity(zyr_strovane_client* client, uint32_t timeout_ms, zyr_strovane_activity* activity,
                               bool* received) {
  int result = guarded(-1, [&] { return poll_activity(client, timeout_ms, activity, received); });
  if (result < 0 && activity != nullptr) activity->result = -1;
  return result;
}

int zyr_strovane_poll(zyr_strovane_client* client, uint32_t timeout_ms, zyr_strovane_activity* activity) {
  bool received = false;
  return zyr_strovane_poll_activity(client, timeout_ms, activity, &received);
}

// Control JSON is sent outside the client mutex. A failed send returns 0 without recording a last
// error, unlike a failed frame.
int zyr_strovane_send(zyr_strovane_client* client, const char* json) {
  return guarded(0, [&]() -> int {
    if (client == nullptr || client->closed || !text_fits(json)) return 0;
    Packet packet;
    packet.kind = MESSAGE;
    std::memcpy(packet.text, json, std::strlen(json));
    return client->channel->send(packet, 0) ? 1 : 0;
  });
}

void zyr_strovane_interrupt(zyr_strovane_client* client) {
  if (client == nullptr) return;
  // closed is set before the interrupt. A poll that returns after the interrupt sees it and fails,
  // and later calls refuse.
  client->closed = true;
  dropping([&] { client->channel->interrupt(); });
}

// The steps run in order. CLOSE goes out once, the channel is interrupted and the device released.
// Then the surfaces are destroyed under the client mutex, which their platform operations need.
// Only then are the channel and the client freed, and the destructor's second device release is
// allowed.
void zyr_strovane_close(zyr_strovane_client* client) {
  if (client == nullptr) return;
  send_close(*client);
  client->channel->interrupt();
  release_producer_device(*client);
  {
    vk::MutexLock lock(client->mutex);  // the caller's last call: nothing waits for it here
    client->surfaces.clear();
  }
  client->channel.reset();
  delete client;
}

}  // extern "C"
