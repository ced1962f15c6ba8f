/*
 * GtkApp runs the shell's app on GTK. Queries, window creation and menus go through call_main onto
 * the GTK main loop. Custom-scheme requests from web views are answered by serve_request, either
 * from the packaged assets or from a registered scheme handler. run() checks that it is on the
 * constructing thread, may hand a second launch over to a running instance, then runs setup and
 * gtk_main. After the loop it drains pending work around the two exit events and can re-exec the
 * program to restart it. GtkBackend at the end starts GTK on X11 and builds the app.
 */
#include "gtk_app.hpp"

#include <webshell/page_glue.hpp>
#include "single_instance.hpp"
#include "webview.hpp"
#include "window.hpp"

#include <webshell/gtk.hpp>
#include <webshell/assets.hpp>

#include <gdk/gdkx.h>
#include <libsoup/soup.h>
#include <vk/close_on_exec.hpp>
#include <vk/descriptor_limit.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace webshell::gtk {

struct GtkApp::Impl {
  // Set by the app's constructor, then only read.
  std::unique_ptr<Dialogs> dialogs;
  std::unique_ptr<Opener> opener;
  std::unique_ptr<GlobalShortcuts> shortcuts;

  // Main thread only.
  std::vector<GtkWidget*> dialogs_open;
  // Set through SingleInstance::acquire in run(). Released before run() returns after a setup
  // failure, and before the normal return or a restart's exec.
  std::unique_ptr<SingleInstance> single_instance;
};

// Members initialise in declaration order, so impl_ exists before the body fills it. schemes_
// holds only the scheme names, collected by GtkBackend::build.
GtkApp::GtkApp(AppParts parts, std::vector<std::string> scheme_names)
    : NativeApp(std::move(parts)), schemes_(std::move(scheme_names)), impl_(std::make_unique<Impl>()) {
  impl_->dialogs = make_dialogs(*this);
  impl_->opener = make_opener(*this);
  impl_->shortcuts = make_global_shortcuts(*this);
}

GtkApp::~GtkApp() = default;

vk::Result<void> GtkApp::post(std::function<void()> fn) { return queue_.post(std::move(fn)); }

// Quits only a running gtk_main. Before run() enters the loop, or after it has returned, this does
// nothing.
void GtkApp::end_loop() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

// An empty or taken label fails before any widget is built. The window is built first and then
// registered with its own view; if add_window fails, its error is returned.
vk::Result<std::shared_ptr<Window>> GtkApp::create_window(const WindowConfig& config) {
  return call_main<vk::Result<std::shared_ptr<Window>>>([&]() -> vk::Result<std::shared_ptr<Window>> {
    if (config.label.empty()) return vk::error("a window needs a label");
    if (labels().taken(config.label)) return vk::error("a window labelled " + config.label + " already exists");
    auto w = std::make_shared<GWindow>(*this, config.label);
    w->build(*this, config);
    VK_TRY(labels().add_window(w, w->own_view()));
    return std::shared_ptr<Window>(w);
  });
}

// The answer keeps only success or failure. The filter pointer stays with the guard.
void GtkApp::refuse_port_on_main(std::uint16_t port, std::function<void(vk::Result<void>)> answer) {
  // The guard adds the filter to the views made so far; views made later get it in build().
  loopback_.refuse(port, [answer = std::move(answer)](vk::Result<WebKitUserContentFilter*> filter) {
    if (!filter) return answer(filter.failure());
    answer({});
  });
}

// GDK gives geometry in logical units, so each value is multiplied by the integer scale. For
// example, a 1920x1080 monitor at scale 2 becomes 3840x2160, and its origin doubles too. Negative
// sizes clamp to 0 before the unsigned cast.
Monitor to_monitor(GdkMonitor* m) {
  GdkRectangle r{};
  gdk_monitor_get_geometry(m, &r);
  const int s = gdk_monitor_get_scale_factor(m);
  Monitor out;
  if (const char* model = gdk_monitor_get_model(m)) out.name = model;
  out.position = {r.x * s, r.y * s};
  out.size = {static_cast<std::uint32_t>(std::max(0, r.width * s)), static_cast<std::uint32_t>(std::max(0, r.height * s))};
  out.scale_factor = s;
  return out;
}

// Monitors come back in GDK's index order; the vector is empty when the display reports none.
vk::Result<std::vector<Monitor>> GtkApp::available_monitors() {
  return call_main<vk::Result<std::vector<Monitor>>>([&]() -> vk::Result<std::vector<Monitor>> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return vk::error("no display");
    std::vector<Monitor> out;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(to_monitor(gdk_display_get_monitor(d, i)));
    return out;
  });
}

