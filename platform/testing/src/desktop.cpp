#include <vk/testing/desktop.hpp>
#include <vk/testing/steps.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace vk::testing {

XdgHome::XdgHome(const std::string& name)
    : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
  std::filesystem::create_directories(path_ / "run");
  ::chmod((path_ / "run").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", (path_ / "run").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (path_ / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (path_ / "config").c_str(), 1);
}

XdgHome::~XdgHome() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::unique_ptr<Child> start_window_manager() {
  const auto start = [] {
    return std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable", "--replace"},
                                   Child::Options{.pipes = false});
  };
  auto wm = start();
  // A window manager names its check window on the root window once it manages the screen; a name
  // left by one that has ended points to no window. One that ended first (the display refused it for a
  // moment on a busy machine, or the last test's still held the screen) is started again.
  const bool managed = eventually(
      [&] {
        if (wm->wait_exit(std::chrono::milliseconds(0))) wm = start();
        const std::string check = sh("xprop -root -notype _NET_SUPPORTING_WM_CHECK 2>/dev/null");
        const auto hash = check.find("# ");
        return hash != std::string::npos &&
               sh("xprop -id " + check.substr(hash + 2) + " -notype _NET_WM_NAME 2>/dev/null").find("Openbox") !=
                   std::string::npos;
      },
      DesktopHost::start_limit, std::chrono::milliseconds(50));
  // Without one, the tests that move, raise or focus windows fail: say why.
  if (!managed) std::fprintf(stderr, "openbox did not manage the screen within %lld s\n",
                             static_cast<long long>(DesktopHost::start_limit.count()));
  return wm;
}

DesktopHost::DesktopHost(const std::string& program) : Child(std::vector<std::string>{program}) {}

DesktopHost::~DesktopHost() {
  send({{"op", "exit"}});
  wait_exit(std::chrono::seconds(10));
}

// A web engine starting on two cores that other work keeps busy has taken more than a minute: the
// limits only bound a host that never comes, so they are generous.
std::string DesktopHost::wait_main_window() {
  std::string id;
  if (!expect("ready", start_limit)) {
    std::fprintf(stderr, "the host did not say ready within %lld s\n", static_cast<long long>(start_limit.count()));
    return id;
  }
  if (!wait_page_loaded("", start_limit)) {
    std::fprintf(stderr, "main's page did not finish loading within %lld s\n", static_cast<long long>(start_limit.count()));
    return id;
  }
  if (!eventually([&] { return !(id = visible_window("^Vorkel$")).empty(); }, start_limit))
    std::fprintf(stderr, "no visible main window within %lld s\n", static_cast<long long>(start_limit.count()));
  return id;
}

bool DesktopHost::wait_page_loaded(const std::string& url_start, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (auto page = expect("page", std::chrono::duration_cast<std::chrono::milliseconds>(
                                        end - std::chrono::steady_clock::now()))) {
    if (page->value("load", "") == "finished" && page->value("url", "").starts_with(url_start)) return true;
  }
  return false;
}

bool DesktopHost::eval(const std::string& js, const std::string& label) {
  if (!send({{"op", "eval"}, {"label", label}, {"js", js}})) return false;
  auto answer = expect("eval");
  return answer && answer->value("ok", false);
}

std::string visible_window(const std::string& title_pattern) {
  return sh("xdotool search --onlyvisible --name '" + title_pattern + "' 2>/dev/null | head -1");
}

std::pair<int, int> window_origin(const std::string& id) {
  std::istringstream in(sh("xdotool getwindowgeometry --shell " + id));
  std::string line;
  int x = 0, y = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("X=")) x = std::stoi(line.substr(2));
    if (line.starts_with("Y=")) y = std::stoi(line.substr(2));
  }
  return {x, y};
}

std::string screenshot(const std::filesystem::path& png, int x, int y) {
  std::filesystem::create_directories(png.parent_path());
  return sh(env_or("VK_E2E_SCREENSHOT") + " " + png.string() + " " + std::to_string(x) + " " + std::to_string(y));
}

}  // namespace vk::testing
