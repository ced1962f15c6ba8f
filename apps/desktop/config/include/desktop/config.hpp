// The program's fixed description of itself: identity, the one window made from configuration, the
// content-security policy, packaged files and the updater's settings. Constant data; thread-safe.
#pragma once

#include <desktop/version.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

namespace vorkel::config {

inline constexpr std::string_view product_name = "Vorkel";
inline constexpr std::string_view version = kProjectVersion;  // project(VERSION) in CMakeLists.txt
inline constexpr std::string_view identifier = "com.halvorin.vorkel";
inline constexpr std::string_view package_name = "vorkel-desktop";
inline constexpr std::string_view description =
    "The desktop application of Vorkel, built on the webview application shell with a Node sidecar.";
inline constexpr std::string_view authors = "halvorin";

struct WindowDefinition {
  std::string_view label;
  std::string_view url;  // a path inside the packaged front-end
  std::string_view title;
  double width, height;
  double min_width, min_height;
};

// Every key not set here keeps the shell's default (resizable, visible, decorated, focused, ...).
inline constexpr WindowDefinition main_window{"main", "index.html", "Vorkel", 1280, 840, 900, 600};

// The scheme the shell serves the packaged front-end under, and the origin its pages have.
inline constexpr std::string_view app_scheme = "zyr-app";
inline constexpr std::string_view app_origin = "zyr-app://localhost";

// Applied by the shell to the documents of the packaged front-end.
inline constexpr std::string_view content_security_policy =
    "default-src 'self' zyr-app: http://127.0.0.1:* ws://127.0.0.1:*; "
    "script-src 'self' 'unsafe-inline' 'unsafe-eval' zyr-app: http://127.0.0.1:*; "
    "style-src 'self' 'unsafe-inline' zyr-app: http://127.0.0.1:*; "
    "img-src 'self' data: blob: zyr-app: http://127.0.0.1:* https:; "
    "font-src 'self' data: zyr-app: http://127.0.0.1:*; "
    "connect-src 'self' zyr-app: ipc: http://ipc.localhost https://ipc.localhost http://127.0.0.1:* "
    "ws://127.0.0.1:* https:;";

inline constexpr std::array<std::string_view, 5> bundle_icons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
inline constexpr std::array<std::string_view, 1> external_binaries = {"binaries/node"};

// The updater's release-feed endpoint and minisign public key (Base64 of the key file), fixed at build time
// by the cache settings VK_UPDATER_ENDPOINT and VK_UPDATER_PUBKEY.
std::string_view updater_endpoint();
std::string_view updater_pubkey();

// The account site (usage and top-up pages) shown in the account view: an https origin without a path,
// fixed at build time by the cache setting VK_ACCOUNT_SITE_ORIGIN.
std::string_view account_site_origin();

// Plug-in configuration keyed by plug-in name: {"updater":{"endpoints":[...],"pubkey":"..."}}.
nlohmann::ordered_json plugin_config();

// The shell injects its global script API (and the dialog, globalShortcut, opener and updater parts)
// into the pages of the program's windows.
inline constexpr bool with_global_api = true;

}  // namespace vorkel::config
