#include <webshell/webview2.hpp>

#include "view.hpp"

#include <webshell/page_glue.hpp>

#include <vk/win32_text.hpp>

#include <cstdio>
#include <cstring>

namespace webshell::webview2 {

vk::Result<std::string> runtime_version() {
  LPWSTR version = nullptr;
  const HRESULT hr = ::GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
  if (FAILED(hr) || version == nullptr) {
    return vk::error("the WebView2 Runtime is not installed; install the WebView2 Runtime and start the program again");
  }
  return vk::text::narrow(take_string(version));
}

LPWSTR co_string(const std::wstring& text) {
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
  if (out != nullptr) std::memcpy(out, text.c_str(), bytes);
  return out;
}

std::wstring wide(std::string_view utf8) {
  auto w = vk::text::widen(utf8);
  return w ? std::move(*w) : std::wstring();
}

std::string hr_text(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
  return vk::text::system_error_text(static_cast<unsigned long>(hr)) + " (" + code + ")";
}

vk::Error hr_error(HRESULT hr, const std::string& context) {
  return vk::hresult_error(hr, context + ": " + hr_text(hr));
}

std::string scheme_of(const std::string& uri) {
  const auto colon = uri.find(':');
  if (colon == std::string::npos) return {};
  std::string s = uri.substr(0, colon);
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

namespace {

// One environment per program, made once; views made before it is there wait for it.
class Engine final : public windows::WebEngine {
 public:
  explicit Engine(StartEnvironment start) : start_(std::move(start)), shared_(std::make_shared<Shared>()) {}

  vk::Result<void> start(std::weak_ptr<EngineHost> host, const windows::EngineSetup& setup) override {
    shared_->host = std::move(host);
    shared_->app_scheme = setup.app_scheme;
    shared_->call_key = setup.call_key;
    shared_->glue = page_glue(setup.call_key, setup.link_clicks, GlueChannel::WebView2,
                              setup.app_scheme + "://localhost" + std::string(kBodyMessagePath));
    shared_->schemes = setup.schemes;
    shared_->schemes.insert(shared_->schemes.begin(), setup.app_scheme);
    auto options = environment_options(shared_->schemes);

    std::weak_ptr<Shared> weak = shared_;
    auto done = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [weak](HRESULT hr, ICoreWebView2Environment* env) -> HRESULT {
          auto shared = weak.lock();
          if (!shared || shared->stopped) return S_OK;
          auto waiting = std::move(shared->waiting);
          shared->waiting.clear();
          if (FAILED(hr) || env == nullptr) {
            shared->environment_error =
                "the WebView2 environment could not start: " + hr_text(FAILED(hr) ? hr : E_FAIL);
            for (auto& w : waiting)
              if (auto view = w.lock()) view->fail(*shared->environment_error);
            return S_OK;
          }
          shared->environment = Com<ICoreWebView2Environment>(env);
          for (auto& w : waiting)
            if (auto view = w.lock()) view->create();
          return S_OK;
        });
    return start_((setup.local_data / "WebView2").wstring(), options.get(), done.get());
  }

  vk::Result<std::unique_ptr<HostedView>> create_view(const ViewConfig& config) override {
    if (shared_->stopped) return vk::error("the web engine has stopped");
    if (shared_->environment_error) return vk::error(*shared_->environment_error);
    auto core = std::make_shared<ViewCore>(shared_, config);
    std::erase_if(shared_->views, [](const std::weak_ptr<ViewCore>& v) { return v.expired(); });
    shared_->views.push_back(core);
    if (shared_->environment) {
      core->create();
    } else {
      shared_->waiting.push_back(core);
    }
    return hosted_view(std::move(core));
  }

  void refuse_local_port(std::uint16_t port, std::function<void(vk::Result<void>)> done) override {
    // Views read the set at every load: the rule holds from now on.
    shared_->refused_ports.insert(port);
    done({});
  }

  void stop() override {
    shared_->stopped = true;
    for (auto& w : shared_->views)
      if (auto view = w.lock()) view->close();
    shared_->views.clear();
    shared_->waiting.clear();
    shared_->environment = nullptr;
  }

 private:
  StartEnvironment start_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::shared_ptr<windows::WebEngine> make_engine_with(StartEnvironment start) {
  return std::make_shared<Engine>(std::move(start));
}

std::shared_ptr<windows::WebEngine> make_engine() {
  return make_engine_with([](const std::wstring& folder, ICoreWebView2EnvironmentOptions* options,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) -> vk::Result<void> {
    VK_TRY(runtime_version());
    const HRESULT hr = ::CreateCoreWebView2EnvironmentWithOptions(nullptr, folder.c_str(), options, done);
    if (FAILED(hr)) return hr_error(hr, "the WebView2 environment could not start");
    return {};
  });
}

}  // namespace webshell::webview2
