/*
 * Checks that run() builds the program on a spy around the headless backend, serves only the
 * command table it is given, hands the updater the feed it is given, and ends start failures with
 * status 101. SpyBackend records in build() what the builder passed (plugins, schemes, states,
 * hooks, context), forwards to the inner backend and fulfils a promise with the built handle.
 * Because run() blocks in the event loop, each test runs it on its own thread, waits for the
 * handle through that promise, and must call exit(0) and then join that thread before reading what
 * the spy or the log captured.
 */
#include <lib/run.hpp>

#include "minisign_signer.hpp"
#include "test_server.hpp"
#include "update_manifest.hpp"

#include <updater_plugin.hpp>
#include <vk/json.hpp>
#include <vk/testing/steps.hpp>
#include <webshell/headless.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vorkel::config {
// Declared without its header; the same table is passed to run() and handed to the context
// factory.
const AssetTable& fixture_assets();
}

namespace {

using webshell::headless::Answer;

// Empty states; only whether they are registered before the build is checked.
struct SidecarStub {};
struct BrowserGuestsStub {};
struct FileBridgeStub {};

// What the builder handed the backend, captured before the app exists.
struct Seen {
  std::vector<std::size_t> plugins;  // variant indexes, in order
  std::vector<std::string> schemes;
  // True only when all three stub states were already managed when build() ran.
  bool states_before_build = false;
  // Each flag tells whether that hook was non-empty in the parts.
  bool invoke = false, setup = false, window_event = false, run_event = false;
  webshell::Context context;
};

// The promise is fulfilled only when the inner build succeeds, so after a failed build a waiter
// times out instead of getting a handle.
class SpyBackend : public webshell::Backend {
 public:
  explicit SpyBackend(std::shared_ptr<webshell::Backend> inner) : inner_(std::move(inner)) {}
  // Everything is read from parts before parts is moved into the inner build, which leaves it
  // unusable.
  vk::Result<webshell::AppHandle> build(webshell::AppParts parts) override {
    for (const auto& p : parts.plugins) seen.plugins.push_back(p.index());
    for (const auto& [name, handler] : parts.schemes) seen.schemes.push_back(name);
    seen.states_before_build = parts.states->try_get<SidecarStub>() && parts.states->try_get<BrowserGuestsStub>() &&
                               parts.states->try_get<FileBridgeStub>();
    seen.invoke = static_cast<bool>(parts.invoke);
    seen.setup = static_cast<bool>(parts.setup);
    seen.window_event = static_cast<bool>(parts.window_event);
    seen.run_event = static_cast<bool>(parts.run_event);
    seen.context = parts.context;
    auto r = inner_->build(std::move(parts));
    // One successful build per spy: a second set_value on the same promise would throw
    // std::future_error.
    if (r) built.set_value(r.value());
    return r;
  }
  Seen seen;
  std::promise<webshell::AppHandle> built;

