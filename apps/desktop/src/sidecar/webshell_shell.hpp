// Builds the sidecar's view of the shell from the application handle.
#pragma once

#include "shell.hpp"

#include <webshell/app.hpp>

#include <memory>

namespace vorkel::sidecar {

// Paths are resolved once, here; emit holds the app weakly so the state never keeps it alive.
std::shared_ptr<const SidecarShell> sidecar_shell_from_app(const webshell::AppHandle& app);

}  // namespace vorkel::sidecar
