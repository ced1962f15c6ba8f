// The image decoder reads an ICO directory and a PNG image: every input is either refused with
// an error or decoded to a whole RGBA image of a bounded size.
#include <webshell/image_decode.hpp>

#include <vk/fuzz_check.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace {

void check(const vk::Result<webshell::RgbaImage>& image) {
  if (!image.ok()) {
    VK_FUZZ_CHECK(!image.error().empty());
    return;
  }
  VK_FUZZ_CHECK(image->width >= 1 && image->width <= 4096 && image->height >= 1 && image->height <= 4096);
  VK_FUZZ_CHECK(image->rgba.size() == std::size_t{image->width} * image->height * 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  check(webshell::decode_ico(file));
  check(webshell::decode_png(file));
  return 0;
}
