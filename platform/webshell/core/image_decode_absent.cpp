// The Windows cross build has no libpng: it reads no image files, and says so.
#include <webshell/image_decode.hpp>

namespace webshell {
namespace {

vk::Error absent() { return vk::Error{"image files are not read in this build"}; }

}  // namespace

vk::Result<RgbaImage> decode_ico(std::span<const std::uint8_t>, std::optional<std::uint32_t>) { return absent(); }
vk::Result<RgbaImage> decode_png(std::span<const std::uint8_t>) { return absent(); }
vk::Result<RgbaImage> decode_image(std::span<const std::uint8_t>) { return absent(); }

}  // namespace webshell
