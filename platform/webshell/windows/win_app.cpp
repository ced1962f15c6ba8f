/*
 * Runs the Win32 app. WinBackend::build makes a WinApp and starts its engine with a Host, which
 * gives the engine the page inbox, page and drag notices, downloads and scheme serving. Calls from
 * other threads go through call_main or the post queue. run() owns the message loop on the
 * building thread: it checks for a single instance, runs setup, pumps messages, then shuts down in
 * a fixed order: mark exiting, fire ExitRequested, drain the queue, end it, fire Exit, discard
 * windows, retire tray icons, stop the engine, release the instance lock, and restart if asked.
 * Modal windows are tracked so that end_loop can close them.
 */
#include "win_app.hpp"

#include "single_instance.hpp"
#include "window.hpp"

#include <webshell/assets.hpp>
#include <webshell/guarded.hpp>
#include <webshell/page_glue.hpp>
#include <webshell/win32.hpp>
#include <webshell/windows_shortcuts.hpp>

#include <vk/win32_text.hpp>

#include <objbase.h>
#include <ole2.h>
#include <shellapi.h>
#include <shellscalingapi.h>

#include <algorithm>
#include <cstdio>

namespace webshell::windows {


// The platform parts and the main-thread bookkeeping, kept apart from the header.
struct WinApp::Impl {
  // Set by the app's constructor, then only read.
  std::unique_ptr<Dialogs> dialogs;
  std::unique_ptr<Opener> opener;
  std::unique_ptr<GlobalShortcuts> shortcuts;

  // Main thread only.
  std::vector<HWND> modals;
  std::unique_ptr<SingleInstance> single_instance;
};

WinApp::WinApp(AppParts parts, std::shared_ptr<WebEngine> engine, std::vector<std::string> scheme_names)
    : NativeApp(std::move(parts)),
      scheme_names_(std::move(scheme_names)),
      engine_(std::move(engine)),
      impl_(std::make_unique<Impl>()) {
  impl_->dialogs = make_dialogs(*this);
  impl_->opener = make_opener(*this);
  // Global shortcuts reach the main thread through the app's own queue. A post that fails, as
  // after the queue has ended, is ignored.
  impl_->shortcuts = make_global_shortcuts([this](std::function<void()> fn) { (void)post(std::move(fn)); });
}

WinApp::~WinApp() = default;

// The engine's way into the app: the page inbox and the protected core, nothing else.
class WinApp::Host final : public EngineHost {
 public:
  explicit Host(WinApp& app) : app_(app) {}
  PageInbox& page_inbox() override { return app_.page_inbox(); }
  void page_gone(const std::string& webview_label) override { app_.page_gone(webview_label); }
  void window_drag(const std::string& window_label, WindowEvent& event) override {
    if (auto window = app_.get_window(window_label)) app_.fire_window_event(*window, event);
  }
  vk::Result<std::filesystem::path> download_to(const std::string& suggested_name) override {
    return app_.download_destination(suggested_name);
  }
  SchemeResponse front_end(const std::string& path) override { return asset_response(app_.context(), path); }
  std::optional<SchemeResponse> scheme_request(const std::string& scheme, const SchemeRequest& request) override {
    return app_.serve_scheme(scheme, request);
  }

