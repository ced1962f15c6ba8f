// The program's start-up on the GTK backend, reduced for end-to-end hosts: the real context, the setup
// hook (no sidecar), the command bodies and the download hook; drops on windows are reported as
// {"op":"drop","window","paths"}, main's page loads as {"op":"page",...} (vk/testing/host.hpp). The
// test drives the host with JSON lines on stdin, handed to `act` on the stdin thread once the loop is
// ready, and reads JSON lines on stdout.
#pragma once

#include <lib/commands.hpp>
#include <lib/context.hpp>
#include <lib/setup.hpp>
#include <lib/wiring.hpp>

#include <desktop/assets.hpp>
#include <webshell/gtk.hpp>

#include <vk/testing/host.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>

namespace desktop_e2e {

using Act = std::function<void(const webshell::AppHandle&, const nlohmann::json&)>;

// `edit` may replace command bodies before the app is built.
inline int run_host(Act act, const std::function<void(vorkel::lib::CommandBodies&)>& edit = {}) {
  vk::runtime::start({2, 2});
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
  auto assembly = vorkel::lib::assemble_modules();
  if (edit) edit(assembly.commands);
  auto slot = std::make_shared<vorkel::lib::AppSlot>();
  webshell::Builder builder(webshell::gtk::backend());
  assembly.manage_service_states(builder);
  builder.plugin(webshell::plugin::Dialog{})
      .plugin(webshell::plugin::Opener{true})
      .setup([](const webshell::AppHandle& app) { return vorkel::lib::setup_app(app, {}); })
      .on_download(assembly.download)
      // Drops on any window are told to the test too.
      .on_window_event([](const webshell::AppHandle&, webshell::Window& w, webshell::WindowEvent& e) {
        if (e.kind != webshell::WindowEvent::Kind::DragDrop) return;
        nlohmann::json paths = nlohmann::json::array();
        for (const auto& p : e.paths) paths.push_back(p.string());
        vk::testing::say({{"op", "drop"}, {"window", w.label()}, {"paths", paths}});
      })
      .invoke_handler(vorkel::lib::invoke_handler(
          std::make_shared<const vorkel::lib::CommandBodies>(std::move(assembly.commands)), slot))
      .on_run_event([act = std::move(act)](const webshell::AppHandle& app, const webshell::RunEvent& e) {
        if (e.kind != webshell::RunEvent::Kind::Ready) return;
        vk::testing::say({{"op", "ready"}});
        vk::testing::serve_stdin([app, act](const nlohmann::json& req) { act(app, req); });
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

}  // namespace desktop_e2e
