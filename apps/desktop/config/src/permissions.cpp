// The permission sets of the shell's core modules and of its plug-ins, as fixed data.
#include <desktop/access.hpp>

#include <initializer_list>

namespace vorkel::config {
namespace {

struct ModuleData {
  std::string_view key;
  std::initializer_list<std::string_view> commands;
  std::initializer_list<std::string_view> defaults;  // in their stored order
};

std::string kebab(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

const std::string shell_version_allow = "allow-" + kebab(shell_version_command);

void add_command_pair(PermissionManifest& m, std::string_view command) {
  const std::string k = kebab(command);
  m.permissions["allow-" + k] = Permission{"allow-" + k, {std::string(command)}, {}, std::nullopt, std::nullopt};
  m.permissions["deny-" + k] = Permission{"deny-" + k, {}, {std::string(command)}, std::nullopt, std::nullopt};
}

PermissionManifest make_manifest(const ModuleData& d) {
  PermissionManifest m;
  m.default_set.identifier = "default";
  for (std::string_view member : d.defaults) m.default_set.members.emplace_back(member);
  for (std::string_view c : d.commands) add_command_pair(m, c);
  return m;
}

}  // namespace

std::string_view invocation_name(std::string_view module_key) {
  constexpr std::string_view core = "core:";
  if (module_key.substr(0, core.size()) == core) module_key.remove_prefix(core.size());
  return module_key;
}

AclTable build_acl_table() {
  const std::string_view version_cmd = shell_version_command;
  const ModuleData modules[] = {
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers",
        "fetch_profile_identifiers", "identifier", "name", "register_listener", "remove_data_store",
        "remove_listener", "remove_profile", "set_app_theme", "set_dock_visibility", "supports_multiple_windows",
        version_cmd, "version"},
       {"allow-version", "allow-name", shell_version_allow, "allow-identifier", "allow-bundle-type",
        "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
        "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
        "set_text", "text"},
       {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
        "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
        "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
        "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
        "allow-is-checked", "allow-set-checked", "allow-set-icon"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
        "resolve_external_bin"},
       {"allow-resolve-directory", "allow-resolve-external-bin", "allow-resolve", "allow-normalize",
        "allow-join", "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"close"}, {"allow-close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_templated",
        "set_icon_with_as_template", "set_menu", "set_native_icon", "set_show_menu_on_left_click",
        "set_show_menu_on_right_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible",
        "show_menu"},
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
        "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
        "allow-set-icon-templated", "allow-set-native-icon", "allow-set-show-menu-on-left-click",
        "allow-set-show-menu-on-right-click", "allow-show-menu", "allow-set-icon-as-template",
        "allow-set-icon-with-as-template"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
        "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_position", "webview_show", "webview_size"},
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
        "allow-internal-toggle-devtools"}},
      {"core:window",
       {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
        "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
        "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
        "maximize", "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
        "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom",
        "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
        "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
        "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
        "set_fullscreen", "set_fullscreen_on_monitor", "set_icon", "set_ignore_cursor_events", "set_max_size",
        "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
        "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
        "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
        "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme", "title",
        "toggle_maximize", "unmaximize", "unminimize"},
       {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
        "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized",
        "allow-is-maximized", "allow-is-focused", "allow-is-decorated", "allow-is-resizable",
        "allow-is-maximizable", "allow-is-minimizable", "allow-is-closable", "allow-is-visible",
        "allow-is-enabled", "allow-title", "allow-current-monitor", "allow-primary-monitor",
        "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position", "allow-theme",
        "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier",
        "allow-internal-toggle-maximize"}},
      {"dialog", {"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"}},
      {"global-shortcut", {"is_registered", "register", "register_all", "unregister", "unregister_all"}, {}},
      {"opener",
       {"open_path", "open_url", "reveal_item_in_dir"},
       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
  };

  AclTable table;
  PermissionManifest core;
  core.default_set.identifier = "default";
  for (const ModuleData& d : modules) table.emplace(std::string(d.key), make_manifest(d));
  // The stored order of the core default set is not the key order.
  core.default_set.members = {"core:path:default",    "core:event:default", "core:window:default",
                              "core:webview:default", "core:app:default",   "core:image:default",
                              "core:resources:default", "core:menu:default", "core:tray:default"};
  table.emplace("core", std::move(core));

  // "ask" and "confirm" are other names for allowing or denying a message box.
  PermissionManifest& dialog = table.at("dialog");
  for (const char* alias : {"ask", "confirm"}) {
    const std::string a(alias);
    dialog.permissions["allow-" + a] = Permission{"allow-" + a, {"message"}, {}, std::nullopt, std::nullopt};
    dialog.permissions["deny-" + a] = Permission{"deny-" + a, {}, {"message"}, std::nullopt, std::nullopt};
  }

  PermissionManifest& opener = table.at("opener");
  std::vector<nlohmann::json> urls;
  for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.push_back({{"url", u}});
  opener.permissions["allow-default-urls"] = Permission{"allow-default-urls", {}, {}, std::move(urls), std::nullopt};
  return table;
}

const std::vector<std::string_view> capability_permissions = {
    "core:default",
    "core:window:allow-close",
    "core:window:allow-minimize",
    "core:window:allow-start-dragging",
    "core:window:allow-toggle-maximize",
    "core:window:allow-is-maximized",
    "dialog:default",
    "opener:default",
    "updater:default",
};

}  // namespace vorkel::config