 private:
  WinApp& app_;
};

vk::Result<void> WinApp::start_engine() {
  EngineSetup setup;
  setup.call_key = call_key();
  for (const auto& p : plugins())
    if (auto* o = std::get_if<plugin::Opener>(&p)) setup.link_clicks = o->link_click_script;
  setup.app_scheme = context().app_scheme;
  setup.schemes = scheme_names_;
  // Setup fails here if the app-local data folder cannot be resolved, before any host is made.
  VK_TRY_ASSIGN(setup.local_data, path(BaseDir::AppLocalData));
  host_ = std::make_unique<Host>(*this);
  // The host lives as long as the app: the engine holds it as weakly as the app.
  return engine_->start(std::shared_ptr<EngineHost>(shared_from_this(), host_.get()), setup);
}

vk::Result<void> WinApp::post(std::function<void()> fn) { return queue_.post(std::move(fn)); }

// Modal windows still open are closed first, as cancelled.
void WinApp::end_loop() {
  // Loops over a copy, since forget_modal may change the list. Each modal gets a posted WM_CLOSE
  // rather than being destroyed.
  for (HWND modal : std::vector<HWND>(impl_->modals)) ::PostMessageW(modal, WM_CLOSE, 0, 0);
  ::PostQuitMessage(0);
}

vk::Result<std::shared_ptr<Window>> WinApp::create_window(const WindowConfig& config) {
  // The label checks and the registration run on the main thread, so two creations cannot both
  // pass the taken() check for one label.
  return call_main<vk::Result<std::shared_ptr<Window>>>([&]() -> vk::Result<std::shared_ptr<Window>> {
    if (config.label.empty()) return vk::error("a window needs a label");
    if (labels().taken(config.label)) return vk::error("a window labelled " + config.label + " already exists");
    auto w = std::make_shared<WinWindow>(*this, config.label);
    VK_TRY(w->build(config));
    // Registration covers the window and its own view. If it fails, the built but unregistered
    // window is discarded and never presented.
    if (auto added = labels().add_window(w, w->own_view()); !added) {
      w->discard();
      return added.failure();
    }
    w->present(config);
    return std::shared_ptr<Window>(w);
  });
}

void WinApp::refuse_port_on_main(std::uint16_t port, std::function<void(vk::Result<void>)> answer) {
  engine_->refuse_local_port(port, std::move(answer));
}

namespace {

Monitor to_monitor(HMONITOR handle) {
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  Monitor out;
  // If the system gives no info, the default Monitor is returned rather than an error.
  if (!::GetMonitorInfoW(handle, &info)) return out;
  out.name = vk::text::narrow(info.szDevice);
  const RECT& r = info.rcMonitor;
  out.position = {r.left, r.top};
  // Negative extents are clamped to 0 before the cast to unsigned, which would otherwise wrap.
  out.size = {static_cast<std::uint32_t>(std::max<LONG>(0, r.right - r.left)),
              static_cast<std::uint32_t>(std::max<LONG>(0, r.bottom - r.top))};
  UINT dpi_x = 96;
  UINT dpi_y = 96;
  // Only the horizontal DPI is used, e.g. 144 / 96.0 = 1.5. On failure scale_factor keeps the
  // Monitor default.
  if (::GetDpiForMonitor(handle, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y) == S_OK && dpi_x > 0) out.scale_factor = dpi_x / 96.0;
  return out;
}

BOOL CALLBACK add_monitor(HMONITOR handle, HDC, LPRECT, LPARAM out) {
  // The LPARAM carries the output vector; returning TRUE continues the enumeration over every
  // monitor.
  reinterpret_cast<std::vector<Monitor>*>(out)->push_back(to_monitor(handle));
  return TRUE;
}

// This process's argument vector, as the system split its command line.
std::vector<std::string> own_arguments() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> out;
  // If the split fails, the result is an empty list. The array must be freed with LocalFree.
  if (argv == nullptr) return out;
  for (int i = 0; i < argc; ++i) out.push_back(vk::text::narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

std::string working_folder() {
  // The first call gives the size including the terminator. The second gives the length without
  // it, so the resize drops the terminator; on failure it returns 0, leaving an empty string.
  std::wstring buf(::GetCurrentDirectoryW(0, nullptr), L'\0');
  buf.resize(::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data()));
  return vk::text::narrow(buf);
}

// Starts this program again with its own command line; nothing of this process is inherited.
void start_again() {
  // 32768 wide characters is the longest extended-length path. The buffer is cut to the length
  // returned.
  std::wstring exe(32768, L'\0');
  exe.resize(::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
  std::wstring line = ::GetCommandLineW();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The command line is copied into a mutable buffer because CreateProcessW may write into it.
  // Both handles are closed at once, so the new process is not waited on.
  if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "restart failed: %s\n", vk::text::system_error_text(::GetLastError()).c_str());
    return;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
}

}  // namespace

vk::Result<std::vector<Monitor>> WinApp::available_monitors() {
  return call_main<vk::Result<std::vector<Monitor>>>([&]() -> vk::Result<std::vector<Monitor>> {
    std::vector<Monitor> out;
    ::EnumDisplayMonitors(nullptr, nullptr, &add_monitor, reinterpret_cast<LPARAM>(&out));
    return out;
  });
}

vk::Result<std::optional<Monitor>> WinApp::primary_monitor() {
  return call_main<vk::Result<std::optional<Monitor>>>([&]() -> vk::Result<std::optional<Monitor>> {
    // The point (0,0) lies on the primary monitor; the flag still falls back to the primary
    // monitor otherwise.
    HMONITOR m = ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    if (!m) return std::optional<Monitor>();
    return std::optional<Monitor>(to_monitor(m));
  });
}

vk::Result<PhysicalPosition> WinApp::cursor_position() {
  return call_main<vk::Result<PhysicalPosition>>([&]() -> vk::Result<PhysicalPosition> {
    POINT p{};
    if (!::GetCursorPos(&p)) return vk::text::last_system_error("no pointer position");
    return PhysicalPosition{p.x, p.y};
  });
}

vk::Result<std::shared_ptr<Menu>> WinApp::create_menu(const std::vector<MenuEntry>& entries) {
  return make_menu(*this, entries);
}

vk::Result<std::shared_ptr<TrayIcon>> WinApp::make_tray_icon(TrayConfig config) {
  return make_tray(*this, std::move(config));
}

void WinApp::track_modal(HWND window) { impl_->modals.push_back(window); }
void WinApp::forget_modal(HWND window) {
  auto& v = impl_->modals;
  // Removes every entry for this window, duplicates included.
  v.erase(std::remove(v.begin(), v.end(), window), v.end());
}

Dialogs& WinApp::dialogs() { return *impl_->dialogs; }
Opener& WinApp::opener() { return *impl_->opener; }
GlobalShortcuts& WinApp::global_shortcuts() { return *impl_->shortcuts; }

vk::Result<void> WinApp::deliver_event(const std::string& webview_label, const EventMessage& message) {
  // A view that exists but is not a WinWebView is also reported as not found.
  auto view = std::dynamic_pointer_cast<WinWebView>(get_webview(webview_label));
  if (!view) return vk::error("web view not found: " + webview_label);
  // Queued without waiting, so a worker delivering an event never blocks on the main thread.
  return view->eval_later(event_script(message.event, message.payload_json, message.handlers));
}

int WinApp::run() {
  if (!on_main_thread()) {
    std::fprintf(stderr, "the app must run on the thread that built it\n");
    // 101 is also the code for a failed setup below.
    return 101;
  }

  // A second launch hands over and ends before any window exists.
  if (const auto* si = single_instance_plugin()) {
    const std::string identifier = package_info().identifier.empty() ? "webshell" : package_info().identifier;
    auto role = SingleInstance::acquire(identifier, Handover{own_arguments(), working_folder()},
                                        on_second_launch(si->callback), impl_->single_instance);
    // Failing to take the lock only disables the check, and the app runs as usual. A secondary
    // instance has handed over its arguments and exits with 0.
    if (!role) {
      std::fprintf(stderr, "single instance disabled: %s\n", role.error().c_str());
    } else if (*role == SingleInstance::Role::Secondary) {
      return 0;
    }
  }

  loop_starts();
  auto started = start();
  if (!started) {
    report_setup_failure(started.error());
    // The queue ends first so no new work is accepted, then the windows, the engine and the
    // instance lock are torn down without any run events.
    queue_.set_ended();
    for (auto& w : windows())
      if (auto ww = std::dynamic_pointer_cast<WinWindow>(w)) ww->discard();
    engine_->stop();
    if (impl_->single_instance) impl_->single_instance->release();
    return 101;
  }
  // An exit asked for during setup is already posted and ends this loop at once.
  MSG msg;
  // GetMessageW returns 0 for WM_QUIT and -1 on error; both end the loop.
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }

