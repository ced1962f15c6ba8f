/*
 * Formats adapter ids and HRESULT error texts, checks a shared texture's description against a
 * frame, and turns a relay deadline into a stop-or-timeout check and a bounded keyed-mutex wait.
 * The two error helpers fill the caller's string and return false, so a caller can return their
 * result directly.
 */
#include "gpu_text.hpp"

#include <cstdio>

namespace zyr_strovane {

std::string format_adapter_id(int32_t high_part, uint32_t low_part) {
  char text[24];
  // Casting the signed high part through uint32_t prints its two's-complement bits, so -1 becomes
  // ffffffff; 24 bytes hold two 8-digit fields, the colon and the NUL.
  std::snprintf(text, sizeof text, "%x:%x", static_cast<unsigned>(static_cast<uint32_t>(high_part)),
                static_cast<unsigned>(low_part));
  return text;
}

bool hresult_error(std::string& error, const std::string& message, int32_t hresult) {
  char code[16];
  std::snprintf(code, sizeof code, "%x", static_cast<unsigned>(static_cast<uint32_t>(hresult)));
  error = message + " HRESULT=0x" + code;
  return false;
}

bool adapter_error(const std::string& adapter, std::string& error, const std::string& message, int32_t hresult) {
  hresult_error(error, message, hresult);
  if (!adapter.empty()) error += " adapter=" + adapter;
  return false;
}

bool texture_fits_frame(const TextureShape& shape, uint32_t width, uint32_t height, uint32_t stride) {
  // The stride check is done in 64 bits so width * 4 cannot wrap: width 1920 needs stride 7680.
  // The keyed-mutex flag is not checked here.
  return shape.width == width && shape.height == height && shape.format == dxgi_format_b8g8r8a8_unorm &&
         shape.mip_levels == 1 && shape.array_size == 1 && shape.sample_count == 1 &&
         (shape.misc_flags & misc_shared_nt_handle) != 0 && uint64_t{stride} == uint64_t{width} * 4;
}

vk::Result<void> wait_relay(const std::atomic<bool>& stop, std::chrono::steady_clock::time_point deadline) {
  if (stop) return vk::stopped("Native texture relay interrupted");
  if (std::chrono::steady_clock::now() >= deadline) return vk::timed_out("Native texture relay timed out");
  return {};
}

uint32_t keyed_mutex_wait_ms(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point now) {
  if (deadline <= now) return 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  // Capped at 0xFFFFFFFE so the result never equals the infinite wait; 1.9 ms left truncates to 1.
  return left >= 0xFFFFFFFE ? 0xFFFFFFFEu : static_cast<uint32_t>(left);
}

}  // namespace zyr_strovane
