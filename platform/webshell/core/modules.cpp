#include "modules.hpp"

#include <webshell/args.hpp>
#include <webshell/guarded.hpp>

#include <vk/text.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace webshell {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json size_json(const PhysicalSize& s) { return {{"width", s.width}, {"height", s.height}}; }
json position_json(const PhysicalPosition& p) { return {{"x", p.x}, {"y", p.y}}; }
json monitor_json(const std::optional<Monitor>& m) {
  if (!m) return nullptr;
  return {{"name", m->name ? json(*m->name) : json(nullptr)},
          {"position", position_json(m->position)},
          {"size", size_json(m->size)},
          {"scaleFactor", m->scale_factor}};
}

template <class T>
vk::Result<json> as_json(vk::Result<T> r) {
  VK_TRY_ASSIGN(T value, std::move(r));
  return json(std::move(value));
}
vk::Result<json> as_null(const vk::Result<void>& r) {
  VK_TRY(r);
  return json(nullptr);
}

vk::Result<double> number(const CallArgs& args, std::string_view key) {
  VK_TRY_ASSIGN(const json* v, args.find(key));
  if (!v->is_number()) return args.invalid(key, invalid_type(*v, "f64"));
  return v->get<double>();
}

vk::Result<std::vector<std::string>> text_list(const CallArgs& args, std::string_view key) {
  VK_TRY_ASSIGN(const json* v, args.find(key));
  if (!v->is_array()) return args.invalid(key, invalid_type(*v, "a sequence"));
  std::vector<std::string> out;
  for (const json& item : *v) {
    auto t = read_text(item);
    if (!t) return args.invalid(key, t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// ---- window ---------------------------------------------------------------------------------------

vk::Result<json> window_command(App& app, const ModuleCall& mc, const CallArgs& args) {
  const std::string& cmd = mc.command;
  // Commands about the whole desktop, not one window.
  if (cmd == "get_all_windows") {
    json labels = json::array();
    for (const auto& w : app.windows()) labels.push_back(w->label());
    return labels;
  }
  if (cmd == "available_monitors") {
    VK_TRY_ASSIGN(auto monitors, app.available_monitors());
    json list = json::array();
    for (const auto& m : monitors) list.push_back(monitor_json(m));
    return list;
  }
  if (cmd == "primary_monitor") {
    VK_TRY_ASSIGN(auto m, app.primary_monitor());
    return monitor_json(m);
  }
  if (cmd == "monitor_from_point") {
    VK_TRY_ASSIGN(double x, number(args, "x"));
    VK_TRY_ASSIGN(double y, number(args, "y"));
    VK_TRY_ASSIGN(auto monitors, app.available_monitors());
    for (const auto& m : monitors) {
      if (x >= m.position.x && y >= m.position.y && x < double(m.position.x) + m.size.width &&
          y < double(m.position.y) + m.size.height)
        return monitor_json(m);
    }
    return json(nullptr);
  }
  if (cmd == "cursor_position") {
    VK_TRY_ASSIGN(auto p, app.cursor_position());
    return position_json(p);
  }
  // An Android activity and an iOS scene have no counterpart in a desktop window.
  if (cmd == "activity_name" || cmd == "scene_identifier") return vk::error(not_supported_here_text(mc.call.command));

  VK_TRY_ASSIGN(std::optional<std::string> label, args.optional_text("label"));
  const std::string target = label ? *label : mc.call.window_label;
  auto window = app.get_window(target);
  if (!window) return vk::error("window not found: " + target);
  Window& w = *window;

  // close raises the close request: the window-event hook decides (the close policy keeps `main`).
  if (cmd == "close") return as_null(w.close());
  if (cmd == "minimize") return as_null(w.minimize());
  if (cmd == "start_dragging") return as_null(w.start_dragging());
  if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") {
    // A window that cannot be resized cannot be maximised either.
    VK_TRY_ASSIGN(bool resizable, w.is_resizable());
    if (!resizable) return json(nullptr);
    return as_null(w.toggle_maximize());
  }
  if (cmd == "is_maximized") return as_json(w.is_maximized());
  if (cmd == "is_minimized") return as_json(w.is_minimized());
  if (cmd == "is_visible") return as_json(w.is_visible());
  if (cmd == "is_focused") return as_json(w.is_focused());
  if (cmd == "is_fullscreen") return as_json(w.is_fullscreen());
  if (cmd == "is_decorated") return as_json(w.is_decorated());
  if (cmd == "is_always_on_top") return as_json(w.is_always_on_top());
  if (cmd == "is_resizable" || cmd == "is_maximizable") return as_json(w.is_resizable());
  // The shell never disables a window, its close button or its minimise button.
  if (cmd == "is_closable" || cmd == "is_minimizable" || cmd == "is_enabled") return json(true);
  if (cmd == "title") return as_json(w.title());
  if (cmd == "scale_factor") return as_json(w.scale_factor());
  if (cmd == "inner_size") {
    VK_TRY_ASSIGN(auto s, w.inner_size());
    return size_json(s);
  }
  if (cmd == "outer_size") {
    VK_TRY_ASSIGN(auto s, w.outer_size());
    return size_json(s);
  }
  if (cmd == "inner_position") {
    VK_TRY_ASSIGN(auto p, w.inner_position());
    return position_json(p);
  }
  if (cmd == "outer_position") {
    VK_TRY_ASSIGN(auto p, w.outer_position());
    return position_json(p);
  }
  if (cmd == "theme") {
    VK_TRY_ASSIGN(Theme t, w.theme());
    return json(t == Theme::Dark ? "dark" : "light");
  }
  if (cmd == "current_monitor") {
    VK_TRY_ASSIGN(auto m, w.current_monitor());
    return monitor_json(m);
  }
  return vk::error(not_supported_here_text(mc.call.command));
}

// ---- webview --------------------------------------------------------------------------------------

vk::Result<json> webview_command(App& app, const ModuleCall& mc, const CallArgs& args) {
  const std::string& cmd = mc.command;
  if (cmd == "get_all_webviews") {
    json list = json::array();
    for (const auto& v : app.webviews()) {
      // Guest and account views are not the page's to see.
      if (is_foreign_webview(v->label())) continue;
      list.push_back({{"label", v->label()}, {"windowLabel", v->window_label()}});
    }
    return list;
  }
  if (cmd == "webview_position" || cmd == "webview_size") {
    VK_TRY_ASSIGN(std::optional<std::string> label, args.optional_text("label"));
    const std::string target = label ? *label : mc.call.webview_label;
    auto view = app.get_webview(target);
    if (!view || is_foreign_webview(target)) return vk::error("webview not found: " + target);
    // A window's own web view fills its window's content area.
    auto window = view->window_label() == view->label() ? app.get_window(view->label()) : nullptr;
    if (!window) return vk::error(not_supported_here_text(mc.call.command) + " for a child web view");
    if (cmd == "webview_position") return position_json(PhysicalPosition{0, 0});
    VK_TRY_ASSIGN(auto s, window->inner_size());
    return size_json(s);
  }
  // Developer tools are turned off in the program's web views.
  return vk::error(not_supported_here_text(mc.call.command));
}

// ---- app ------------------------------------------------------------------------------------------

vk::Result<json> app_command(App& app, const ModuleCall& mc) {
  const std::string& cmd = mc.command;
  if (cmd == "name") return json(app.package_info().name);
  if (cmd == "version") return json(app.package_info().version);
  if (cmd == "identifier") return json(app.package_info().identifier);
  if (cmd == "webshell_version") return json(kShellVersion);
  // Not installed from a package format the shell knows.
  if (cmd == "bundle_type") return json(nullptr);
  if (cmd == "supports_multiple_windows") return json(true);
  // register_listener / remove_listener carry the mobile back-button event: none on a desktop.
  return vk::error(not_supported_here_text(mc.call.command));
}

// ---- path -----------------------------------------------------------------------------------------

// The directory numbers pages send, in the order of the page API's directory enumeration.
std::optional<BaseDir> base_dir_from_number(std::uint32_t n) {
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
fs::path path_of(const std::string& text) { return vk::text::utf8_path(text); }

// Lexically normal, without a trailing separator (except for the root itself).
fs::path normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (n.empty()) return fs::path(".");
  if (!n.has_filename() && n != n.root_path()) n = n.parent_path();
  return n;
}

vk::Result<json> path_command(App& app, const ModuleCall& mc, const CallArgs& args) {
  const std::string& cmd = mc.command;
  if (cmd == "resolve_directory") {
    VK_TRY_ASSIGN(std::uint32_t number, args.u32("directory"));
    VK_TRY_ASSIGN(std::optional<std::string> sub, args.optional_text("path"));
    auto dir = base_dir_from_number(number);
    if (!dir) return vk::error("unknown path");
    VK_TRY_ASSIGN(fs::path base, app.path(*dir));
    return json(text_of(sub ? normal(base / path_of(*sub)) : base));
  }
  if (cmd == "join" || cmd == "resolve") {
    VK_TRY_ASSIGN(std::vector<std::string> parts, text_list(args, "paths"));
    fs::path p = cmd == "resolve" ? fs::current_path() : fs::path();
    for (const auto& part : parts) p /= path_of(part);
    return json(text_of(normal(p)));
  }
  VK_TRY_ASSIGN(std::string text, args.text("path"));
  const fs::path p = path_of(text);
  if (cmd == "normalize") return json(text_of(normal(p)));
  if (cmd == "is_absolute") return json(p.is_absolute());
  if (cmd == "dirname") {
    fs::path parent = normal(p).parent_path();
    if (parent.empty()) return vk::error("Couldn't get the parent directory");
    return json(text_of(parent));
  }
  if (cmd == "extname") {
    std::string ext = text_of(normal(p).extension());
    if (ext.empty()) return vk::error("Couldn't get the extension of the file");
    return json(ext.substr(1));
  }
  if (cmd == "basename") {
    VK_TRY_ASSIGN(std::optional<std::string> ext, args.optional_text("ext"));
    std::string name = text_of(normal(p).filename());
    if (name.empty() || name == "/") return vk::error("Couldn't get the basename");
    if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext))
      name.resize(name.size() - ext->size());
    return json(name);
  }
  if (cmd == "resolve_external_bin") {
    // Packaged external programs sit beside the executable.
    VK_TRY_ASSIGN(fs::path exe_dir, app.path(BaseDir::Executable));
    const fs::path name = p.filename();
    if (name.empty() || p.has_parent_path()) return args.invalid("path", "expected a program name");
    return json(text_of(exe_dir / name));
  }
  return vk::error(not_supported_here_text(mc.call.command));
}

