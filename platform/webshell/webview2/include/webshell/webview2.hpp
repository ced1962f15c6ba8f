// Web views on WebView2 for the Win32 backend: one environment per program, a controller per view.
#pragma once

#include <vk/result.hpp>

#include <memory>
#include <string>

namespace webshell::windows {
class WebEngine;
}

namespace webshell::webview2 {

// The version of the WebView2 Runtime installed here, or a text that says it is missing and what to
// install. Any thread.
vk::Result<std::string> runtime_version();

// The engine for webshell::windows::backend_with. Its user data lives under the program's per-user
// local data folder.
std::shared_ptr<windows::WebEngine> make_engine();

}  // namespace webshell::webview2
