#include <webshell/webview2.hpp>

#include "com.hpp"
#include "engine.hpp"
#include "engine_internal.hpp"
#include "win_app.hpp"

#include <webshell/assets.hpp>
#include <webshell/guarded.hpp>
#include <webshell/loopback.hpp>
#include <webshell/page_glue.hpp>
#include <webshell/serial_worker.hpp>

#include <vk/win32_text.hpp>

#include <nlohmann/json.hpp>
#include <shlwapi.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <set>
#include <vector>

namespace webshell::webview2 {

vk::Result<std::string> runtime_version() {
  LPWSTR version = nullptr;
  const HRESULT hr = ::GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
  if (FAILED(hr) || version == nullptr) {
    return vk::error("the WebView2 Runtime is not installed; install the WebView2 Runtime and start the program again");
  }
  return vk::text::narrow(take_string(version));
}

std::wstring take_string(LPWSTR text) {
  if (text == nullptr) return {};
  std::wstring out = text;
  ::CoTaskMemFree(text);
  return out;
}

LPWSTR co_string(const std::wstring& text) {
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
  if (out != nullptr) std::memcpy(out, text.c_str(), bytes);
  return out;
}

std::wstring profile_name(const std::filesystem::path& data_directory) {
  // FNV-1a over the folder's UTF-16 name: profile names allow only a few characters and 64 of them.
  std::uint64_t h = 14695981039346656037ULL;
  for (wchar_t c : data_directory.lexically_normal().wstring()) {
    h ^= static_cast<std::uint64_t>(c);
    h *= 1099511628211ULL;
  }
  wchar_t text[32];
  std::swprintf(text, 32, L"partition-%016llx", static_cast<unsigned long long>(h));
  return text;
}

namespace {

using windows::HostedView;
using windows::ViewConfig;
using windows::WinApp;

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
  return vk::os_error(static_cast<int>(hr), context + ": " + hr_text(hr));
}

std::string scheme_of(const std::string& uri) {
  const auto colon = uri.find(':');
  if (colon == std::string::npos) return {};
  std::string s = uri.substr(0, colon);
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

std::string to_uri(const WebviewUrl& url, const std::string& app_scheme) {
  if (url.kind != WebviewUrl::Kind::App) return url.value;
  std::string path = url.value;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return app_scheme + "://localhost/" + path;
}

// One line whatever the page or the system wrote.
std::string quoted(const std::string& t) {
  return nlohmann::json(t).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- environment options ------------------------------------------------------------------------

class SchemeRegistration final : public Object<ICoreWebView2CustomSchemeRegistration> {
 public:
  SchemeRegistration(std::wstring name, std::vector<std::wstring> origins)
      : name_(std::move(name)), origins_(std::move(origins)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return answer(iid, out, IID_ICoreWebView2CustomSchemeRegistration,
                  static_cast<ICoreWebView2CustomSchemeRegistration*>(this));
  }
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
    if (name == nullptr) return E_POINTER;
    *name = co_string(name_);
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* secure) override {
    if (secure == nullptr) return E_POINTER;
    *secure = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    if (count == nullptr || origins == nullptr) return E_POINTER;
    *count = 0;
    *origins = static_cast<LPWSTR*>(::CoTaskMemAlloc(sizeof(LPWSTR) * (origins_.size() + 1)));
    if (*origins == nullptr) return E_OUTOFMEMORY;
    for (const auto& o : origins_) (*origins)[(*count)++] = co_string(o);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* has) override {
    if (has == nullptr) return E_POINTER;
    *has = TRUE;  // "<scheme>://localhost/..."
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }

 private:
  std::wstring name_;
  std::vector<std::wstring> origins_;
};

// The options the loader reads; WebView2EnvironmentOptions.h, which would give them, needs WRL.
class EnvironmentOptions final : public Object<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions4> {
 public:
  explicit EnvironmentOptions(std::vector<Com<ICoreWebView2CustomSchemeRegistration>> schemes)
      : schemes_(std::move(schemes)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out != nullptr && IsEqualIID(iid, IID_ICoreWebView2EnvironmentOptions4)) {
      *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
      AddRef();
      return S_OK;
    }
    return answer(iid, out, IID_ICoreWebView2EnvironmentOptions, static_cast<ICoreWebView2EnvironmentOptions*>(this));
  }
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return empty(value); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return empty(value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  // The runtime version this SDK was made for, as the SDK's own options answer.
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    if (value == nullptr) return E_POINTER;
    *value = co_string(VK_WEBVIEW2_TARGET_VERSION);
    return *value ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (allow == nullptr) return E_POINTER;
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count,
                                                         ICoreWebView2CustomSchemeRegistration*** out) override {
    if (count == nullptr || out == nullptr) return E_POINTER;
    *count = 0;
    *out = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        ::CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*) * (schemes_.size() + 1)));
    if (*out == nullptr) return E_OUTOFMEMORY;
    for (const auto& s : schemes_) {
      s->AddRef();
      (*out)[(*count)++] = s.get();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return E_NOTIMPL;
  }

 private:
  // Unset, as the SDK's own options leave them.
  static HRESULT empty(LPWSTR* value) {
    if (value == nullptr) return E_POINTER;
    *value = nullptr;
    return S_OK;
  }
  std::vector<Com<ICoreWebView2CustomSchemeRegistration>> schemes_;
};

