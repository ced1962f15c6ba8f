/*
 * Builds the command tables for the window, webview, app, path, dialog and opener modules by
 * appending ModuleCommand entries to a caller's vector. Entries are made with command(), which
 * reads the arguments named by the key list into the body's typed parameters; each body answers
 * JSON or a vk::Result error. Window commands find their target through target_window, falling
 * back to the calling window. Commands a desktop window cannot serve still check that the named
 * window exists before answering not supported. Paths cross to and from the page as UTF-8 and are
 * tidied by normal(), and dialog commands are marked to run on the dialog worker.
 */
#include "modules.hpp"

#include <webshell/args.hpp>

#include <vk/text.hpp>

#include <nlohmann/json.hpp>

#include <filesystem>

namespace webshell {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Each of these page-facing JSON shapes is reused by several commands, so changing a key here
// changes every answer that carries it.
json size_json(const PhysicalSize& s) { return {{"width", s.width}, {"height", s.height}}; }
json position_json(const PhysicalPosition& p) { return {{"x", p.x}, {"y", p.y}}; }
// An absent monitor becomes JSON null, and an unnamed monitor keeps the object but with a null
// "name".
json monitor_json(const std::optional<Monitor>& m) {
  if (!m) return nullptr;
  return {{"name", m->name ? json(*m->name) : json(nullptr)},
          {"position", position_json(m->position)},
          {"size", size_json(m->size)},
          {"scaleFactor", m->scale_factor}};
}

// Unwraps a Result, passing its failure through unchanged; on success the value goes through
// nlohmann's json constructor, so T must be convertible to json.
template <class T>
vk::Result<json> as_json(vk::Result<T> r) {
  VK_TRY_ASSIGN(T value, std::move(r));
  return json(std::move(value));
}

// ---- window ---------------------------------------------------------------------------------------

// The window a command names, or the caller's own.
vk::Result<std::shared_ptr<Window>> target_window(const ModuleCall& mc, const std::optional<std::string>& label) {
  // Only an absent label falls back to the caller's window; a label that is present, even an empty
  // one, is looked up as given.
  const std::string target = label ? *label : mc.call.window_label;
  auto window = mc.app.get_window(target);
  if (!window) return vk::error("window not found: " + target);
  return window;
}

// A command on one window: the optional "label" names it, else the caller's own.
template <class F>
ModuleCommand window_command(std::string_view name, F body) {
  // The single key "label" fills the optional string parameter, and body runs only once a window
  // has been found.
  return command("window", name, {"label"},
                 [body = std::move(body)](const ModuleCall& mc, std::optional<std::string> label) -> vk::Result<json> {
                   VK_TRY_ASSIGN(auto window, target_window(mc, label));
                   // The shared_ptr stays held in this lambda while body runs on the dereferenced
                   // window.
                   return body(*window);
                 });
}

// Turns a zero-argument Window member returning Result<T> into a window command whose success
// value is converted by as_json.
template <class T>
ModuleCommand window_getter(std::string_view name, vk::Result<T> (Window::*get)()) {
  return window_command(name, [get](Window& w) { return as_json((w.*get)()); });
}

}  // namespace

