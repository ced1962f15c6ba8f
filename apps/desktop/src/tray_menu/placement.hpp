// Where the tray popup opens for a click on the tray icon. Pure; any thread.
#pragma once

#include <webshell/types.hpp>

#include <functional>
#include <optional>
#include <vector>

namespace vorkel::tray_menu {

inline constexpr double kPopupWidth = 224;   // logical pixels
inline constexpr double kPopupHeight = 198;
inline constexpr double kPopupMargin = 8;    // kept from every monitor edge, and above the pointer
inline constexpr double kPopupBelowGap = 12;  // under the pointer when it flips below

// The popup's top-left corner in logical pixels for a click at `click` (physical pixels).
// `monitors`: the shell's list, nullopt when the query failed. `primary` is asked only when no listed
// monitor contains the click (inclusive bounds); it answers nullopt for none or a failed query.
// Centred over the pointer, 8 above it (12 below it when that would cross the top margin), kept 8
// inside the monitor. With no monitor at all: the raw click minus the offsets, unscaled.
webshell::LogicalPosition place_tray_menu(const std::optional<std::vector<webshell::Monitor>>& monitors,
                                          const std::function<std::optional<webshell::Monitor>()>& primary,
                                          webshell::PhysicalPoint click);

}  // namespace vorkel::tray_menu