// ---- views --------------------------------------------------------------------------------------

class ViewCore;

// What the engine's views share: the app, the environment once it is there, the refused ports.
struct Shared {
  std::weak_ptr<WinApp> app;
  Com<ICoreWebView2Environment> environment;
  std::optional<std::string> environment_error;
  bool stopped = false;
  std::vector<std::weak_ptr<ViewCore>> waiting;  // made before the environment was there
  std::vector<std::weak_ptr<ViewCore>> views;
  std::set<std::uint16_t> refused_ports;
  std::string glue;                  // the page glue of program views
  std::vector<std::string> schemes;  // the app scheme, then the program's registered schemes
  SerialWorker reader;               // reads page messages off the main thread, in order; last: its jobs end first
};

class ViewCore : public std::enable_shared_from_this<ViewCore> {
 public:
  ViewCore(std::shared_ptr<Shared> shared, ViewConfig config) : shared_(std::move(shared)), config_(std::move(config)) {
    if (config_.url.kind == WebviewUrl::Kind::Data) program_data_url_ = config_.url.value;
    if (auto app = shared_->app.lock()) start_url_ = to_uri(config_.url, app->context().app_scheme);
  }

  // The environment is there: asks it for the controller.
  void create();
  void fail(const std::string& why) {
    std::fprintf(stderr, "cannot create the web view %s: %s\n", config_.label.c_str(), why.c_str());
  }

  void place(const RECT& bounds) {
    config_.bounds = bounds;
    if (controller_) controller_->put_Bounds(bounds);
  }
  void set_visible(bool visible) {
    config_.visible = visible;
    if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
  }
  void take_focus() {
    if (controller_) {
      controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    } else {
      config_.focused = true;
    }
  }
  void parent_moved() {
    if (controller_) controller_->NotifyParentWindowPositionChanged();
  }
  // Runs `op` on the core web view now, or once the controller exists.
  vk::Result<void> with_webview(std::function<HRESULT(ICoreWebView2*)> op) {
    if (closed_) return vk::error("web view not found: " + config_.label);
    if (!webview_) {
      pending_.push_back(std::move(op));
      return {};
    }
    const HRESULT hr = op(webview_.get());
    if (FAILED(hr)) return hr_error(hr, "the web view refused");
    return {};
  }
  vk::Result<std::string> url() {
    if (!webview_) return pending_url_.empty() ? start_url_ : pending_url_;
    LPWSTR source = nullptr;
    const HRESULT hr = webview_->get_Source(&source);
    if (FAILED(hr)) return hr_error(hr, "the web view refused");
    return vk::text::narrow(take_string(source));
  }
  vk::Result<void> navigate(const std::string& url) {
    if (!webview_) pending_url_ = url;
    return with_webview([u = wide(url)](ICoreWebView2* w) { return w->Navigate(u.c_str()); });
  }
  // A change of the view's settings, now or once the controller exists.
  vk::Result<void> setting(std::function<HRESULT(ICoreWebView2Settings*)> change) {
    if (closed_) return vk::error("web view not found: " + config_.label);
    if (!controller_) {
      pending_settings_.push_back(std::move(change));
      return {};
    }
    return apply_settings({change});
  }
  void close();