void add_window_commands(std::vector<ModuleCommand>& out) {
  // Commands about the whole desktop, not one window.
  out.push_back(command("window", "get_all_windows", [](const ModuleCall& mc) -> vk::Result<json> {
    // Labels come in the order mc.app.windows() yields them.
    json labels = json::array();
    for (const auto& w : mc.app.windows()) labels.push_back(w->label());
    return labels;
  }));
  out.push_back(command("window", "available_monitors", [](const ModuleCall& mc) -> vk::Result<json> {
    // A failure to list monitors is the command's answer; an empty list gives an empty array.
    VK_TRY_ASSIGN(auto monitors, mc.app.available_monitors());
    json list = json::array();
    for (const auto& m : monitors) list.push_back(monitor_json(m));
    return list;
  }));
  out.push_back(command("window", "primary_monitor", [](const ModuleCall& mc) -> vk::Result<json> {
    VK_TRY_ASSIGN(auto m, mc.app.primary_monitor());
    return monitor_json(m);
  }));
  out.push_back(command("window", "monitor_from_point", {"x", "y"},
                        [](const ModuleCall& mc, double x, double y) -> vk::Result<json> {
                          VK_TRY_ASSIGN(auto monitors, mc.app.available_monitors());
                          for (const auto& m : monitors) {
                            // The rectangle is half-open: the left and top edges belong to the
                            // monitor, the right and bottom do not. For a monitor at (0,0) sized
                            // 1920×1080, x=1919.5 matches and x=1920 does not. The sums are taken
                            // in double, and with overlapping monitors the first in list order
                            // wins.
                            if (x >= m.position.x && y >= m.position.y && x < double(m.position.x) + m.size.width &&
                                y < double(m.position.y) + m.size.height)
                              return monitor_json(m);
                          }
                          // A point on no monitor is answered with null, not an error.
                          return json(nullptr);
                        }));
  out.push_back(command("window", "cursor_position", [](const ModuleCall& mc) -> vk::Result<json> {
    VK_TRY_ASSIGN(auto p, mc.app.cursor_position());
    return position_json(p);
  }));
  // An Android activity and an iOS scene have no counterpart in a desktop window.
  add_not_supported_here(out, "window", {"activity_name", "scene_identifier"});

  // close raises the close request: the window-event hook decides (the close policy keeps `main`).
  out.push_back(window_command("close", [](Window& w) { return null_or_error(w.close()); }));
  out.push_back(window_command("minimize", [](Window& w) { return null_or_error(w.minimize()); }));
  out.push_back(window_command("start_dragging", [](Window& w) { return null_or_error(w.start_dragging()); }));
  // Both names get the same body.
  for (std::string_view name : {"toggle_maximize", "internal_toggle_maximize"}) {
    out.push_back(window_command(name, [](Window& w) -> vk::Result<json> {
      // A window that cannot be resized cannot be maximised either.
      VK_TRY_ASSIGN(bool resizable, w.is_resizable());
      // A window that is not resizable answers null, as a success, without toggling.
      if (!resizable) return json(nullptr);
      return null_or_error(w.toggle_maximize());
    }));
  }
  out.push_back(window_getter("is_maximized", &Window::is_maximized));
  out.push_back(window_getter("is_minimized", &Window::is_minimized));
  out.push_back(window_getter("is_visible", &Window::is_visible));
  out.push_back(window_getter("is_focused", &Window::is_focused));
  out.push_back(window_getter("is_fullscreen", &Window::is_fullscreen));
  out.push_back(window_getter("is_decorated", &Window::is_decorated));
  out.push_back(window_getter("is_always_on_top", &Window::is_always_on_top));
  out.push_back(window_getter("is_resizable", &Window::is_resizable));
  // is_maximizable reports whatever is_resizable reports, the same test toggle_maximize uses
  // before it acts.
  out.push_back(window_getter("is_maximizable", &Window::is_resizable));
  // The shell never disables a window, its close button or its minimise button.
  for (std::string_view name : {"is_closable", "is_minimizable", "is_enabled"})
    out.push_back(window_command(name, [](Window&) -> vk::Result<json> { return json(true); }));
  out.push_back(window_getter("title", &Window::title));
  out.push_back(window_getter("scale_factor", &Window::scale_factor));
  out.push_back(window_command("inner_size", [](Window& w) -> vk::Result<json> {
    VK_TRY_ASSIGN(auto s, w.inner_size());
    return size_json(s);
  }));
  out.push_back(window_command("outer_size", [](Window& w) -> vk::Result<json> {
    VK_TRY_ASSIGN(auto s, w.outer_size());
    return size_json(s);
  }));
  out.push_back(window_command("inner_position", [](Window& w) -> vk::Result<json> {
    VK_TRY_ASSIGN(auto p, w.inner_position());
    return position_json(p);
  }));
  out.push_back(window_command("outer_position", [](Window& w) -> vk::Result<json> {
    VK_TRY_ASSIGN(auto p, w.outer_position());
    return position_json(p);
  }));
  out.push_back(window_command("theme", [](Window& w) -> vk::Result<json> {
    VK_TRY_ASSIGN(Theme t, w.theme());
    // Any theme other than Theme::Dark is reported as "light".
    return json(t == Theme::Dark ? "dark" : "light");
  }));
  out.push_back(window_command("current_monitor", [](Window& w) -> vk::Result<json> {
    VK_TRY_ASSIGN(auto m, w.current_monitor());
    return monitor_json(m);
  }));
  // What a desktop window here cannot do; the window named must still be there.
  for (std::string_view name :
       {"center", "create", "destroy", "hide", "maximize", "request_user_attention", "set_always_on_bottom",
        "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
        "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible",
        "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen",
        "set_fullscreen_on_monitor", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable",
        "set_min_size", "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable",
        "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme",
        "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_resize_dragging",
        "unmaximize", "unminimize"}) {
    // The target is looked up first, so a missing window answers "window not found" rather than
    // the not-supported text.
    out.push_back(command("window", name, {"label"},
                          [](const ModuleCall& mc, std::optional<std::string> label) -> vk::Result<json> {
                            VK_TRY(target_window(mc, label));
                            // The text names mc.call.command, the command as the page called it.
                            return vk::error(not_supported_here_text(mc.call.command));
                          }));
  }
}