// ---- dialog ---------------------------------------------------------------------------------------

struct DialogRequest {
  enum class Kind { Message, Open, Save } kind = Kind::Message;
  MessageDialog message;
  bool directory = false;
  bool multiple = false;
  SaveDialog save;
};

vk::Result<DialogRequest> read_dialog(const ModuleCall& mc, const CallArgs& args) {
  DialogRequest req;
  if (mc.command == "message") {
    req.kind = DialogRequest::Kind::Message;
    VK_TRY_ASSIGN(req.message.message, args.text("message"));
    VK_TRY_ASSIGN(std::optional<std::string> title, args.optional_text("title"));
    VK_TRY_ASSIGN(std::optional<std::string> kind, args.optional_text("kind"));
    VK_TRY_ASSIGN(std::optional<std::string> ok, args.optional_text("okButtonLabel"));
    VK_TRY_ASSIGN(std::optional<std::string> cancel, args.optional_text("cancelButtonLabel"));
    if (kind && *kind != "info" && *kind != "warning" && *kind != "error")
      return args.invalid("kind", "unknown variant `" + *kind + "`, expected one of `info`, `warning`, `error`");
    req.message.title = title.value_or("");
    req.message.level = kind && *kind != "info" ? MessageDialog::Level::Warning : MessageDialog::Level::Info;
    req.message.ok_label = ok.value_or("OK");
    req.message.cancel_label = cancel.value_or("");
    return req;
  }
  if (mc.command == "open") {
    req.kind = DialogRequest::Kind::Open;
    VK_TRY_ASSIGN(const CallArgs opts, args.options("options"));
    VK_TRY_ASSIGN(req.directory, opts.optional_flag("directory", false));
    VK_TRY_ASSIGN(req.multiple, opts.optional_flag("multiple", false));
    return req;
  }
  req.kind = DialogRequest::Kind::Save;
  VK_TRY_ASSIGN(const CallArgs opts, args.options("options"));
  VK_TRY_ASSIGN(std::optional<std::string> default_path, opts.optional_text("defaultPath"));
  if (default_path) req.save.default_name = text_of(path_of(*default_path).filename());
  return req;
}