// Only a missing display is an error. A display with no monitors gives an empty optional.
vk::Result<std::optional<Monitor>> GtkApp::primary_monitor() {
  return call_main<vk::Result<std::optional<Monitor>>>([&]() -> vk::Result<std::optional<Monitor>> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return vk::error("no display");
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // Servers without RandR output names (Xvfb) mark none as primary: take the first.
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::optional<Monitor>();
    return std::optional<Monitor>(to_monitor(m));
  });
}

// GDK gives the pointer in logical units, scaled here by the monitor under it. For example, (100,
// 50) on a scale-2 monitor gives (200, 100). With no monitor at that point the scale is 1.
vk::Result<PhysicalPosition> GtkApp::cursor_position() {
  return call_main<vk::Result<PhysicalPosition>>([&]() -> vk::Result<PhysicalPosition> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return vk::error("no display");
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
    if (!pointer) return vk::error("no pointer device");
    int x = 0;
    int y = 0;
    GdkScreen* screen = nullptr;
    gdk_device_get_position(pointer, &screen, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
    const int s = m ? gdk_monitor_get_scale_factor(m) : 1;
    return PhysicalPosition{x * s, y * s};
  });
}

// An error and the case of no monitor both fall back to 1.0.
double GtkApp::primary_scale() {
  auto m = primary_monitor();
  return (m && *m) ? (*m)->scale_factor : 1.0;
}

vk::Result<std::shared_ptr<Menu>> GtkApp::create_menu(const std::vector<MenuEntry>& entries) {
  return make_menu(*this, entries);
}

vk::Result<std::shared_ptr<TrayIcon>> GtkApp::make_tray_icon(TrayConfig config) {
  return make_tray(*this, std::move(config));
}

void GtkApp::track_dialog(GtkWidget* dialog) { impl_->dialogs_open.push_back(dialog); }
// Erases every copy of the pointer; an untracked pointer leaves the list unchanged.
void GtkApp::untrack_dialog(GtkWidget* dialog) {
  auto& v = impl_->dialogs_open;
  v.erase(std::remove(v.begin(), v.end(), dialog), v.end());
}

Dialogs& GtkApp::dialogs() { return *impl_->dialogs; }
Opener& GtkApp::opener() { return *impl_->opener; }
GlobalShortcuts& GtkApp::global_shortcuts() { return *impl_->shortcuts; }

// Takes one of three paths. A POST to the body-message path of the app scheme goes to
// GWebView::take_body_call. Other app-scheme requests are served from the assets, with an empty
// path read as "/". Any other scheme goes to serve_scheme with its method, URI and headers.
void GtkApp::serve_request(WebKitURISchemeRequest* request) {
  const std::string scheme = webkit_uri_scheme_request_get_scheme(request);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  SchemeResponse res;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* call_path = webkit_uri_scheme_request_get_path(request);
  // Scheme, method and path must all match. If no web view claims the call, it fails as permission
  // denied and never falls through to the assets.
  if (scheme == context().app_scheme && method && std::strcmp(method, "POST") == 0 && call_path &&
      call_path == kBodyMessagePath) {
    // A large call of one of the program's pages.
    if (GWebView::take_body_call(request)) return;
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "no page of the program sent this call");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  if (scheme == context().app_scheme) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    res = asset_response(context(), path && *path ? path : "/");
  } else {
    SchemeRequest req;
    // WebKit may give no method; GET is assumed then.
    req.method = method ? method : "GET";
    req.uri = uri;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
      SoupMessageHeadersIter it;
      soup_message_headers_iter_init(&it, h);
      const char* name = nullptr;
      const char* value = nullptr;
      while (soup_message_headers_iter_next(&it, &name, &value)) req.headers.emplace_back(name, value);
    }
    auto r = serve_scheme(scheme, req);
    // An unserved scheme fails the request as not found, so no empty response is sent.
    if (!r) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no handler for this scheme");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    res = std::move(*r);
  }
  // The body is copied into GBytes, so res may go out of scope after the response is sent.
  GBytes* bytes = g_bytes_new(res.body.data(), res.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : res.headers) {
    // Matched case-insensitively. The header is also appended below, so it is both the response's
    // content type and a plain header.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops this function's own references once the request is finished.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

vk::Result<void> GtkApp::deliver_event(const std::string& webview_label, const EventMessage& message) {
  auto view = std::dynamic_pointer_cast<GWebView>(get_webview(webview_label));
  if (!view) return vk::error("web view not found: " + webview_label);
  // The label must name a GWebView; the event becomes a script that the view evaluates later.
  return view->eval_later(event_script(message.event, message.payload_json, message.handlers));
}

namespace {

// Reads the NUL-separated arguments from /proc, so an argument with spaces stays whole. If the
// file cannot be read, the result is empty, which also turns off the re-exec in run().
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  std::string arg;
  while (std::getline(in, arg, '\0')) argv.push_back(arg);
  return argv;
}

}  // namespace

