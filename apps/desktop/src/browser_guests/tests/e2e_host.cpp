// The browser guests' end-to-end host on the program's reduced start-up (e2e_host_main.hpp): JSON
// lines on stdin ask for page scripts and for a published proxy URL; the account site is the test's
// page server (VK_E2E_ACCOUNT_ORIGIN).
#include <lib/testing/e2e_host_main.hpp>

#include <browser_guests/account.hpp>
#include <sidecar/sidecar.hpp>
#include <sidecar/state.hpp>
#include <sidecar/webshell_shell.hpp>

#include <vk/testing/steps.hpp>

namespace {

using nlohmann::json;
using vk::testing::say;

void act(const webshell::AppHandle& app, const json& req) {
  const std::string op = req.value("op", "");
  if (op == "eval") {
    vk::testing::eval_in_page(app, req);
  } else if (op == "publish_proxy") {
    const std::string url = req.value("url", "");
    if (auto r = vorkel::sidecar::refuse_proxy_port(*vorkel::sidecar::sidecar_shell_from_app(app), url); !r)
      return say({{"op", "error"}, {"error", r.error()}});
    vk::runtime::block_on(vorkel::sidecar::publish_boot_state(
        app->state<vorkel::sidecar::SidecarState>(), vorkel::sidecar::BootInfo{url, nullptr, "s"}));
    say({{"op", op}});
  } else if (op == "exit") {
    app->exit(0);
  } else {
    say({{"op", "error"}, {"request", req}});
  }
}

}  // namespace

int main() {
  const std::string origin = vk::testing::env_or("VK_E2E_ACCOUNT_ORIGIN");
  return desktop_e2e::run_host(act, [&](vorkel::lib::CommandBodies& c) {
    c.set("platform_open", [origin](webshell::AppHandle app, std::string page, vorkel::lib::WebviewBounds b) {
      return vorkel::browser_guests::platform_open(app, page, {b.x, b.y, b.width, b.height}, origin);
    });
  });
}
