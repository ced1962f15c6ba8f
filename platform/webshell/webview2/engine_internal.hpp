// The engine's seams for its tests: where the environment comes from, and names it derives.
#pragma once

#include "com.hpp"

#include <vk/result.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace webshell::windows {
class WebEngine;
}

namespace webshell::webview2 {

// Starts making the program's environment: the user data folder, the options (custom schemes), and the
// handler that gets the environment or the failure. An error: nothing was started, and the text says why.
using StartEnvironment =
    std::function<vk::Result<void>(const std::wstring& user_data_folder, ICoreWebView2EnvironmentOptions* options,
                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done)>;

std::shared_ptr<windows::WebEngine> make_engine_with(StartEnvironment start);

// The profile of a storage partition: WebView2 keeps a profile's data in the environment's own folder
// and names it by a short name of a few characters; the same folder always gives the same name.
std::wstring profile_name(const std::filesystem::path& data_directory);

}  // namespace webshell::webview2