 private:
  std::shared_ptr<webshell::Backend> inner_;
};

// Keeps the real assembled modules but swaps in stub states, a setup hook and a run-event hook
// that write to log, so a test can read the order in which they ran.
vorkel::lib::Assembly test_assembly(std::vector<std::string>* log) {
  vorkel::lib::Assembly a = vorkel::lib::assemble_modules();
  a.manage_service_states = [](webshell::Builder& b) {
    b.manage(std::make_shared<SidecarStub>());
    b.manage(std::make_shared<BrowserGuestsStub>());
    b.manage(std::make_shared<FileBridgeStub>());
  };
  a.setup = [log](const webshell::AppHandle& app) -> vk::Result<void> {
    // Setup records whether `main` already exists when it runs and whether states managed before
    // the build are visible to it.
    log->push_back(app->get_window("main") ? "setup with main" : "setup without main");
    log->push_back(app->try_state<SidecarStub>() ? "states there" : "states missing");
    return {};
  };
  a.run_event = [log](const webshell::AppHandle&, const webshell::RunEvent& e) {
    if (e.kind == webshell::RunEvent::Kind::Ready) log->push_back("ready");
    if (e.kind == webshell::RunEvent::Kind::Exit) log->push_back("exit");
  };
  return a;
}

// A table of its own, so the answer shows the dispatcher serves the table run() is given.
const std::vector<vorkel::lib::Command> kEchoTable = {
    vorkel::lib::command("browser_acquire", {"workspace"},
                         [](webshell::AppHandle, std::string workspace) -> vorkel::lib::BodyResult {
                           // The `workspace` value is taken from the call's JSON, so
                           // {"workspace":"w"} answers "echo w".
                           co_return "echo " + workspace;
                         }),
};

// The app the spy saw built (null when it was not within 10 s), once its loop runs: the configured
// windows exist then.
webshell::AppHandle running_app(SpyBackend& spy) {
  // A promise gives out its future only once, so running_app can be used once per spy.
  auto built = spy.built.get_future();
  // Returns null after 10 s so the caller's assertion fails instead of the test hanging.
  if (built.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return nullptr;
  webshell::AppHandle app = built.get();
  auto& h = webshell::headless::of(app);
  // Windows are made once the loop runs, after build, so this polls every 2 ms for up to 10 s.
  EXPECT_TRUE(vk::testing::eventually([&] { return h.window_snapshot("main").has_value(); },
                                      std::chrono::seconds(10), std::chrono::milliseconds(2)))
      << "no window `main` within 10 s";
  return app;
}

TEST(Run, StartsOnTheHeadlessBackendInOrder) {
  auto spy = std::make_shared<SpyBackend>(webshell::headless::backend());
  std::vector<std::string> log;  // main thread only, read after the loop ended
  vorkel::lib::RunOptions opts{spy, &vorkel::config::fixture_assets(), nullptr, [&] { return test_assembly(&log); },
                               kEchoTable};
  std::promise<int> code;
  // run() returns only after the loop ends; its exit status comes back through the promise.
  std::thread main_thread([&] { code.set_value(vorkel::lib::run(opts)); });
  webshell::AppHandle app = running_app(*spy);
  ASSERT_TRUE(app) << "the app was not built within 10 s";
  auto& h = webshell::headless::of(app);
  h.drain();

  const auto answer = h.call_from("main", "browser_acquire", R"({"workspace":"w"})");
  // The string result is JSON-encoded in the answer, hence the quotes.
  EXPECT_EQ(answer, (Answer{true, "\"echo w\""}));
  // The program's commands outside the table given are not served.
  EXPECT_EQ(h.call_from("main", "close_behavior_get"), (Answer{false, "Command close_behavior_get not found"}));
  EXPECT_EQ(h.call_from("main", "no_such_command"), (Answer{false, "Command no_such_command not found"}));
  ASSERT_TRUE(h.window_snapshot("main").has_value());
  // The minimum size comes from the window configuration, not from anything this test sets.
  EXPECT_EQ(h.window_snapshot("main")->config.min_size, (webshell::LogicalSize{900, 600}));

  // A second launch with arguments {"vorkel"} and working folder "/" should show, unminimize and
  // focus `main` exactly once each.
  h.second_instance({"vorkel"}, "/");
  EXPECT_EQ(h.count("window.show", "main"), 1u);
  EXPECT_EQ(h.count("window.unminimize", "main"), 1u);
  EXPECT_EQ(h.count("window.set_focus", "main"), 1u);

  // Seen and log are written on the loop thread, so they are read only after exit and join.
  app->exit(0);
  main_thread.join();
  EXPECT_EQ(code.get_future().get(), 0);

  const Seen& s = spy->seen;
  using P = webshell::Plugin;
  // The expected list is built from the variant index of a default-constructed alternative, so
  // both order and kind are compared.
  EXPECT_EQ(s.plugins, (std::vector<std::size_t>{P(webshell::plugin::Dialog{}).index(),
                                                 P(webshell::plugin::Opener{}).index(),
                                                 P(webshell::plugin::Updater{}).index(),
                                                 P(webshell::plugin::GlobalShortcut{}).index(),
                                                 P(webshell::plugin::SingleInstance{}).index()}));
  EXPECT_EQ(s.schemes, std::vector<std::string>{"zyr-tray"});
  EXPECT_TRUE(s.states_before_build);
  EXPECT_TRUE(s.invoke && s.setup && s.window_event && s.run_event);
  EXPECT_EQ(s.context.package.version, "1.0.8");
  EXPECT_EQ(s.context.package.identifier, "com.halvorin.vorkel");
  ASSERT_EQ(s.context.windows.size(), 1u);
  EXPECT_EQ(s.context.windows[0].label, "main");
  EXPECT_EQ(s.context.windows[0].url, webshell::WebviewUrl::app("index.html"));
  // The order shows setup ran with `main` and the managed states already present, then Ready, then
  // Exit.
  EXPECT_EQ(log, (std::vector<std::string>{"setup with main", "states there", "ready", "exit"}));
}

TEST(Run, ContextAnswersFromTheConfiguration) {
  auto spy = std::make_shared<SpyBackend>(webshell::headless::backend());
  std::vector<std::string> log;
  vorkel::lib::RunOptions opts{spy, &vorkel::config::fixture_assets(), nullptr, [&] { return test_assembly(&log); }};
  std::thread main_thread([&] { vorkel::lib::run(opts); });
  auto built = spy->built.get_future();
  // Only the build is awaited; the context is readable from the handle without waiting for
  // windows.
  ASSERT_EQ(built.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  webshell::AppHandle app = built.get();
  const auto& ctx = app->context();
  ASSERT_TRUE(ctx.access_check && ctx.opener_scope && ctx.assets);
  EXPECT_TRUE(ctx.opener_scope("https://example.com/"));
  EXPECT_FALSE(ctx.opener_scope("file:///etc/passwd"));
  // The same command from a local origin is admitted for the `main` window and refused for
  // `tray-menu`.
  EXPECT_TRUE(ctx.access_check({"plugin:window|minimize", "main", "main", webshell::Origin::local_origin()}));
  EXPECT_FALSE(ctx.access_check({"plugin:window|minimize", "tray-menu", "tray-menu", webshell::Origin::local_origin()}));
  // The asset lookup answers for a path of the page, here with an HTML MIME type.
  const auto page = ctx.assets("/settings");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->mime_type, "text/html");
  app->exit(0);
  main_thread.join();
}

// The updater reads the feed and key it is given, not those built into the program: the page's check
// finds the feed's release, which only that key could have signed.
TEST(Run, TheUpdaterReadsTheFeedGiven) {
  // The feed serves TLS under a test CA, and the updater trusts it through ca_file in the feed
  // settings.
  vk::http::testing::TestCa ca;
  vk::http::testing::TestServer feed(&ca);
  vk::minisign::testing::Signer signer;
  const std::string package = "the setup program";
  // The manifest names a version above the current one and carries the signer's signature over the
  // package body.
  feed.route("/latest.json", vk::http::testing::Reply{.body = webshell::updater::testing::update_manifest(
                                                          "99.1.0", feed.url("/setup.exe"), signer.sign(package),
                                                          webshell::updater::default_target())});
  feed.route("/setup.exe", vk::http::testing::Reply{.body = package});

  auto spy = std::make_shared<SpyBackend>(webshell::headless::backend());
  std::vector<std::string> log;
  vorkel::lib::RunOptions opts{spy, &vorkel::config::fixture_assets(), nullptr, [&] { return test_assembly(&log); }};
  // Public key, feed URLs and settings replace those built into the program.
  opts.update_feed = vorkel::lib::UpdateFeed{
      signer.public_key_base64(), {feed.url("/latest.json")}, vorkel::updater::FeedSettings{.ca_file = ca.ca_file()}};
  std::thread main_thread([&] { vorkel::lib::run(opts); });
  webshell::AppHandle app = running_app(*spy);
  ASSERT_TRUE(app) << "the app was not built within 10 s";
  auto& h = webshell::headless::of(app);
  // Whatever fails below, the loop ends and its thread is joined.
  struct Stop {
    webshell::AppHandle app;
    std::thread& loop;
    ~Stop() {
      app->exit(0);
      loop.join();
    }
  } stop{app, main_thread};

  // A 30 s timeout, since the check makes a real request to the feed.
  const auto found = h.call_from("main", "plugin:updater|check", "{}", std::chrono::seconds(30));
  ASSERT_TRUE(found) << "no answer to the check within 30 s";
  ASSERT_TRUE(found->ok) << found->text;
  const auto v = vk::json::parse_lenient(found->text);
  ASSERT_TRUE(v && v->is_object()) << found->text;
  EXPECT_EQ((*v)["version"], "99.1.0");
  // The current version is taken from the package context.
  EXPECT_EQ((*v)["currentVersion"], "1.0.8");
  // The package downloads and passes the check against that key.
  EXPECT_EQ(h.call_from("main", "plugin:updater|download", R"({"rid":)" + (*v)["rid"].dump() + "}",
                        std::chrono::seconds(30)),
            (Answer{true, "null"}));
}

// The context factory ignores the asset table and returns whatever fail gives or throws; no
// assembly is passed.
vorkel::lib::RunOptions failing_context(std::function<vk::Result<webshell::Context>()> fail) {
  return {webshell::headless::backend(), &vorkel::config::fixture_assets(),
          [fail](const vorkel::config::AssetTable&) { return fail(); }, nullptr};
}

TEST(RunDeathTest, StartFailuresEndWithStatus101) {
  // The threadsafe style re-runs the test binary for each death test instead of forking a process
  // that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto refused = failing_context([]() -> vk::Result<webshell::Context> {
    return vk::error("pattern does not compile");
  });
  EXPECT_EXIT(vorkel::lib::run(refused), ::testing::ExitedWithCode(101),
              "Failed to create the application context: pattern does not compile");

