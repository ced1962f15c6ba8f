// The receiver on shared surfaces without adapters: validated and delivered on the connection
// thread (presentation path 0).
#include "platform.hpp"

namespace zyr_strovane {

bool gpu_paths() { return false; }

uint32_t presentation_path(const std::string&, const std::string&, uint32_t) { return 0; }

// Rows may be padded; a surface holds its own size.
bool frame_rows_fit(uint32_t width, uint32_t stride) { return stride >= width * 4; }

uint64_t frame_bytes(uintptr_t resource, uint32_t, uint32_t) { return resource_bytes(resource); }

}  // namespace zyr_strovane