int GtkApp::run() {
  if (!on_main_thread()) {
    std::fprintf(stderr, "the app must run on the thread that built it\n");
    // Returned without ever touching the loop. Setup failure uses the same code.
    return 101;
  }
  const std::vector<std::string> argv = own_command_line();

  // A second launch hands over and ends before any window exists.
  if (const auto* si = single_instance_plugin()) {
    // With no package identifier, the folder is named after "webshell".
    auto dir = private_runtime_dir(package_info().identifier.empty() ? "webshell" : package_info().identifier);
    if (!dir) {
      std::fprintf(stderr, "single instance disabled: %s\n", dir.error().c_str());
    } else {
      // If getcwd fails, the handover carries an empty working directory.
      char cwd_buf[4096];
      Handover self{argv, ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : ""};
      auto role = SingleInstance::acquire(*dir, self, on_second_launch(si->callback), impl_->single_instance);
      // Any acquire error turns single instance off and the launch goes on normally. Only the
      // Secondary role ends here, with 0.
      if (!role) {
        std::fprintf(stderr, "single instance disabled: %s\n", role.error().c_str());
      } else if (*role == SingleInstance::Role::Secondary) {
        return 0;
      }
    }
  }

  loop_starts();
  auto started = start();
  // On failure the queue is marked ended so later posts fail, and the instance lock is freed;
  // gtk_main is never entered.
  if (!started) {
    report_setup_failure(started.error());
    queue_.set_ended();
    if (impl_->single_instance) impl_->single_instance->release();
    return 101;
  }
  // An exit asked for during setup is already posted and ends this loop at once.
  gtk_main();

  // Set first, so threads blocked in run_and_wait give up instead of waiting on a loop that no
  // longer dispatches their work.
  queue_.set_exiting();
  const std::optional<int> code = exit_code();
  // Dialogs still open answer "cancelled" so their workers go on.
  for (GtkWidget* d : std::vector<GtkWidget*>(impl_->dialogs_open)) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  fire_run_event(RunEvent{RunEvent::Kind::ExitRequested, code});
  // Non-blocking iterations until none dispatches, so handlers of ExitRequested and anything they
  // posted run now.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // Set before the Exit event, so posts made by Exit handlers fail. The second drain runs only
  // what is already pending.
  queue_.set_ended();
  const bool restart = restart_asked();
  fire_run_event(RunEvent{RunEvent::Kind::Exit, code});
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (impl_->single_instance) impl_->single_instance->release();
  // execv replaces the process on success. If it returns, the error is printed and run() returns
  // the exit code as usual.
  if (restart && !argv.empty()) {
    std::vector<char*> args;
    // execv takes a NUL-terminated char* array. The strings stay owned by argv, which outlives the
    // call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Only the output streams: flushing every stream would wait for a thread blocked reading stdin.
    std::fflush(stdout);
    std::fflush(stderr);
    vk::descriptor_limit::restore_for_child();  // the new program starts as this one did
    // Nothing of this process (the proxy's listener, sockets, files) passes to the new one.
    vk::close_on_exec_from(3);
    // The resolved path, so the new process is named after the program, not "exe"; the link itself
    // when the file is gone (replaced by an update).
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec || exe.ends_with(" (deleted)")) exe = "/proc/self/exe";
    ::execv(exe.c_str(), args.data());
    std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
  }
  // No exit code set means 0.
  return code.value_or(0);
}

// ---- backend ------------------------------------------------------------------------------------

namespace {

class GtkBackend : public Backend {
 public:
  vk::Result<AppHandle> build(AppParts parts) override {
    // X11 only (XWayland in a Wayland session): the global hot key and the tray icon need it. Set for
    // this process alone; programs it starts (the browser the opener starts) keep their own choice.
    gdk_set_allowed_backends("x11");
    // Called without arguments, so no GTK options are parsed from the command line. The error
    // names the DISPLAY value when one is set.
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      return vk::error(display && *display ? std::string("cannot open the display ") + display
                                           : std::string("no display: DISPLAY is not set"));
    }
    // Checked even after restricting backends, so that a non-X11 default display is still refused.
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default()))
      return vk::error("the GTK backend needs an X11 display");
    if (parts.context.app_scheme.empty()) return vk::error("the context names no scheme for the packaged front-end");
    std::vector<std::string> schemes;
    // Only the names are copied; parts, handlers included, move into the app.
    for (const auto& [name, handler] : parts.schemes) schemes.push_back(name);
    return AppHandle(std::make_shared<GtkApp>(std::move(parts), std::move(schemes)));
  }
};

}  // namespace

std::shared_ptr<Backend> backend() { return std::make_shared<GtkBackend>(); }

}  // namespace webshell::gtk
