// The file bridge in a real window (scripts/test runs ctest under Xvfb): a file dragged from a test
// window onto `main` reaches the page as a drop and reads back through read_dropped_paths; a prepared
// file dragged out of `main` lands in a test window's drop target; a download started in `main` gets
// a fresh name in the download folder. Driven with xdotool; the page answers by preparing drag files
// whose names the test looks for.
#include <gtest/gtest.h>

#include <vk/testing/child.hpp>
#include <vk/testing/desktop.hpp>
#include <vk/testing/page_server.hpp>
#include <vk/testing/steps.hpp>

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vk::testing;

class FileBridgeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env_or("DISPLAY").empty()) GTEST_SKIP() << "no X display; scripts/test runs these under Xvfb";
    home_.emplace("vk-filebridge-e2e");
    fs::create_directories(home_->path() / "tmp");
    fs::create_directories(downloads());
    ::setenv("TMPDIR", (home_->path() / "tmp").c_str(), 1);
    ::setenv("XDG_DOWNLOAD_DIR", downloads().c_str(), 1);
    start_host();
  }
  // Starts the host and waits until its page answers.
  void start_host() {
    host_.emplace(env_or("VK_E2E_SHELL_HOST"));
    main_ = host_->wait_main_window();
    ASSERT_FALSE(main_.empty()) << "the host did not come up with its main window";
    sh("xdotool windowmove " + main_ + " 0 0");
    // The page is ready once a script it runs can call commands: it prepares a file named "ready".
    ASSERT_TRUE(eventually(
        [&] {
          page(R"(if (window.__ZYR__) prepare([], 'ready');)");
          return prepared("ready").has_value();
        },
        30s, 500ms))
        << "the page never answered";
  }
  void TearDown() override {
    host_.reset();
    ::unsetenv("TMPDIR");
    ::unsetenv("XDG_DOWNLOAD_DIR");
    home_.reset();
  }

  fs::path downloads() const { return home_->path() / "Downloads"; }
  // The names in the download folder.
  std::vector<std::string> downloaded() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(downloads())) names.push_back(e.path().filename().string());
    return names;
  }

  // Runs `js` in main's page with a helper prepare(bytes, name) that makes a drag file.
  void page(const std::string& js) {
    const std::string helper =
        "var prepare = function (bytes, name) { return window.__ZYR__.invoke('file_drag_prepare', "
        "{source: {kind: 'bytes', bytes: bytes, name: name}, requestId: 'e2e'}); };";
    ASSERT_TRUE(host_->eval("(function () {" + helper + js + "})();"));
  }
  // The drag file the page prepared under `name`, once it is there.
  std::optional<fs::path> prepared(const std::string& name, std::chrono::milliseconds limit = 0ms) const {
    std::optional<fs::path> found;
    eventually(
        [&] {
          const fs::path base = home_->path() / "tmp" / "vorkel-drag";
          std::error_code ec;
          for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
            if (fs::exists(it->path() / name)) found = it->path() / name;
          return found.has_value();
        },
        limit, 100ms);
    return found;
  }
  // Presses button 1 at `from`, starts the drag with `start` (without one, a move past the drag
  // threshold does), moves in steps to `to` on the window `dest` and lets go once the drag's source
  // knows that window takes the drop: a release before that answer is a cancelled drag.
  void drag(std::pair<int, int> from, std::pair<int, int> to, const std::string& dest,
            const std::function<void()>& start = {}) {
    const auto at = [](int x, int y) { return std::to_string(x) + " " + std::to_string(y); };
    sh("xdotool mousemove " + at(from.first, from.second) + " mousedown 1");
    if (start)
      start();
    else
      sh("xdotool mousemove_relative 0 20");
    if (host_->expect("drag_begin")) {
      for (int i = 1; i <= 20; ++i)
        sh("xdotool mousemove " + at(from.first + (to.first - from.first) * i / 20,
                                     from.second + (to.second - from.second) * i / 20));
      bool taken = false;
      while (!taken) {
        const auto action = host_->expect("drag_action");
        if (!action) break;
        taken = (*action)["action"] != 0 && std::to_string((*action)["dest"].get<unsigned long>()) == dest;
      }
      if (!taken) ADD_FAILURE() << "the window under the drag never took it";
    } else {
      ADD_FAILURE() << "the drag did not begin";
    }
    sh("xdotool mouseup 1");
  }

  std::optional<XdgHome> home_;
  std::optional<DesktopHost> host_;
  std::string main_;
};

