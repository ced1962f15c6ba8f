// The WebView2 engine's views, shared by its source files, one a concept: the engine and its environment
// (engine.cpp, environment.cpp), a view's controller (controller.cpp), its page messages
// (page_message.cpp), the program's schemes (scheme.cpp), navigations (navigation.cpp), downloads
// (downloads.cpp) and drops (drops.cpp). Internal; everything on the main thread.
#pragma once

#include "com.hpp"
#include "engine_internal.hpp"

#include <webshell/page_inbox.hpp>
#include <webshell/win32_engine.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace webshell::webview2 {

using windows::EngineHost;
using windows::HostedView;
using windows::ViewConfig;

std::wstring wide(std::string_view utf8);
// A failed call's text with its code.
std::string hr_text(HRESULT hr);
vk::Error hr_error(HRESULT hr, const std::string& context);
std::string scheme_of(const std::string& uri);

// The options the loader reads: the program's schemes, secure and reachable from its pages only.
Com<ICoreWebView2EnvironmentOptions> environment_options(const std::vector<std::string>& schemes);

class ViewCore;

// What the engine's views share: the app, the environment once it is there, the refused ports.
struct Shared {
  std::weak_ptr<EngineHost> host;
  std::string app_scheme;
  std::vector<std::string> schemes;  // the app scheme, then the program's registered schemes
  std::string glue;                  // the page glue of program views
  std::string call_key;
  Com<ICoreWebView2Environment> environment;
  std::optional<std::string> environment_error;
  bool stopped = false;
  std::vector<std::weak_ptr<ViewCore>> waiting;  // made before the environment was there
  std::vector<std::weak_ptr<ViewCore>> views;
  std::set<std::uint16_t> refused_ports;
};

// Calls a view takes before its controller exists, at the most.
inline constexpr std::size_t kMaxWaitingCalls = 1024;

class ViewCore : public PageSource, public std::enable_shared_from_this<ViewCore> {
 public:
  ViewCore(std::shared_ptr<Shared> shared, ViewConfig config);

  // -- the controller's lifetime (controller.cpp) --
  // The environment is there: asks it for the controller.
  void create();
  // The view cannot be made: every later call fails with `why`.
  void fail(const std::string& why);
  void place(const RECT& bounds);
  void set_visible(bool visible);
  void take_focus();
  void parent_moved();
  // Runs `op` on the core web view now, or once the controller exists.
  vk::Result<void> with_webview(std::function<HRESULT(ICoreWebView2*)> op);
  vk::Result<std::string> url();
  vk::Result<void> navigate(const std::string& url);
  // A change of the view's settings, now or once the controller exists.
  vk::Result<void> setting(std::function<HRESULT(ICoreWebView2Settings*)> change);
  void close();

  // -- page messages (page_message.cpp) --
  // The answer to the page's call `id`, to the page the view shows now.
  void answer(std::uint64_t id, bool ok, const std::string& text);

  // -- PageSource --
  bool shows(std::uint64_t document) const override { return !closed_ && webview_ && document_ == document; }

 private:
  using Change = std::function<HRESULT(ICoreWebView2Settings*)>;
  // Whether the view may take a call now: open, made or not yet failed, and room to wait.
  vk::Result<void> takes_calls(std::size_t waiting) const;
  vk::Result<void> apply_settings(const std::vector<Change>& changes);
  void created(HRESULT hr, ICoreWebView2Controller* controller);
  // Every hook of the view on `webview`; one the engine refuses fails the view.
  vk::Result<void> listen(ICoreWebView2* webview);
  std::string source();

  HRESULT on_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  // A call, or a piece of one, that came as a request body (the glue's road for large messages), to the
  // inbox; `query` names the piece.
  HRESULT on_body_call(ICoreWebView2WebResourceRequestedEventArgs* args, ICoreWebView2WebResourceRequest* request,
                       EngineHost& host, std::string_view query);
  Origin origin_of(const std::string& uri) const;
  bool app_scheme(const std::string& uri) const;
  // -- drops (drops.cpp) --
  HRESULT on_drag(ICoreWebView2WebMessageReceivedEventArgs* args, std::wstring_view text, EngineHost& host);
  // -- the program's schemes (scheme.cpp) --
  HRESULT on_resource(ICoreWebView2WebResourceRequestedEventArgs* args);
  // -- navigations (navigation.cpp) --
  HRESULT on_navigation(ICoreWebView2NavigationStartingEventArgs* args, bool top);
  void on_new_document();
  void page_load(PageLoadEvent::Kind kind, std::string url);
  bool refused(const std::string& uri) const;
  // -- downloads (downloads.cpp) --
  HRESULT on_download(ICoreWebView2DownloadStartingEventArgs* args);

  std::shared_ptr<Shared> shared_;
  ViewConfig config_;
  std::string program_data_url_;
  std::string start_url_;
  std::string pending_url_;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> webview_;
  std::vector<std::function<HRESULT(ICoreWebView2*)>> pending_;
  std::vector<Change> pending_settings_;
  // Counts the documents the view has shown: a call of a page that has gone is dropped.
  std::uint64_t document_ = 0;
  bool closed_ = false;
  std::optional<std::string> failed_;  // why the view could not be made
};

std::unique_ptr<HostedView> hosted_view(std::shared_ptr<ViewCore> core);

}  // namespace webshell::webview2
