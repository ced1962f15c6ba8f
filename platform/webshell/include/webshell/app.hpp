// The application: builder, context, run loop, app handle.
//
// Assembly: a program makes a Builder on a backend (gtk or headless), adds plug-ins, URI schemes,
// states and hooks, builds the App with its Context and calls run(). Everything else reaches the
// shell through the shared App handle (AppHandle), which any thread may hold and clone.
#pragma once

#include <vk/result.hpp>
#include <vk/thread_annotations.hpp>

#include <webshell/ipc.hpp>
#include <webshell/labels.hpp>
#include <webshell/plugins.hpp>
#include <webshell/resources.hpp>
#include <webshell/state.hpp>
#include <webshell/types.hpp>
#include <webshell/window.hpp>

#include <filesystem>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace webshell {

class App;
using AppHandle = std::shared_ptr<App>;

// ---- context ------------------------------------------------------------------------------------

struct PackageInfo {
  std::string name;        // product name, e.g. "Vorkel" (also what "plugin:app|name" answers)
  std::string version;     // semantic version text, e.g. "1.0.8"
  std::string identifier;  // reverse-domain id; names the per-user directories
  std::string description;
  std::string authors;
};

// A packaged front-end file. The resolver applies the program's fall-backs and decompresses.
struct Asset {
  std::vector<std::uint8_t> bytes;
  std::string mime_type;
};
// `path` is the request path of the packaged front-end ("/", "/index.html", ...). Any thread.
using AssetResolver = std::function<std::optional<Asset>(const std::string& path)>;

// The program's fixed description of itself; read-only once built, readable from any thread.
struct Context {
  PackageInfo package;
  std::vector<WindowConfig> windows;  // created at Ready, in order, before the setup hook
  std::string csp;                    // set on HTML documents of the packaged front-end
  // The URI scheme the packaged front-end is served under: its pages are "<scheme>://localhost/...".
  // Required by backends that load pages.
  std::string app_scheme;
  std::string plugin_config_json = "{}";  // one JSON object keyed by plug-in name
  std::optional<RgbaImage> default_window_icon;
  AccessCheck access_check;  // required: without it every page call is refused
  OpenerScope opener_scope;  // URLs pages may open through the opener; unset: none
  AssetResolver assets;
};

// ---- hooks and plug-ins -------------------------------------------------------------------------

struct RunEvent {
  enum class Kind {
    Ready,          // configured windows exist and the setup hook has run
    ExitRequested,  // the loop is about to end; the hook may block (nothing it waits for may need
                    // the main thread)
    Exit,           // the loop has ended
  };
  Kind kind = Kind::Ready;
  std::optional<int> exit_code;  // ExitRequested: the code asked for, when one was
};

// All hooks run on the main thread.
using SetupHook = std::function<vk::Result<void>(const AppHandle&)>;
using WindowEventHook = std::function<void(const AppHandle&, Window&, WindowEvent&)>;
using RunEventHook = std::function<void(const AppHandle&, const RunEvent&)>;
// Where a download started in a program web view is written, given the name the server suggests;
// nullopt or an error cancels it. Without a hook such downloads are cancelled. The file the hook
// answers may exist (the hook may have reserved it) and is replaced by the download. The engine first
// writes beside it under the answer's file name with a temporary suffix of up to
// kDownloadTemporarySuffixBytes bytes (WebKitGTK's ".wkdownload" is 11), so the hook leaves that much
// room in the name.
inline constexpr std::size_t kDownloadTemporarySuffixBytes = 16;
using DownloadHook = std::function<vk::Result<std::filesystem::path>(const AppHandle&, const std::string& suggested_name)>;

struct SchemeRequest {
  std::string method;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
};
struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};
// Answers synchronously, on the main thread; must not block.
using SchemeHandler = std::function<SchemeResponse(const AppHandle&, const SchemeRequest&)>;

// Second launch: its argument vector and working directory; main thread.
using SecondInstanceCallback =
    std::function<void(const AppHandle&, const std::vector<std::string>& argv, const std::string& cwd)>;

namespace plugin {
struct Dialog {};
struct Opener {
  bool link_click_script = true;  // page script sending external link clicks to the system opener
};
struct Updater {
  std::shared_ptr<UpdaterPlugin> impl;
};
struct GlobalShortcut {};
struct SingleInstance {
  SecondInstanceCallback callback;
};
}  // namespace plugin

using Plugin = std::variant<plugin::Dialog, plugin::Opener, plugin::Updater, plugin::GlobalShortcut,
                            plugin::SingleInstance>;

// Everything the builder collected; what a backend builds an App from.
struct AppParts {
  std::vector<Plugin> plugins;  // in the order added
  std::map<std::string, SchemeHandler> schemes;
  std::shared_ptr<StateRegistry> states;
  SetupHook setup;
  WindowEventHook window_event;
  RunEventHook run_event;
  DownloadHook download;
  InvokeHandler invoke;
  Context context;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual vk::Result<AppHandle> build(AppParts parts) = 0;
};

