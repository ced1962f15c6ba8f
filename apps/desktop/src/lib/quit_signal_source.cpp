/*
 * Turns SIGTERM, SIGINT and SIGHUP into quit requests. install_quit_signals opens a pipe once,
 * starts a detached thread reading its read end, and points the three signals at a handler that
 * writes the signal's number as one byte into the write end. The thread names each byte and passes
 * it to quit_requested.
 */
#include "quit_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace vorkel::lib {
namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

int g_signal_pipe_write = -1;

// errno is saved and restored so the interrupted code never sees a value left by this write.
extern "C" void on_quit_signal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  (void)!::write(g_signal_pipe_write, &byte, 1);  // non-blocking: a full pipe already holds a signal
  errno = saved;
}

void read_quit_signals(int read_fd) {
  for (;;) {
    unsigned char sig = 0;
    const ssize_t n = ::read(read_fd, &sig, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    const char* name = sigabbrev_np(sig);
    // For example, SIGTERM's abbreviation "TERM" becomes "SIGTERM", and a number with no
    // abbreviation becomes "signal " plus its number.
    quit_requested(name ? std::string("SIG") + name : "signal " + std::to_string(sig));
  }
}

}  // namespace

void install_quit_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      std::fprintf(stderr, "Quit signals are not handled: %s\n", std::strerror(errno));
      return;
    }
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    g_signal_pipe_write = fds[1];
    std::thread(read_quit_signals, fds[0]).detach();
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : kQuitSignals) ::sigaction(sig, &action, nullptr);
  });
}

}  // namespace vorkel::lib
