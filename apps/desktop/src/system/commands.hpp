// The shell's own small commands: locale, full screen, theme, onboarding, device description, external
// links and window appearance. Bodies run on the run time's workers and answer JSON values; window
// changes are posted to the main thread and not waited for.
#pragma once

#include <vk/json.hpp>
#include <vk/reply.hpp>
#include <vk/result.hpp>
#include <vk/runtime.hpp>
#include <webshell/app.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorkel::system {

using CommandResult = vk::runtime::Task<vk::Result<vk::json::Reply>>;

// Re-labels the native tray menu for a new locale; null until the tray exists.
using TrayRefresh = std::function<void(const webshell::AppHandle& app, const std::string& locale)>;

// Stores the locale as received (no trimming): memory, the tray's copy, locale.txt (a failed write is
// ignored), then the tray refresh. Answers null.
CommandResult locale_changed(webshell::AppHandle app, std::string locale, TrayRefresh refresh_tray);
// {"languages":["zh-CN","en-US"],"preference":<locale or null>}
CommandResult locale_bootstrap(webshell::AppHandle app);

CommandResult window_fullscreen(webshell::AppHandle app, bool fullscreen);
// Exactly "light" or "dark"; any other text follows the system.
CommandResult native_theme_set(webshell::AppHandle app, std::string theme);
std::optional<webshell::Theme> theme_from_text(std::string_view theme);
CommandResult onboarding_active(webshell::AppHandle app, bool active);
// Whether HALVORIN_API_KEY holds something besides white space. The value itself goes nowhere.
CommandResult onboarding_api_key(webshell::AppHandle app);
bool api_key_present(const std::optional<std::string>& value);
CommandResult device_info();
// The system and processor the program is built for, as device_description names them.
#if defined(_WIN32)
inline constexpr std::string_view kBuildOs = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kBuildOs = "macos";
#else
inline constexpr std::string_view kBuildOs = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kBuildArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kBuildArch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kBuildArch = "x86";
#else
inline constexpr std::string_view kBuildArch = "unknown";
#endif
// "platform=<os>; arch=<arch>; runtime=<shell><major>", fixed at build time.
const std::string& device_description();

// http and https links only, normalised, to the system opener.
CommandResult open_external_url(webshell::AppHandle app, std::string url);
// Checks and normalises a link for the opener; the error is the command's failure text.
vk::Result<std::string> external_link(std::string_view url);
// Takes any options and changes nothing.
CommandResult windows_appearance(std::optional<vk::json::Value> options);

}  // namespace vorkel::system
