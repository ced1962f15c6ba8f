// Icons from RGBA pixels: a top-down 32-bit colour bitmap with its alpha, and an empty mask.
#include "win_app.hpp"

#include <cstdint>
#include <vector>

namespace webshell::windows {

HICON icon_from_rgba(const RgbaImage& image) {
  if (!image.whole()) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(image.width);
  header.bV5Height = -static_cast<LONG>(image.height);  // top-down rows, as the image holds them
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP color = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (color == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  const std::size_t pixels = std::size_t{image.width} * image.height;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = &image.rgba[i * 4];
    out[i * 4 + 0] = p[2];  // BGRA in memory
    out[i * 4 + 1] = p[1];
    out[i * 4 + 2] = p[0];
    out[i * 4 + 3] = p[3];
  }
  // An all-zero mask: the alpha channel alone says what shows. Rows of a mask are whole 16-bit words.
  const std::vector<std::uint8_t> zeros(std::size_t{(image.width + 15) / 16 * 2} * image.height, 0);
  HBITMAP mask = ::CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1, zeros.data());
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON icon = mask ? ::CreateIconIndirect(&info) : nullptr;
  ::DeleteObject(color);
  if (mask) ::DeleteObject(mask);
  return icon;
}

}  // namespace webshell::windows
