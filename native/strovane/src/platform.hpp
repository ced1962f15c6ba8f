// What differs per platform, implemented once per platform folder (macos/, windows/); portable code
// reaches the platform only through this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gpu_ops.hpp"
#include "packet.hpp"
#include <vk/result.hpp>

namespace zyr_strovane {

using CancelPredicate = std::function<bool()>;

// The shape of the receiver on the platform: each platform folder defines `platform_variant`.
struct PlatformVariant {
  // create: a presentation adapter id is required.
  bool requires_presentation_adapter;
  // Receiver::start: every producer takes path 0 (else the path follows the producer's adapter
  // and HELLO flags).
  bool single_path;
  // FRAME checks: rows may be padded (stride >= width * 4; else exactly width * 4), and bytes are
  // the surface's own size (else stride * height).
  bool padded_rows;
  bool bytes_from_resource;
  // FRAME handling: prepared and delivered on the connection thread (else posted to the GPU worker).
  bool inline_frames;
};
extern const PlatformVariant platform_variant;

// Transport. Both throw std::runtime_error with fixed texts.
std::unique_ptr<Listener> listen(Endpoint& endpoint, uint32_t first_packet_timeout_ms);
std::unique_ptr<Channel> connect_channel(const Endpoint& endpoint, const CancelPredicate* cancelled);

uint32_t process_id();

// Surfaces. release_resource ignores 0; none of these throws.
void release_resource(uintptr_t resource);
std::string resource_adapter(uintptr_t resource);
std::string device_adapter(void* device);
vk::Result<SourceTexture> resource_dimensions(uintptr_t resource, uint32_t width, uint32_t height, uint32_t stride,
                                              std::chrono::steady_clock::time_point deadline);
uint64_t resource_bytes(uintptr_t resource);
// Every receiver thread calls it before it ends.
void clear_validation_device();

// 64 lower-case hex characters of 32 random bytes. Throws std::runtime_error when the
// platform's random source fails.
std::string token();
// The transport name of a new receiver endpoint, made from a second token.
std::string endpoint_name(const std::string& random_part);

}  // namespace zyr_strovane
