/*
 * Tests the headless backend's command channel from end to end. The fixture builds an app with
 * three windows and a guest child view, an access check that records every request it sees, and an
 * invoke handler that answers known_cmd from threads of its own. Each test drives calls or raw
 * posted messages through h() and compares the Answer: the order of refusals (call key, bridge,
 * access table, unknown command, unsupported command), strict reading of message text, module
 * argument errors, which views events reach, window commands and the opener's URL scope.
 */
#include <webshell/headless.hpp>

#include <gtest/gtest.h>
#include <vk/thread_annotations.hpp>

#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace webshell::headless {
// Lets gtest print an Answer as "ok" or "error" followed by its text when an expectation fails.
void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "error ") << a.text; }
}  // namespace webshell::headless

namespace {

using webshell::AccessGrant;
using webshell::AccessRequest;
using webshell::Call;
using webshell::Origin;
using webshell::read_message_head;
using webshell::headless::Answer;

// A stand-in for the program's access table: own commands from local pages only; a few module
// commands from window `main`, local or the loopback proxy; the stop bar may emit.
std::optional<AccessGrant> check(const AccessRequest& r) {
  // Module commands a local or proxy page in window main may use; anything not listed is refused
  // even when a module has it.
  static const std::set<std::string> admitted = {
      "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",  "plugin:event|emit_to",
      "plugin:window|close", "plugin:window|minimize", "plugin:window|toggle_maximize",
      "plugin:window|is_maximized", "plugin:window|inner_size", "plugin:app|name", "plugin:app|version",
      "plugin:opener|open_url", "plugin:dialog|ask"};
  // Own commands are granted to local origins only, with the entry "local", whatever window or
  // view they come from.
  if (!r.command.starts_with("plugin:")) {
    if (r.origin.local) return AccessGrant{std::string("local")};
    return std::nullopt;
  }
  // The stop bar's emit is admitted before the window test below, with a grant that carries no
  // entries.
  if (r.window_label == "cua-stop-bar" && r.command == "plugin:event|emit") return AccessGrant{};
  if (r.window_label != "main") return std::nullopt;
  if (!r.origin.local && !r.origin.url.starts_with("http://127.0.0.1:")) return std::nullopt;
  if (!admitted.count(r.command)) return std::nullopt;
  return AccessGrant{std::string("entries")};
}

class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    webshell::Context ctx;
    // Name and version are what plugin:app|name and plugin:app|version answer below.
    ctx.package = {"Vorkel", "1.0.8", "com.example.vorkel", "", ""};
    webshell::WindowConfig main;
    main.label = "main";
    main.url = webshell::WebviewUrl::app("index.html");
    main.title = "Vorkel";
    webshell::WindowConfig tray = main;
    tray.label = "tray-menu";
    tray.url = webshell::WebviewUrl::scheme("zyr-tray://localhost/");
    webshell::WindowConfig bar = main;
    bar.label = "cua-stop-bar";
    bar.url = webshell::WebviewUrl::data("data:text/html,bar");
    ctx.windows = {main, tray, bar};
    // Records each request under mu_, so AccessCheckSeesTheCallersIdentity can count how many
    // calls reached the check.
    ctx.access_check = [this](const AccessRequest& r) {
      vk::MutexLock lock(mu_);
      seen_.push_back(r);
      return check(r);
    };
    // mailto, tel, http and https pass; OpenerScope shows file: and ftp: refused with the error
    // text.
    ctx.opener_scope = [](const std::string& url) {
      for (const char* p : {"mailto:", "tel:", "http://", "https://"})
        if (url.starts_with(p)) return true;
      return false;
    };