// ---- webview --------------------------------------------------------------------------------------

void add_webview_commands(std::vector<ModuleCommand>& out) {
  // Each entry pairs a webview's label with the label of the window holding it.
  out.push_back(command("webview", "get_all_webviews", [](const ModuleCall& mc) -> vk::Result<json> {
    json list = json::array();
    for (const auto& v : mc.app.webviews()) {
      // Guest and account views are not the page's to see.
      if (is_foreign_webview(v->label())) continue;
      list.push_back({{"label", v->label()}, {"windowLabel", v->window_label()}});
    }
    return list;
  }));
  // One body serves both commands; position selects which answer it gives.
  for (bool position : {true, false}) {
    out.push_back(command("webview", position ? "webview_position" : "webview_size", {"label"},
                          [position](const ModuleCall& mc, std::optional<std::string> label) -> vk::Result<json> {
                            // An absent label falls back to the calling webview's label.
                            const std::string target = label ? *label : mc.call.webview_label;
                            auto view = mc.app.get_webview(target);
                            // A foreign webview gets the same "not found" answer as a missing one,
                            // so a page cannot tell the two apart.
                            if (!view || is_foreign_webview(target)) return vk::error("webview not found: " + target);
                            // A window's own web view fills its window's content area.
                            auto window =
                                view->window_label() == view->label() ? mc.app.get_window(view->label()) : nullptr;
                            if (!window)
                              return vk::error(not_supported_here_text(mc.call.command) + " for a child web view");
                            // The own view sits at the content area's origin, so its position is
                            // always (0,0).
                            if (position) return position_json(PhysicalPosition{0, 0});
                            // Its size is the window's inner size; a failure there is the answer.
                            VK_TRY_ASSIGN(auto s, window->inner_size());
                            return size_json(s);
                          }));
  }
  // Developer tools are turned off in the program's web views.
  add_not_supported_here(out, "webview",
                         {"clear_all_browsing_data", "create_webview", "create_webview_window",
                          "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
                          "set_webview_background_color", "set_webview_focus", "set_webview_position",
                          "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_show"});
}

// ---- app ------------------------------------------------------------------------------------------

namespace {

// A zero-argument app command whose answer comes from value applied to the App.
template <class F>
ModuleCommand app_answer(std::string_view name, F value) {
  return command("app", name, [value](const ModuleCall& mc) -> vk::Result<json> { return value(mc.app); });
}

}  // namespace