 private:
  using Change = std::function<HRESULT(ICoreWebView2Settings*)>;
  // The core web view from the controller, its settings, then each change in order: a failed step
  // before the changes ends it; a failed change is reported and the next one still made.
  vk::Result<void> apply_settings(const std::vector<Change>& changes) {
    Com<ICoreWebView2> webview;
    HRESULT hr = controller_->get_CoreWebView2(webview.put());
    if (FAILED(hr) || !webview) return hr_error(FAILED(hr) ? hr : E_FAIL, "no core web view");
    Com<ICoreWebView2Settings> settings;
    hr = webview->get_Settings(settings.put());
    if (FAILED(hr) || !settings) return hr_error(FAILED(hr) ? hr : E_FAIL, "no settings");
    vk::Result<void> out;
    for (const auto& change : changes)
      if (hr = change(settings.get()); FAILED(hr) && out) out = hr_error(hr, "the setting was refused");
    return out;
  }
  void created(HRESULT hr, ICoreWebView2Controller* controller);
  void listen();
  bool refused(const std::string& uri) const {
    return config_.refuse_local_ports && loopback_port_url(uri, shared_->refused_ports);
  }
  bool app_scheme(const std::string& uri) const {
    const std::string s = scheme_of(uri);
    for (const auto& own : shared_->schemes)
      if (s == own) return true;
    return false;
  }
  Origin origin_of(const std::string& uri) const {
    if (app_scheme(uri)) return Origin::local_origin();
    // A data: document counts as local only when the program itself loaded it.
    if (scheme_of(uri) == "data" && !program_data_url_.empty() && uri == program_data_url_)
      return Origin::local_origin();
    return Origin::remote(uri);
  }
  HRESULT on_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  // Whether `text` starts with the glue's key field, as the glue writes it.
  static bool keyed(std::wstring_view text, const WinApp& app);
  HRESULT on_drag(ICoreWebView2WebMessageReceivedEventArgs* args, std::wstring_view text, WinApp& app);
  HRESULT on_resource(ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT on_navigation(ICoreWebView2NavigationStartingEventArgs* args, bool top);
  HRESULT on_download(ICoreWebView2DownloadStartingEventArgs* args);
  void page_load(PageLoadEvent::Kind kind, std::string url);
  std::string source() {
    LPWSTR s = nullptr;
    if (!webview_ || FAILED(webview_->get_Source(&s))) return {};
    return vk::text::narrow(take_string(s));
  }
  void answer(std::uint64_t id, bool ok, const std::string& text) {
    const std::wstring message = wide(std::to_string(id) + ":" + reply_envelope(ok, text));
    if (webview_) webview_->PostWebMessageAsString(message.c_str());
  }
  Responder responder_for(std::uint64_t id);

  std::shared_ptr<Shared> shared_;
  ViewConfig config_;
  std::string program_data_url_;
  std::string start_url_;
  std::string pending_url_;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> webview_;
  std::vector<std::function<HRESULT(ICoreWebView2*)>> pending_;
  std::vector<Change> pending_settings_;
  // Counts the documents the view has shown: an answer meant for a page that has gone is dropped.
  std::uint64_t document_ = 0;
  bool closed_ = false;
};

void ViewCore::create() {
  auto env = shared_->environment;
  std::weak_ptr<ViewCore> weak = weak_from_this();
  auto done = callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [weak](HRESULT hr, ICoreWebView2Controller* controller) -> HRESULT {
        if (auto self = weak.lock()) {
          self->created(hr, controller);
        } else if (controller != nullptr) {
          controller->Close();  // closed before it was made
        }
        return S_OK;
      });
  HRESULT hr = S_OK;
  if (config_.data_directory) {
    // A storage partition is a profile of its own; never the program's storage.
    auto env10 = env.as<ICoreWebView2Environment10>(IID_ICoreWebView2Environment10);
    if (!env10) return fail("the WebView2 Runtime is too old for storage partitions; update the WebView2 Runtime");
    Com<ICoreWebView2ControllerOptions> options;
    hr = env10->CreateCoreWebView2ControllerOptions(options.put());
    if (SUCCEEDED(hr)) hr = options->put_ProfileName(profile_name(*config_.data_directory).c_str());
    if (SUCCEEDED(hr)) hr = env10->CreateCoreWebView2ControllerWithOptions(config_.parent, options.get(), done.get());
  } else {
    hr = env->CreateCoreWebView2Controller(config_.parent, done.get());
  }
  if (FAILED(hr)) fail(hr_text(hr));
}

