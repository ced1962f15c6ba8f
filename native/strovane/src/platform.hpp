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

// The shape of the receiver on the platform (each platform folder's variant.cpp).
// Whether producers take the GPU worker's paths; a receiver then needs a presentation adapter
// and GPU operations.
bool gpu_paths();
// The presentation path of an admitted producer, from its adapter and HELLO flags: 0 shared
// surfaces, prepared and delivered on the connection thread; 1 keyed-mutex textures on the
// presentation adapter, 2 other textures there, both copied or handed on by the GPU worker; 3
// textures on another adapter, relayed by it.
uint32_t presentation_path(const std::string& producer_adapter_id, const std::string& presentation_adapter_id,
                           uint32_t hello_flags);
// FRAME checks: whether rows of `stride` bytes suit `width` pixels, and the bytes the frame holds.
bool frame_rows_fit(uint32_t width, uint32_t stride);
uint64_t frame_bytes(uintptr_t resource, uint32_t stride, uint32_t height);

// Transport. Both fail with fixed texts.
vk::Result<std::unique_ptr<Listener>> listen(Endpoint& endpoint, uint32_t first_packet_timeout_ms);
vk::Result<std::unique_ptr<Channel>> connect_channel(const Endpoint& endpoint, const CancelPredicate* cancelled);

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

// 64 lower-case hex characters of 32 random bytes; fails when the platform's random source fails.
vk::Result<std::string> token();
// The transport name of a new receiver endpoint, made from a second token.
std::string endpoint_name(const std::string& random_part);

}  // namespace zyr_strovane
