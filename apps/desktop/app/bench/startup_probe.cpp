// Starts a program and times its start-up from the outside, the same way for every program: the
// moment a screen pixel first shows a given colour (the page has painted there) and, optionally, the
// moment a line containing a given text appears on its standard error. Then ends the program (its
// whole process group) and waits until the pixel has gone.
//
// Usage: startup_probe X Y RRGGBB [--line TEXT] -- PROGRAM [ARGS...]
// Prints "paint_ms N" and, with --line, "line_ms N"; exits 1 when either does not come within 30 s.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

unsigned long channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  return (pixel & mask) >> shift;
}

// The pixel's colour as 0xRRGGBB (8 bits a channel on the 24-bit screens the benchmark uses).
std::optional<unsigned long> colour_at(Display* dpy, int x, int y) {
  XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  const unsigned long p = XGetPixel(image, 0, 0);
  const unsigned long rgb = channel(p, image->red_mask) << 16 | channel(p, image->green_mask) << 8 |
                            channel(p, image->blue_mask);
  XDestroyImage(image);
  return rgb;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::size_t dashes = 0;
  while (dashes < args.size() && args[dashes] != "--") ++dashes;
  if (dashes < 3 || dashes + 1 >= args.size()) {
    std::fprintf(stderr, "usage: startup_probe X Y RRGGBB [--line TEXT] -- PROGRAM [ARGS...]\n");
    return 2;
  }
  const int x = std::atoi(args[0].c_str());
  const int y = std::atoi(args[1].c_str());
  const unsigned long want = std::strtoul(args[2].c_str(), nullptr, 16);
  std::optional<std::string> line_text;
  if (dashes == 5 && args[3] == "--line") line_text = args[4];

  // The virtual display may still be coming up when the script starts us.
  Display* dpy = XOpenDisplay(nullptr);
  for (int i = 0; !dpy && i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    dpy = XOpenDisplay(nullptr);
  }
  if (!dpy) {
    std::fprintf(stderr, "startup_probe: no X display\n");
    return 2;
  }
  if (colour_at(dpy, x, y) == want) {
    std::fprintf(stderr, "startup_probe: the pixel shows the colour before the program starts\n");
    return 1;
  }

  int err_pipe[2];
  if (pipe(err_pipe) != 0) return 2;
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(err_pipe[1], STDERR_FILENO);
    close(err_pipe[0]);
    close(err_pipe[1]);
    std::vector<char*> cargv;
    for (std::size_t i = dashes + 1; i < args.size(); ++i) cargv.push_back(args[i].data());
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  setpgid(pid, pid);
  close(err_pipe[1]);

  std::optional<double> paint_ms, line_ms;
  std::string pending, log;
  bool err_open = true;
  while ((!paint_ms || (line_text && !line_ms)) && ms_since(t0) < 30000) {
    if (!paint_ms && colour_at(dpy, x, y) == want) paint_ms = ms_since(t0);
    pollfd pfd{err_pipe[0], POLLIN, 0};
    if (err_open && poll(&pfd, 1, 1) > 0) {
      char buf[4096];
      const ssize_t n = read(err_pipe[0], buf, sizeof buf);
      if (n <= 0) {
        err_open = false;
      } else {
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
          const std::string one = pending.substr(0, nl);
          if (line_text && !line_ms && one.find(*line_text) != std::string::npos) line_ms = ms_since(t0);
          if (log.size() < 8192) log += one + "\n";
        }
      }
    } else if (!err_open) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::fprintf(stderr, "startup_probe: the program ended early (status %d); its output:\n%s", status, log.c_str());
      return 1;
    }
  }

  kill(-pid, SIGTERM);
  int status = 0;
  const auto stop = Clock::now();
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (ms_since(stop) > 5000) kill(-pid, SIGKILL);
    // Keep the pipe drained, so the program never blocks writing while it shuts down.
    char buf[4096];
    pollfd pfd{err_pipe[0], POLLIN, 0};
    if (err_open && poll(&pfd, 1, 10) > 0 && read(err_pipe[0], buf, sizeof buf) <= 0) err_open = false;
  }
  kill(-pid, SIGKILL);  // anything of the group left behind
  for (int i = 0; i < 200 && colour_at(dpy, x, y) == want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  XCloseDisplay(dpy);

  if (!paint_ms || (line_text && !line_ms)) {
    std::fprintf(stderr, "startup_probe: %s within 30 s; the program's output:\n%s",
                 !paint_ms ? "no paint" : "no line", log.c_str());
    return 1;
  }
  std::printf("paint_ms %.1f\n", *paint_ms);
  if (line_ms) std::printf("line_ms %.1f\n", *line_ms);
  return 0;
}
