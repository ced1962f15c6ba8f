// The receiver on Windows: shared textures on adapters, copied or relayed by the GPU worker
// (presentation paths 1 to 3).
#include "platform.hpp"

namespace zyr_strovane {

bool gpu_paths() { return true; }

uint32_t presentation_path(const std::string& producer_adapter_id, const std::string& presentation_adapter_id,
                           uint32_t hello_flags) {
  if (producer_adapter_id != presentation_adapter_id) return 3;
  return (hello_flags & keyed_mutex_textures) != 0 ? 1 : 2;
}

// Texture rows are never padded.
bool frame_rows_fit(uint32_t width, uint32_t stride) { return stride == width * 4; }

uint64_t frame_bytes(uintptr_t, uint32_t stride, uint32_t height) { return uint64_t{stride} * height; }

}  // namespace zyr_strovane
