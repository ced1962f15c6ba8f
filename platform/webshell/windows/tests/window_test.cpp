#include "fake_engine.hpp"

#include <vk/thread_annotations.hpp>
#include <vk/win_input.hpp>
#include <webshell/app.hpp>
#include <webshell/win32.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace webshell::windows {
namespace {

using testing::FakeEngine;

WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.url = WebviewUrl::app("index.html");
  w.title = "Vorkel \xC3\xBC \xE2\x9C\x93";  // not ASCII: the title goes through UTF-16
  w.width = 640;
  w.height = 480;
  w.min_size = LogicalSize{400, 300};
  return w;
}

Context context_with(std::vector<WindowConfig> windows) {
  Context ctx;
  ctx.package = {"Vorkel", "1.0.8", "com.example.vorkel.wintest", "", ""};
  ctx.app_scheme = "zyr";
  ctx.windows = std::move(windows);
  return ctx;
}

const char* kind_name(WindowEvent::Kind k) {
  switch (k) {
    case WindowEvent::Kind::Focused: return "focused";
    case WindowEvent::Kind::CloseRequested: return "close-requested";
    case WindowEvent::Kind::Resized: return "resized";
    case WindowEvent::Kind::Moved: return "moved";
    case WindowEvent::Kind::Destroyed: return "destroyed";
    case WindowEvent::Kind::ScaleFactorChanged: return "scale";
    case WindowEvent::Kind::ThemeChanged: return "theme";
    default: return "drag";
  }
}

// An app on the fake engine whose test steps run on a driver thread (as the program's workers call
// the shell), while the test's own thread runs the loop.
struct Harness {
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  vk::Mutex mu;
  std::vector<WindowEvent> events TS_GUARDED_BY(mu);  // every window event, in order
  std::vector<std::string> run_events TS_GUARDED_BY(mu);
  std::atomic<bool> keep_open{false};
  std::function<void(const AppHandle&)> driver;  // set before the build
  std::thread driving;  // the loop's thread only

  vk::Result<AppHandle> build(Context ctx) {
    Builder b(backend_with(engine));
    b.on_window_event([this](const AppHandle&, Window&, WindowEvent& e) {
      if (e.kind == WindowEvent::Kind::CloseRequested && keep_open) e.prevent_close();
      vk::MutexLock lock(mu);
      events.push_back(e);
    });
    b.on_run_event([this](const AppHandle& app, const RunEvent& e) {
      vk::MutexLock lock(mu);
      switch (e.kind) {
        case RunEvent::Kind::Ready:
          run_events.push_back("ready");
          if (driver) driving = std::thread([this, app] { driver(app); });
          break;
        case RunEvent::Kind::ExitRequested:
          run_events.push_back("exit-requested " + (e.exit_code ? std::to_string(*e.exit_code) : std::string("-")));
          break;
        case RunEvent::Kind::Exit: run_events.push_back("exit"); break;
      }
    });
    return b.build(std::move(ctx));
  }
  int run(const AppHandle& app) {
    const int code = app->run();
    if (driving.joinable()) driving.join();
    return code;
  }
  // The kinds of the events seen since `from`, and where they end.
  std::vector<std::string> kinds_since(std::size_t& from) {
    vk::MutexLock lock(mu);
    std::vector<std::string> out;
    for (; from < events.size(); ++from) out.push_back(kind_name(events[from].kind));
    return out;
  }
  std::vector<std::string> runs() {
    vk::MutexLock lock(mu);
    return run_events;
  }
  WindowEvent last(WindowEvent::Kind kind) {
    vk::MutexLock lock(mu);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->kind == kind) return *it;
    return {};
  }
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vk::testing::windows_can_be_made()) GTEST_SKIP() << "no windows can be made here (no display)";
  }
};

