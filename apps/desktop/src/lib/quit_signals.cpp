#include "quit_signals.hpp"

#include <close_behavior/quit.hpp>
#include <sidecar/sidecar.hpp>

#include <vk/runtime.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vorkel::lib {
namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

int g_signal_pipe_write = -1;

extern "C" void on_quit_signal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  (void)!::write(g_signal_pipe_write, &byte, 1);  // non-blocking: a full pipe already holds a signal
  errno = saved;
}

void log_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// What a signal acts on: the app that runs now (tests may run several, one after another).
struct Target {
  std::mutex mutex;
  std::weak_ptr<webshell::App> app;
  std::shared_ptr<sidecar::SidecarState> sidecar;
};
Target& target() {
  static Target t;
  return t;
}

void handle_signals(int read_fd) {
  bool quitting = false;
  for (;;) {
    unsigned char sig = 0;
    const ssize_t n = ::read(read_fd, &sig, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    const char* name = sigabbrev_np(sig);
    const std::string what = name ? std::string("SIG") + name : "signal " + std::to_string(sig);
    webshell::AppHandle app;
    std::shared_ptr<sidecar::SidecarState> sidecar;
    {
      std::lock_guard lock(target().mutex);
      app = target().app.lock();
      sidecar = target().sidecar;
    }
    if (!quitting && app) {
      quitting = true;
      log_line("Received " + what + ": quitting");
      vk::runtime::spawn(close_behavior::quit_app_unprompted(std::move(app)));
      continue;
    }
    log_line("Received " + what + " again: exiting now");
    if (sidecar) sidecar::sidecar_kill_now(*sidecar);
    std::_Exit(0);
  }
}

}  // namespace

void install_quit_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      log_line(std::string("Quit signals are not handled: ") + std::strerror(errno));
      return;
    }
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    g_signal_pipe_write = fds[1];
    std::thread(handle_signals, fds[0]).detach();
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : kQuitSignals) ::sigaction(sig, &action, nullptr);
  });
}

void set_quit_signal_app(const webshell::AppHandle& app) {
  std::lock_guard lock(target().mutex);
  target().app = app;
  target().sidecar = app->try_state<sidecar::SidecarState>();
}

}  // namespace vorkel::lib
