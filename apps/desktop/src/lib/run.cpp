/*
 * Takes the desktop program from its entry point to the shell's loop. It does the process-wide
 * set-up, checks the command table, assembles the modules and wires them into a builder with the
 * updater, global-shortcut and single-instance plug-ins. It then builds the context on a thread of
 * its own, builds the app and runs the loop on the calling thread. The AppSlot exists before the
 * app, so callbacks made during wiring reach the app once the slot is filled. Each start-up
 * failure goes through stop, which prints one line and exits with status 101.
 */
#include "run.hpp"

#include <desktop/config.hpp>
#include <updater_plugin.hpp>

#include <filesystem>

#include "context.hpp"
#include "context_thread.hpp"
#include "quit_signals.hpp"
#include "updater_env.hpp"

#include <vk/http.hpp>
#include <vk/runtime/task.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace vorkel::lib {
namespace {

[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(101);
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
webshell::Context build_context(const config::AssetTable& assets,
                                const std::function<vk::Result<webshell::Context>(const config::AssetTable&)>& create) {
  // context stays empty when create fails or throws, and error then says why.
  std::optional<webshell::Context> context;
  std::string error;
  // Exceptions are caught inside the thread so that one thrown by create becomes an error message
  // instead of escaping the thread.
  auto started = run_on_own_thread(context_thread_stack, "vk-context", [&] {
    try {
      auto r = create(assets);
      if (r) {
        context = std::move(r.value());
      } else {
        error = r.error();
      }
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
  });
  if (!started) stop("unable to create thread with 8MiB stack: " + started.error());
  if (!context) stop("Failed to create the application context: " + error);
  return std::move(*context);
}

// Our updater plug-in on the configured key and manifest, or on the feed given; its installer ends the
// program through the app once it is built.
std::shared_ptr<webshell::UpdaterPlugin> updater_plugin(std::shared_ptr<AppSlot> slot, std::optional<UpdateFeed> feed) {
  webshell::updater::PluginConfig c;
  if (feed) {
    c.pubkey = std::move(feed->pubkey);
    c.endpoints = std::move(feed->endpoints);
    c.ca_file = feed->releases.ca_file;
  } else {
    c.pubkey = std::string(config::updater_pubkey());
    c.endpoints = {std::string(config::updater_endpoint())};
  }
  c.current_version = std::string(config::version);
  // This captures the slot, not the app: the plug-in is made before the app is built, so until
  // slot->set runs this callback finds no app and does nothing.
  auto exit = [slot](int code) {
    if (auto app = slot->get()) app->exit(code);
  };
  return std::make_shared<webshell::updater::Plugin>(
      std::move(c), webshell::updater::process_installer(std::filesystem::temp_directory_path(), exit));
}

}  // namespace

int run(RunOptions options) {
  // Process-wide TLS set-up, before anything else uses the library; a second one changes nothing.
  vk::http::init_tls();
  // The runtime is started here only if an embedding program has not started it already.
  if (!vk::runtime::started()) vk::runtime::start();
  install_quit_signals();
  keep_running_past_file_size_limit();
  if (auto checked = check_commands(options.commands); !checked) stop(checked.error());

  Assembly modules = options.assemble ? options.assemble() : assemble_modules();

  auto slot = std::make_shared<AppSlot>();
  webshell::Builder builder(options.backend);
  wire_builder(builder, modules, options.commands, slot);
  if (options.update_feed) {
    builder.manage(std::make_shared<GivenUpdateFeed>(GivenUpdateFeed{options.update_feed->releases}));
  }
  builder.plugin(webshell::plugin::Updater{updater_plugin(slot, std::move(options.update_feed))})
      .plugin(webshell::plugin::GlobalShortcut{})
      .plugin(webshell::plugin::SingleInstance{modules.second_instance});

  const config::AssetTable& assets = options.assets ? *options.assets : config::frontend_assets();
  const auto create = options.create_context
                          ? options.create_context
                          : std::function<vk::Result<webshell::Context>(const config::AssetTable&)>(
                                &create_context_on_thread);
  webshell::Context context = build_context(assets, create);

  auto app = builder.build(std::move(context));
  if (!app) stop("Failed to build the application: " + app.error());
  // The slot and the quit target are set before run(), so an update install or a quit signal that
  // comes while the loop runs acts on this app.
  slot->set(app.value());
  set_quit_signal_app(app.value());
  return app.value()->run();
}

}  // namespace vorkel::lib
