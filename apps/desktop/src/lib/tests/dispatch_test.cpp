/*
 * Tests the command dispatcher end to end through a headless shell: which calls reach a body, what
 * answer text each gets, which origins and windows the access table admits, and that calls run
 * concurrently. The Dispatch fixture starts the shell with the program's modules off and a table
 * chosen per test, then sends calls by name with JSON arguments and compares the Answer. A
 * separate test runs check_commands on the program's table and on bad tables for their exact fault
 * text, while static asserts pin the compile-time rules a body must meet.
 */
#include <lib/commands.hpp>
#include <lib/program_commands.hpp>
#include <lib/testing/shell_fixture.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace {

using vorkel::lib::BodyResult;
using vorkel::lib::Command;
using vorkel::lib::command;
using webshell::AppHandle;
using webshell::headless::Answer;

// The program's context and dispatcher over a table of the test's own, without the program's modules.
struct Dispatch : ::testing::Test {
  // Called once per test before call or h(); the table is stored in the fixture first, then handed
  // to the shell, which is started at once.
  void start(std::vector<Command> commands) {
    table = std::move(commands);
    shelltest::ShellOptions o;
    o.modules = false;
    o.commands = table;
    shell.emplace(std::filesystem::path(), std::move(o));
    // A shell that failed to start fails the test here, before app is read from it.
    ASSERT_TRUE(shell->started);
    app = shell->app;
  }
  // Shuts the shell down explicitly while table is still alive.
  void TearDown() override { shell.reset(); }
  webshell::headless::HeadlessApp& h() { return shell->h(); }
  // Defaults to an empty JSON object, so a call without arguments still sends an object.
  Answer call(const std::string& name, const std::string& json = "{}") { return shell->call(name, json); }

  std::vector<Command> table;  // outlives the shell
  // Declared after table, so member destruction also ends the shell before the table.
  std::optional<shelltest::Shell> shell;
  webshell::AppHandle app;
};

// Answers what it decoded, so a test sees exactly what reached the body.
BodyResult echo_hotkey(AppHandle, std::optional<std::string> shortcut) { co_return shortcut.value_or("<none>"); }

TEST_F(Dispatch, NamesArgumentsBodiesAndAnswers) {
  std::atomic<int> ran{0};
  start({
      command("cua_set_stop_hotkey", {"shortcut"}, echo_hotkey),
      command("window_fullscreen", {"fullscreen"},
              [&](AppHandle, bool) -> BodyResult {
                ++ran;
                co_return nullptr;
              }),
      command("locale_changed", {"locale"},
              [](AppHandle, std::string locale) -> BodyResult {
                co_return vk::error("Failed to save locale: " + locale);
              }),
  });

  struct Case {
    const char* command;
    const char* json;
    Answer answer;
  };
  // A successful answer is the body's value as JSON text, so a string comes back quoted and
  // nullptr as null; a body error is passed through as its message. An unknown name is echoed
  // verbatim, so the trailing space gives two spaces in the text.
  const Case cases[] = {
      // A program command outside the table is not served.
      {"close_behavior_get", "{}", {false, "Command close_behavior_get not found"}},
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
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.command, c.json), c.answer) << c.command << " " << c.json;
  EXPECT_EQ(ran.load(), 1);  // the bad payloads never reached the body

  // A raw call built by hand with the caller fields that call() fills in for a JSON call: the
  // app's call key and the main window and webview.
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

// The same call is refused from a remote origin and answered from the local one, so the refusal
// comes from the origin alone.
TEST_F(Dispatch, RemotePagesReachNoProgramCommand) {
  start({command("cua_set_stop_hotkey", {"shortcut"}, echo_hotkey)});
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
  start({command("browser_acquire", {"workspace"}, [both](AppHandle, std::string workspace) -> BodyResult {
    ++*both;
    // Polls every 5 ms for up to 500 rounds, about 2.5 s, until both calls have entered; a call
    // still alone after that answers the error "alone".
    for (int i = 0; i < 500 && both->load() < 2; ++i) co_await vk::runtime::sleep_for(std::chrono::milliseconds(5));
    if (both->load() < 2) co_return vk::error("alone");
    co_return workspace;
  })});
  // std::launch::async sends each call from its own thread, so neither call waits for the other to
  // be sent.
  auto first = std::async(std::launch::async, [&] { return call("browser_acquire", R"({"workspace":"a"})"); });
  auto second = std::async(std::launch::async, [&] { return call("browser_acquire", R"({"workspace":"b"})"); });
  EXPECT_EQ(first.get(), (Answer{true, "\"a\""}));
  EXPECT_EQ(second.get(), (Answer{true, "\"b\""}));
}

// A declaration whose keys and body parameters disagree does not compile.
using TwoParams = BodyResult (*)(AppHandle, bool, std::string);
// BodyTaking holds when the body takes exactly that many parameters after the AppHandle.
static_assert(vorkel::lib::BodyTaking<TwoParams, 2>);
static_assert(!vorkel::lib::BodyTaking<TwoParams, 1>);  // a parameter without a key
static_assert(!vorkel::lib::BodyTaking<TwoParams, 3>);  // a key without a parameter
static_assert(!vorkel::lib::TypedBody<BodyResult (*)(AppHandle, float)>);  // no kind reads a float
static_assert(!vorkel::lib::TypedBody<BodyResult (*)(bool)>);              // the app comes first
static_assert(!vorkel::lib::TypedBody<std::string (*)(AppHandle, bool)>);  // answers no body result

// The program's table passes; each bad table then reports its fault with the command's name and,
// where it applies, the key.
TEST(CommandTable, TheProgramsTableIsCheckedAndFaultsAreNamed) {
  using vorkel::lib::ArgKind;
  EXPECT_TRUE(vorkel::lib::check_commands(vorkel::lib::program_commands()).ok());

  const auto none = [](AppHandle) -> BodyResult { co_return nullptr; };
  const auto flag = [](AppHandle, bool) -> BodyResult { co_return nullptr; };
  const auto flags = [](AppHandle, bool, bool) -> BodyResult { co_return nullptr; };
  // A type-erased body, so the table below can pair it with a hand-built Enum key that lists no
  // names.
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
  // ASSERT_FALSE stops the test at the first table that checks clean.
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
  // An empty table: this test uses only the built-in event commands and the access table.
  start({});
  webshell::WindowConfig bar;
  bar.label = "cua-stop-bar";
  bar.url = webshell::WebviewUrl::data("data:text/html,<button>Stop</button>");
  ASSERT_TRUE(app->create_window(bar).ok());
  // main listens for the stop event, so the emits below have a listener whose recorded events the
  // test reads at the end.
  auto listened = call("plugin:event|listen", R"({"event":"cua:stop-sharing","handler":3})");
  ASSERT_TRUE(listened.ok) << listened.text;

  struct Case {
    const char* json;
    Answer answer;
  };
  // The refusal names the command, not the event or payload, so every refused emit gives the same
  // text.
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
    // call_from sends as the stop bar's webview, which is the caller the access table checks.
    EXPECT_EQ(h().call_from("cua-stop-bar", "plugin:event|emit", c.json), c.answer) << c.json;
  }
  auto main_view = h().webview_snapshot("main");
  // Two events: the admitted emits without a payload and with null; the refused and malformed ones
  // add nothing.
  ASSERT_EQ(main_view->events.size(), 2u);
  EXPECT_EQ(main_view->events[0].event, "cua:stop-sharing");
  // An absent payload is delivered as JSON null.
  EXPECT_EQ(main_view->events[0].payload_json, "null");
}