TEST_F(WindowTest, AWindowDrivenFromAWorkerReportsItsEventsInOrder) {
  Harness h;
  h.driver = [&](const AppHandle& app) {
    auto w = app->get_window("main");
    ASSERT_TRUE(w);
    std::size_t seen = 0;
    (void)h.kinds_since(seen);

    auto title = w->title();
    ASSERT_TRUE(title);
    EXPECT_EQ(*title, main_window().title);
    auto scale = w->scale_factor();
    ASSERT_TRUE(scale);
    auto inner = w->inner_size();
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->width, static_cast<std::uint32_t>(640 * *scale));
    EXPECT_EQ(inner->height, static_cast<std::uint32_t>(480 * *scale));
    // The window's own view fills the content area.
    const RECT b = h.engine->views.at("main")->bounds;
    EXPECT_EQ(static_cast<std::uint32_t>(b.right - b.left), inner->width);
    EXPECT_EQ(static_cast<std::uint32_t>(b.bottom - b.top), inner->height);

    ASSERT_TRUE(w->set_position(Position::physical(50, 60)));
    EXPECT_EQ(h.kinds_since(seen), (std::vector<std::string>{"moved"}));
    EXPECT_EQ(h.last(WindowEvent::Kind::Moved).position, (PhysicalPosition{50, 60}));
    EXPECT_EQ(*w->outer_position(), (PhysicalPosition{50, 60}));

    ASSERT_TRUE(w->set_size(Size::physical(700, 500)));
    EXPECT_EQ(h.kinds_since(seen), (std::vector<std::string>{"resized"}));
    EXPECT_EQ(h.last(WindowEvent::Kind::Resized).size, (PhysicalSize{700, 500}));
    EXPECT_EQ(h.engine->views.at("main")->bounds.right, 700);

    // Below the minimum size the window stops at it.
    ASSERT_TRUE(w->set_size(Size::physical(100, 100)));
    EXPECT_EQ(*w->inner_size(), (PhysicalSize{static_cast<std::uint32_t>(400 * *scale),
                                               static_cast<std::uint32_t>(300 * *scale)}));

    ASSERT_TRUE(w->hide());
    EXPECT_FALSE(*w->is_visible());
    ASSERT_TRUE(w->show());
    EXPECT_TRUE(*w->is_visible());
    ASSERT_TRUE(w->minimize());
    EXPECT_TRUE(*w->is_minimized());
    ASSERT_TRUE(w->unminimize());
    EXPECT_FALSE(*w->is_minimized());
    (void)h.kinds_since(seen);

    // A close the hook prevents keeps the window; the next one ends it, and with it the loop.
    h.keep_open = true;
    ASSERT_TRUE(w->close());
    EXPECT_EQ(h.kinds_since(seen), (std::vector<std::string>{"close-requested"}));
    EXPECT_TRUE(*w->is_visible());
    h.keep_open = false;
    ASSERT_TRUE(w->close());
    // Losing the focus on the way out is the system's; the request comes first, the end last.
    const auto closing = h.kinds_since(seen);
    ASSERT_GE(closing.size(), 2u);
    EXPECT_EQ(closing.front(), "close-requested");
    EXPECT_EQ(closing.back(), "destroyed");
    EXPECT_FALSE(w->is_visible());  // gone: calls fail with a text
  };
  auto app = h.build(context_with({main_window()}));
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(h.run(*app), 0);
  EXPECT_EQ(h.runs(), (std::vector<std::string>{"ready", "exit-requested -", "exit"}));
  EXPECT_TRUE(h.engine->views.at("main")->closed);
  EXPECT_TRUE(h.engine->stopped);
}