void ViewCore::created(HRESULT hr, ICoreWebView2Controller* controller) {
  if (closed_ || shared_->stopped) {
    if (controller != nullptr) controller->Close();
    return;
  }
  if (FAILED(hr) || controller == nullptr) return fail(hr_text(FAILED(hr) ? hr : E_FAIL));
  controller_ = Com<ICoreWebView2Controller>(controller);
  hr = controller_->get_CoreWebView2(webview_.put());
  if (FAILED(hr) || !webview_) {
    controller_->Close();
    controller_ = nullptr;
    return fail("no core web view: " + hr_text(hr));
  }
  controller_->put_Bounds(config_.bounds);
  controller_->put_IsVisible(config_.visible ? TRUE : FALSE);
  // Files dropped on a program view reach the window through the glue; pages of others get none.
  if (!config_.program_view)
    if (auto c4 = controller_.as<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4))
      c4->put_AllowExternalDrop(FALSE);
  if (config_.transparent)
    if (auto c2 = controller_.as<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2))
      c2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{0, 0, 0, 0});
  // Pages the program does not own get no developer tools.
  if (!config_.program_view)
    pending_settings_.insert(pending_settings_.begin(),
                             [](ICoreWebView2Settings* s) { return s->put_AreDevToolsEnabled(FALSE); });
  // The changes asked for so far, through one settings object.
  if (!pending_settings_.empty()) (void)apply_settings(pending_settings_);
  pending_settings_.clear();
  // Every hook is in place before the first load.
  listen();
  webview_->Navigate(wide(start_url_).c_str());
  auto ops = std::move(pending_);
  pending_.clear();
  for (auto& op : ops) op(webview_.get());
  if (config_.focused) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void ViewCore::listen() {
  std::weak_ptr<ViewCore> weak = weak_from_this();
  EventRegistrationToken token{};
  // Each handler holds the view weakly and does nothing once it is closed.
  auto live = [weak]() -> std::shared_ptr<ViewCore> {
    auto self = weak.lock();
    return self && !self->closed_ ? self : nullptr;
  };
  if (config_.program_view) {
    webview_->AddScriptToExecuteOnDocumentCreated(wide(shared_->glue).c_str(), nullptr);
    webview_->add_WebMessageReceived(callback<ICoreWebView2WebMessageReceivedEventHandler>(
                                         IID_ICoreWebView2WebMessageReceivedEventHandler,
                                         [live](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                                           auto self = live();
                                           return self ? self->on_message(args) : S_OK;
                                         })
                                         .get(),
                                     &token);
    for (const auto& s : shared_->schemes)
      webview_->AddWebResourceRequestedFilter(wide(s + "://*").c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  }
  if (config_.refuse_local_ports) {
    // Every load of every kind, workers' too where the runtime can say so. WebSocket handshakes never
    // reach this hook: for them the proxy's Host check and the sidecar's credential are the guard.
    if (auto w22 = webview_.as<ICoreWebView2_22>(IID_ICoreWebView2_22)) {
      w22->AddWebResourceRequestedFilterWithRequestSourceKinds(L"*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
                                                               COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
    } else {
      webview_->AddWebResourceRequestedFilter(L"*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    }
    webview_->add_FrameNavigationStarting(callback<ICoreWebView2NavigationStartingEventHandler>(
                                              IID_ICoreWebView2NavigationStartingEventHandler,
                                              [live](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                                                auto self = live();
                                                return self ? self->on_navigation(args, false) : S_OK;
                                              })
                                              .get(),
                                          &token);
  }
  if (config_.program_view || config_.refuse_local_ports) {
    webview_->add_WebResourceRequested(callback<ICoreWebView2WebResourceRequestedEventHandler>(
                                           IID_ICoreWebView2WebResourceRequestedEventHandler,
                                           [live](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                                             auto self = live();
                                             return self ? self->on_resource(args) : S_OK;
                                           })
                                           .get(),
                                       &token);
  }
  webview_->add_NavigationStarting(callback<ICoreWebView2NavigationStartingEventHandler>(
                                       IID_ICoreWebView2NavigationStartingEventHandler,
                                       [live](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                                         auto self = live();
                                         return self ? self->on_navigation(args, true) : S_OK;
                                       })
                                       .get(),
                                   &token);
  webview_->add_ContentLoading(callback<ICoreWebView2ContentLoadingEventHandler>(
                                   IID_ICoreWebView2ContentLoadingEventHandler,
                                   [live](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
                                     if (auto self = live()) {
                                       // A new document: the old page's listeners and answers go with it.
                                       ++self->document_;
                                       if (auto app = self->shared_->app.lock()) app->page_gone(self->config_.label);
                                       self->page_load(PageLoadEvent::Kind::Committed, self->source());
                                     }
                                     return S_OK;
                                   })
                                   .get(),
                               &token);
  webview_->add_NavigationCompleted(callback<ICoreWebView2NavigationCompletedEventHandler>(
                                        IID_ICoreWebView2NavigationCompletedEventHandler,
                                        [live](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
                                          if (auto self = live())
                                            self->page_load(PageLoadEvent::Kind::Finished, self->source());
                                          return S_OK;
                                        })
                                        .get(),
                                    &token);
  // Pages never open windows of their own; the opener's script sends external links to the system.
  webview_->add_NewWindowRequested(
      callback<ICoreWebView2NewWindowRequestedEventHandler>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) { return args->put_Handled(TRUE); })
          .get(),
      &token);
  // No page is granted a permission (camera, location, notifications, clipboard reads...).
  webview_->add_PermissionRequested(callback<ICoreWebView2PermissionRequestedEventHandler>(
                                        IID_ICoreWebView2PermissionRequestedEventHandler,
                                        [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                                          return args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
                                        })
                                        .get(),
                                    &token);
  // Nor hand URLs of other schemes to other programs: links to the system go through the opener.
  if (auto w18 = webview_.as<ICoreWebView2_18>(IID_ICoreWebView2_18)) {
    w18->add_LaunchingExternalUriScheme(callback<ICoreWebView2LaunchingExternalUriSchemeEventHandler>(
                                            IID_ICoreWebView2LaunchingExternalUriSchemeEventHandler,
                                            [](ICoreWebView2*, ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) {
                                              return args->put_Cancel(TRUE);
                                            })
                                            .get(),
                                        &token);
  }
  // Downloads from any page go where the program says, never over a file of the user's where the
  // engine would put them by itself.
  if (auto w4 = webview_.as<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
    w4->add_DownloadStarting(callback<ICoreWebView2DownloadStartingEventHandler>(
                                 IID_ICoreWebView2DownloadStartingEventHandler,
                                 [live](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                                   auto self = live();
                                   return self ? self->on_download(args) : args->put_Cancel(TRUE);
                                 })
                                 .get(),
                             &token);
  }
}

void ViewCore::page_load(PageLoadEvent::Kind kind, std::string url) {
  if (!config_.on_page_load) return;
  auto handler = config_.on_page_load;  // the handler may close the view
  guarded("page-load handler", [&] { handler(PageLoadEvent{kind, std::move(url)}); });
}

HRESULT ViewCore::on_navigation(ICoreWebView2NavigationStartingEventArgs* args, bool top) {
  LPWSTR raw = nullptr;
  if (FAILED(args->get_Uri(&raw))) return args->put_Cancel(TRUE);
  const std::string uri = vk::text::narrow(take_string(raw));
  if (refused(uri)) return args->put_Cancel(TRUE);
  if (!top) return S_OK;
  if (config_.on_navigation) {
    bool allowed = false;
    auto handler = config_.on_navigation;
    // A handler that fails refuses the navigation.
    guarded("navigation handler", [&] { allowed = handler(uri); });
    if (!allowed) return args->put_Cancel(TRUE);
  }
  page_load(PageLoadEvent::Kind::Started, uri);
  return S_OK;
}

HRESULT ViewCore::on_resource(ICoreWebView2WebResourceRequestedEventArgs* args) {
  Com<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
  LPWSTR raw = nullptr;
  if (FAILED(request->get_Uri(&raw))) return S_OK;
  const std::string uri = vk::text::narrow(take_string(raw));
  auto app = shared_->app.lock();
  if (!app || !shared_->environment) return S_OK;

  SchemeResponse res;
  if (refused(uri)) {
    res.status = 403;
  } else if (!config_.program_view || !app_scheme(uri)) {
    return S_OK;  // the engine loads it
  } else if (const std::string scheme = scheme_of(uri); scheme == app->context().app_scheme) {
    // The request path: after "<scheme>://<host>", up to the query or fragment.
    std::string path = uri.substr(scheme.size() + 1);
    if (path.starts_with("//")) {
      const auto slash = path.find('/', 2);
      path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    path = path.substr(0, path.find_first_of("?#"));
    res = asset_response(app->context(), path.empty() ? "/" : path);
  } else {
    SchemeRequest req;
    LPWSTR method = nullptr;
    req.method = SUCCEEDED(request->get_Method(&method)) && method ? vk::text::narrow(take_string(method)) : "GET";
    req.uri = uri;
    Com<ICoreWebView2HttpRequestHeaders> headers;
    Com<ICoreWebView2HttpHeadersCollectionIterator> it;
    if (SUCCEEDED(request->get_Headers(headers.put())) && headers && SUCCEEDED(headers->GetIterator(it.put())) && it) {
      BOOL has = FALSE;
      while (SUCCEEDED(it->get_HasCurrentHeader(&has)) && has) {
        LPWSTR name = nullptr;
        LPWSTR value = nullptr;
        if (SUCCEEDED(it->GetCurrentHeader(&name, &value)))
          req.headers.emplace_back(vk::text::narrow(take_string(name)), vk::text::narrow(take_string(value)));
        BOOL more = FALSE;
        if (FAILED(it->MoveNext(&more)) || !more) break;
      }
    }
    auto r = app->scheme(scheme, req);
    if (!r) {
      res.status = 404;  // no handler for this scheme
    } else {
      res = std::move(*r);
    }
  }
  std::wstring header_text;
  for (const auto& [name, value] : res.headers) header_text += wide(name) + L": " + wide(value) + L"\r\n";
  Com<IStream> stream = Com<IStream>::adopt(
      ::SHCreateMemStream(res.body.empty() ? nullptr : res.body.data(), static_cast<UINT>(res.body.size())));
  Com<ICoreWebView2WebResourceResponse> response;
  const HRESULT hr = shared_->environment->CreateWebResourceResponse(stream.get(), res.status,
                                                                     res.status == 403   ? L"Forbidden"
                                                                     : res.status == 404 ? L"Not Found"
                                                                                         : L"OK",
                                                                     header_text.c_str(), response.put());
  if (FAILED(hr) || !response) return hr;
  return args->put_Response(response.get());
}

Responder ViewCore::responder_for(std::uint64_t id) {
  std::weak_ptr<ViewCore> weak = weak_from_this();
  std::weak_ptr<WinApp> weak_app = shared_->app;
  const std::uint64_t document = document_;
  return Responder([weak, weak_app, id, document](bool ok, std::string text) {
    auto deliver = [weak, id, document, ok, text = std::move(text)] {
      auto self = weak.lock();
      // The page that asked has gone: its successor never hears the answer.
      if (self && !self->closed_ && self->document_ == document) self->answer(id, ok, text);
    };
    auto app = weak_app.lock();
    if (app && app->on_main_thread()) {
      deliver();
    } else if (app) {
      (void)app->post(deliver);  // after the loop ended nobody reads the answer
    }
  });
}

namespace {

// The size of UTF-16 text as UTF-8, as narrow() writes it (an unpaired surrogate becomes U+FFFD).
std::size_t utf8_size(std::wstring_view text) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c < 0x80) {
      bytes += 1;
    } else if (c < 0x800) {
      bytes += 2;
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      bytes += 4;
      ++i;
    } else {
      bytes += 3;
    }
  }
  return bytes;
}

}  // namespace

