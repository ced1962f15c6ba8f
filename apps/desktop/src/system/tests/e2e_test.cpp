// A real window (scripts/test runs ctest under Xvfb): after the setup hook `main` is frameless and
// shows no default context menu; the page's full-screen and theme commands take effect. Observed
// through xprop, xdotool, screenshots and the host's own answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string env_or(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// Runs a command line of test-controlled words; answers its stdout without the last line end.
std::string sh(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

// A child process; with `piped`, JSON lines go to its stdin and come back from its stdout.
class Child {
 public:
  Child(const std::vector<std::string>& argv, bool piped) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (piped) {
      if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (!piped) return;
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      std::string buf;
      char c;
      while (::read(fd, &c, 1) == 1) {
        if (c != '\n') {
          buf += c;
          continue;
        }
        {
          std::lock_guard lock(mu_);
          lines_.push_back(buf);
        }
        cv_.notify_all();
        buf.clear();
      }
      ::close(fd);
    });
  }
  ~Child() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGTERM);
      if (!wait_exit(5s)) {
        ::kill(pid_, SIGKILL);
        wait_exit(5s);
      }
    }
    if (stdin_ >= 0) ::close(stdin_);
    if (reader_.joinable()) reader_.join();
  }
  void send(const json& j) {
    const std::string line = j.dump() + "\n";
    ASSERT_EQ(::write(stdin_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  std::optional<json> expect(const std::string& op, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mu_);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        auto j = json::parse(*it, nullptr, false);
        if (j.is_object() && j.value("op", "") == op) {
          lines_.erase(it);
          return j;
        }
      }
      if (cv_.wait_until(lock, end) == std::cv_status::timeout) return std::nullopt;
    }
  }
  bool wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return ended_ = true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
};

class ShellWindowE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env_or("DISPLAY").empty()) GTEST_SKIP() << "no X display; scripts/test runs these under Xvfb";
    home_ = fs::temp_directory_path() / ("vk-shellcmds-e2e-" + std::to_string(::getpid()));
    fs::create_directories(home_ / "run");
    ::chmod((home_ / "run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    wm_.emplace(std::vector<std::string>{"openbox", "--sm-disable"}, false);
    std::this_thread::sleep_for(500ms);
    host_.emplace(std::vector<std::string>{env_or("VK_E2E_SHELL_HOST")}, true);
    ASSERT_TRUE(host_->expect("ready", 30s)) << "the host did not start";
    ASSERT_TRUE(eventually([&] { return !(id_ = main_window()).empty(); }, 15s)) << "no main window";
  }
  void TearDown() override {
    if (host_) {
      host_->send({{"op", "exit"}});
      host_->wait_exit(10s);
    }
    host_.reset();
    wm_.reset();
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
  }

  static std::string main_window() { return sh("xdotool search --onlyvisible --name '^Vorkel$' 2>/dev/null | head -1"); }
  std::pair<int, int> origin() const {
    std::istringstream in(sh("xdotool getwindowgeometry --shell " + id_));
    std::string line;
    int x = 0, y = 0;
    while (std::getline(in, line)) {
      if (line.starts_with("X=")) x = std::stoi(line.substr(2));
      if (line.starts_with("Y=")) y = std::stoi(line.substr(2));
    }
    return {x, y};
  }
  static std::string colour_at(const std::string& shot, int x, int y) {
    const fs::path dir = env_or("VK_E2E_ARTIFACTS", "/tmp/vk-shellcmds-e2e");
    fs::create_directories(dir);
    return sh(env_or("VK_E2E_SCREENSHOT") + " " + (dir / (shot + ".png")).string() + " " + std::to_string(x) + " " +
              std::to_string(y));
  }
  void invoke(const std::string& command, const json& args) {
    host_->send({{"op", "eval"},
                 {"js", "window.__ZYR__.invoke('" + command + "'," + args.dump() + ");"}});
    ASSERT_TRUE(host_->expect("eval"));
  }
  // The page may still be loading when the window shows: call again until `done` holds.
  template <class F>
  bool invoke_until(const std::string& command, const json& args, F&& done) {
    return eventually(
        [&] {
          invoke(command, args);
          std::this_thread::sleep_for(300ms);
          return done();
        },
        20s);
  }
  json state() {
    host_->send({{"op", "state"}});
    auto s = host_->expect("state");
    return s ? *s : json();
  }
  std::string net_wm_state() const { return sh("xprop -id " + id_ + " _NET_WM_STATE"); }

  fs::path home_;
  std::optional<Child> wm_;
  std::optional<Child> host_;
  std::string id_;
};

TEST_F(ShellWindowE2E, SetupLeavesMainFramelessWithoutTheDefaultContextMenu) {
  // Motif hints with "no decorations" (third field 0).
  const std::string hints = sh("xprop -id " + id_ + " _MOTIF_WM_HINTS");
  EXPECT_NE(hints.find("= 0x2, 0x0, 0x0"), std::string::npos) << hints;
  EXPECT_EQ(state()["decorated"], false);

  auto [x, y] = origin();
  const int cx = x + 300, cy = y + 300;
  // Where a menu opened at the pointer would be drawn.
  // Once the page has painted: a steady colour that is not the bare window's (#f6f5f4).
  std::string before, previous;
  ASSERT_TRUE(eventually(
      [&] {
        previous = std::exchange(before, colour_at("before-right-click", cx + 30, cy + 12));
        return before.size() == 7 && before == previous && before != "#f6f5f4";
      },
      20s))
      << before;
  const auto right_click = [&] {
    sh("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " click 3");
    std::this_thread::sleep_for(800ms);
  };
  right_click();
  EXPECT_EQ(colour_at("after-right-click", cx + 30, cy + 12), before) << "a context menu showed";
  sh("xdotool key Escape");

  // Control: with the menu allowed, the same click shows one, so the check above can see it.
  host_->send({{"op", "context_menu"}, {"on", true}});
  ASSERT_TRUE(host_->expect("context_menu"));
  right_click();
  EXPECT_NE(colour_at("menu-allowed", cx + 30, cy + 12), before) << "the control showed no menu either";
  sh("xdotool key Escape");
}

TEST_F(ShellWindowE2E, FullscreenAndThemeFromThePage) {
  EXPECT_TRUE(invoke_until("window_fullscreen", {{"fullscreen", true}},
                           [&] { return net_wm_state().find("_NET_WM_STATE_FULLSCREEN") != std::string::npos; }))
      << net_wm_state();
  EXPECT_EQ(state()["fullscreen"], true);
  EXPECT_TRUE(invoke_until("window_fullscreen", {{"fullscreen", false}},
                           [&] { return net_wm_state().find("_NET_WM_STATE_FULLSCREEN") == std::string::npos; }))
      << net_wm_state();

  EXPECT_TRUE(invoke_until("native_theme_set", {{"theme", "dark"}}, [&] { return state()["theme"] == "dark"; }));
  EXPECT_TRUE(invoke_until("native_theme_set", {{"theme", "light"}}, [&] { return state()["theme"] == "light"; }));
  invoke("native_theme_set", {{"theme", "Dark"}});  // not a theme name: the system's (light here)
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(state()["theme"], "light");
}

}  // namespace
