#include "context.hpp"

#include "hooks.hpp"

#include <desktop/access.hpp>
#include <desktop/config.hpp>
#include <sidecar/sidecar.hpp>
#include <tray_menu/tray_icon.hpp>

#include <nlohmann/json.hpp>

#include <memory>

namespace vorkel::lib {

vk::Result<webshell::Context> create_context_on_thread(const config::AssetTable& assets) {
  VK_TRY_ASSIGN(auto authority, config::build_access_authority());
  auto access = std::make_shared<const config::AccessAuthority>(std::move(authority));

  webshell::Context c;
  c.package = {std::string(config::product_name), std::string(config::version), std::string(config::identifier),
               std::string(config::description), std::string(config::authors)};

  webshell::WindowConfig main;
  main.label = std::string(config::main_window.label);
  main.url = webshell::WebviewUrl::app(std::string(config::main_window.url));
  main.title = std::string(config::main_window.title);
  main.width = config::main_window.width;
  main.height = config::main_window.height;
  main.min_size = webshell::LogicalSize{config::main_window.min_width, config::main_window.min_height};
  main.on_page_load = on_main_page_load;
  c.windows.push_back(std::move(main));

  c.default_window_icon = tray_menu::app_window_icon();
  c.app_scheme = std::string(config::app_scheme);
  c.csp = std::string(config::content_security_policy);
  c.plugin_config_json = config::plugin_config().dump();

  c.access_check = [access](const webshell::AccessRequest& r) -> std::optional<webshell::AccessGrant> {
    // The remote entry stands for the front-end as the local proxy serves it: its current port only.
    const auto sidecar = r.app ? r.app->try_state<sidecar::SidecarState>() : nullptr;
    const config::Caller caller{r.window_label, r.webview_label,
                                r.origin.local ? std::nullopt : std::optional<std::string_view>(r.origin.url),
                                sidecar ? sidecar::current_proxy_port(*sidecar) : std::nullopt};
    // Only the stop bar's one admitted call (an event emit) looks at the arguments; unreadable ones
    // are refused there. Other calls' arguments are never read here: an emit's payload may be large.
    // Before the arguments are read (the shell's early check) such a call passes; the full check
    // follows once they are.
    std::optional<nlohmann::json> args;
    if (config::AccessAuthority::reads_arguments(r.command, caller)) {
      if (!r.args_read) return webshell::AccessGrant{};
      if (r.args_json != nullptr) args = nlohmann::json::parse(*r.args_json, nullptr, false);
    }
    auto admitted = access->check(r.command, caller, args && !args->is_discarded() ? &*args : nullptr);
    if (!admitted) return std::nullopt;
    return webshell::AccessGrant{std::move(admitted.value())};
  };
  c.opener_scope = [access](const std::string& url) {
    const config::AccessScope* scope = access->module_scope("opener");
    return scope != nullptr && config::check_open_url(*scope, url).ok();
  };
  c.assets = [&assets](const std::string& path) -> std::optional<webshell::Asset> {
    auto a = assets.resolve(path);
    if (!a) return std::nullopt;
    return webshell::Asset{std::move(a->bytes), std::move(a->media_type)};
  };
  return c;
}

}  // namespace vorkel::lib
