// The browser guests' end-to-end host on the program's reduced start-up (e2e_host_main.hpp): JSON
// lines on stdin ask for page scripts, for a published proxy URL, or for the program's own local proxy
// in front of a sidecar stand-in, published as the sidecar's ready line would; the account site is the
// test's page server (VK_E2E_ACCOUNT_ORIGIN).
#include <lib/testing/e2e_host_main.hpp>

#include <browser_guests/account.hpp>
#include <sidecar/sidecar.hpp>
#include <sidecar/state.hpp>
#include <sidecar/webshell_shell.hpp>
#include <lib/wiring.hpp>

#include <vk/testing/steps.hpp>

namespace {

using nlohmann::json;
using vk::testing::say;

// Proxies started by "start_proxy"; the stdin thread alone touches them.
std::vector<std::unique_ptr<vorkel::proxy::ProxyHandle>> proxies;

// The port refused to guest and account views, then the boot state published, as the sidecar's ready does.
void publish(const webshell::AppHandle& app, const std::string& op, const std::string& url, const std::string& secret) {
  if (auto r = vorkel::sidecar::refuse_proxy_port(*vorkel::sidecar::sidecar_shell_from_app(app), url); !r)
    return say({{"op", "error"}, {"error", r.error()}});
  vk::runtime::block_on(vorkel::sidecar::publish_boot_state(app->state<vorkel::sidecar::SidecarState>(),
                                                            vorkel::sidecar::BootInfo{url, nullptr, secret}));
  say({{"op", op}, {"url", url}});
}

void act(const webshell::AppHandle& app, const json& req) {
  const std::string op = req.value("op", "");
  if (op == "eval") {
    vk::testing::eval_in_page(app, req);
  } else if (op == "publish_proxy") {
    publish(app, op, req.value("url", ""), "s");
  } else if (op == "start_proxy") {
    const std::string secret = req.value("secret", "");
    // The sidecar's own port is refused first, as the program does on the sidecar's ready line.
    if (auto r = vorkel::sidecar::refuse_proxy_port(*vorkel::sidecar::sidecar_shell_from_app(app), req.value("upstream", ""));
        !r)
      return say({{"op", "error"}, {"error", r.error()}});
    auto proxy = vorkel::proxy::start_desktop_proxy(vorkel::lib::proxy_options(req.value("upstream", ""), secret));
    if (!proxy) return say({{"op", "error"}, {"error", proxy.error()}});
    proxies.push_back(std::move(proxy.value()));
    publish(app, op, proxies.back()->url(), secret);
  } else if (op == "exit") {
    for (auto& p : proxies) p->stop();
    app->exit(0);
  } else {
    say({{"op", "error"}, {"request", req}});
  }
}

}  // namespace

int main() {
  const std::string origin = vk::testing::env_or("VK_E2E_ACCOUNT_ORIGIN");
  // The program's table with the account site at the test's page server.
  std::vector<vorkel::lib::Command> commands = vorkel::lib::program_commands();
  for (auto& c : commands) {
    if (c.entry.name != "platform_open") continue;
    c = vorkel::lib::command("platform_open", {"page", "bounds"},
                             [origin](webshell::AppHandle app, std::string page, vorkel::lib::WebviewBounds b) {
                               return vorkel::browser_guests::platform_open(app, page, {b.x, b.y, b.width, b.height},
                                                                            origin);
                             });
  }
  return desktop_e2e::run_host(act, commands);
}