TEST_F(FileBridgeE2E, AFileDroppedOnMainReachesThePageWithItsPath) {
  const fs::path file = home_->path() / "dropped notes.md";
  write_file(file, "# dropped");
  host_->send({{"op", "source"}, {"path", file.string()}, {"x", 1600}, {"y", 40}});
  ASSERT_TRUE(host_->expect("source"));
  ASSERT_TRUE(eventually([] { return !visible_window("^vk-drag-source$").empty(); }, 10s));
  // As a front-end does: on a drop, read the dropped paths and (here) echo the file back.
  page(R"(window.__ZYR__.event.listen('zyr://drag-drop', function (e) {
      window.__ZYR__.invoke('read_dropped_paths', {paths: e.payload.paths}).then(function (entries) {
        prepare(entries[0].bytes, 'echo-' + entries[0].name);
      });
    }).then(function () { prepare([], 'listening'); });)");
  ASSERT_TRUE(prepared("listening", 10s));

  drag({1700, 150}, {300, 300}, main_);
  auto drop = host_->expect("drop", 15s);
  ASSERT_TRUE(drop) << "no drop on main";
  EXPECT_EQ((*drop)["window"], "main");
  EXPECT_EQ((*drop)["paths"], json::array({file.string()}));
  auto echo = prepared("echo-dropped notes.md", 10s);
  ASSERT_TRUE(echo) << "the page did not read the dropped file";
  EXPECT_EQ(read_file(*echo), "# dropped");
}

TEST_F(FileBridgeE2E, APreparedFileDraggedOutOfMainLandsInATestWindow) {
  host_->send({{"op", "target"}, {"x", 1600}, {"y", 700}});
  ASSERT_TRUE(host_->expect("target"));
  std::string target;
  ASSERT_TRUE(eventually([&] { return !(target = visible_window("^vk-drop-target$")).empty(); }, 10s));
  page(R"(prepare([111, 117, 116], 'out.txt').then(function (h) { window.__handle = h; prepare([], 'have-handle'); });)");
  const auto out = prepared("out.txt", 10s);
  ASSERT_TRUE(out);
  ASSERT_TRUE(prepared("have-handle", 10s));

  // Without a held button no drag starts: the answer is false at once.
  page(R"(window.__ZYR__.invoke('file_drag_start', {handle: window.__handle}).then(function (dropped) {
      prepare([], 'unheld-' + dropped);
    });)");
  EXPECT_TRUE(prepared("unheld-false", 10s));

  // The drag starts while the button is held on the page, as a front-end starts it from a press.
  drag({300, 300}, {1750, 850}, target, [&] {
    page(R"(window.__ZYR__.invoke('file_drag_start', {handle: window.__handle}).then(function (dropped) {
        prepare([], 'drag-answered-' + dropped);
      });)");
  });
  auto got = host_->expect("target_got", 15s);
  ASSERT_TRUE(got) << "nothing reached the drop target";
  ASSERT_EQ((*got)["uris"].size(), 1u);
  EXPECT_EQ((*got)["uris"][0], "file://" + out->string());
  EXPECT_TRUE(prepared("drag-answered-true", 10s));
  EXPECT_EQ(read_file(*out), "out");
  // Passing over main on the way is no drop on main.
  EXPECT_FALSE(host_->expect("drop", 500ms));
}

TEST_F(FileBridgeE2E, ADownloadInMainGetsAFreshNameInTheDownloadFolder) {
  write_file(downloads() / "setup.exe", "mine");
  page(R"(var a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob(['downloaded']));
    a.download = 'setup.exe';
    document.body.appendChild(a);
    a.click();)");
  EXPECT_TRUE(eventually([&] { return read_file(downloads() / "setup (1).exe") == "downloaded"; }, 15s));
  EXPECT_EQ(read_file(downloads() / "setup.exe"), "mine");
}

// Under the user's file size limit (2 MiB) the window loads, a larger save fails with the system's
// "File too large" and leaves nothing behind, and the program goes on.
TEST_F(FileBridgeE2E, ASavePastTheFileSizeLimitFailsAndTheProgramGoesOn) {
  host_.reset();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit limited = old;
  limited.rlim_cur = 2 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  start_host();  // inherits the limit
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  if (HasFatalFailure()) return;

  vk::testing::PageServer server;
  server.respond("/big.bin", "200 OK", "Content-Type: application/octet-stream\r\n", std::string(4 << 20, 'b'));
  server.respond("/small.bin", "200 OK", "Content-Type: application/octet-stream\r\n", "small");
  const auto save = [&](const std::string& tag, const std::string& file) {
    ASSERT_TRUE(host_->eval(server.reporting(
        "window.__ZYR__.invoke('file_save', {request: {url: '" + server.base() + "/" + file +
        "', mode: 'download', name: '" + file + "'}}).then(function (v) { report('" + tag +
        "', {ok: v}); }, function (e) { report('" + tag + "', {err: e}); });")));
  };
  save("big", "big.bin");
  auto big = server.report("big", 60s);
  ASSERT_TRUE(big) << "no answer: did the program survive?";
  const std::string error = (*big)["v"].value("err", "");
  EXPECT_NE(error.find("File too large"), std::string::npos) << (*big)["v"];
  EXPECT_TRUE(downloaded().empty()) << downloaded().front();

  save("small", "small.bin");
  auto small = server.report("small", 60s);
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)["v"]["ok"]["status"], "saved") << (*small)["v"];
  EXPECT_EQ(read_file(downloads() / "small.bin"), "small");
}

}  // namespace