// Main thread, before run(). Not thread-safe.
class Builder {
 public:
  explicit Builder(std::shared_ptr<Backend> backend);

  Builder& plugin(Plugin p);
  Builder& register_uri_scheme(std::string scheme, SchemeHandler handler);
  // A type registered twice before build() stops the program.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    parts_.states->manage<T>(std::move(value));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHook hook);
  Builder& on_run_event(RunEventHook hook);
  Builder& on_download(DownloadHook hook);
  Builder& invoke_handler(InvokeHandler handler);

  // Fails with the backend's text (for instance no display). Usable once.
  vk::Result<AppHandle> build(Context context);

 private:
  std::shared_ptr<Backend> backend_;
  AppParts parts_;
};

// ---- the app ------------------------------------------------------------------------------------

// The version of the shell itself (what "plugin:app|webshell_version" answers).
inline constexpr const char* kShellVersion = "1.0.0";

// On Windows the user's known folders: Roaming for Config and Data, Local for Cache.
enum class BaseDir {
  Home,          // $HOME; the user's profile
  Config,        // $XDG_CONFIG_HOME; %APPDATA%
  Data,          // $XDG_DATA_HOME; %APPDATA%
  Cache,         // $XDG_CACHE_HOME; %LOCALAPPDATA%
  AppCache,      // $XDG_CACHE_HOME/<identifier>; %LOCALAPPDATA%\<identifier>
  AppConfig,     // $XDG_CONFIG_HOME/<identifier>; %APPDATA%\<identifier>
  AppData,       // $XDG_DATA_HOME/<identifier>; %APPDATA%\<identifier>
  AppLocalData,  // $XDG_DATA_HOME/<identifier> (same as AppData on Linux); %LOCALAPPDATA%\<identifier>
  Download,      // the user's download folder
  Temp,          // the system's temporary folder
  Resource,      // packaged resources (beside the executable)
  Executable,    // the folder of the running executable
};

class EventHub;
class CommandChannel;

class App : public std::enable_shared_from_this<App> {
 public:
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // -- portable part (core); any thread --

  const Context& context() const { return parts_.context; }
  const PackageInfo& package_info() const { return parts_.context.package; }
  // The plug-in's configuration as JSON text, or nullopt when it has none.
  std::optional<std::string> plugin_config(const std::string& plugin_name) const;

