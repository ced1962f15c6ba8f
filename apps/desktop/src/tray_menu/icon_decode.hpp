// Decoding of the tray icon file: an ICO container whose entries are PNG images.
// Pure; any thread.
#pragma once

#include <vk/result.hpp>
#include <webshell/types.hpp>

#include <cstdint>
#include <optional>
#include <span>

namespace vorkel::tray_menu {

// Picks the entry with the most bits per pixel and, among those, the largest area (the first of
// equals), and decodes it to 8-bit RGBA; with `side`, the entries `side` pixels square come first.
// Errors name what is wrong with the file.
vk::Result<webshell::RgbaImage> decode_ico(std::span<const std::uint8_t> file,
                                           std::optional<std::uint32_t> side = std::nullopt);

// Any PNG to 8-bit RGBA (palette, grey and 16-bit images converted).
vk::Result<webshell::RgbaImage> decode_png(std::span<const std::uint8_t> data);

}  // namespace vorkel::tray_menu
