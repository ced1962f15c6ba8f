#include <lib/commands.hpp>
#include <lib/context.hpp>

#include <desktop/assets.hpp>
#include <webshell/headless.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace vorkel::config {
const AssetTable& fixture_assets();
}

namespace {

using vorkel::lib::Args;
using vorkel::lib::CommandBodies;
using webshell::headless::Answer;

struct Dispatch : ::testing::Test {
  static void SetUpTestSuite() {
    if (!vk::runtime::started()) vk::runtime::start({2, 2});
  }

  // Builds a headless app with the program's context and `bodies`, and starts its loop.
  void start(CommandBodies bodies) {
    auto slot = std::make_shared<vorkel::lib::AppSlot>();
    webshell::Builder b(webshell::headless::backend());
    b.invoke_handler(vorkel::lib::invoke_handler(std::make_shared<const CommandBodies>(std::move(bodies)), slot));
    auto ctx = vorkel::lib::create_context_on_thread(vorkel::config::fixture_assets());
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    auto built = b.build(std::move(ctx.value()));
    ASSERT_TRUE(built.ok()) << built.error();
    app = built.value();
    slot->set(app);
    ASSERT_TRUE(h().start());
  }
  void TearDown() override {
    if (app) {
      app->exit(0);
      h().join();
    }
  }
  webshell::headless::HeadlessApp& h() { return webshell::headless::of(app); }
  Answer call(const std::string& command, const std::string& json = "{}") {
    return h().call_from("main", command, json).value_or(Answer{false, "(no answer)"});
  }

  webshell::AppHandle app;
};

// Answers what it decoded, so a test sees exactly what reached the body.
vorkel::lib::BodyResult echo_hotkey(webshell::AppHandle, Args args) {
  co_return args.optional_text("shortcut").value_or("<none>");
}

TEST_F(Dispatch, NamesArgumentsBodiesAndAnswers) {
  std::atomic<int> ran{0};
  CommandBodies bodies;
  bodies.set("cua_set_stop_hotkey", echo_hotkey);
  bodies.set("window_fullscreen", [&](webshell::AppHandle, Args) -> vorkel::lib::BodyResult {
    ++ran;
    co_return nullptr;
  });
  bodies.set("locale_changed", [](webshell::AppHandle, Args a) -> vorkel::lib::BodyResult {
    co_return vk::error("Failed to save locale: " + a.text("locale"));
  });
  start(std::move(bodies));

  struct Case {
    const char* command;
    const char* json;
    Answer answer;
  };
  const Case cases[] = {
      {"close_behavior_get", "{}", {false, "Command close_behavior_get is not built yet"}},
      {"CLOSE_BEHAVIOR_GET", "{}", {false, "Command CLOSE_BEHAVIOR_GET not found"}},
      {"close_behavior_get ", "{}", {false, "Command close_behavior_get  not found"}},
      {"cua_set_stop_hotkey", "{}", {true, "\"<none>\""}},
      {"cua_set_stop_hotkey", R"({"shortcut":null,"unused":1})", {true, "\"<none>\""}},
      {"cua_set_stop_hotkey", R"({"shortcut":"Alt+S"})", {true, "\"Alt+S\""}},
      {"window_fullscreen", R"({"fullscreen":true})", {true, "null"}},
      {"window_fullscreen", R"({"fullscreen":null})",
       {false, "invalid args `fullscreen` for command `window_fullscreen`: invalid type: null, expected a boolean"}},
      {"window_fullscreen", "{}", {false, "command window_fullscreen missing required key fullscreen"}},
      {"locale_changed", R"({"locale":"de"})", {false, "Failed to save locale: de"}},
      // Argument errors come before the missing body.
      {"browser_acquire", "{}", {false, "command browser_acquire missing required key workspace"}},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.command, c.json), c.answer) << c.command << " " << c.json;
  EXPECT_EQ(ran.load(), 1);  // the bad payloads never reached the body

