#include "quit_signals.hpp"

#include <close_behavior/quit.hpp>
#include <sidecar/sidecar.hpp>

#include <vk/runtime/task.hpp>
#include <vk/thread_annotations.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace vorkel::lib {
namespace {

void log_quit_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// What a request acts on: the app that runs now (tests may run several, one after another).
struct QuitTarget {
  vk::Mutex mutex;
  std::weak_ptr<webshell::App> app TS_GUARDED_BY(mutex);
  std::shared_ptr<sidecar::SidecarState> sidecar TS_GUARDED_BY(mutex);
  bool quitting TS_GUARDED_BY(mutex) = false;
};
QuitTarget& quit_target() {
  static QuitTarget t;
  return t;
}

}  // namespace

void quit_requested(std::string_view what) {
  webshell::AppHandle app;
  std::shared_ptr<sidecar::SidecarState> sidecar;
  bool first = false;
  {
    // Requests may come on several threads at once (Windows runs each console event on a thread of
    // its own): the lines come out in the order of the decisions.
    auto& target = quit_target();
    vk::MutexLock lock(target.mutex);
    app = target.app.lock();
    sidecar = target.sidecar;
    first = app && !target.quitting;
    const char* outcome = first ? ": quitting" : target.quitting ? " again: exiting now" : ": exiting now";
    target.quitting = true;
    log_quit_line("Received " + std::string(what) + outcome);
  }
  if (first) {
    vk::runtime::spawn(close_behavior::quit_app_unprompted(std::move(app)));
    return;
  }
  if (sidecar) sidecar::sidecar_kill_now(*sidecar);
  std::_Exit(0);
}

void set_quit_signal_app(const webshell::AppHandle& app) {
  auto& target = quit_target();
  vk::MutexLock lock(target.mutex);
  target.app = app;
  target.sidecar = app->try_state<sidecar::SidecarState>();
}

}  // namespace vorkel::lib