  const auto thrown = failing_context([]() -> vk::Result<webshell::Context> {
    // A thrown exception ends the same way as an error result, with the same message prefix.
    throw std::runtime_error("icon table damaged");
  });
  EXPECT_EXIT(vorkel::lib::run(thrown), ::testing::ExitedWithCode(101),
              "Failed to create the application context: icon table damaged");

  webshell::headless::Script broken;
  // Makes the headless backend's build fail with this text.
  broken.build_error = "no display";
  const vorkel::lib::RunOptions unbuildable{webshell::headless::backend(broken), &vorkel::config::fixture_assets(),
                                            nullptr, nullptr};
  EXPECT_EXIT(vorkel::lib::run(unbuildable), ::testing::ExitedWithCode(101),
              "Failed to build the application: no display");

  // A table with a fault is refused before anything is built.
  static const std::vector<vorkel::lib::Command> twice = {kEchoTable[0], kEchoTable[0]};
  // The same command declared twice makes run() exit before any build.
  vorkel::lib::RunOptions faulty{webshell::headless::backend(), &vorkel::config::fixture_assets(), nullptr, nullptr,
                                 twice};
  EXPECT_EXIT(vorkel::lib::run(faulty), ::testing::ExitedWithCode(101), "command `browser_acquire`: declared twice");
}

}  // namespace
