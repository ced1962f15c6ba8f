// The tray icon inside: its window's class and message, and the rules for its tooltip and for the
// pointer leaving it. Internal.
#pragma once

#include <webshell/plugins.hpp>

#include <vk/result.hpp>

#include <windows.h>

#include <optional>
#include <string>

namespace webshell::windows {

// Each icon has a hidden window of its own, of this class and titled by the icon's id; the
// notification area talks to it with this message, about the icon with this id.
inline constexpr wchar_t kTrayWindowClass[] = L"VorkelTrayIcon";
inline constexpr UINT kTrayMessage = WM_APP + 1;
inline constexpr UINT kTrayIconId = 1;

// The tooltip as the notification area takes it: at most 127 UTF-16 units, never half a surrogate
// pair. Fails on text that is not UTF-8. Pure.
vk::Result<std::wstring> tray_tip(const std::string& text);

// Whether the pointer, last told of at `last` and now at `cursor`, has left the icon: outside `icon`
// when the notification area tells where the icon is, else moved without a message since. Pure.
bool pointer_left(const std::optional<RECT>& icon, POINT cursor, POINT last, bool told_since);

}  // namespace webshell::windows
