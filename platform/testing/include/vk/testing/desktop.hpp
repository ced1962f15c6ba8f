// Steps of the end-to-end tests on an X server (scripts/test runs them under Xvfb): a private home
// for the program under test, a window manager, and what xdotool and the screenshot tool see.
#pragma once

#include <vk/testing/child.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace vk::testing {

// A fresh folder under the temporary folder with the XDG runtime (mode 0700), data and config
// folders of this process pointed into it; removed when dropped.
class XdgHome {
 public:
  explicit XdgHome(const std::string& name);
  ~XdgHome();
  XdgHome(const XdgHome&) = delete;
  XdgHome& operator=(const XdgHome&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Starts openbox and waits until it manages the screen.
std::unique_ptr<Child> start_window_manager();

namespace detail {
// A base, so that the window manager is up before the host starts and ends after it.
struct WindowManagerRun {
  std::unique_ptr<Child> window_manager = start_window_manager();
};
}  // namespace detail

// An end-to-end host program (the line protocol of host.hpp) under a window manager of its own.
// Dropping it asks the host to exit ("op":"exit") and gives it ten seconds before it is ended.
class DesktopHost : private detail::WindowManagerRun, public Child {
 public:
  explicit DesktopHost(const std::string& program);
  ~DesktopHost();
  // How long a start (or a restart) of the host may take on a busy machine.
  static constexpr std::chrono::seconds start_limit{180};
  // The id of the main window once the host said "ready", main's page has loaded and the window
  // shows; empty when any of them did not come in time.
  std::string wait_main_window();
  // Waits for the host to say that main's page finished loading a URL that begins with `url_start`
  // (its "page" lines, host.hpp); the lines before it are taken. False when none came within `limit`.
  bool wait_page_loaded(const std::string& url_start = "", std::chrono::milliseconds limit = start_limit);
  // Runs `js` in the page of the web view `label` (the host's "eval" step) and waits for the host's
  // answer: true when the script was handed to the page.
  bool eval(const std::string& js, const std::string& label = "main");
};

// The id of the first visible window whose title matches `title_pattern` (a regular expression);
// empty when there is none.
std::string visible_window(const std::string& title_pattern);
// The window's position on the screen.
std::pair<int, int> window_origin(const std::string& id);
// Saves a screenshot of the screen as `png` and answers the colour at (x, y) as "#rrggbb", with the
// tool the build names in VK_E2E_SCREENSHOT.
std::string screenshot(const std::filesystem::path& png, int x, int y);

}  // namespace vk::testing
