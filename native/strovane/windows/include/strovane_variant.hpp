// Compile-time shape of the receiver on Windows: shared textures on adapters, copied or relayed
// by the GPU worker (presentation paths 1 to 3).
#pragma once

namespace zyr_strovane {

struct PlatformVariant {
  // create: a presentation adapter id is required.
  static constexpr bool requires_presentation_adapter = true;
  // Receiver::start: the path follows the producer's adapter and HELLO flags.
  static constexpr bool single_path = false;
  // FRAME checks: rows are exactly width * 4 and bytes are stride * height.
  static constexpr bool padded_rows = false;
  static constexpr bool bytes_from_resource = false;
  // FRAME handling: posted to the GPU worker.
  static constexpr bool inline_frames = false;
};

}  // namespace zyr_strovane