void add_app_commands(std::vector<ModuleCommand>& out) {
  out.push_back(app_answer("name", [](App& app) { return json(app.package_info().name); }));
  out.push_back(app_answer("version", [](App& app) { return json(app.package_info().version); }));
  out.push_back(app_answer("identifier", [](App& app) { return json(app.package_info().identifier); }));
  out.push_back(app_answer("webshell_version", [](App&) { return json(kShellVersion); }));
  // Not installed from a package format the shell knows.
  out.push_back(app_answer("bundle_type", [](App&) { return json(nullptr); }));
  // A constant answer that does not consult the App.
  out.push_back(app_answer("supports_multiple_windows", [](App&) { return json(true); }));
  // register_listener / remove_listener carry the mobile back-button event: none on a desktop.
  add_not_supported_here(out, "app",
                         {"app_hide", "app_show", "default_window_icon", "exit", "fetch_data_store_identifiers",
                          "fetch_profile_identifiers", "register_listener", "remove_data_store", "remove_listener",
                          "remove_profile", "set_app_theme", "set_dock_visibility"});
}

// ---- path -----------------------------------------------------------------------------------------

namespace {

// The directory numbers pages send, in the order of the page API's directory enumeration.
std::optional<BaseDir> base_dir_from_number(std::uint32_t n) {
  // Numbers not listed here, such as 1 or 6, give nullopt, which resolve_directory answers as
  // "unknown path"; 4 and 5 both map to Data.
  switch (n) {
    case 2: return BaseDir::Cache;
    case 3: return BaseDir::Config;
    case 4:
    case 5: return BaseDir::Data;
    case 7: return BaseDir::Download;
    case 11: return BaseDir::Resource;
    case 12: return BaseDir::Temp;
    case 13: return BaseDir::AppConfig;
    case 14: return BaseDir::AppData;
    case 15: return BaseDir::AppLocalData;
    case 16: return BaseDir::AppCache;
    case 19: return BaseDir::Executable;
    case 21: return BaseDir::Home;
    default: return std::nullopt;
  }
}

// Paths cross to the page as UTF-8 both ways (std::filesystem's own narrow text is not that on Windows).
std::string text_of(const fs::path& p) { return vk::text::path_utf8(p); }
// The inverse of text_of: UTF-8 text from the page to a native path.
fs::path path_of(const std::string& text) { return vk::text::utf8_path(text); }

// Lexically normal, without a trailing separator (except for the root itself).
fs::path normal(const fs::path& p) {
  // Example: "a/./b/../c/" normalises lexically to "a/c/", which has no filename and is not a
  // root, so its parent "a/c" is returned. The root "/" stays "/" because it equals its own
  // root_path.
  fs::path n = p.lexically_normal();
  // An input that normalises to nothing, such as the empty path, becomes ".".
  if (n.empty()) return fs::path(".");
  if (!n.has_filename() && n != n.root_path()) n = n.parent_path();
  return n;
}

// A command on one path, the argument "path".
template <class F>
ModuleCommand path_command(std::string_view name, F body) {
  // The call itself is not passed on; body sees only the "path" argument converted by path_of.
  return command("path", name, {"path"},
                 [body = std::move(body)](const ModuleCall&, std::string text) { return body(path_of(text)); });
}

}  // namespace