  queue_.set_exiting();
  const std::optional<int> code = exit_code();
  fire_run_event(RunEvent{RunEvent::Kind::ExitRequested, code});
  // Runs work still queued, including anything the ExitRequested handlers posted, before the queue
  // refuses more.
  queue_.drain();
  queue_.set_ended();
  // Read before Exit fires, so the decision is taken from the state before the Exit handlers run.
  const bool restart = restart_asked();
  fire_run_event(RunEvent{RunEvent::Kind::Exit, code});
  for (auto& w : windows())
    if (auto ww = std::dynamic_pointer_cast<WinWindow>(w)) ww->discard();
  // Each tray removal runs under guarded, so one that fails does not stop the rest.
  for (auto& [id, retire] : tray_retirers()) guarded("tray removal", retire);
  tray_retirers().clear();
  engine_->stop();
  if (impl_->single_instance) impl_->single_instance->release();
  if (restart) {
    // Flushed so buffered output is written before the new process starts writing.
    std::fflush(stdout);
    std::fflush(stderr);
    start_again();
  }
  return code.value_or(0);
}

// ---- backend ------------------------------------------------------------------------------------

namespace {

class WinBackend : public Backend {
 public:
  explicit WinBackend(std::shared_ptr<WebEngine> engine) : engine_(std::move(engine)) {}

  vk::Result<AppHandle> build(AppParts parts) override {
    if (!engine_) return vk::error("no web engine was given");
    // The packaged front-end's scheme is required up front, because start_engine hands it to the
    // engine.
    if (parts.context.app_scheme.empty()) return vk::error("the context names no scheme for the packaged front-end");
    std::vector<std::string> schemes;
    // Only the scheme names go to the app for the engine; the handlers stay in parts.
    for (const auto& [name, handler] : parts.schemes) schemes.push_back(name);
    auto app = std::make_shared<WinApp>(std::move(parts), engine_, std::move(schemes));
    // If the engine does not start, the new app is released and the error returned.
    VK_TRY(app->start_engine());
    return AppHandle(app);
  }

 private:
  std::shared_ptr<WebEngine> engine_;
};

}  // namespace

// Both calls act on the calling process and thread, which should be the thread that later builds
// and runs the app.
std::shared_ptr<Backend> backend_with(std::shared_ptr<WebEngine> engine) {
  // The manifest says the same; a program without one (a test) still gets physical pixels.
  ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // The file dialogs, drag and drop and the engine's COM objects live on this apartment.
  ::OleInitialize(nullptr);
  return std::make_shared<WinBackend>(std::move(engine));
}

}  // namespace webshell::windows