    webshell::Builder builder(webshell::headless::backend());
    builder.plugin(webshell::plugin::Dialog{}).plugin(webshell::plugin::Opener{});
    // While prevent_close_ is set (it always is here) a close request on main is vetoed, so the
    // window outlives plugin:window|close.
    builder.on_window_event([this](const webshell::AppHandle&, webshell::Window& w, webshell::WindowEvent& e) {
      if (e.kind == webshell::WindowEvent::Kind::CloseRequested && w.label() == "main" && prevent_close_) e.prevent_close();
    });
    builder.invoke_handler([this](webshell::Invocation& inv) {
      // Returning false hands every other command back to the shell, which answers "not found" or
      // passes it to a module.
      if (inv.call.command != "known_cmd") return false;
      // Answer later from another thread, like a task of the run time.
      vk::MutexLock lock(mu_);
      // The responder is moved into a new thread, so the answer arrives after the handler has
      // returned; TearDown joins these threads.
      workers_.emplace_back([r = std::move(inv.responder), grant = inv.grant, json = inv.call.json] {
        // "granted" when the grant carries entries (local own commands), otherwise the call's JSON
        // echoed back.
        r.resolve(grant.entries.has_value() ? "\"granted\"" : json);
      });
      return true;
    });
    auto built = builder.build(std::move(ctx));
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = *built;
    // Clears the scripted opener failure so open_url succeeds until OpenerScope sets one again.
    h().edit_script([](webshell::headless::Script& s) { s.opener_error.reset(); });
    ASSERT_TRUE(h().start());
    // A guest page inside main, as the browser-guest module adds one.
    auto guest = app_->get_window("main")->add_child_webview(
        {"guest-1", webshell::WebviewUrl::external("https://example.com/"), {0, 0, 10, 10}, std::nullopt, {}, {}});
    // guest-1 loads an external URL; the tests use it to show that child views are refused.
    ASSERT_TRUE(guest.ok());
  }

  void TearDown() override {
    // The app is stopped and its loop joined first, so the handler can no longer add threads while
    // workers_ is joined under the lock.
    app_->exit(0);
    h().join();
    vk::MutexLock lock(mu_);
    for (auto& t : workers_) t.join();
  }

  webshell::headless::HeadlessApp& h() { return webshell::headless::of(app_); }

  Call call(std::string command, std::string window, std::string webview, Origin origin, bool key_ok = true,
            std::string json = "{}") {
    Call c;
    c.command = std::move(command);
    c.json = std::move(json);
    // A false key_ok sends "forged" instead of the app's key.
    c.call_key = key_ok ? app_->call_key() : std::string("forged");
    c.window_label = std::move(window);
    c.webview_label = std::move(webview);
    c.origin = std::move(origin);
    return c;
  }

  webshell::AppHandle app_;
  vk::Mutex mu_;
  std::vector<AccessRequest> seen_ TS_GUARDED_BY(mu_);
  std::vector<std::thread> workers_ TS_GUARDED_BY(mu_);
  bool prevent_close_ = true;
};

TEST_F(Channel, OrderOfChecks) {
  const Origin local = Origin::local_origin();
  const Origin proxy = Origin::remote("http://127.0.0.1:5173/index.html");
  const Origin localhost = Origin::remote("http://localhost:5173/");
  const Origin https_loop = Origin::remote("https://127.0.0.1:5173/");
  const std::string acl = " not allowed by ACL";
  struct Case {
    std::string command, window, webview;
    Origin origin;
    bool key_ok;
    Answer expected;
  };
  // Read in order: a bad key is refused before anything else, then views without a bridge, then
  // the access table, then unknown commands (matched exactly, case and trailing space included),
  // and last admitted commands that no module has.
  const Case cases[] = {
      {"known_cmd", "main", "main", local, true, {true, "\"granted\""}},
      {"known_cmd", "main", "main", local, false, {false, "Invalid call key for command known_cmd"}},
      {"known_cmd", "main", "main", proxy, true, {false, "Command known_cmd" + acl}},
      {"unknown_cmd", "main", "main", local, true, {false, "Command unknown_cmd not found"}},
      {"Known_cmd", "main", "main", local, true, {false, "Command Known_cmd not found"}},
      {"known_cmd ", "main", "main", local, true, {false, "Command known_cmd  not found"}},
      // Guest and account views have no bridge, whatever the access table would say.
      {"known_cmd", "main", "guest-1", local, true, {false, "Command known_cmd" + acl}},
      {"known_cmd", "main", "platform-account", local, true, {false, "Command known_cmd" + acl}},
      {"plugin:app|name", "main", "guest-abc", local, true, {false, "Command plugin:app|name" + acl}},
      {"plugin:app|name", "main", "main", local, true, {true, "\"Vorkel\""}},
      {"plugin:app|version", "main", "main", proxy, true, {true, "\"1.0.8\""}},
      {"plugin:app|version", "main", "main", localhost, true, {false, "Command plugin:app|version" + acl}},
      {"plugin:app|version", "main", "main", https_loop, true, {false, "Command plugin:app|version" + acl}},
      {"plugin:window|is_maximized", "main", "main", local, true, {true, "false"}},
      {"plugin:window|is_maximized", "tray-menu", "tray-menu", local, true,
       {false, "Command plugin:window|is_maximized" + acl}},
      {"plugin:window|set_fullscreen", "main", "main", local, true,
       {false, "Command plugin:window|set_fullscreen" + acl}},
      {"plugin:nosuch|thing", "main", "main", local, true, {false, "Command plugin:nosuch|thing" + acl}},
      // Admitted, but no module of the shell has the command.
      {"plugin:dialog|ask", "main", "main", local, true,
       {false, "Command plugin:dialog|ask is not supported by this shell"}},
      {"plugin:app|name", "main", "main", local, false, {false, "Invalid call key for command plugin:app|name"}},
  };
  for (const auto& c : cases) {
    // Every call must get an answer, refusals included.
    auto answer = h().call(call(c.command, c.window, c.webview, c.origin, c.key_ok));
    ASSERT_TRUE(answer.has_value()) << c.command;
    EXPECT_EQ(*answer, c.expected) << c.command << " from " << c.window << "/" << c.webview << " " << c.origin.url;
  }
}