json path_or_null(const std::optional<fs::path>& p) { return p ? json(text_of(*p)) : json(nullptr); }

json run_dialog(App& app, const DialogRequest& req) {
  Dialogs& dialogs = app.dialogs();
  switch (req.kind) {
    case DialogRequest::Kind::Message: return dialogs.message(req.message);
    case DialogRequest::Kind::Save: return path_or_null(dialogs.save_file(req.save));
    case DialogRequest::Kind::Open: break;
  }
  if (req.directory) {
    auto folder = dialogs.pick_folder();
    if (req.multiple && folder) return json::array({text_of(*folder)});
    return path_or_null(folder);
  }
  auto files = dialogs.open_files(req.multiple);
  if (!files) return nullptr;
  if (req.multiple) {
    json list = json::array();
    for (const auto& f : *files) list.push_back(text_of(f));
    return list;
  }
  return files->empty() ? json(nullptr) : json(text_of(files->front()));
}

}  // namespace

std::string not_supported_here_text(const std::string& command) {
  return "Command " + command + " is not supported on this platform";
}

bool serve_builtin_module(const AppHandle& app, const ModuleCall& mc, const Responder& r) {
  const CallArgs& args = mc.args;
  auto answer = [&](const vk::Result<json>& result) {
    if (result.ok())
      r.resolve(result.value().dump());
    else
      r.reject(result.error());
  };
  if (mc.module == "window") {
    answer(window_command(*app, mc, args));
  } else if (mc.module == "webview") {
    answer(webview_command(*app, mc, args));
  } else if (mc.module == "app") {
    answer(app_command(*app, mc));
  } else if (mc.module == "path") {
    answer(path_command(*app, mc, args));
  } else if (mc.module == "opener" && mc.command == "reveal_item_in_dir") {
    auto paths = args.find("paths", false);
    if (!paths) return r.reject(paths.error()), true;
    std::vector<std::string> list;
    if (*paths != nullptr && !(*paths)->is_null()) {
      auto l = text_list(args, "paths");
      if (!l) return r.reject(l.error()), true;
      list = std::move(*l);
    } else {
      auto one = args.text("path");
      if (!one) return r.reject(one.error()), true;
      list.push_back(std::move(*one));
    }
    for (const auto& p : list) {
      auto done = app->opener().reveal_item_in_dir(path_of(p));
      if (!done) return r.reject(done.error()), true;
    }
    r.resolve("null");
  } else if (mc.module == "dialog" && (mc.command == "message" || mc.command == "open" || mc.command == "save")) {
    auto req = read_dialog(mc, args);
    if (!req) return r.reject(req.error()), true;
    // Dialogs block until the user answers; the main thread runs them, so wait elsewhere.
    std::thread([app, req = std::move(*req), r] {
      try {
        r.resolve(run_dialog(*app, req).dump());
      } catch (...) {
        r.reject(current_exception_text());
      }
    }).detach();
  } else if (mc.module == "image") {
    // Pixels and image files run to tens of MiB: their bytes are read and decoded on a thread of their
    // own, never the main one. The image joins the resource table, which any thread may fill.
    std::thread([app, call = std::make_shared<const Call>(mc.call), module = mc.module, command = mc.command, r] {
      try {
        const auto read = call->args ? call->args : std::make_shared<const CallArgs>(*call);
        auto result = image_command(*app, ModuleCall{*call, module, command, *read}, *read);
        result.ok() ? r.resolve(result.value().dump()) : r.reject(result.error());
      } catch (...) {
        r.reject(current_exception_text());
      }
    }).detach();
  } else if (mc.module == "resources") {
    answer(resources_command(*app, mc, args));
  } else if (mc.module == "menu") {
    answer(menu_command(*app, mc, args));
  } else if (mc.module == "tray") {
    answer(tray_command(*app, mc, args));
  } else {
    return false;
  }
  return true;
}

}  // namespace webshell
