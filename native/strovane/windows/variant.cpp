// The receiver on Windows: shared textures on adapters, copied or relayed by the GPU worker
// (presentation paths 1 to 3).
#include "platform.hpp"

namespace zyr_strovane {

const PlatformVariant platform_variant{
    .requires_presentation_adapter = true,
    .single_path = false,
    .padded_rows = false,
    .bytes_from_resource = false,
    .inline_frames = false,
};

}  // namespace zyr_strovane
