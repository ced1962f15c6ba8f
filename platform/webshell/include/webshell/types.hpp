// Small value types shared by the shell's interfaces: geometry, images, monitors, themes.
// Plain data; safe to copy between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace webshell {

// Logical pixels are device-independent; physical pixels = logical * scale factor.
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};
struct PhysicalPosition {
  std::int32_t x = 0;  // signed: monitors left of or above the primary one have negative origins
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
// A pointer position in physical pixels (tray clicks report fractions on some systems).
struct PhysicalPoint {
  double x = 0;
  double y = 0;
  bool operator==(const PhysicalPoint&) const = default;
};

// Either unit, for operations that accept both (the window converts with its scale factor).
struct Position {
  enum class Unit { Logical, Physical };
  Unit unit = Unit::Logical;
  double x = 0;
  double y = 0;
  static Position logical(double x, double y) { return {Unit::Logical, x, y}; }
  static Position physical(double x, double y) { return {Unit::Physical, x, y}; }
  bool operator==(const Position&) const = default;
};
struct Size {
  enum class Unit { Logical, Physical };
  Unit unit = Unit::Logical;
  double width = 0;
  double height = 0;
  static Size logical(double w, double h) { return {Unit::Logical, w, h}; }
  static Size physical(double w, double h) { return {Unit::Physical, w, h}; }
  bool operator==(const Size&) const = default;
};

// A rectangle in logical pixels relative to the parent window's content area.
struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const LogicalRect&) const = default;
};

// 8-bit RGBA pixels, row-major, width * height * 4 bytes.
struct RgbaImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // At least one pixel, and exactly the bytes its size asks for.
  bool whole() const {
    const auto bytes = bytes_for(width, height);
    return width > 0 && height > 0 && bytes && rgba.size() == *bytes;
  }
  bool operator==(const RgbaImage&) const = default;

  // The bytes `width` x `height` pixels take; nothing when that count does not fit in a size_t
  // (two 32-bit sides times 4 do not fit in 64 bits).
  static std::optional<std::size_t> bytes_for(std::uint32_t width, std::uint32_t height) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(std::size_t{width}, std::size_t{height}, &bytes) ||
        __builtin_mul_overflow(bytes, std::size_t{4}, &bytes))
      return std::nullopt;
    return bytes;
  }
};

struct Monitor {
  std::optional<std::string> name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

enum class Theme { Light, Dark };

}  // namespace webshell