HRESULT ViewCore::on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  auto app = shared_->app.lock();
  if (!app) return S_OK;
  LPWSTR raw_source = nullptr;
  const std::string source = SUCCEEDED(args->get_Source(&raw_source)) ? vk::text::narrow(take_string(raw_source)) : "";
  LPWSTR raw = nullptr;
  // A message that is not a string has no number to answer to: the glue never sends one.
  if (FAILED(args->TryGetWebMessageAsString(&raw)) || raw == nullptr) return S_OK;
  auto message = std::make_shared<std::wstring>(take_string(raw));
  std::wstring_view text = *message;
  if (text.starts_with(L"drop:") || text.starts_with(L"leave:")) return on_drag(args, text, *app);
  // "<id>:<message>": a message without its number did not come from the glue, and nobody waits for it.
  std::uint64_t id = 0;
  std::size_t digits = 0;
  while (digits < text.size() && digits < 16 && text[digits] >= L'0' && text[digits] <= L'9')
    id = id * 10 + static_cast<std::uint64_t>(text[digits++] - L'0');
  if (digits == 0 || digits >= text.size() || text[digits] != L':') return S_OK;
  text.remove_prefix(digits + 1);
  Responder responder = responder_for(id);
  // Everything is checked before the message is converted: its length (a UTF-16 unit is one to three
  // bytes as UTF-8), its head (the call key first: a sender without it, such as a frame of another
  // origin, costs nothing more), its size in bytes, then the bytes the reader already holds.
  if (text.size() > kMaxPageMessageBytes) {
    responder.reject(page_message_too_long_text(text.size(), false));
    return S_OK;
  }
  if (!keyed(text, *app)) {
    responder.reject("Invalid call key on the command channel");
    return S_OK;
  }
  auto head = read_message_head(vk::text::narrow(text.substr(0, std::min(text.size(), kMessageHeadBytes))));
  if (!head) {
    responder.reject(head.error());
    return S_OK;
  }
  // Who sent it, as it is now: the page may be gone by the time the message has been read.
  Call sender;
  sender.call_key = std::move(head->call_key);
  sender.command = std::move(head->command);
  sender.webview_label = config_.label;
  sender.window_label = config_.window_label;
  sender.origin = origin_of(source);
  if (auto refused = app->page_call_refused(sender)) {
    responder.reject(*refused);
    return S_OK;
  }
  const std::size_t bytes = utf8_size(text);
  if (bytes > kMaxPageMessageBytes) {
    responder.reject(page_message_too_long_text(bytes, true));
    return S_OK;
  }
  std::shared_ptr<SerialWorker::Hold> hold = shared_->reader.hold(bytes);
  if (!hold) {
    responder.reject(page_messages_busy_text(bytes, shared_->reader.held()));
    return S_OK;
  }
  // Reading the largest messages takes long enough to stall the window: the reader does it, one
  // message at a time so that calls reach the access check and their commands in the order sent.
  std::weak_ptr<ViewCore> weak = weak_from_this();
  std::weak_ptr<WinApp> weak_app = shared_->app;
  const std::uint64_t document = document_;
  const std::size_t start = digits + 1;
  shared_->reader.post([message, hold, start, sender = std::move(sender), responder, weak, weak_app, document]() mutable {
    auto read = read_page_message(vk::text::narrow(std::wstring_view(*message).substr(start)));
    message.reset();
    hold.reset();
    if (!read) {
      responder.reject(read.error());
      return;
    }
    Call call = std::move(*read);
    call.webview_label = std::move(sender.webview_label);
    call.window_label = std::move(sender.window_label);
    call.origin = std::move(sender.origin);
    auto a = weak_app.lock();
    if (!a) return;  // nobody reads the answer
    (void)a->post([call = std::move(call), responder, weak, weak_app, document]() mutable {
      auto view = weak.lock();
      auto app = weak_app.lock();
      if (!app) return;
      if (!view || view->closed_) {
        responder.reject("the web view is gone");
        return;
      }
      // The page that sent it has gone: nothing it asked for happens.
      if (view->document_ != document) return;
      app->call_from_page(std::move(call), std::move(responder));
    });
  });
  return S_OK;
}

