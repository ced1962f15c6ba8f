/*
 * Drives the headless backend through its test hooks to check the app's lifecycle, window and web
 * view labels, plugins answered from a Script, tray and menu events, second-instance hand-offs and
 * base-directory paths. Each test builds an app with a Builder over headless::backend, sometimes
 * seeded with a Script. HeadlessApp::start then runs the loop on another thread, while the test
 * thread fires events, posts closures and reads snapshots and records. A test ends by asking the
 * app to exit and calling join, which returns the exit code. Callbacks run on the loop's thread,
 * so their logs are read only after join, drain or a promise.
 */
#include <webshell/headless.hpp>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace webshell::headless {
// Lets gtest print a Record in failed assertions as op, target and detail. It must sit in Record's
// namespace so gtest finds it by argument-dependent lookup.
void PrintTo(const Record& r, std::ostream* os) { *os << r.op << " " << r.target << " " << r.detail; }
}  // namespace webshell::headless

namespace {

using webshell::headless::HeadlessApp;
using webshell::headless::Record;
using webshell::headless::Script;

// Builds the Context most tests share. It has one app-loaded window labelled main, 1280 by 840
// with a 900 by 600 minimum. Its package identifier com.example.vorkel reappears in the app folder
// paths tested below.
webshell::Context context_with_main() {
  webshell::Context ctx;
  ctx.package = {"Vorkel", "1.0.8", "com.example.vorkel", "", ""};
  webshell::WindowConfig main;
  main.label = "main";
  main.url = webshell::WebviewUrl::app("index.html");
  main.width = 1280;
  main.height = 840;
  main.min_size = webshell::LogicalSize{900, 600};
  ctx.windows = {main};
  return ctx;
}

// Holds the built AppHandle; h() reaches the headless test hooks behind it through headless::of.
struct Built {
  webshell::AppHandle app;
  HeadlessApp& h() { return webshell::headless::of(app); }
};

// A failed build is recorded as a test failure, but the function still returns, holding a null
// handle. Callers must not use app after a failed build.
Built build(webshell::Builder& b, webshell::Context ctx = context_with_main()) {
  auto r = b.build(std::move(ctx));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return {r.ok() ? *r : nullptr};
}

TEST(HeadlessRun, StartsInOrderAndEndsWithTheExitCode) {
  std::vector<std::string> log;  // written on the main thread only
  webshell::Builder b(webshell::headless::backend());
  // Setup runs after the configured windows exist, so it finds main. The expected log puts setup
  // before Ready.
  b.setup([&](const webshell::AppHandle& app) -> vk::Result<void> {
    log.push_back(app->get_window("main") ? "setup with main" : "setup without main");
    return {};
  });
  b.on_run_event([&](const webshell::AppHandle&, const webshell::RunEvent& e) {
    switch (e.kind) {
      case webshell::RunEvent::Kind::Ready: log.push_back("ready"); break;
      case webshell::RunEvent::Kind::ExitRequested: log.push_back("exit requested " + std::to_string(*e.exit_code)); break;
      case webshell::RunEvent::Kind::Exit: log.push_back("exit"); break;
    }
  });
  auto built = build(b);
  auto& h = built.h();
  // Once start returns, the configured window exists, and its snapshot reports the configured 1280
  // by 840 as its physical size.
  ASSERT_TRUE(h.start());
  auto main = h.window_snapshot("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->size, (webshell::PhysicalSize{1280, 840}));
  // exit(3) raises ExitRequested carrying 3 and then Exit, and join hands back 3 as the loop's
  // exit code.
  built.app->exit(3);
  EXPECT_EQ(h.join(), 3);
  EXPECT_EQ(log, (std::vector<std::string>{"setup with main", "ready", "exit requested 3", "exit"}));
  // After the loop has ended, post is refused rather than queueing a closure that could never run.
  EXPECT_FALSE(built.app->post([] {}).ok());
}

// Two failures are tested: a window the script refuses to create and a failing setup hook. Either
// makes run print one line to stderr and return 101 without ever sending Ready.
TEST(HeadlessRun, StartFailuresReportAndAnswer101) {
  struct Case {
    const char* name;
    Script script;
    bool setup_fails;
    std::string line;
  };
  Script bad_window;
  // window_errors makes creating the window labelled main fail with this reason.
  bad_window.window_errors["main"] = "no display";
  const Case cases[] = {
      {"window", bad_window, false, "Failed to setup app: no display\n"},
      {"setup", Script{}, true, "Failed to setup app: error encountered during setup hook: boom\n"},
  };
  for (const auto& c : cases) {
    webshell::Builder b(webshell::headless::backend(c.script));
    bool ready = false;
    b.setup([&](const webshell::AppHandle&) -> vk::Result<void> {
      if (c.setup_fails) return vk::error("boom");
      return {};
    });
    b.on_run_event([&](const webshell::AppHandle&, const webshell::RunEvent& e) {
      ready |= e.kind == webshell::RunEvent::Kind::Ready;
    });
    auto built = build(b);
    testing::internal::CaptureStderr();
    // run is called here without start and returns the exit code itself instead of through join.
    EXPECT_EQ(built.app->run(), 101) << c.name;
    // The setup hook's error is wrapped twice, first as an error during the setup hook, then as a
    // failure to set up the app.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.name;
    EXPECT_FALSE(ready) << c.name;
  }
}

TEST(HeadlessRun, BuildCanFail) {
  Script s;
  // build_error makes Builder::build fail with exactly this text, even with an empty context.
  s.build_error = "cannot open display";
  webshell::Builder b(webshell::headless::backend(s));
  auto r = b.build({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot open display");
}

TEST(HeadlessRun, CloseRequestedClosesUnlessPreventedAndTheLastWindowEndsTheLoop) {
  std::vector<webshell::WindowEvent::Kind> kinds;
  // prevent starts true, so the first CloseRequested is vetoed. Clearing it lets the later close
  // go through.
  bool prevent = true;
  webshell::Builder b(webshell::headless::backend());
  b.on_window_event([&](const webshell::AppHandle&, webshell::Window&, webshell::WindowEvent& e) {
    kinds.push_back(e.kind);
    if (e.kind == webshell::WindowEvent::Kind::CloseRequested && prevent) e.prevent_close();
  });
  auto built = build(b);
  auto& h = built.h();
  ASSERT_TRUE(h.start());
  webshell::WindowEvent close;
  close.kind = webshell::WindowEvent::Kind::CloseRequested;
  // fire_window_event returns the event after the handler has seen it, so close_prevented reports
  // whether the veto held.
  EXPECT_TRUE(h.fire_window_event("main", close).close_prevented());
  EXPECT_TRUE(h.window_snapshot("main"));
  prevent = false;
  // Window::close raises CloseRequested again, which is why kinds holds it twice. With no veto,
  // the window is then destroyed.
  ASSERT_TRUE(built.app->get_window("main")->close().ok());
  EXPECT_FALSE(h.window_snapshot("main"));
  // Closing the only window ends the loop by itself, with exit code 0.
  EXPECT_EQ(h.join(), 0);
  using K = webshell::WindowEvent::Kind;
  EXPECT_EQ(kinds, (std::vector<K>{K::CloseRequested, K::CloseRequested, K::Destroyed}));
}

// Caller code run on the main loop never takes the loop down: a posted closure's exception stops
// there, and one thrown while a caller waits for the main thread is rethrown to that caller.
TEST(HeadlessRun, ExceptionsOfMainThreadCodeStopThereOrReachTheWaitingCaller) {
  // A thrown type outside std::exception, to show that any thrown value is handled, not only
  // standard exceptions.
  struct NotStd {
    int n;
  };
  webshell::Builder b(webshell::headless::backend());
  b.plugin(webshell::plugin::GlobalShortcut{});
  auto built = build(b);
  auto& h = built.h();
  ASSERT_TRUE(h.start());
  // The loop swallows both throwing closures and goes on to run the third. The test waits for that
  // third closure, proving the loop survived.
  ASSERT_TRUE(built.app->post([] { throw std::runtime_error("posted"); }).ok());
  ASSERT_TRUE(built.app->post([] { throw NotStd{1}; }).ok());
  std::promise<void> after;
  ASSERT_TRUE(built.app->post([&] { after.set_value(); }).ok());
  after.get_future().get();

  // press_shortcut waits while the handler runs on the loop, so a handler's exception is carried
  // back and rethrown on this thread.
  auto& keys = built.app->global_shortcuts();
  ASSERT_TRUE(keys.register_shortcut(*keys.parse("Super+1"), [](const webshell::Shortcut&, webshell::ShortcutState) {
    throw std::runtime_error("handler");
  }).ok());
  ASSERT_TRUE(keys.register_shortcut(*keys.parse("Super+2"), [](const webshell::Shortcut&, webshell::ShortcutState) {
    throw NotStd{2};
  }).ok());
  // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the runtime_error.
  EXPECT_THROW(
      {
        try {
          h.press_shortcut("Super+1");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "handler");
          throw;
        }
      },
      std::runtime_error);
  // A non-standard exception comes back with its own type and value, here n equal to 2.
  try {
    h.press_shortcut("Super+2");
    ADD_FAILURE() << "nothing was thrown";
  } catch (const NotStd& e) {
    EXPECT_EQ(e.n, 2);
  }
  h.drain();  // the loop still serves
  // After four exceptions, exit still ends the loop with the code given.
  built.app->exit(4);
  EXPECT_EQ(h.join(), 4);
}

// Windows and web views share one set of labels; a closed window takes its child views along.
TEST(HeadlessLabels, OneLabelNamesOneWindowOrWebView) {
  webshell::Builder b(webshell::headless::backend());
  auto built = build(b);
  auto& app = *built.app;
  auto& h = built.h();
  ASSERT_TRUE(h.start());
  webshell::WindowConfig second;
  second.label = "second";
  // second is created at runtime, and guest-1 is a child view of it. Both take labels from the
  // same set as main.
  ASSERT_TRUE(app.create_window(second).ok());
  webshell::ChildWebviewConfig child;
  child.label = "guest-1";
  ASSERT_TRUE(app.get_window("second")->add_child_webview(child).ok());

  struct Case {
    const char* label;
    bool as_window;
    std::string error;
  };
  // Each label is refused both as a window and as a web view. The message names the kind being
  // created, not the kind that holds the label.
  const Case cases[] = {
      {"main", true, "a window labelled main already exists"},
      {"guest-1", true, "a window labelled guest-1 already exists"},
      {"main", false, "a web view labelled main already exists"},
      {"guest-1", false, "a web view labelled guest-1 already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (c.as_window ? " as window" : " as web view"));
    // Only the error text is kept, so both kinds of creation are checked the same way.
    vk::Result<void> r;
    if (c.as_window) {
      webshell::WindowConfig w;
      w.label = c.label;
      auto made = app.create_window(w);
      if (!made) r = vk::error(made.error());
    } else {
      webshell::ChildWebviewConfig v;
      v.label = c.label;
      auto made = app.get_window("main")->add_child_webview(v);
      if (!made) r = vk::error(made.error());
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // The four refused calls added nothing, leaving main and second.
  EXPECT_EQ(app.windows().size(), 2u);

  // destroy removes the window, the web view under its own label, and its child guest-1, freeing
  // all three labels at once.
  ASSERT_TRUE(app.get_window("second")->destroy().ok());
  EXPECT_EQ(app.get_window("second"), nullptr);
  EXPECT_EQ(app.get_webview("second"), nullptr);
  EXPECT_EQ(app.get_webview("guest-1"), nullptr);
  webshell::WindowConfig again;
  again.label = "guest-1";
  EXPECT_TRUE(app.create_window(again).ok());  // the label is free again

  webshell::TrayConfig tray;
  tray.id = "t";
  // Tray ids must be unique too; a second tray with id t is refused.
  ASSERT_TRUE(app.create_tray(tray).ok());
  auto twice = app.create_tray(tray);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "a tray icon with id t already exists");
  app.exit(0);
  h.join();
}

TEST(HeadlessPlugins, AnswerFromTheScriptAndRecordEachCall) {
  Script s;
  // Scripted answers are used in order. Once the two message answers are used up, the third dialog
  // answers false.
  s.message_answers = {true, false};
  // Only save_file has a scripted answer, so pick_folder below gets nullopt.
  s.save_answers = {std::filesystem::path("/tmp/a.png")};
  // The key is the normalized spelling: parsing ctrl+shift+K below matches it, and registration
  // fails with this reason.
  s.shortcut_errors["Control+Shift+k"] = "taken by another program";
  // The only monitor is named left: 1920 by 1080 at x -1920, with scale 1.5. It is therefore also
  // what primary_monitor returns.
  s.monitors = {{"left", {-1920, 0}, {1920, 1080}, 1.5}};
  webshell::Builder b(webshell::headless::backend(s));
  b.plugin(webshell::plugin::Dialog{}).plugin(webshell::plugin::GlobalShortcut{});
  auto built = build(b);
  auto& h = built.h();
  ASSERT_TRUE(h.start());
  auto& app = *built.app;

  // Dialogs block a worker while the loop keeps running.
  auto answers = std::async(std::launch::async, [&] {
    webshell::MessageDialog d{"Quit?", "Really quit", webshell::MessageDialog::Level::Warning, "Quit", "Cancel"};
    return std::vector<bool>{app.dialogs().message(d), app.dialogs().message(d), app.dialogs().message(d)};
  });
  EXPECT_EQ(answers.get(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(app.dialogs().save_file({"a.png"}), std::filesystem::path("/tmp/a.png"));
  EXPECT_EQ(app.dialogs().pick_folder(), std::nullopt);
  // count tallies records by op, and each message call leaves one record. Its detail joins title,
  // text, level and both button labels with a bar.
  EXPECT_EQ(h.count("dialog.message"), 3u);
  const auto records = h.records();
  EXPECT_NE(std::find(records.begin(), records.end(),
                      Record{"dialog.message", "", "Quit?|Really quit|warning|Quit|Cancel"}),
            records.end());

  auto& keys = app.global_shortcuts();
  auto taken = keys.register_shortcut(*keys.parse("ctrl+shift+K"), {});
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "taken by another program");
  std::atomic<int> presses = 0;
  std::thread::id handler_thread;
  ASSERT_TRUE(keys.register_shortcut(*keys.parse("Super+Escape"), [&](const webshell::Shortcut&, webshell::ShortcutState st) {
    handler_thread = std::this_thread::get_id();
    // Only Pressed counts, so the Released press below leaves presses at 1.
    presses += st == webshell::ShortcutState::Pressed;
  }).ok());
  // A shortcut that is already registered cannot be registered again.
  EXPECT_FALSE(keys.register_shortcut(*keys.parse("Super+Escape"), {}).ok());
  h.press_shortcut("Super+Escape");
  h.press_shortcut("Super+Escape", webshell::ShortcutState::Released);
  EXPECT_EQ(presses, 1);
  EXPECT_NE(handler_thread, std::this_thread::get_id());  // delivered on the loop's thread
  ASSERT_TRUE(keys.unregister(*keys.parse("Super+Escape")).ok());
  // Unregistering succeeds once; the second attempt finds nothing and fails.
  EXPECT_FALSE(keys.unregister(*keys.parse("Super+Escape")).ok());

  auto monitors = app.available_monitors();
  ASSERT_TRUE(monitors.ok());
  EXPECT_EQ(monitors->at(0).position.x, -1920);
  EXPECT_EQ((*app.primary_monitor())->scale_factor, 1.5);
  // edit_script changes the script of a running app, so the next monitor query fails.
  h.edit_script([](Script& sc) { sc.monitors_error = "no monitor"; });
  EXPECT_FALSE(app.primary_monitor().ok());

  app.exit(0);
  h.join();
}

TEST(HeadlessEvents, TrayMenuSecondInstanceAndPostRunOnTheMainThread) {
  std::vector<std::string> log;  // main thread only
  std::thread::id main_thread;
  webshell::Builder b(webshell::headless::backend());
  // The callback receives the second launch's argv and cwd. It shows main again, and the visible
  // check below relies on that, since main was hidden.
  b.plugin(webshell::plugin::SingleInstance{
      [&](const webshell::AppHandle& app, const std::vector<std::string>& argv, const std::string& cwd) {
        log.push_back("second " + argv.at(0) + " " + cwd);
        (void)app->get_window("main")->show();
      }});
  b.setup([&](const webshell::AppHandle& app) -> vk::Result<void> {
    main_thread = std::this_thread::get_id();
    // The ids toggle and quit are the targets used by fire_menu_event and the set_text record
    // below.
    auto menu = app->create_menu({webshell::MenuEntry::item("toggle", "Hide"), webshell::MenuEntry::separator(),
                                  webshell::MenuEntry::item("quit", "Quit")});
    if (!menu) return vk::error(menu.error());
    webshell::TrayConfig tray;
    tray.id = "main-tray";
    tray.tooltip = "Vorkel";
    // Tray callbacks run on the same thread that ran setup.
    tray.on_icon_event = [&](const webshell::AppHandle&, const webshell::TrayIconEvent& e) {
      EXPECT_EQ(std::this_thread::get_id(), main_thread);
      // The button is logged as its enum integer and x is cut by the int cast. A right click at
      // 640.5 therefore logs as 1 at 640.
      log.push_back("tray " + e.id + " " + std::to_string(static_cast<int>(e.button)) + " at " +
                    std::to_string(static_cast<int>(e.position.x)));
    };
    tray.on_menu_event = [&](const webshell::AppHandle&, const std::string& id) { log.push_back("menu " + id); };
    auto icon = app->create_tray(std::move(tray));
    if (!icon) return vk::error(icon.error());
    // Renaming the first item is recorded once as menu_item.set_text with target toggle.
    return (*menu)->items().at(0)->set_text("Show");
  });
  auto built = build(b);
  auto& h = built.h();
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(built.app->get_window("main")->hide().ok());

  webshell::TrayIconEvent right;
  right.button = webshell::TrayIconEvent::Button::Right;
  right.position = {640.5, 10};
  h.fire_tray_event("main-tray", right);
  h.fire_menu_event("quit");
  h.second_instance({"vorkel", "--flag"}, "/home/u");
  std::promise<std::thread::id> posted;
  // A posted closure runs on the thread that ran setup, which the promise hands back here.
  ASSERT_TRUE(built.app->post([&] { posted.set_value(std::this_thread::get_id()); }).ok());
  EXPECT_EQ(posted.get_future().get(), main_thread);
  // drain waits for queued work, so the log is complete before it is read on this thread.
  h.drain();

  EXPECT_EQ(log, (std::vector<std::string>{"tray main-tray 1 at 640", "menu quit", "second vorkel /home/u"}));
  EXPECT_TRUE(h.window_snapshot("main")->visible);
  EXPECT_EQ(h.count("menu_item.set_text", "toggle"), 1u);
  EXPECT_EQ(h.count("app.create_tray", "main-tray"), 1u);
  // restart ends the loop with code 0 and sets a flag that the test reads after join.
  built.app->restart();
  EXPECT_EQ(h.join(), 0);
  EXPECT_TRUE(h.restart_requested());
}

TEST(HeadlessWebviews, ChildViewsNavigationAndPageLoad) {
  webshell::Builder b(webshell::headless::backend());
  auto built = build(b);
  auto& h = built.h();
  ASSERT_TRUE(h.start());
  std::vector<std::string> loads;  // main thread only until join
  webshell::ChildWebviewConfig cfg;
  cfg.label = "guest-7";
  cfg.url = webshell::WebviewUrl::external("https://example.com/");
  cfg.bounds = {10, 20, 300, 200};
  cfg.data_directory = "/tmp/partition-a";
  cfg.on_navigation = [](const std::string& url) { return url.starts_with("https://"); };
  cfg.on_page_load = [&](const webshell::PageLoadEvent& e) {
    using Kind = webshell::PageLoadEvent::Kind;
    // Each page-load kind is logged as start, commit or done, followed by the URL.
    loads.push_back((e.kind == Kind::Started ? "start " : e.kind == Kind::Committed ? "commit " : "done ") + e.url);
  };
  auto view = built.app->get_window("main")->add_child_webview(cfg);
  ASSERT_TRUE(view.ok());
  EXPECT_FALSE(built.app->get_window("main")->add_child_webview(cfg).ok());  // labels are unique

  ASSERT_TRUE((*view)->navigate("http://plain.example/").ok());  // refused by the handler
  ASSERT_TRUE((*view)->navigate("https://ok.example/").ok());
  // set_size changes only width and height; the bounds keep their position 10, 20.
  ASSERT_TRUE((*view)->set_size({0.5, 1}).ok());
  ASSERT_TRUE((*view)->hide().ok());
  // Each evaluated script is kept in the snapshot's scripts list.
  ASSERT_TRUE((*view)->eval("history.back()").ok());
  auto snap = h.webview_snapshot("guest-7");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->url, "https://ok.example/");
  EXPECT_FALSE(snap->visible);
  EXPECT_EQ(snap->bounds, (webshell::LogicalRect{10, 20, 0.5, 1}));
  EXPECT_EQ(snap->data_directory, std::filesystem::path("/tmp/partition-a"));
  EXPECT_EQ(snap->scripts, std::vector<std::string>{"history.back()"});
  ASSERT_TRUE((*view)->close().ok());
  EXPECT_EQ(built.app->get_webview("guest-7"), nullptr);
  // The handle outlives the closed view, but calls through it fail.
  EXPECT_FALSE((*view)->show().ok());
  built.app->exit(0);
  h.join();
  // Only the accepted navigation produced page-load events, in the order started, committed,
  // finished. The initial URL and the refused one produced none.
  EXPECT_EQ(loads, (std::vector<std::string>{"start https://ok.example/", "commit https://ok.example/", "done https://ok.example/"}));
}

#ifdef _WIN32
// The user's known folders, the app folders named after the identifier, every part joined by a
// backslash; nothing comes from the environment the script sets.
TEST(HeadlessPaths, KnownFoldersOfTheUserAndTheIdentifier) {
  namespace fs = std::filesystem;
  struct Case {
    webshell::BaseDir dir;
    std::wstring below_home;
  };
  // Each base directory is a fixed path below the user's home. The App variants add the identifier
  // as one more folder.
  const Case cases[] = {
      {webshell::BaseDir::Config, L"\\AppData\\Roaming"},
      {webshell::BaseDir::Data, L"\\AppData\\Roaming"},
      {webshell::BaseDir::AppConfig, L"\\AppData\\Roaming\\com.example.vorkel"},
      {webshell::BaseDir::AppData, L"\\AppData\\Roaming\\com.example.vorkel"},
      {webshell::BaseDir::Cache, L"\\AppData\\Local"},
      {webshell::BaseDir::AppCache, L"\\AppData\\Local\\com.example.vorkel"},
      {webshell::BaseDir::AppLocalData, L"\\AppData\\Local\\com.example.vorkel"},
      {webshell::BaseDir::Download, L"\\Downloads"},
  };
  Script s;
  // These variables are set in the script only to show that Windows paths ignore them.
  s.env = {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}, {"TMPDIR", "/t"}};
  webshell::Builder b(webshell::headless::backend(s));
  auto built = build(b);
  auto home = built.app->path(webshell::BaseDir::Home);
  ASSERT_TRUE(home.ok()) << home.error();
  EXPECT_TRUE(home->is_absolute()) << home->string();
  for (const auto& c : cases) {
    auto p = built.app->path(c.dir);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->native(), home->native() + c.below_home);
  }

  auto temp = built.app->path(webshell::BaseDir::Temp);
  ASSERT_TRUE(temp.ok()) << temp.error();
  // Appending an empty element adds a trailing separator on both sides, so the comparison holds
  // whether or not the system's path ends in one.
  EXPECT_EQ((*temp / "").native(), (fs::temp_directory_path() / "").native());
  EXPECT_FALSE(temp->native().ends_with(L'\\')) << temp->string();
  {
    // A temporary folder past MAX_PATH: named in the form that lifts the limit, or refused with the
    // system's reason (wine refuses it).
    const std::wstring saved_tmp = _wgetenv(L"TMP") ? _wgetenv(L"TMP") : L"";
    const std::wstring saved_temp = _wgetenv(L"TEMP") ? _wgetenv(L"TEMP") : L"";
    // Two 150-character folders under C: make a path well past MAX_PATH.
    const std::wstring deep = L"C:\\" + std::wstring(150, L'a') + L"\\" + std::wstring(150, L'b');
    for (const wchar_t* name : {L"TMP", L"TEMP"}) ::SetEnvironmentVariableW(name, deep.c_str());
    auto long_temp = built.app->path(webshell::BaseDir::Temp);
    ::SetEnvironmentVariableW(L"TMP", saved_tmp.empty() ? nullptr : saved_tmp.c_str());
    ::SetEnvironmentVariableW(L"TEMP", saved_temp.empty() ? nullptr : saved_temp.c_str());
    // Both variables are restored before any assertion that could end the test early.
    if (long_temp) {
      // On success, the path comes back with the extended-length prefix in front of the deep
      // folder.
      EXPECT_EQ(long_temp->native(), L"\\\\?\\" + deep);
    } else {
      EXPECT_TRUE(long_temp.error().starts_with("could not resolve the temporary folder: ")) << long_temp.error();
      // On failure, the message must carry the system's failure reason, never its text for
      // success.
      EXPECT_EQ(long_temp.error().find("completed successfully"), std::string::npos) << long_temp.error();
    }
  }
  // Executable and Resource both name the folder that holds the test binary.
  for (const auto dir : {webshell::BaseDir::Executable, webshell::BaseDir::Resource}) {
    auto p = built.app->path(dir);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_TRUE(fs::is_regular_file(*p / "webshell_tests.exe")) << p->string();
  }

  auto ctx = context_with_main();
  // Without an identifier, plain folders still resolve, but app-specific ones fail with the
  // message checked below.
  ctx.package.identifier.clear();
  webshell::Builder nameless(webshell::headless::backend());
  auto unnamed = build(nameless, ctx);
  EXPECT_TRUE(unnamed.app->path(webshell::BaseDir::Config).ok());
  auto app_config = unnamed.app->path(webshell::BaseDir::AppConfig);
  ASSERT_FALSE(app_config.ok());
  EXPECT_EQ(app_config.error(), "the application has no identifier");
}
#else
TEST(HeadlessPaths, FollowTheEnvironmentAndTheIdentifier) {
  struct Case {
    std::map<std::string, std::string> env;
    webshell::BaseDir dir;
    std::string expected;  // empty: an error
  };
  // XDG_CONFIG_HOME counts only when absolute; rel falls back to HOME/.config. With no variables
  // set, Temp is /tmp and AppConfig fails.
  const Case cases[] = {
      {{{"HOME", "/home/u"}}, webshell::BaseDir::AppConfig, "/home/u/.config/com.example.vorkel"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}}, webshell::BaseDir::AppConfig, "/cfg/com.example.vorkel"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel"}}, webshell::BaseDir::AppConfig,
       "/home/u/.config/com.example.vorkel"},
      {{{"HOME", "/home/u"}}, webshell::BaseDir::AppLocalData, "/home/u/.local/share/com.example.vorkel"},
      {{{"HOME", "/home/u"}}, webshell::BaseDir::Download, "/home/u/Downloads"},
      {{}, webshell::BaseDir::Temp, "/tmp"},
      {{}, webshell::BaseDir::AppConfig, ""},
  };
  for (const auto& c : cases) {
    Script s;
    s.env = c.env;
    webshell::Builder b(webshell::headless::backend(s));
    auto built = build(b);
    auto p = built.app->path(c.dir);
    if (c.expected.empty()) {
      EXPECT_FALSE(p.ok());
    } else {
      ASSERT_TRUE(p.ok()) << p.error();
      EXPECT_EQ(p->string(), c.expected);
    }
  }
}
#endif

}  // namespace
