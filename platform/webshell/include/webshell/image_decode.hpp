// Decoding of image files to RGBA: PNG, and ICO containers whose entries are PNG images.
// Pure; any thread.
#pragma once

#include <vk/result.hpp>
#include <webshell/types.hpp>

#include <cstdint>
#include <optional>
#include <span>

namespace webshell {

// Picks the entry with the most bits per pixel and, among those, the largest area (the first of
// equals), and decodes it to 8-bit RGBA; with `side`, the entries `side` pixels square come first.
// Errors name what is wrong with the file.
vk::Result<RgbaImage> decode_ico(std::span<const std::uint8_t> file,
                                std::optional<std::uint32_t> side = std::nullopt);

// Any PNG to 8-bit RGBA (palette, grey and 16-bit images converted).
vk::Result<RgbaImage> decode_png(std::span<const std::uint8_t> data);

// PNG or ICO, told apart by their signatures; anything else is refused.
vk::Result<RgbaImage> decode_image(std::span<const std::uint8_t> file);

}  // namespace webshell