bool ViewCore::keyed(std::wstring_view text, const WinApp& app) {
  const std::wstring prefix = wide("{\"k\":" + nlohmann::json(app.call_key()).dump());
  return text.size() > prefix.size() && text.starts_with(prefix) &&
         (text[prefix.size()] == L',' || text[prefix.size()] == L'}');
}

HRESULT ViewCore::on_drag(ICoreWebView2WebMessageReceivedEventArgs* args, std::wstring_view text, WinApp& app) {
  const bool drop = text.starts_with(L"drop:");
  text.remove_prefix(drop ? 5 : 6);
  // The glue's few fields; anything longer or without the key is no drop of ours.
  if (text.size() > 256 || !keyed(text, app)) return S_OK;
  const nlohmann::json fields = nlohmann::json::parse(vk::text::narrow(text), nullptr, false);
  auto window = app.get_window(config_.window_label);
  if (!fields.is_object() || !window) return S_OK;
  WindowEvent event;
  event.kind = drop ? WindowEvent::Kind::DragDrop : WindowEvent::Kind::DragLeave;
  if (drop) {
    const auto number = [&](const char* name) {
      auto it = fields.find(name);
      return it != fields.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    event.point = {number("x"), number("y")};
    // The paths of the dropped files, which only WebView2 knows.
    Com<ICoreWebView2ObjectCollectionView> objects;
    auto args2 = Com<ICoreWebView2WebMessageReceivedEventArgs>(args).as<ICoreWebView2WebMessageReceivedEventArgs2>(
        IID_ICoreWebView2WebMessageReceivedEventArgs2);
    UINT32 count = 0;
    if (args2 && SUCCEEDED(args2->get_AdditionalObjects(objects.put())) && objects &&
        SUCCEEDED(objects->get_Count(&count))) {
      for (UINT32 i = 0; i < count; ++i) {
        Com<IUnknown> object;
        if (FAILED(objects->GetValueAtIndex(i, object.put())) || !object) continue;
        LPWSTR path = nullptr;
        if (auto file = object.as<ICoreWebView2File>(IID_ICoreWebView2File); file && SUCCEEDED(file->get_Path(&path)))
          if (std::wstring p = take_string(path); !p.empty()) event.paths.emplace_back(p);
      }
    }
    if (event.paths.empty()) return S_OK;
  }
  app.fire_window(*window, event);
  return S_OK;
}

HRESULT ViewCore::on_download(ICoreWebView2DownloadStartingEventArgs* args) {
  auto app = shared_->app.lock();
  if (!app) return args->put_Cancel(TRUE);
  LPWSTR raw = nullptr;
  std::wstring suggested = SUCCEEDED(args->get_ResultFilePath(&raw)) ? take_string(raw) : std::wstring();
  // The engine suggests a whole path in its own download folder: only the name is the server's.
  const std::string name = vk::text::narrow(std::filesystem::path(suggested).filename().wstring());
  auto dest = app->take_download(name);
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

void ViewCore::close() {
  if (closed_) return;
  closed_ = true;
  pending_.clear();
  pending_settings_.clear();
  if (controller_) controller_->Close();
  controller_ = nullptr;
  webview_ = nullptr;
}

class View final : public HostedView {
 public:
  explicit View(std::shared_ptr<ViewCore> core) : core_(std::move(core)) {}
  ~View() override { core_->close(); }
  void place(const RECT& bounds) override { core_->place(bounds); }
  void set_visible(bool visible) override { core_->set_visible(visible); }
  void take_focus() override { core_->take_focus(); }
  void parent_moved() override { core_->parent_moved(); }
  vk::Result<void> eval(const std::string& script) override {
    auto text = vk::text::widen(script);
    if (!text) return vk::error("the script is not UTF-8");
    return core_->with_webview(
        [s = std::move(*text)](ICoreWebView2* w) { return w->ExecuteScript(s.c_str(), nullptr); });
  }
  vk::Result<void> navigate(const std::string& url) override {
    if (!vk::text::widen(url)) return vk::error("the URL is not UTF-8");
    return core_->navigate(url);
  }
  vk::Result<std::string> url() override { return core_->url(); }
  vk::Result<void> reload() override {
    return core_->with_webview([](ICoreWebView2* w) { return w->Reload(); });
  }
  vk::Result<void> go_back() override {
    return core_->with_webview([](ICoreWebView2* w) { return w->GoBack(); });
  }
  vk::Result<void> go_forward() override {
    return core_->with_webview([](ICoreWebView2* w) { return w->GoForward(); });
  }
  vk::Result<void> set_devtools_enabled(bool enabled) override {
    return core_->setting([enabled](ICoreWebView2Settings* s) { return s->put_AreDevToolsEnabled(enabled); });
  }
  vk::Result<void> set_default_context_menu_enabled(bool enabled) override {
    return core_->setting(
        [enabled](ICoreWebView2Settings* s) { return s->put_AreDefaultContextMenusEnabled(enabled); });
  }
  vk::Result<void> run_editing_command(EditingCommand command) override {
    // WebView2 has no editing call of its own: the page's document runs it.
    static const char* const names[] = {"copy", "cut", "paste", "selectAll", "undo", "redo"};
    const std::wstring script = wide(std::string("document.execCommand('") + names[static_cast<int>(command)] + "')");
    return core_->with_webview([script](ICoreWebView2* w) { return w->ExecuteScript(script.c_str(), nullptr); });
  }
  void close() override { core_->close(); }

 private:
  std::shared_ptr<ViewCore> core_;
};

// ---- the engine ---------------------------------------------------------------------------------

class Engine final : public windows::WebEngine {
 public:
  explicit Engine(StartEnvironment start) : start_(std::move(start)), shared_(std::make_shared<Shared>()) {}

  vk::Result<void> start(WinApp& app) override {
    auto handle = std::static_pointer_cast<WinApp>(app.handle());
    shared_->app = handle;
    bool links = false;
    for (const auto& p : app.plugin_list())
      if (auto* o = std::get_if<plugin::Opener>(&p)) links = o->link_click_script;
    shared_->glue = page_glue(app.call_key(), links, GlueChannel::WebView2);
    shared_->schemes = app.scheme_names();
    shared_->schemes.insert(shared_->schemes.begin(), app.context().app_scheme);

    VK_TRY_ASSIGN(auto base, app.path(BaseDir::AppLocalData));
    const std::wstring folder = (base / "WebView2").wstring();
    // The program's own schemes: secure origins, reachable from the program's pages only.
    std::vector<std::wstring> origins;
    for (const auto& s : shared_->schemes) origins.push_back(wide(s + "://localhost"));
    std::vector<Com<ICoreWebView2CustomSchemeRegistration>> registrations;
    for (const auto& s : shared_->schemes)
      registrations.push_back(
          Com<ICoreWebView2CustomSchemeRegistration>::adopt(new SchemeRegistration(wide(s), origins)));
    auto options = Com<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions(std::move(registrations)));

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
    return start_(folder, options.get(), done.get());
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
    return std::unique_ptr<HostedView>(std::make_unique<View>(std::move(core)));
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