void add_path_commands(std::vector<ModuleCommand>& out) {
  out.push_back(
      command("path", "resolve_directory", {"directory", "path"},
              [](const ModuleCall& mc, std::uint32_t number, std::optional<std::string> sub) -> vk::Result<json> {
                // An unknown directory number fails before the App is asked for any path.
                auto dir = base_dir_from_number(number);
                if (!dir) return vk::error("unknown path");
                VK_TRY_ASSIGN(fs::path base, mc.app.path(*dir));
                // Without a sub-path the base is returned as App gives it, unnormalised. With one,
                // std::filesystem's operator/ applies, so an absolute sub-path replaces the base
                // before normalising.
                return json(text_of(sub ? normal(base / path_of(*sub)) : base));
              }));
  // join and resolve share one body; resolve starts from the process's current directory, join
  // from an empty path.
  for (bool resolve : {false, true}) {
    out.push_back(command("path", resolve ? "resolve" : "join", {"paths"},
                          [resolve](const ModuleCall&, std::vector<std::string> parts) -> vk::Result<json> {
                            fs::path p = resolve ? fs::current_path() : fs::path();
                            // Under operator/=, an absolute part discards everything before it.
                            // Example: join ["a", "b/../c"] gives "a/c", and an empty list
                            // normalises to ".".
                            for (const auto& part : parts) p /= path_of(part);
                            return json(text_of(normal(p)));
                          }));
  }
  out.push_back(
      path_command("normalize", [](const fs::path& p) -> vk::Result<json> { return json(text_of(normal(p))); }));
  out.push_back(
      path_command("is_absolute", [](const fs::path& p) -> vk::Result<json> { return json(p.is_absolute()); }));
  out.push_back(path_command("dirname", [](const fs::path& p) -> vk::Result<json> {
    // Example: "a/b/" normalises to "a/b", giving "a"; a bare "file" has an empty parent and is
    // answered with the error.
    fs::path parent = normal(p).parent_path();
    if (parent.empty()) return vk::error("Couldn't get the parent directory");
    return json(text_of(parent));
  }));
  out.push_back(path_command("extname", [](const fs::path& p) -> vk::Result<json> {
    // extension() keeps the leading dot, so "x.tar.gz" gives ".gz" and then "gz"; "name." has
    // extension ".", which yields an empty string rather than the error.
    std::string ext = text_of(normal(p).extension());
    if (ext.empty()) return vk::error("Couldn't get the extension of the file");
    return json(ext.substr(1));
  }));
  out.push_back(command("path", "basename", {"path", "ext"},
                        [](const ModuleCall&, std::string text, std::optional<std::string> ext) -> vk::Result<json> {
                          // An empty name or "/" is an error. The suffix is removed only when the
                          // name is strictly longer, so "a.txt" with ".txt" gives "a" while ".txt"
                          // itself stays whole.
                          std::string name = text_of(normal(path_of(text)).filename());
                          if (name.empty() || name == "/") return vk::error("Couldn't get the basename");
                          if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext))
                            name.resize(name.size() - ext->size());
                          return json(name);
                        }));
  out.push_back(
      command("path", "resolve_external_bin", {"path"}, [](const ModuleCall& mc, std::string text) -> vk::Result<json> {
        // Packaged external programs sit beside the executable.
        const fs::path p = path_of(text);
        // The executable's directory is fetched before the argument is checked, so a failure there
        // takes precedence over a bad argument.
        VK_TRY_ASSIGN(fs::path exe_dir, mc.app.path(BaseDir::Executable));
        const fs::path name = p.filename();
        // Only a bare program name is accepted: "tool" resolves beside the executable, while
        // "bin/tool" or a path ending in a separator is rejected.
        if (name.empty() || p.has_parent_path()) return mc.args.invalid("path", "expected a program name");
        return json(text_of(exe_dir / name));
      }));
}

// ---- dialog ---------------------------------------------------------------------------------------

namespace {

json path_or_null(const std::optional<fs::path>& p) { return p ? json(text_of(*p)) : json(nullptr); }

// Dialogs block until the user answers; the main thread runs them, so they wait on the dialog worker.
ModuleCommand dialog_command(ModuleCommand c) {
  // Without the dialog plug-in the command is not supported by this shell; with it, the body runs
  // on the dialog worker.
  c.needs = Needs::dialog;
  c.runs = Runs::dialog_worker;
  return c;
}

// Folder mode picks one folder; multiple only wraps a picked folder in a one-element array, and a
// cancel is null either way. File mode answers null when the dialog returns no value. Otherwise
// multiple gives an array, possibly empty, and single mode gives the first file or null.
json open_dialog(Dialogs& dialogs, bool directory, bool multiple) {
  if (directory) {
    auto folder = dialogs.pick_folder();
    if (multiple && folder) return json::array({text_of(*folder)});
    return path_or_null(folder);
  }
  auto files = dialogs.open_files(multiple);
  if (!files) return nullptr;
  if (multiple) {
    json list = json::array();
    for (const auto& f : *files) list.push_back(text_of(f));
    return list;
  }
  return files->empty() ? json(nullptr) : json(text_of(files->front()));
}

}  // namespace

