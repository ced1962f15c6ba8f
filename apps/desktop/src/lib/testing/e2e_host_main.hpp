// The program's start-up on the GTK backend (wire_builder), reduced for end-to-end hosts: the real
// context, the setup hook (no sidecar), a command table and the download hook; drops on windows are reported as
// {"op":"drop","window","paths"}, main's page loads as {"op":"page",...} (vk/testing/host.hpp). The
// test drives the host with JSON lines on stdin, handed to `act` on the stdin thread once the loop is
// ready, and reads JSON lines on stdout.
#pragma once

#include <lib/commands.hpp>
#include <lib/context.hpp>
#include <lib/program_commands.hpp>
#include <lib/setup.hpp>
#include <lib/wiring.hpp>

#include <desktop/assets.hpp>
#include <webshell/gtk.hpp>

#include <vk/testing/host.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <span>

namespace desktop_e2e {

using Act = std::function<void(const webshell::AppHandle&, const nlohmann::json&)>;

// `commands` outlive the host's run.
inline int run_host(Act act, std::span<const vorkel::lib::Command> commands = vorkel::lib::program_commands()) {
  vk::runtime::start({2, 2});
  vorkel::lib::keep_running_past_file_size_limit();
  auto context = vorkel::lib::create_context_on_thread(vorkel::config::frontend_assets());
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().c_str());
    return 101;
  }
  for (auto& w : context->windows) {
    if (w.label != "main") continue;
    w.on_page_load = [program = std::move(w.on_page_load)](const webshell::PageLoadEvent& e) {
      if (program) program(e);
      vk::testing::say_page_load(e);
    };
  }
  auto modules = vorkel::lib::assemble_modules();
  modules.setup = [](const webshell::AppHandle& app) { return vorkel::lib::setup_app(app, {}); };
  // Drops on any window are told to the test too.
  modules.window_event = [](const webshell::AppHandle&, webshell::Window& w, webshell::WindowEvent& e) {
    if (e.kind != webshell::WindowEvent::Kind::DragDrop) return;
    nlohmann::json paths = nlohmann::json::array();
    for (const auto& p : e.paths) paths.push_back(p.string());
    vk::testing::say({{"op", "drop"}, {"window", w.label()}, {"paths", paths}});
  };
  modules.run_event = [act = std::move(act)](const webshell::AppHandle& app, const webshell::RunEvent& e) {
    if (e.kind != webshell::RunEvent::Kind::Ready) return;
    vk::testing::say({{"op", "ready"}});
    vk::testing::serve_stdin([app, act](const nlohmann::json& req) { act(app, req); });
  };
  auto slot = std::make_shared<vorkel::lib::AppSlot>();
  webshell::Builder builder(webshell::gtk::backend());
  vorkel::lib::wire_builder(builder, modules, commands, slot);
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

}  // namespace desktop_e2e