// The message text as a page posts it: nothing recursive touches it before the strict reader.
TEST_F(Channel, MessagesAreReadStrictlyFirst) {
  const std::string key = app_->call_key();
  // The head uses the real key, so only the part after it decides each case.
  const std::string head = "{\"k\":\"" + key + "\",\"c\":\"known_cmd\"";
  const std::string malformed = "malformed message on the command channel";
  const std::size_t deep = 100000;
  struct Case {
    std::string name, text;
    Answer expected;
  };
  const Case cases[] = {
      {"well formed", head + ",\"a\":{\"x\":[1]}}", {true, "\"granted\""}},
      {"100,000 levels", head + ",\"a\":" + std::string(deep, '[') + std::string(deep, ']') + "}", {false, malformed}},
      {"1001 levels", head + ",\"a\":" + std::string(1000, '[') + "{}" + std::string(1000, ']') + "}", {false, malformed}},
      {"unclosed", head + ",\"a\":" + std::string(deep, '['), {false, malformed}},
      {"NUL in a string", head + ",\"a\":{\"x\":\"a" + std::string(1, '\0') + "b\"}}", {false, malformed}},
      {"NUL after the value", head + "}" + std::string(1, '\0'), {false, malformed}},
      {"duplicate key in the arguments", head + ",\"a\":{\"x\":1,\"x\":2}}", {false, malformed}},
      {"duplicate command", head + ",\"c\":\"other\"}", {false, malformed}},
      {"not an object", "[\"" + key + "\"]", {false, malformed}},
      {"key not a text", "{\"k\":1,\"c\":\"known_cmd\"}", {false, malformed}},
      {"empty", "", {false, malformed}},
      {"bytes over 255", head + ",\"b\":[1,256]}", {false, "malformed bytes payload for command known_cmd"}},
  };
  for (const auto& c : cases) {
    auto a = h().post_message("main", "main", Origin::local_origin(), c.text);
    ASSERT_TRUE(a.has_value()) << c.name;
    EXPECT_EQ(*a, c.expected) << c.name;
  }
  // The program is still there.
  EXPECT_EQ(*h().call(call("plugin:app|name", "main", "main", Origin::local_origin())), (Answer{true, "\"Vorkel\""}));
}

// What a backend reads of a message before the rest: the glue's own beginning, the key then the
// command, each a strict JSON string; anything else is malformed.
TEST(MessageHead, IsTheGluesBeginningOrMalformed) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> head;  // key, command
  };
  // Only the exact start {"k":"…","c":"…" is accepted: reversed keys, spacing, a non-string key, a
  // bad escape, a lone surrogate or a raw tab are malformed. What follows the command is not read,
  // so an unclosed text still yields a head.
  const Case cases[] = {
      {R"({"k":"K","c":"plugin:app|name","a":{}})", {{"K", "plugin:app|name"}}},
      {R"({"k":"","c":"x")", {{"", "x"}}},
      {R"({"k":"K\u0041","c":"a\"b","a":)", {{"KA", "a\"b"}}},
      {R"({"k":"K","c":"cm)", std::nullopt},
      {R"({"c":"x","k":"K"})", std::nullopt},
      {R"({ "k":"K","c":"x"})", std::nullopt},
      {R"({"k":1,"c":"x"})", std::nullopt},
      {R"({"k":"K\x","c":"x"})", std::nullopt},
      {R"({"k":"\ud800","c":"x"})", std::nullopt},
      {"{\"k\":\"a\tb\",\"c\":\"x\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto head = read_message_head(c.text);
    ASSERT_EQ(head.ok(), c.head.has_value()) << c.text;
    if (head.ok()) {
      EXPECT_EQ(head->call_key, c.head->first) << c.text;
      EXPECT_EQ(head->command, c.head->second) << c.text;
    } else {
      EXPECT_EQ(head.error(), "malformed message on the command channel") << c.text;
    }
  }
}

