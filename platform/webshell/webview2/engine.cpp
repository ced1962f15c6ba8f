#include <webshell/webview2.hpp>

#include "engine.hpp"
#include "win_app.hpp"

#include <vk/win32_text.hpp>

#include <WebView2.h>

namespace webshell::webview2 {

vk::Result<std::string> runtime_version() {
  LPWSTR version = nullptr;
  const HRESULT hr = ::GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
  if (FAILED(hr) || version == nullptr) {
    return vk::error("the WebView2 Runtime is not installed; install the WebView2 Runtime and start the program again");
  }
  std::string text = vk::text::narrow(version);
  ::CoTaskMemFree(version);
  return text;
}

namespace {

class Engine final : public windows::WebEngine {
 public:
  vk::Result<void> start(windows::WinApp&) override {
    VK_TRY(runtime_version());
    return vk::error("web views on WebView2 are not built yet");
  }
  vk::Result<std::unique_ptr<windows::HostedView>> create_view(const windows::ViewSpec&) override {
    return vk::error("web views on WebView2 are not built yet");
  }
  void refuse_local_port(std::uint16_t, std::function<void(vk::Result<void>)> done) override {
    done(vk::error("web views on WebView2 are not built yet"));
  }
  void stop() override {}
};

}  // namespace

std::shared_ptr<windows::WebEngine> make_engine() { return std::make_shared<Engine>(); }

}  // namespace webshell::webview2