void add_dialog_commands(std::vector<ModuleCommand>& out) {
  out.push_back(dialog_command(command(
      "dialog", "message", {"message", "title", "kind", "okButtonLabel", "cancelButtonLabel"},
      [](const ModuleCall& mc, std::string message, std::optional<std::string> title, std::optional<std::string> kind,
         std::optional<std::string> ok, std::optional<std::string> cancel) -> vk::Result<json> {
        // An absent kind is allowed; any present value outside the three is rejected with the
        // listed variants.
        if (kind && *kind != "info" && *kind != "warning" && *kind != "error")
          return mc.args.invalid("kind", "unknown variant `" + *kind + "`, expected one of `info`, `warning`, `error`");
        MessageDialog d;
        d.message = std::move(message);
        d.title = title.value_or("");
        // "warning" and "error" both map to the Warning level; absent or "info" maps to Info.
        d.level = kind && *kind != "info" ? MessageDialog::Level::Warning : MessageDialog::Level::Info;
        // Defaults: an "OK" button label, with an empty title and cancel label.
        d.ok_label = ok.value_or("OK");
        d.cancel_label = cancel.value_or("");
        return json(mc.app.dialogs().message(d));
      })));
  out.push_back(dialog_command(
      command("dialog", "open", {"options"}, [](const ModuleCall& mc, CallArgs opts) -> vk::Result<json> {
        // Both flags default to false when the options leave them out.
        VK_TRY_ASSIGN(bool directory, opts.optional_flag("directory", false));
        VK_TRY_ASSIGN(bool multiple, opts.optional_flag("multiple", false));
        return open_dialog(mc.app.dialogs(), directory, multiple);
      })));
  out.push_back(dialog_command(
      command("dialog", "save", {"options"}, [](const ModuleCall& mc, CallArgs opts) -> vk::Result<json> {
        VK_TRY_ASSIGN(std::optional<std::string> default_path, opts.optional_text("defaultPath"));
        SaveDialog d;
        // Only the file name of defaultPath is used: "docs/report.txt" offers "report.txt" and
        // drops the directory.
        if (default_path) d.default_name = text_of(path_of(*default_path).filename());
        return path_or_null(mc.app.dialogs().save_file(d));
      })));
}

// ---- opener ---------------------------------------------------------------------------------------

namespace {

// Reveals "paths", or the one "path" when no list is given.
vk::Result<json> reveal_items(const ModuleCall& mc) {
  const CallArgs& args = mc.args;
  // A present, non-null "paths" is read as a list of strings; otherwise the required "path" is
  // read as a single entry.
  VK_TRY_ASSIGN(const json* paths, args.find("paths", false));
  std::vector<std::string> list;
  if (paths != nullptr && !paths->is_null()) {
    VK_TRY_ASSIGN(list, ArgRead<std::vector<std::string>>::read(args, "paths"));
  } else {
    VK_TRY_ASSIGN(std::string one, args.text("path"));
    list.push_back(std::move(one));
  }
  // Items are revealed in order, and the first failure ends the call after any earlier items were
  // already revealed.
  for (const auto& p : list) VK_TRY(mc.app.opener().reveal_item_in_dir(path_of(p)));
  return json(nullptr);
}

}  // namespace

void add_opener_commands(std::vector<ModuleCommand>& out) {
  // reveal_items takes no typed parameters, so command() is given no key list and the body reads
  // the arguments itself.
  ModuleCommand reveal = command("opener", "reveal_item_in_dir", reveal_items);
  // Without the opener plug-in this command is not supported by this shell.
  reveal.needs = Needs::opener;
  out.push_back(std::move(reveal));
}

}  // namespace webshell
