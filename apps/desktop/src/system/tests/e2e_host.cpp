// The program's start-up on the GTK backend, reduced to what the shell commands need: the real
// context, the setup hook and the command bodies. The end-to-end test drives it with JSON lines on
// stdin and reads JSON lines on stdout.
#include <lib/commands.hpp>
#include <lib/context.hpp>
#include <lib/setup.hpp>
#include <lib/wiring.hpp>

#include <desktop/assets.hpp>
#include <webshell/gtk.hpp>

#include <vk/testing/host.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>

namespace {

using nlohmann::json;

using vk::testing::say;

// Runs on the stdin thread: every call crosses to the main thread like a worker's would.
void act(const webshell::AppHandle& app, const json& req) {
  const std::string op = req.value("op", "");
  auto main = app->get_window("main");
  auto view = main ? main->webview() : nullptr;
  if (op == "eval" && view) {
    say({{"op", op}, {"ok", view->eval(req.value("js", "")).ok()}});
  } else if (op == "state" && main) {
    auto theme = main->theme();
    say({{"op", op},
         {"fullscreen", main->is_fullscreen().ok() && main->is_fullscreen().value()},
         {"decorated", !main->is_decorated().ok() || main->is_decorated().value()},
         {"theme", !theme ? "?" : theme.value() == webshell::Theme::Dark ? "dark" : "light"}});
  } else if (op == "context_menu" && view) {
    // The check's own control: with the menu allowed again, a right click must show one.
    say({{"op", op}, {"ok", view->set_default_context_menu_enabled(req.value("on", false)).ok()}});
  } else if (op == "exit") {
    app->exit(0);
  } else {
    say({{"op", "error"}, {"request", req}});
  }
}

}  // namespace

int main() {
  vk::runtime::start({2, 2});
  auto context = vorkel::lib::create_context_on_thread(vorkel::config::frontend_assets());
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().c_str());
    return 101;
  }
  auto assembly = vorkel::lib::assemble_modules();
  auto slot = std::make_shared<vorkel::lib::AppSlot>();
  webshell::Builder builder(webshell::gtk::backend());
  assembly.manage_service_states(builder);
  builder.plugin(webshell::plugin::Dialog{})
      .plugin(webshell::plugin::Opener{true})
      .setup([](const webshell::AppHandle& app) { return vorkel::lib::setup_app(app, {}); })
      .invoke_handler(vorkel::lib::invoke_handler(
          std::make_shared<const vorkel::lib::CommandBodies>(std::move(assembly.commands)), slot))
      .on_run_event([](const webshell::AppHandle& app, const webshell::RunEvent& e) {
        if (e.kind != webshell::RunEvent::Kind::Ready) return;
        say({{"op", "ready"}});
        vk::testing::serve_stdin([app](const json& req) { act(app, req); });
      });
  auto app = builder.build(std::move(context.value()));
  if (!app) {
    std::fprintf(stderr, "building the application failed: %s\n", app.error().c_str());
    return 101;
  }
  slot->set(app.value());
  const int code = app.value()->run();
  vk::runtime::shutdown();
  return code;
}
