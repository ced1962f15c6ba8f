// Test child of the quit requests: a headless app whose quit the console's Ctrl+C or the end of the
// session runs. The test starts it with a console of its own, where Ctrl+C reaches this process alone.
//
//   lib_quit_host <mode> <presses>
//
// mode "quit": the sidecar's shutdown ends at once; "stuck": it never ends; "early": no app is given.
// Presses Ctrl+C `presses` times (0: the test ends the session instead), then waits for the app's
// loop to end and reports its exit code on stderr. Exit status 3: the loop did not end in 60 s.
#include <lib/quit_signals.hpp>

#include <close_behavior/quit.hpp>
#include <sidecar/sidecar.hpp>

#include <vk/runtime.hpp>
#include <vk/testing/steps.hpp>
#include <webshell/headless.hpp>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

vk::runtime::Task<vorkel::sidecar::QuitInspection> nothing_runs() { co_return vorkel::sidecar::QuitInspection{}; }

vk::runtime::Task<void> never_ends() {
  static vk::runtime::Notifier never;  // nobody notifies it
  auto waiter = never.prepare();
  co_await waiter.wait();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const int presses = std::atoi(argv[2]);
  vk::runtime::start({.workers = 2, .blocking = 1});

  webshell::Builder builder(webshell::headless::backend());
  builder.manage(vorkel::sidecar::new_sidecar_state());
  if (mode == "stuck") {
    builder.manage(std::make_shared<vorkel::close_behavior::SidecarExit>(vorkel::close_behavior::SidecarExit{
        nothing_runs, never_ends}));
  }
  auto app = builder.build({});
  if (!app) return 2;
  vorkel::lib::install_quit_signals();
  if (mode != "early") vorkel::lib::set_quit_signal_app(app.value());
  auto& h = webshell::headless::of(app.value());
  if (!h.start()) return 2;

  for (int i = 0; i < presses; ++i) {
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
      std::fprintf(stderr, "no console to press Ctrl+C in\n");
      return 2;
    }
  }
  if (!vk::testing::eventually([&] { return h.exit_code().has_value(); }, std::chrono::seconds(60))) return 3;
  std::fprintf(stderr, "app exited with %d\n", h.join());
  return 0;
}