  webshell::Call bytes;
  bytes.command = "window_fullscreen";
  bytes.raw = true;
  bytes.bytes = {1, 2};
  bytes.call_key = app->call_key();
  bytes.window_label = bytes.webview_label = "main";
  EXPECT_EQ(h().call(bytes), (Answer{false, "command window_fullscreen expected a value for key fullscreen but the "
                                            "IPC call used a bytes payload"}));
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(Dispatch, RemotePagesReachNoProgramCommand) {
  CommandBodies bodies;
  bodies.set("cua_set_stop_hotkey", echo_hotkey);
  start(std::move(bodies));
  webshell::Call c;
  c.command = "cua_set_stop_hotkey";
  c.json = "{}";
  c.call_key = app->call_key();
  c.window_label = c.webview_label = "main";
  c.origin = webshell::Origin::remote("http://127.0.0.1:4242/");
  EXPECT_EQ(h().call(c), (Answer{false, "Command cua_set_stop_hotkey not allowed by ACL"}));
  c.origin = webshell::Origin::local_origin();
  EXPECT_EQ(h().call(c), (Answer{true, "\"<none>\""}));
}

TEST_F(Dispatch, ConcurrentCallsRunInTheirOwnTasks) {
  // Each call waits until the other has started: with serialised calls neither would answer.
  auto both = std::make_shared<std::atomic<int>>(0);
  CommandBodies bodies;
  bodies.set("browser_acquire", [both](webshell::AppHandle, Args a) -> vorkel::lib::BodyResult {
    ++*both;
    for (int i = 0; i < 500 && both->load() < 2; ++i) co_await vk::runtime::sleep_for(std::chrono::milliseconds(5));
    if (both->load() < 2) co_return vk::error("alone");
    co_return a.text("workspace");
  });
  start(std::move(bodies));
  auto first = std::async(std::launch::async, [&] { return call("browser_acquire", R"({"workspace":"a"})"); });
  auto second = std::async(std::launch::async, [&] { return call("browser_acquire", R"({"workspace":"b"})"); });
  EXPECT_EQ(first.get(), (Answer{true, "\"a\""}));
  EXPECT_EQ(second.get(), (Answer{true, "\"b\""}));
}

TEST(CommandBodiesTable, OnlyTheProgramsCommandsTakeBodies) {
  CommandBodies bodies;
  EXPECT_THROW(bodies.set("close_behavior_gets", echo_hotkey), std::logic_error);
  EXPECT_EQ(bodies.find("cua_set_stop_hotkey"), nullptr);
  bodies.set("cua_set_stop_hotkey", echo_hotkey);
  EXPECT_NE(bodies.find("cua_set_stop_hotkey"), nullptr);
}

}  // namespace

// The stop bar's Stop button: its one admitted emit reaches main's listener through the real
// access table; any other payload or event from the bar is refused.
TEST_F(Dispatch, StopBarEmitReachesMain) {
  start(CommandBodies{});
  webshell::WindowConfig bar;
  bar.label = "cua-stop-bar";
  bar.url = webshell::WebviewUrl::data("data:text/html,<button>Stop</button>");
  ASSERT_TRUE(app->create_window(bar).ok());
  auto listened = call("plugin:event|listen", R"({"event":"cua:stop-sharing","handler":3})");
  ASSERT_TRUE(listened.ok) << listened.text;

  struct Case {
    const char* json;
    Answer answer;
  };
  const Answer refused{false, "Command plugin:event|emit not allowed by ACL"};
  const Case cases[] = {
      {R"({"event":"cua:stop-sharing"})", {true, "null"}},
      {R"({"event":"cua:stop-sharing","payload":null})", {true, "null"}},
      {R"({"event":"cua:stop-sharing","payload":{"x":1}})", refused},
      {R"({"event":"zyr://sidecar-ready"})", refused},
      // Arguments that are not JSON make the whole message unreadable: refused before any check.
      {"not json", {false, "malformed message on the command channel"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h().call_from("cua-stop-bar", "plugin:event|emit", c.json), c.answer) << c.json;
  }
  auto main_view = h().webview_snapshot("main");
  ASSERT_EQ(main_view->events.size(), 2u);
  EXPECT_EQ(main_view->events[0].event, "cua:stop-sharing");
  EXPECT_EQ(main_view->events[0].payload_json, "null");
}
