// What the modules contribute to start-up, gathered in wiring.cpp: their service states and their
// hooks; and the one builder set-up that run() and the test shells share.
#pragma once

#include "commands.hpp"

#include <desktop/proxy.hpp>
#include <webshell/app.hpp>

#include <functional>
#include <memory>
#include <span>

namespace vorkel::lib {

struct Assembly {
  // Registers SidecarState, built when the assembly was made.
  std::function<void(webshell::Builder&)> manage_service_states;
  webshell::SchemeHandler tray_scheme;  // the "zyr-tray" pages
  webshell::SetupHook setup;            // holds the second SidecarState reference
  webshell::WindowEventHook window_event;
  webshell::RunEventHook run_event;
  webshell::DownloadHook download;  // downloads started in the program's own web views
  webshell::SecondInstanceCallback second_instance;
};

// At start-up, before any child process: a write past the user's file size limit (ulimit -f) fails
// with EFBIG, which a save answers as "File too large", instead of ending the program. The web
// engine's processes inherit it; the sidecar starts with every signal as the system sets it.
void keep_running_past_file_size_limit();

// Builds the service states and collects the modules' hooks.
Assembly assemble_modules();

// Sets on `b` what `modules` contribute (states, tray pages, hooks; an unset hook stays unset), the
// dialog and opener plug-ins, and the dispatcher over `commands` handing bodies the app in `slot`.
// The plug-ins the program adds beyond those are run()'s.
void wire_builder(webshell::Builder& b, const Assembly& modules, std::span<const Command> commands,
                  std::shared_ptr<AppSlot> slot);

// The options of the local proxy the program starts in front of the sidecar at `upstream_url`.
proxy::ProxyOptions proxy_options(std::string upstream_url, std::string secret);

// Shows, unminimises and focuses `main`; each step's error is ignored.
void second_instance_callback(const webshell::AppHandle& app, const std::vector<std::string>& argv,
                              const std::string& cwd);

}  // namespace vorkel::lib
