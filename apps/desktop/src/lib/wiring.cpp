#include "wiring.hpp"

namespace vorkel::lib {

void second_instance_callback(const webshell::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  const auto main = app->get_window("main");
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
}

Assembly assemble_modules() {
  Assembly a;
  a.manage_service_states = [](webshell::Builder&) {};
  // Until the tray popup page is built, its scheme answers that there is nothing there.
  a.tray_scheme = [](const webshell::AppHandle&, const webshell::SchemeRequest&) {
    return webshell::SchemeResponse{404, {{"Content-Type", "text/plain"}}, {}};
  };
  a.setup = [](const webshell::AppHandle&) -> vk::Result<void> { return {}; };
  a.window_event = [](const webshell::AppHandle&, webshell::Window&, webshell::WindowEvent&) {};
  a.run_event = [](const webshell::AppHandle&, const webshell::RunEvent&) {};
  a.second_instance = second_instance_callback;
  // Command bodies join here, one line each: a.commands.set("name", module::body);
  return a;
}

}  // namespace vorkel::lib
