// The Windows GPU layer's pure parts: adapter id text, error texts with their HRESULT, the shape a
// received texture must have and the keyed-mutex wait. Free of Win32, so they build and are tested
// on every platform.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <vk/result.hpp>

namespace zyr_strovane {

// An adapter LUID as "high:low", each an unsigned 32-bit lower-case hexadecimal number without
// leading zeros ("0:1f2e3").
std::string format_adapter_id(int32_t high_part, uint32_t low_part);

// Sets `error` to message + " HRESULT=0x" + the code in lower-case hexadecimal; returns false.
bool hresult_error(std::string& error, const std::string& message, int32_t hresult);
// The same, then " adapter=" and the adapter id when there is one.
bool adapter_error(const std::string& adapter, std::string& error, const std::string& message, int32_t hresult);

inline constexpr uint32_t dxgi_format_b8g8r8a8_unorm = 87;
inline constexpr uint32_t misc_shared_keyed_mutex = 0x100;
inline constexpr uint32_t misc_shared_nt_handle = 0x800;

// What a shared texture's description says, in plain numbers.
struct TextureShape {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t format = 0;
  uint32_t mip_levels = 0;
  uint32_t array_size = 0;
  uint32_t sample_count = 0;
  uint32_t misc_flags = 0;
};

// A received frame's texture: the FRAME's size, single-level BGRA, NT-handle shared, rows of
// exactly width * 4.
bool texture_fits_frame(const TextureShape& shape, uint32_t width, uint32_t height, uint32_t stride);

// The relay steps' check before GPU work: "Native texture relay interrupted" once `stop` is set,
// "Native texture relay timed out" from the deadline on.
vk::Result<void> wait_relay(const std::atomic<bool>& stop, std::chrono::steady_clock::time_point deadline);

// Milliseconds left before `deadline`, rounded toward zero and never the infinite wait
// (0xFFFFFFFF); 0 means the deadline is (all but) past.
uint32_t keyed_mutex_wait_ms(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point now);

}  // namespace zyr_strovane
