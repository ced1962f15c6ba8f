/*
 * Builds the updater's environment from a running app and passes it, with the channel settings
 * file, to updater::new_updater_state. Every callback holds the app only through a weak pointer
 * and does nothing once the app is gone, so the state the app manages does not keep the app alive.
 * The sidecar callbacks look up SidecarState each time they run and skip their work when none is
 * registered.
 */
#include "updater_env.hpp"

#include <close_behavior/close_behavior.hpp>
#include <sidecar/sidecar.hpp>
#include <updater/channel.hpp>

#include <updater_plugin.hpp>

namespace vorkel::lib {

namespace {

std::shared_ptr<const updater::UpdaterEnv> updater_env(const webshell::AppHandle& app) {
  auto env = std::make_shared<updater::UpdaterEnv>();
  env->package_version = app->package_info().version;
  auto given = app->try_state<GivenUpdateFeed>();
  // A feed registered as GivenUpdateFeed takes the place of the built-in one; without it the
  // built-in feed is used.
  env->feed = given ? given->feed : updater::builtin_feed();
  env->pubkey = updater::configured_pubkey(app->plugin_config("updater"));
  auto temp = app->path(webshell::BaseDir::Temp);
  // Falls back to the system temporary directory when the app cannot resolve its own Temp folder.
  env->temp_dir = temp ? *temp : std::filesystem::temp_directory_path();
  // The app owns the state that owns this environment: hold it weakly.
  std::weak_ptr<webshell::App> weak = app;
  env->emit = [weak](const std::string& event, const std::string& payload) {
    if (auto a = weak.lock()) (void)a->emit(event, payload);
  };
  // build_updater stays unset when the app has no updater plug-in at assembly time.
  if (app->updater()) {
    env->build_updater = [weak](const webshell::UpdaterOptions& options)
        -> vk::Result<std::shared_ptr<webshell::Updater>> {
      auto a = weak.lock();
      // Checked again when called, because the app may have gone away since the environment was
      // built.
      if (!a || !a->updater()) return vk::error("updater plug-in is not available");
      return a->updater()->build(options);
    };
  }
  env->sidecar_tasks = [weak](std::string action) -> vk::runtime::Task<void> {
    auto a = weak.lock();
    auto sidecar_state = a ? a->try_state<sidecar::SidecarState>() : nullptr;
    if (sidecar_state) (void)co_await sidecar::sidecar_update_task_control(sidecar_state, std::move(action));
  };
  env->sidecar_shutdown = [weak]() -> vk::runtime::Task<void> {
    auto a = weak.lock();
    auto sidecar_state = a ? a->try_state<sidecar::SidecarState>() : nullptr;
    if (sidecar_state) co_await sidecar::sidecar_shutdown(sidecar_state);
  };
  env->start_program = webshell::updater::start_program;
  env->approve_exit = [weak] {
    auto a = weak.lock();
    if (!a) return;
    // Approving has no effect when no close-behaviour state is registered.
    if (auto close = a->try_state<close_behavior::CloseBehaviorState>()) close->exit_approved.store(true);
  };
  env->exit = [weak](int code) {
    if (auto a = weak.lock()) a->exit(code);
  };
  env->restart = [weak] {
    if (auto a = weak.lock()) a->restart();
  };
  return env;
}

}  // namespace

std::shared_ptr<updater::UpdaterState> new_updater_state(const webshell::AppHandle& app) {
  return updater::new_updater_state(updater_env(app),
                                    settings::settings_file(*app, std::string(updater::kChannelFileName)));
}

}  // namespace vorkel::lib
