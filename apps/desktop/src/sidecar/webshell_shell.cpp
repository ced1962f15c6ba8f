/*
 * Fills a SidecarShell from a webshell application handle. Two callbacks forward events and port
 * refusals to the app while it still exists. The directories and the package version are copied in
 * when the shell is built.
 */
#include "webshell_shell.hpp"

namespace vorkel::sidecar {
namespace {

// Copies the app's path for one base directory, or gives nullopt when the app reports none.
std::optional<std::filesystem::path> resolved(const webshell::AppHandle& app, webshell::BaseDir dir) {
  auto p = app->path(dir);
  if (!p) return std::nullopt;
  return *p;
}

}  // namespace

std::shared_ptr<const SidecarShell> sidecar_shell_from_app(const webshell::AppHandle& app) {
  auto shell = std::make_shared<SidecarShell>();
  std::weak_ptr<webshell::App> weak = app;
  // Once the app is gone, emit drops the event without notice, and emit's own result is discarded.
  shell->emit = [weak](std::string_view event, std::string payload) {
    if (auto a = weak.lock()) (void)a->emit(std::string(event), payload);
  };
  shell->refuse_local_port = [weak](std::uint16_t port) -> vk::Result<void> {
    auto a = weak.lock();
    // Unlike emit, refusing a port after the app has gone is reported to the caller as an error.
    if (!a) return vk::error("the application has ended");
    return a->refuse_local_port(port);
  };
  shell->resource_dir = resolved(app, webshell::BaseDir::Resource);
  shell->app_data_dir = resolved(app, webshell::BaseDir::AppData);
  shell->local_data_dir = resolved(app, webshell::BaseDir::AppLocalData);
  shell->executable_dir = resolved(app, webshell::BaseDir::Executable);
  // Temp is the one directory that is not optional: when the app gives none, it becomes an empty
  // path.
  shell->temp_dir = resolved(app, webshell::BaseDir::Temp).value_or(std::filesystem::path());
  shell->version = app->package_info().version;
  return shell;
}

}  // namespace vorkel::sidecar
