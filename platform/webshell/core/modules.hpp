// The module commands the shell serves itself besides events: app, window, webview, path, dialog,
// opener's reveal, image, resources, menu and tray. Modules this platform has no piece for (the
// mobile- or macOS-only commands) answer "Command <name> is not supported on this platform".
#pragma once

#include <webshell/app.hpp>
#include <webshell/args.hpp>

#include <nlohmann/json.hpp>

#include <string>

namespace webshell {

struct ModuleCall {
  const Call& call;
  std::string module;   // "window"
  std::string command;  // "minimize"
  const CallArgs& args;
};

// Main thread. Answers through `responder`: at once, or later from a thread of its own for the
// commands that wait on the user (dialogs). Answers false when the module command is not one of these.
bool serve_builtin_module(const AppHandle& app, const ModuleCall& call, const Responder& responder);

std::string not_supported_here_text(const std::string& command);

// The answer, or the error text. Images (any thread) and resources (main thread) (resource_modules.cpp).
vk::Result<nlohmann::json> image_command(App& app, const ModuleCall& call, const CallArgs& args);
vk::Result<nlohmann::json> resources_command(App& app, const ModuleCall& call, const CallArgs& args);
// Menus (menu_module.cpp).
vk::Result<nlohmann::json> menu_command(App& app, const ModuleCall& call, const CallArgs& args);
// Tray icons pages make (tray_module.cpp).
vk::Result<nlohmann::json> tray_command(App& app, const ModuleCall& call, const CallArgs& args);

}  // namespace webshell
