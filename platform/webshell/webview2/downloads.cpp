#include "view.hpp"

#include <vk/win32_text.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>

namespace webshell::webview2 {
namespace {

// One line whatever the page or the system wrote.
std::string quoted(const std::string& t) {
  return nlohmann::json(t).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Downloads from any page go where the program says, never over a file of the user's where the engine
// would put them by itself.
HRESULT ViewCore::on_download(ICoreWebView2DownloadStartingEventArgs* args) {
  auto host = shared_->host.lock();
  if (!host) return args->put_Cancel(TRUE);
  LPWSTR raw = nullptr;
  std::wstring suggested = SUCCEEDED(args->get_ResultFilePath(&raw)) ? take_string(raw) : std::wstring();
  // The engine suggests a whole path in its own download folder: only the name is the server's.
  const std::string name = vk::text::narrow(std::filesystem::path(suggested).filename().wstring());
  auto dest = host->download_to(name);
  if (!dest) {
    // Never silently: the download fails with its reason, and the engine reports it failed.
    const std::string line = "Download failed: " + quoted(name) + ": " + quoted(dest.error()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return args->put_Cancel(TRUE);
  }
  // The hook may have reserved the file by creating it empty: that file, and only it, is replaced.
  args->put_ResultFilePath(dest->wstring().c_str());
  return args->put_Handled(TRUE);  // no download bar of the engine's own
}

}  // namespace webshell::webview2