TEST_F(Channel, AccessCheckSeesTheCallersIdentity) {
  const Origin proxy = Origin::remote("http://127.0.0.1:9/x");
  // A granted call from the proxy origin reaches the check.
  ASSERT_TRUE(h().call(call("plugin:app|name", "main", "main", proxy)).has_value());
  // Refused before the check: a bad key, and a guest view.
  ASSERT_TRUE(h().call(call("plugin:app|name", "main", "main", proxy, false)).has_value());
  ASSERT_TRUE(h().call(call("plugin:app|name", "main", "guest-1", proxy)).has_value());
  vk::MutexLock lock(mu_);
  // Only one request was recorded: the forged key and the guest view were refused before the check
  // ran.
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].command, "plugin:app|name");
  EXPECT_EQ(seen_[0].window_label, "main");
  EXPECT_EQ(seen_[0].webview_label, "main");
  EXPECT_EQ(seen_[0].origin, proxy);
}

TEST_F(Channel, ModuleArgumentErrors) {
  struct Case {
    std::string command, json;
    std::string error;
  };
  // Each error names the offending key and the command; the event-name check comes only after both
  // keys have been read.
  const Case cases[] = {
      {"plugin:event|listen", "{\"handler\":1}", "command plugin:event|listen missing required key event"},
      {"plugin:event|listen", "{\"event\":5,\"handler\":1}",
       "invalid args `event` for command `plugin:event|listen`: invalid type: integer `5`, expected a string"},
      {"plugin:event|listen", "{\"event\":\"a\",\"handler\":-1}",
       "invalid args `handler` for command `plugin:event|listen`: invalid value: integer `-1`, expected u32"},
      {"plugin:event|listen", "{\"event\":\"bad name!\",\"handler\":1}", "invalid event name: bad name!"},
      {"plugin:event|emit", "[1]", "command plugin:event|emit missing required key event"},
      {"plugin:window|inner_size", "{\"label\":\"nope\"}", "window not found: nope"},
  };
  for (const auto& c : cases) {
    auto a = h().call(call(c.command, "main", "main", Origin::local_origin(), true, c.json));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, (Answer{false, c.error})) << c.command << " " << c.json;
  }
  // A bytes payload cannot supply the event key that emit reads.
  Call raw = call("plugin:event|emit", "main", "main", Origin::local_origin());
  raw.raw = true;
  raw.bytes = {1, 2};
  EXPECT_EQ(*h().call(raw),
            (Answer{false, "command plugin:event|emit expected a value for key event but the IPC call used a bytes payload"}));
}

