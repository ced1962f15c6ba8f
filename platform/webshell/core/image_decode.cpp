/*
 * Reads PNG and ICO files into RGBA pixels through libpng's simplified API. decode_image picks the
 * format from the file's leading bytes. decode_ico picks one directory entry and hands its bytes
 * to decode_png. decode_png bounds both sides before it allocates the pixel buffer. Only ICO
 * entries stored as PNG are read.
 */
#include <webshell/image_decode.hpp>

#include <png.h>

#include <cstring>
#include <limits>
#include <string>
#include <tuple>

namespace webshell {

namespace {

// Little-endian reads. Callers check the span's length before calling.
std::uint16_t u16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at]) | static_cast<std::uint32_t>(d[at + 1]) << 8 |
         static_cast<std::uint32_t>(d[at + 2]) << 16 | static_cast<std::uint32_t>(d[at + 3]) << 24;
}

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Icons are small; this bounds what a corrupt header can make us allocate.
constexpr std::uint32_t kMaxSide = 4096;

}  // namespace

vk::Result<RgbaImage> decode_png(std::span<const std::uint8_t> data) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
    return vk::Error{std::string("invalid PNG image: ") + image.message};
  }
  // Zero sides are refused, and so is any side above 4096; for example, a 4097×16 image fails
  // here.
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
    png_image_free(&image);
    return vk::Error{"PNG image size out of range"};
  }
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  // With RGBA at four bytes per pixel, the largest allowed image takes 4096·4096·4 bytes, which is
  // 64 MiB.
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 asks libpng for packed rows, which matches the buffer sized just above.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string message = std::string("invalid PNG image: ") + image.message;
    png_image_free(&image);
    return vk::Error{message};
  }
  return out;
}

vk::Result<RgbaImage> decode_ico(std::span<const std::uint8_t> file, std::optional<std::uint32_t> side) {
  if (file.size() < 6 || u16(file, 0) != 0 || u16(file, 2) != 1) return vk::Error{"not an ICO file"};
  const std::size_t count = u16(file, 4);
  if (count == 0) return vk::Error{"ICO file without images"};
  // The header is 6 bytes and each directory entry is 16, so 3 images need at least 54 bytes.
  if (file.size() < 6 + 16 * count) return vk::Error{"ICO directory truncated"};

  // Ordered by: of the wanted size, then bits per pixel, then area; the first of equals wins.
  std::size_t best = count;
  std::tuple<bool, std::uint16_t, std::uint64_t> best_key{};
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * i;
    // In an ICO directory a width or height byte of 0 stands for 256.
    const std::uint64_t w = file[at] == 0 ? 256 : file[at];
    const std::uint64_t h = file[at + 1] == 0 ? 256 : file[at + 1];
    // Tuples compare element by element. An exact match of both sides with `side` beats any other
    // entry, then the higher bit count wins, then the larger area; with no `side`, the first
    // element is false for every entry.
    const std::tuple<bool, std::uint16_t, std::uint64_t> key{side && w == *side && h == *side, u16(file, at + 6), w * h};
    // Because the comparison is strict, a tie keeps the earlier entry.
    if (best == count || key > best_key) {
      best = i;
      best_key = key;
    }
  }
  const std::size_t at = 6 + 16 * best;
  const std::uint64_t size = u32(file, at + 8), offset = u32(file, at + 12);
  // Checking the offset first and then the size against what remains keeps offset + size from
  // overflowing.
  if (offset > file.size() || size > file.size() - offset) return vk::Error{"ICO entry outside the file"};
  const auto entry = file.subspan(offset, size);
  if (entry.size() < sizeof kPngSignature || std::memcmp(entry.data(), kPngSignature, sizeof kPngSignature) != 0) {
    return vk::Error{"ICO entry is not a PNG image"};
  }
  return decode_png(entry);
}

vk::Result<RgbaImage> decode_image(std::span<const std::uint8_t> file) {
  if (file.size() >= sizeof kPngSignature && std::memcmp(file.data(), kPngSignature, sizeof kPngSignature) == 0)
    return decode_png(file);
  // Only four bytes are needed here; decode_ico then requires six.
  if (file.size() >= 4 && u16(file, 0) == 0 && u16(file, 2) == 1) return decode_ico(file);
  return vk::Error{"unsupported image format: only PNG and ICO images are read"};
}

}  // namespace webshell