  // After the build a second registration of a type is ignored (answers false; the first stays).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return parts_.states->manage<T>(std::move(value));
  }
  // A type never registered is a programming error (the program stops).
  template <class T>
  std::shared_ptr<T> state() const {
    return parts_.states->get<T>();
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return parts_.states->try_get<T>();
  }
  StateRegistry& states() const { return *parts_.states; }

  std::shared_ptr<Window> get_window(const std::string& label) const { return labels_.window(label); }
  std::vector<std::shared_ptr<Window>> windows() const { return labels_.windows(); }
  // A web view by label: a window's own view or a child view.
  std::shared_ptr<WebView> get_webview(const std::string& label) const { return labels_.webview(label); }
  // Every web view: windows' own views and child views.
  std::vector<std::shared_ptr<WebView>> webviews() const { return labels_.webviews(); }

  // Emits to every listener in the program's own web views (never guest or account views).
  // `payload_json` is one JSON value as text. Fails on an invalid event name or payload.
  vk::Result<void> emit(const std::string& event, const std::string& payload_json);
  // Same, only to the web views whose label, or whose window's label, is `label`.
  vk::Result<void> emit_to(const std::string& label, const std::string& event, const std::string& payload_json);

  // The per-launch key the page glue must send with every call.
  const std::string& call_key() const;

  // A native menu item was chosen: every tray's menu-event handler hears of it. Main thread.
  void dispatch_menu_event(const std::string& menu_id);

  // The objects pages hold by resource id (images, menus, tray icons).
  // The page a web view shows now, for calls that name no document of it. Any thread.
  std::shared_ptr<const PageLife> page_of(const std::string& webview_label);
  // The document `document` of the page `webview_label` shows now: the one earlier calls named, an
  // ended one when it has gone (the latest gone names are kept), a fresh one for a name the view has
  // not seen; an error when the view holds kMaxViewDocuments already. Any thread.
  vk::Result<std::shared_ptr<const PageLife>> document_life(const std::string& webview_label,
                                                            const std::string& document);
  ResourceTable& resources() const { return *resources_; }
  // The same table, for work that may outlive the call that started it.
  std::shared_ptr<ResourceTable> resources_shared() const { return resources_; }

  // Environment variable of the process (scripted in the headless backend).
  virtual std::optional<std::string> env(const std::string& name) const;
  // Per-user and system folders; the app folders are named after the identifier. Not created here.
  virtual vk::Result<std::filesystem::path> path(BaseDir dir) const;

  // -- backend part; any thread unless said --

  // Runs `fn` on the main thread later. Fails once the loop has ended.
  virtual vk::Result<void> post(std::function<void()> fn) = 0;
  // Asks the loop to end with `code`: ExitRequested, then Exit, then run() returns.
  virtual void exit(int code) = 0;
  // Exits, then starts the program again with the same arguments (after releasing the
  // single-instance lock).
  virtual void restart() = 0;

  virtual vk::Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) = 0;

  // Child views marked refuse_local_ports refuse every load to `port` on any loopback host from the
  // time this returns, views made later too; a refused port stays refused. Not on the main thread
  // (it waits for it). Fails when the app is exiting or the engine refused the rules.
  virtual vk::Result<void> refuse_local_port(std::uint16_t port) = 0;

  virtual vk::Result<std::vector<Monitor>> available_monitors() = 0;
  virtual vk::Result<std::optional<Monitor>> primary_monitor() = 0;
  // The pointer's position on the desktop, physical pixels.
  virtual vk::Result<PhysicalPosition> cursor_position() = 0;

  virtual vk::Result<std::shared_ptr<Menu>> create_menu(const std::vector<MenuEntry>& entries) = 0;
  virtual vk::Result<std::shared_ptr<TrayIcon>> create_tray(TrayConfig config) = 0;
  // Takes the tray icon off the desktop and frees its id; its handles then do nothing that shows.
  // False when no tray icon has that id.
  virtual bool remove_tray(const std::string& id) = 0;

  // Plug-ins: using one that was not added to the builder is a programming error (aborts).
  virtual Dialogs& dialogs() = 0;
  virtual Opener& opener() = 0;
  virtual GlobalShortcuts& global_shortcuts() = 0;
  // Null when no updater implementation was given.
  std::shared_ptr<UpdaterPlugin> updater() const;

  // Main thread only: runs the loop until exit; answers the exit code. On a failed start (a
  // configured window or the setup hook failed) writes "Failed to setup app: <error>" to stderr and
  // answers 101.
  virtual int run() = 0;

 protected:
  explicit App(AppParts parts);

  // For backends, on the main thread:

  // Creates the configured windows, runs the setup hook, then the run-event hook's Ready. The error
  // text is the one run() reports after "Failed to setup app: ".
  vk::Result<void> start();
  void fire_run_event(const RunEvent& event);
  // Files dropped on a window are also reported to its pages as the event "zyr://drag-drop"
  // {paths, position: {x, y}} (physical pixels).
  void fire_window_event(Window& window, WindowEvent& event);
  // A program web view started a download: where it goes, or an error to cancel it.
  vk::Result<std::filesystem::path> download_destination(const std::string& suggested_name);
  // A message from a page. Answers through `responder`, possibly later and from another thread.
  void handle_call(Call call, Responder responder);
  // Main thread: the refusal of a call by its head alone (CommandChannel::early_refusal).
  std::optional<std::string> early_refusal(const Call& head) const;
  // The page of a web view went away (a new page committed, the view closed): drops its event
  // listeners and ends each of its documents.
  void forget_webview(const std::string& webview_label);
  // Main thread: the glue's notice `head` that its document went (its frame reloaded, navigated or
  // was removed): ends that document's queued calls, updater transfers and resources. Nothing for a
  // notice without the call key or for a name the view has no live document of.
  void document_gone(const Call& head);
  // Serves a registered URI scheme; nullopt when `scheme` has no handler.
  std::optional<SchemeResponse> serve_scheme(const std::string& scheme, const SchemeRequest& request);
  const std::vector<Plugin>& plugins() const { return parts_.plugins; }
  bool has_scheme(const std::string& scheme) const { return parts_.schemes.count(scheme) != 0; }
  void report_setup_failure(const std::string& error) const;
  // Windows, web views and tray icons; backends add what they create.
  LabelRegistry& labels() { return labels_; }
  // A window went away: drops it with its web views and their listeners, then fires Destroyed.
  // Answers whether it was the last window; false when no window has that label.
  bool window_destroyed(const std::string& label);

  // Delivers an event to one web view's page (its glue calls the listed handlers). Any thread.
  virtual vk::Result<void> deliver_event(const std::string& webview_label, const EventMessage& message) = 0;

 private:
  friend class CommandChannel;
  // `payload_read`: the payload is JSON that the page-message reader already read strictly.
  vk::Result<void> emit_routed(const std::optional<std::string>& label, const std::string& event,
                               const std::string& payload_json, bool payload_read = false);

  AppParts parts_;
  LabelRegistry labels_;
  std::string call_key_;
  std::unique_ptr<EventHub> events_;
  std::unique_ptr<CommandChannel> channel_;
  std::shared_ptr<ResourceTable> resources_;
  // Main thread: what goes with a document.
  void end_document(const std::shared_ptr<PageLife>& page);

  struct ViewDocuments {
    std::map<std::string, std::shared_ptr<PageLife>> live;
    std::deque<std::shared_ptr<PageLife>> ended;  // the latest gone, oldest first
  };
  vk::Mutex pages_mu_;
  std::map<std::string, ViewDocuments> pages_ TS_GUARDED_BY(pages_mu_);
};

}  // namespace webshell
