// Compile-time shape of the receiver on this platform: shared surfaces without adapters,
// validated and delivered on the connection thread (presentation path 0).
#pragma once

namespace zyr_strovane {

struct PlatformVariant {
  // create: an empty presentation adapter id is accepted.
  static constexpr bool requires_presentation_adapter = false;
  // Receiver::start: every producer takes path 0.
  static constexpr bool single_path = true;
  // FRAME checks: rows may be padded (stride >= width * 4) and bytes are the surface's own size.
  static constexpr bool padded_rows = true;
  static constexpr bool bytes_from_resource = true;
  // FRAME handling: prepared and delivered on the connection thread, never posted.
  static constexpr bool inline_frames = true;
};

}  // namespace zyr_strovane
