// The permission sets of the shell's core modules and of its plug-ins: each module's commands as the
// shell declares them, with an allow and a deny permission each, and the program's default sets.
#include <desktop/access.hpp>
#include <webshell/module_commands.hpp>

#include <initializer_list>

namespace vorkel::config {
namespace {

// Input for one module's manifest: key is the table key, for example "core:app", and defaults are
// identifiers of that module's own permissions.
struct ModuleData {
  std::string_view key;
  std::initializer_list<std::string_view> defaults;  // in their stored order
};

// Turns a command name into its permission form, so "set_as_help_menu_for_nsapp" becomes
// "set-as-help-menu-for-nsapp".
std::string kebab(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// Derived from the shell's version command rather than written out, and placed in the core:app
// default set.
const std::string shell_version_allow = "allow-" + kebab(shell_version_command);

// Each command gets an allow permission that names it in commands_allow and a deny permission that
// names it in commands_deny, neither with a scope. Each command therefore adds two entries.
void add_command_pair(PermissionManifest& m, std::string_view command) {
  const std::string k = kebab(command);
  m.permissions["allow-" + k] = Permission{"allow-" + k, {std::string(command)}, {}, std::nullopt, std::nullopt};
  m.permissions["deny-" + k] = Permission{"deny-" + k, {}, {std::string(command)}, std::nullopt, std::nullopt};
}

// Default members are copied as written, in their listed order, with no check that they name a
// permission. Commands come from the shell's full list, filtered by the module's invocation name.
PermissionManifest make_manifest(const ModuleData& d) {
  PermissionManifest m;
  m.default_set.identifier = "default";
  for (std::string_view member : d.defaults) m.default_set.members.emplace_back(member);
  const std::string_view module = invocation_name(d.key);
  for (const webshell::ModuleCommandName& c : webshell::module_command_names()) {
    if (c.module == module) add_command_pair(m, c.command);
  }
  return m;
}

}  // namespace

// Strips one leading "core:": "core:window" gives "window", while "dialog" and "core" come back
// unchanged.
std::string_view invocation_name(std::string_view module_key) {
  constexpr std::string_view core = "core:";
  if (module_key.substr(0, core.size()) == core) module_key.remove_prefix(core.size());
  return module_key;
}

// Builds 13 module manifests plus a "core" manifest. The "core" manifest has no permissions of its
// own, only a default set that names other modules' default sets as "module:default".
AclTable build_acl_table() {
  // The commands of each module are the shell's; the default sets are the program's, in their stored order.
  const ModuleData modules[] = {
      {"core:app",
       {"allow-version", "allow-name", shell_version_allow, "allow-identifier", "allow-bundle-type",
        "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
      {"core:event", {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image", {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
        "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
        "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
        "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
        "allow-is-checked", "allow-set-checked", "allow-set-icon"}},
      {"core:path",
       {"allow-resolve-directory", "allow-resolve-external-bin", "allow-resolve", "allow-normalize",
        "allow-join", "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"allow-close"}},
      {"core:tray",
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
        "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
        "allow-set-icon-templated", "allow-set-native-icon", "allow-set-show-menu-on-left-click",
        "allow-set-show-menu-on-right-click", "allow-show-menu", "allow-set-icon-as-template",
        "allow-set-icon-with-as-template"}},
      {"core:webview",
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
        "allow-internal-toggle-devtools"}},
      {"core:window",
       {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
        "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized",
        "allow-is-maximized", "allow-is-focused", "allow-is-decorated", "allow-is-resizable",
        "allow-is-maximizable", "allow-is-minimizable", "allow-is-closable", "allow-is-visible",
        "allow-is-enabled", "allow-title", "allow-current-monitor", "allow-primary-monitor",
        "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position", "allow-theme",
        "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier",
        "allow-internal-toggle-maximize"}},
      {"dialog", {"allow-message", "allow-save", "allow-open"}},
      {"global-shortcut", {}},
      {"opener", {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"updater", {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
  };

  AclTable table;
  PermissionManifest core;
  core.default_set.identifier = "default";
  // Every module entry must be in the table before the dialog and opener additions below, which
  // look them up with at().
  for (const ModuleData& d : modules) table.emplace(std::string(d.key), make_manifest(d));
  // The stored order of the core default set is not the key order.
  core.default_set.members = {"core:path:default",    "core:event:default", "core:window:default",
                              "core:webview:default", "core:app:default",   "core:image:default",
                              "core:resources:default", "core:menu:default", "core:tray:default"};
  table.emplace("core", std::move(core));

  // "ask" and "confirm" are other names for allowing or denying a message box.
  PermissionManifest& dialog = table.at("dialog");
  // The aliases act on the command "message", not on a command of their own name, and add four
  // permissions to dialog.
  for (const char* alias : {"ask", "confirm"}) {
    const std::string a(alias);
    dialog.permissions["allow-" + a] = Permission{"allow-" + a, {"message"}, {}, std::nullopt, std::nullopt};
    dialog.permissions["deny-" + a] = Permission{"deny-" + a, {}, {"message"}, std::nullopt, std::nullopt};
  }

  PermissionManifest& opener = table.at("opener");
  std::vector<nlohmann::json> urls;
  for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.push_back({{"url", u}});
  // This permission names no command. It only carries allow scope entries, one URL pattern each,
  // which the opener default set brings in.
  opener.permissions["allow-default-urls"] = Permission{"allow-default-urls", {}, {}, std::move(urls), std::nullopt};
  return table;
}

// These are the references the program's capability grants, each written as module key, colon,
// then a set or permission identifier. core:window:allow-is-maximized is also in the window
// default set, so it is granted twice.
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
