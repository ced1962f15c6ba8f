// The program's start-up on the GTK backend, reduced to what the shell commands need: the real
// context, the setup hook and the command bodies. The end-to-end test drives it with JSON lines on
// stdin and reads JSON lines on stdout.
#include "e2e_host_main.hpp"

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

int main() { return desktop_e2e::run_host(act); }
