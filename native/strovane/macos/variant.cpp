// The receiver on shared surfaces without adapters: validated and delivered on the connection
// thread (presentation path 0).
#include "platform.hpp"

namespace zyr_strovane {

const PlatformVariant platform_variant{
    .requires_presentation_adapter = false,
    .single_path = true,
    .padded_rows = true,
    .bytes_from_resource = true,
    .inline_frames = true,
};

}  // namespace zyr_strovane