TEST_F(WindowTest, AFramelessWindowKeepsItsMinimumSizeAndPlacesChildViews) {
  Harness h;
  WindowConfig w = main_window();
  w.decorations = false;
  h.driver = [&](const AppHandle& app) {
    auto win = app->get_window("main");
    ASSERT_TRUE(win);
    EXPECT_FALSE(*win->is_decorated());
    const double s = *win->scale_factor();
    ASSERT_TRUE(win->set_size(Size::logical(10, 10)));
    EXPECT_EQ(*win->inner_size(), (PhysicalSize{static_cast<std::uint32_t>(400 * s), static_cast<std::uint32_t>(300 * s)}));

    ChildWebviewConfig c;
    c.label = "guest";
    c.url = WebviewUrl::external("https://example.com/");
    c.bounds = LogicalRect{10, 20, 100, 50};
    c.refuse_local_ports = true;
    auto child = win->add_child_webview(c);
    ASSERT_TRUE(child) << child.error();
    auto record = h.engine->views.at("guest");
    EXPECT_FALSE(record->config.program_view);
    EXPECT_TRUE(record->config.refuse_local_ports);
    // Child bounds are relative to the content area, which starts below the top resize band.
    const RECT own = h.engine->views.at("main")->bounds;
    EXPECT_EQ(record->bounds.left, own.left + static_cast<LONG>(10 * s));
    EXPECT_EQ(record->bounds.top, own.top + static_cast<LONG>(20 * s));
    EXPECT_EQ(record->bounds.right - record->bounds.left, static_cast<LONG>(100 * s));
    ASSERT_TRUE((*child)->set_position(LogicalPosition{30, 40}));
    EXPECT_EQ(record->bounds.left, own.left + static_cast<LONG>(30 * s));
    ASSERT_TRUE((*child)->hide());
    EXPECT_FALSE(record->visible);
    // A move to a monitor of another scale (wine's are all at 96 DPI, so the system's message is sent
    // here): the window takes the place the system suggests, reports the new scale, and lays its views
    // out again.
    HWND hwnd = static_cast<HWND>(*win->native_handle());
    RECT suggested{100, 120, 100 + 900, 120 + 700};
    std::size_t seen = 0;
    (void)h.kinds_since(seen);
    ::SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    const auto scaled = h.last(WindowEvent::Kind::ScaleFactorChanged);
    EXPECT_EQ(scaled.scale_factor, 1.5);
    EXPECT_EQ(*win->outer_position(), (PhysicalPosition{100, 120}));
    EXPECT_EQ(*win->outer_size(), (PhysicalSize{900, 700}));
    EXPECT_EQ(scaled.size, *win->inner_size());
    EXPECT_EQ(h.engine->views.at("main")->bounds.bottom, static_cast<LONG>(scaled.size.height) + own.top);
    const auto kinds = h.kinds_since(seen);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "scale"), kinds.end());
    // A label is taken once.
    EXPECT_FALSE(win->add_child_webview(c));
    ASSERT_TRUE((*child)->close());
    EXPECT_TRUE(record->closed);
    EXPECT_FALSE(app->get_webview("guest"));
    app->exit(7);
  };
  auto app = h.build(context_with({w}));
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(h.run(*app), 7);
  EXPECT_EQ(h.runs(), (std::vector<std::string>{"ready", "exit-requested 7", "exit"}));
}

TEST_F(WindowTest, WorkersCallingAfterTheEndGetErrorsAndTheEngineFailureStopsTheBuild) {
  Harness h;
  std::shared_ptr<Window> kept;
  h.driver = [&](const AppHandle& app) {
    kept = app->get_window("main");
    auto monitors = app->available_monitors();
    ASSERT_TRUE(monitors);
    ASSERT_FALSE(monitors->empty());
    EXPECT_GT((*monitors)[0].size.width, 0u);
    auto primary = app->primary_monitor();
    ASSERT_TRUE(primary && *primary);
    EXPECT_TRUE(app->cursor_position());
    EXPECT_TRUE(app->refuse_local_port(4321));
    // A drag follows a held button: with none, nothing starts and the answer comes at once.
    auto drag = kept->drag_file_out(std::filesystem::path(L"C:\\windows\\win.ini"));
    ASSERT_TRUE(drag) << drag.error();
    EXPECT_FALSE(*drag);
    EXPECT_FALSE(kept->drag_file_out("relative.txt"));
    app->exit(0);
  };
  auto app = h.build(context_with({main_window()}));
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(h.run(*app), 0);
  EXPECT_EQ(h.engine->refused, (std::vector<std::uint16_t>{4321}));
  ASSERT_TRUE(kept);
  std::thread late([&] { EXPECT_FALSE(kept->show()); });
  late.join();
  EXPECT_FALSE((*app)->post([] {}));

  Harness broken;
  broken.engine->start_error = "no engine here";
  auto failed = broken.build(context_with({main_window()}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no engine here");
}

}  // namespace
}  // namespace webshell::windows