TEST_F(Channel, EventsReachOnlyTheProgramsOwnViews) {
  auto listen = [&](const std::string& view, const std::string& window, const std::string& event, int handler) {
    return h().call(call("plugin:event|listen", window, view, Origin::local_origin(), true,
                         "{\"event\":\"" + event + "\",\"handler\":" + std::to_string(handler) + "}"));
  };
  // Listen's answer text is the listener's id, used later by unlisten as eventId.
  auto main_id = listen("main", "main", "zyr://sidecar-ready", 7);
  ASSERT_TRUE(main_id && main_id->ok);
  // A guest cannot even register.
  EXPECT_FALSE(listen("guest-1", "main", "zyr://sidecar-ready", 8)->ok);

  // The app emits to every listening view; main's listener 7 gets the payload as sent.
  ASSERT_TRUE(app_->emit("zyr://sidecar-ready", "{\"secret\":\"s\"}").ok());
  auto main_view = h().webview_snapshot("main");
  ASSERT_EQ(main_view->events.size(), 1u);
  EXPECT_EQ(main_view->events[0].event, "zyr://sidecar-ready");
  EXPECT_EQ(main_view->events[0].payload_json, "{\"secret\":\"s\"}");
  EXPECT_EQ(main_view->events[0].handlers, std::vector<std::uint32_t>{7});
  // The guest's listen was refused, so nothing reaches it.
  EXPECT_TRUE(h().webview_snapshot("guest-1")->events.empty());

  // The stop bar's button: its emit reaches main's listener with a null payload.
  ASSERT_TRUE(listen("main", "main", "cua:stop-sharing", 9)->ok);
  // The check admits this emit from the stop bar; without a payload the listener gets null.
  auto emitted = h().call(call("plugin:event|emit", "cua-stop-bar", "cua-stop-bar", Origin::local_origin(), true,
                               "{\"event\":\"cua:stop-sharing\"}"));
  EXPECT_EQ(*emitted, (Answer{true, "null"}));
  main_view = h().webview_snapshot("main");
  ASSERT_EQ(main_view->events.size(), 2u);
  EXPECT_EQ(main_view->events[1].payload_json, "null");

  // emit_to picks one label; unlisten and a new page load drop listeners.
  EXPECT_FALSE(listen("tray-menu", "tray-menu", "zyr://x", 1)->ok);  // the tray page has no module access
  ASSERT_TRUE(app_->emit_to("tray-menu", "zyr://sidecar-ready", "null").ok());
  // Emitting only to tray-menu leaves main's count at two.
  EXPECT_EQ(h().webview_snapshot("main")->events.size(), 2u);
  auto unl = h().call(call("plugin:event|unlisten", "main", "main", Origin::local_origin(), true,
                           "{\"event\":\"zyr://sidecar-ready\",\"eventId\":" + main_id->text + "}"));
  EXPECT_EQ(*unl, (Answer{true, "null"}));
  // A load that never commits (a download, a 204) keeps the page and its listeners.
  h().page_load("main", "http://127.0.0.1:1/file.zip", false);
  ASSERT_TRUE(app_->emit("cua:stop-sharing", "null").ok());
  EXPECT_EQ(h().webview_snapshot("main")->events.size(), 3u);
  // A committed load drops every listener, so neither of the two emits below arrives and the count
  // stays three.
  h().page_load("main", "index.html");
  ASSERT_TRUE(app_->emit("zyr://sidecar-ready", "1").ok());
  ASSERT_TRUE(app_->emit("cua:stop-sharing", "null").ok());
  EXPECT_EQ(h().webview_snapshot("main")->events.size(), 3u);

  // An invalid event name and a payload that is not JSON are both refused by emit.
  EXPECT_FALSE(app_->emit("bad event", "null").ok());
  EXPECT_FALSE(app_->emit("zyr://x", "{not json").ok());
}

TEST_F(Channel, WindowCommandsActOnTheCallersWindow) {
  auto run = [&](const std::string& cmd) {
    return *h().call(call("plugin:window|" + cmd, "main", "main", Origin::local_origin()));
  };
  // Each command acts on the calling window, main, with no label in its arguments.
  EXPECT_EQ(run("toggle_maximize"), (Answer{true, "null"}));
  EXPECT_EQ(run("is_maximized"), (Answer{true, "true"}));
  EXPECT_EQ(run("minimize"), (Answer{true, "null"}));
  EXPECT_TRUE(h().window_snapshot("main")->minimized);
  // 800 by 600 are WindowConfig's default inner size.
  EXPECT_EQ(run("inner_size"), (Answer{true, "{\"height\":600,\"width\":800}"}));
  // Close raises close-requested; the hook keeps main open.
  EXPECT_EQ(run("close"), (Answer{true, "null"}));
  EXPECT_TRUE(h().window_snapshot("main").has_value());
}

TEST_F(Channel, OpenerScope) {
  auto open = [&](const std::string& json) {
    return *h().call(call("plugin:opener|open_url", "main", "main", Origin::local_origin(), true, json));
  };
  EXPECT_EQ(open("{\"url\":\"mailto:a@b.c\"}"), (Answer{true, "null"}));
  EXPECT_EQ(open("{\"url\":\"https://example.com/\"}"), (Answer{true, "null"}));
  EXPECT_EQ(open("{\"url\":\"file:///etc/passwd\"}"), (Answer{false, "Not allowed to open url file:///etc/passwd"}));
  EXPECT_EQ(open("{\"url\":\"ftp://x/\",\"with\":\"firefox\"}"),
            (Answer{false, "Not allowed to open url ftp://x/ with firefox"}));
  // Only the two in-scope URLs reached the opener; refused ones were stopped before it.
  EXPECT_EQ(h().count("opener.open_url"), 2u);
  h().edit_script([](webshell::headless::Script& s) { s.opener_error = "no handler"; });
  // The scripted failure becomes the answer's error text unchanged.
  EXPECT_EQ(open("{\"url\":\"tel:123\"}"), (Answer{false, "no handler"}));
}

}  // namespace
