#include "rounded_corners.hpp"

#include <windows.h>

#include <dwmapi.h>

namespace vorkel::tray_menu {
namespace {

// Named here: the SDK of mingw-w64 in Debian 12 predates the corner preference attribute.
constexpr DWORD kWindowCornerPreference = 33;  // DWMWA_WINDOW_CORNER_PREFERENCE
constexpr DWORD kCornersRound = 2;             // DWMWCP_ROUND

}  // namespace

void request_rounded_corners(void* native_window) {
  const DWORD preference = kCornersRound;
  // Systems before Windows 11 refuse the attribute; the popup keeps square corners there.
  (void)::DwmSetWindowAttribute(static_cast<HWND>(native_window), kWindowCornerPreference, &preference,
                                sizeof preference);
}

}  // namespace vorkel::tray_menu
