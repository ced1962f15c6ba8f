#include <lib/commands.hpp>
#include <lib/context.hpp>
#include <lib/program_commands.hpp>

#include <desktop/assets.hpp>
#include <webshell/headless.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace vorkel::config {
const AssetTable& fixture_assets();
}

namespace {

using vorkel::lib::BodyResult;
using vorkel::lib::CommandBodies;
using webshell::AppHandle;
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
BodyResult echo_hotkey(AppHandle, std::optional<std::string> shortcut) { co_return shortcut.value_or("<none>"); }

TEST_F(Dispatch, NamesArgumentsBodiesAndAnswers) {
  std::atomic<int> ran{0};
  CommandBodies bodies;
  bodies.set("cua_set_stop_hotkey", echo_hotkey);
  bodies.set("window_fullscreen", [&](AppHandle, bool) -> BodyResult {
    ++ran;
    co_return nullptr;
  });
  bodies.set("locale_changed", [](AppHandle, std::string locale) -> BodyResult {
    co_return vk::error("Failed to save locale: " + locale);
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
  bodies.set("browser_acquire", [both](AppHandle, std::string workspace) -> BodyResult {
    ++*both;
    for (int i = 0; i < 500 && both->load() < 2; ++i) co_await vk::runtime::sleep_for(std::chrono::milliseconds(5));
    if (both->load() < 2) co_return vk::error("alone");
    co_return workspace;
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
  // A body taking other parameters than the command's is refused when it is set, not when called.
  const auto flag = [](AppHandle, bool) -> BodyResult { co_return nullptr; };
  const auto two = [](AppHandle, std::optional<std::string>, bool) -> BodyResult { co_return nullptr; };
  using vorkel::close_behavior::ClosePromptDecision;
  const auto decision = [](AppHandle, ClosePromptDecision) -> BodyResult { co_return nullptr; };
  const auto respond = [](AppHandle, ClosePromptDecision, bool, bool) -> BodyResult { co_return nullptr; };
  EXPECT_THROW(bodies.set("cua_set_stop_hotkey", flag), std::logic_error);
  EXPECT_THROW(bodies.set("cua_set_stop_hotkey", two), std::logic_error);
  EXPECT_THROW(bodies.set("close_behavior_set", decision), std::logic_error);  // another enumeration
  EXPECT_NO_THROW(bodies.set("close_prompt_respond", respond));
}

// A declaration whose keys and body parameters disagree does not compile.
using TwoParams = BodyResult (*)(AppHandle, bool, std::string);
static_assert(vorkel::lib::BodyTaking<TwoParams, 2>);
static_assert(!vorkel::lib::BodyTaking<TwoParams, 1>);  // a parameter without a key
static_assert(!vorkel::lib::BodyTaking<TwoParams, 3>);  // a key without a parameter
static_assert(!vorkel::lib::TypedBody<BodyResult (*)(AppHandle, float)>);  // no kind reads a float
static_assert(!vorkel::lib::TypedBody<BodyResult (*)(bool)>);              // the app comes first
static_assert(!vorkel::lib::TypedBody<std::string (*)(AppHandle, bool)>);  // answers no body result

TEST(CommandTable, TheProgramsTableIsCheckedAndFaultsAreNamed) {
  using vorkel::lib::ArgKind;
  using vorkel::lib::Command;
  using vorkel::lib::command;
  EXPECT_TRUE(vorkel::lib::check_commands(vorkel::lib::program_commands()).ok());

  const auto none = [](AppHandle) -> BodyResult { co_return nullptr; };
  const auto flag = [](AppHandle, bool) -> BodyResult { co_return nullptr; };
  const auto flags = [](AppHandle, bool, bool) -> BodyResult { co_return nullptr; };
  const vorkel::lib::Body erased = vorkel::lib::erase_body(flag);
  struct Case {
    std::vector<Command> table;
    const char* fault;
  };
  const Case cases[] = {
      {{command("a", none), command("b", {"on"}, flag), command("a", none)}, "command `a`: declared twice"},
      {{command("", none)}, "command ``: not a plain name"},
      {{command("a b", none)}, "command `a b`: not a plain name"},
      {{command("a", {"on "}, flag)}, "command `a`: key `on ` is not a plain name"},
      {{command("a", {"on", "on"}, flags)}, "command `a`: key `on` is given twice"},
      {{Command{{"a", {}}, nullptr}}, "command `a`: no body"},
      {{Command{{"a", {{"choice", ArgKind::Enum}}}, erased}}, "command `a`: enumeration `choice` has no names"},
  };
  for (const Case& c : cases) {
    const auto checked = vorkel::lib::check_commands(c.table);
    ASSERT_FALSE(checked.ok()) << c.fault;
    EXPECT_EQ(checked.error(), c.fault);
  }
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
