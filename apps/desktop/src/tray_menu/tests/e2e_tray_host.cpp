// The program's own start-up on the GTK backend with two test additions: JSON lines on stdin stand in
// for a tray host (a click goes through the same handler a real tray click reaches) and run scripts in
// `main`; every command's answer comes back as a JSON line on stdout.
#include <lib/program_commands.hpp>
#include <lib/run.hpp>
#include <tray_menu/tray_icon.hpp>

#include <webshell/gtk.hpp>

#include <vk/testing/host.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using nlohmann::json;

using vk::testing::say;

vorkel::lib::BodyResult logged(vorkel::lib::Body inner, std::string name, webshell::AppHandle app,
                               vorkel::lib::CallPage page, vorkel::lib::Args args) {
  auto result = co_await inner(std::move(app), std::move(page), std::move(args));
  say({{"op", "answer"}, {"command", name}, {"ok", result.ok()}, {"value", result ? result->dump() : result.error()}});
  co_return result;
}

void act(const webshell::AppHandle& app, const json& req) {
  const std::string op = req.value("op", "");
  if (op == "eval") {
    vk::testing::eval_in_page(app, req);
  } else if (op == "tray_click") {
    webshell::TrayIconEvent event;
    event.button = req.value("button", "") == "right" ? webshell::TrayIconEvent::Button::Right
                                                      : webshell::TrayIconEvent::Button::Left;
    event.position = {req.value("x", 0.0), req.value("y", 0.0)};
    event.id = std::string(vorkel::tray_menu::kTrayId);
    // A tray host delivers its clicks on the main thread.
    (void)app->post([app, event] { vorkel::tray_menu::on_tray_icon_event(app, event); });
    say({{"op", op}});
  } else {
    say({{"op", "error"}, {"request", req}});
  }
}

}  // namespace

int main() {
  // The program's commands, each answer also told on stdout.
  std::vector<vorkel::lib::Command> commands = vorkel::lib::program_commands();
  for (auto& command : commands) {
    command.body = [inner = command.body, name = std::string(command.entry.name)](
                       webshell::AppHandle app, vorkel::lib::CallPage page, vorkel::lib::Args args) {
      return logged(inner, name, std::move(app), std::move(page), std::move(args));
    };
  }
  vorkel::lib::RunOptions options{webshell::gtk::backend(), nullptr, nullptr, nullptr};
  options.commands = commands;
  options.assemble = [] {
    auto assembly = vorkel::lib::assemble_modules();
    assembly.run_event = [previous = assembly.run_event](const webshell::AppHandle& app, const webshell::RunEvent& e) {
      if (previous) previous(app, e);
      if (e.kind != webshell::RunEvent::Kind::Ready) return;
      say({{"op", "ready"}});
      vk::testing::serve_stdin([app](const json& req) { act(app, req); });
    };
    return assembly;
  };
  return vorkel::lib::run(std::move(options));
}
