// Internals of the producer client behind zyr_strovane_producer.h: the client and surface
// records, and the surface operations each platform supplies (macos/ and windows/producer_surface.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "packet.hpp"
#include <vk/result.hpp>
#include <vk/thread_annotations.hpp>
#include "zyr_strovane_producer.h"

namespace zyr_strovane {

class ProducerGpu;  // Windows: windows/producer_gpu.hpp

enum class SurfaceState : uint32_t {
  REQUESTED = 0,      // ALLOCATE sent, no GRANT yet
  GRANTED = 1,        // GRANT received, no resource yet
  IDLE = 2,           // resource exists, not handed out
  ACQUIRED = 3,       // handed to the caller
  IN_FLIGHT = 4,      // FRAME sent; the receiver holds it until RELEASE
  QUEUED_LATEST = 5,  // a latest-only frame waiting to be sent
};

}  // namespace zyr_strovane

struct zyr_strovane_surface {
  zyr_strovane_surface() = default;
  zyr_strovane_surface(const zyr_strovane_surface&) = delete;
  zyr_strovane_surface& operator=(const zyr_strovane_surface&) = delete;
  ~zyr_strovane_surface();

  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  uint64_t bytes = 0;
  uint64_t frame_id = 0;
  uint64_t allocation_id = 0;
  // What follows changes under the client's mutex.
  zyr_strovane_client* client = nullptr;
  void* native = nullptr;  // the platform surface (IOSurface, Windows texture record); null until made

  // The state, and the metadata of a queued frame, under the client's mutex, which each use names.
  zyr_strovane::SurfaceState& state(const vk::Mutex& client_mutex) TS_REQUIRES(client_mutex) {
    return state_;
  }
  std::string& metadata(const vk::Mutex& client_mutex) TS_REQUIRES(client_mutex) { return metadata_; }

 private:
  zyr_strovane::SurfaceState state_ = zyr_strovane::SurfaceState::REQUESTED;
  std::string metadata_;
};

struct zyr_strovane_client {
  zyr_strovane_client() = default;
  zyr_strovane_client(const zyr_strovane_client&) = delete;
  zyr_strovane_client& operator=(const zyr_strovane_client&) = delete;
  ~zyr_strovane_client();

  std::unique_ptr<zyr_strovane::Channel> channel;
  vk::Mutex mutex;  // also the surfaces' states
  std::vector<std::unique_ptr<zyr_strovane_surface>> surfaces TS_GUARDED_BY(mutex);
  // Set by the handshake, before the client is handed out.
  uint32_t max_frames = 0;
  uint64_t view_budget = 0;
  uint64_t next_allocation_id TS_GUARDED_BY(mutex) = 1;
  std::string last_error TS_GUARDED_BY(mutex);
  std::atomic<bool> closed{false};
  std::atomic<bool> close_sent{false};  // CLOSE goes once, however the client is ended
  std::unique_ptr<zyr_strovane::Received> inbox;  // the one poller's receive buffer
  // Windows: the device rendered with and its immediate context, owned; else null.
  zyr_strovane::ProducerGpu* gpu = nullptr;
};

namespace zyr_strovane {

// Platform surface operations. All but producer_hello and upload_bgra run under the client mutex;
// upload_bgra runs under it or, from the JavaScript producer, under that producer's pixel lock.

// Sets up the client's device from the caller's `device` (or its own) and fills the HELLO's flags
// and text; fails when the platform cannot produce with it.
vk::Result<void> producer_hello(zyr_strovane_client& client, void* device, Packet& hello);
// Gives back the client's device references; more than once is harmless.
void release_producer_device(zyr_strovane_client& client);
// Bytes to ask for in ALLOCATE for a new surface of this size.
uint64_t surface_request_bytes(uint32_t width, uint32_t height);
// Makes the resource of a GRANTED surface and sets its stride and bytes.
vk::Result<void> create_surface_resource(zyr_strovane_surface& surface);
// The upload itself; the caller checked the arguments and the state. A failure's text is what the
// client's last error is to say, which the caller records under the client's mutex.
vk::Result<void> upload_bgra(zyr_strovane_surface& surface, const uint8_t* pixels, size_t stride, uint32_t timeout_ms);
void destroy_surface_resource(zyr_strovane_surface& surface);
// The value a FRAME carries to the transport.
uintptr_t surface_resource(const zyr_strovane_surface& surface);

// Ends the connection as zyr_strovane_close does, but leaves the client to its owner: CLOSE is
// sent (once) and later calls fail. The receiver then hangs up, which also ends a poll waiting on
// the channel. Any thread; the owner still closes the client.
void send_close(zyr_strovane_client& client);

// The wait of one poll: how soon a poll sees a change that comes without a packet. The tests'
// fault-injection build of the add-on makes it long, so that nothing waits on it unseen.
#ifndef ZYR_STROVANE_POLL_SLICE_MS
#define ZYR_STROVANE_POLL_SLICE_MS 100
#endif
inline constexpr uint32_t poll_slice_ms = ZYR_STROVANE_POLL_SLICE_MS;

// The producer text of a REFUSE code.
std::string refusal_text(const std::string& code);

}  // namespace zyr_strovane
