// Every module command the access table admits reaches a module of the shell: it is served, or it
// answers that this platform has no such piece. Walked through the headless backend with the program's
// own context, so a command added to the table without a module behind it shows up here.
#include <lib/testing/shell_fixture.hpp>

#include <desktop/access.hpp>
#include <sidecar/state.hpp>
#include <tray_menu/tray_icon.hpp>
#include <vk/testing/steps.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace {

using nlohmann::json;
using webshell::headless::Answer;

struct ModuleCommands : ::testing::Test {
  void SetUp() override {
    shelltest::ShellOptions o;
    o.modules = false;
    o.script.env = {{"HOME", "/home/u"}};
    o.script.monitors = {{std::string("left"), {0, 0}, {1920, 1080}, 1.0},
                         {std::string("right"), {1920, 0}, {1280, 1024}, 1.0}};
    o.script.cursor = {1930, 5};
    // The program's close policy keeps `main`; here a hook that only keeps it stands in for it.
    o.window_event = [this](const webshell::AppHandle&, webshell::Window& w, webshell::WindowEvent& e) {
      if (w.label() == "main" && e.kind == webshell::WindowEvent::Kind::CloseRequested) {
        e.prevent_close();
        ++close_requests;
      }
    };
    shell.emplace(std::filesystem::path(), std::move(o));
    ASSERT_TRUE(shell->started);
    app = shell->app;
  }
  void TearDown() override { shell.reset(); }
  webshell::headless::HeadlessApp& h() { return shell->h(); }
  Answer call(const std::string& command, const json& args = json::object()) { return shell->call(command, args.dump()); }

  std::optional<shelltest::Shell> shell;
  webshell::AppHandle app;
  std::atomic<int> close_requests{0};
  vk::testing::ScratchDir scratch;
};

// Arguments for the commands that need some; every other command is called with {}. Resource ids
// count from 1: the walk starts with a menu (1), a check item (2), an item (3) and the tray icon
// "gone" (4) made beforehand; the images made first in key order are 5 to 7, the menu item the walk
// makes is 8 and its tray icon "walk" 9.
std::map<std::string, json> arguments(const std::filesystem::path& icon_file) {
  const auto icon = vorkel::tray_menu::embedded_app_icon();
  vk::testing::write_file(icon_file, std::string(icon.begin(), icon.end()));
  return {
      {"plugin:image|from_bytes", {{"bytes", std::vector<std::uint8_t>(icon.begin(), icon.end())}}},
      {"plugin:image|from_path", {{"path", icon_file.string()}}},
      {"plugin:image|new", {{"rgba", {0, 0, 0, 0}}, {"width", 1}, {"height", 1}}},
      {"plugin:image|rgba", {{"rid", 7}}},
      {"plugin:image|size", {{"rid", 5}}},
      {"plugin:resources|close", {{"rid", 6}}},
      {"plugin:menu|append", {{"rid", 1}, {"items", {3}}}},
      {"plugin:menu|get", {{"rid", 1}, {"id", "c"}}},
      {"plugin:menu|insert", {{"rid", 1}, {"items", {2}}, {"position", 0}}},
      {"plugin:menu|is_checked", {{"rid", 2}}},
      {"plugin:menu|is_enabled", {{"rid", 3}}},
      {"plugin:menu|items", {{"rid", 1}}},
      {"plugin:menu|new", {{"kind", "MenuItem"}}},
      {"plugin:menu|popup", {{"rid", 1}}},
      {"plugin:menu|prepend", {{"rid", 1}, {"items", json::array()}}},
      {"plugin:menu|remove", {{"rid", 1}, {"item", 3}}},
      {"plugin:menu|remove_at", {{"rid", 1}, {"position", 0}}},
      {"plugin:menu|set_accelerator", {{"rid", 3}, {"accelerator", "Control+k"}}},
      {"plugin:menu|set_checked", {{"rid", 2}, {"checked", true}}},
      {"plugin:menu|set_enabled", {{"rid", 3}, {"enabled", true}}},
      {"plugin:menu|set_text", {{"rid", 3}, {"text", "t"}}},
      {"plugin:menu|text", {{"rid", 3}}},
      {"plugin:event|emit", {{"event", "x"}}},
      {"plugin:event|emit_to", {{"target", "main"}, {"event", "x"}}},
      {"plugin:event|listen", {{"event", "x"}, {"handler", 1}}},
      {"plugin:event|unlisten", {{"event", "x"}, {"eventId", 1}}},
      {"plugin:opener|open_url", {{"url", "https://example.com/"}}},
      {"plugin:opener|reveal_item_in_dir", {{"paths", {"/tmp/a.txt"}}}},
      {"plugin:dialog|message", {{"message", "m"}}},
      {"plugin:path|basename", {{"path", "/a/b.txt"}}},
      {"plugin:path|dirname", {{"path", "/a/b.txt"}}},
      {"plugin:path|extname", {{"path", "/a/b.txt"}}},
      {"plugin:path|is_absolute", {{"path", "/a"}}},
      {"plugin:path|normalize", {{"path", "/a/./b"}}},
      {"plugin:path|join", {{"paths", {"a", "b"}}}},
      {"plugin:path|resolve", {{"paths", {"/a", "b"}}}},
      {"plugin:path|resolve_directory", {{"directory", 13}}},
      {"plugin:path|resolve_external_bin", {{"path", "node"}}},
      {"plugin:window|monitor_from_point", {{"x", 10}, {"y", 10}}},
      {"plugin:tray|new", {{"options", {{"id", "walk"}}}}},
      {"plugin:tray|get_by_id", {{"id", "walk"}}},
      {"plugin:tray|remove_by_id", {{"id", "gone"}}},
      {"plugin:tray|set_icon", {{"rid", 9}, {"icon", nullptr}}},
      {"plugin:tray|set_icon_with_as_template", {{"rid", 9}, {"icon", nullptr}, {"asTemplate", false}}},
      {"plugin:tray|set_menu", {{"rid", 9}, {"menu", nullptr}}},
      {"plugin:tray|set_tooltip", {{"rid", 9}, {"tooltip", "t"}}},
      {"plugin:tray|set_title", {{"rid", 9}, {"title", "t"}}},
      {"plugin:tray|set_visible", {{"rid", 9}, {"visible", true}}},
      {"plugin:tray|set_temp_dir_path", {{"rid", 9}, {"path", "/tmp"}}},
      {"plugin:tray|set_show_menu_on_left_click", {{"rid", 9}, {"onLeft", true}}},
      {"plugin:tray|set_show_menu_on_right_click", {{"rid", 9}, {"onRight", true}}},
      {"plugin:tray|show_menu", {{"rid", 9}}},
  };
}

bool not_here(const std::string& key) {
  static const std::set<std::string> commands = {
      "plugin:window|activity_name",    "plugin:window|scene_identifier",
      "plugin:app|register_listener",   "plugin:app|remove_listener",
      "plugin:webview|internal_toggle_devtools",
      // Menu bars (app-wide, window, macOS) and icon items have no counterpart in a context menu here.
      "plugin:menu|create_default", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_window_menu",
      "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_windows_menu_for_nsapp",
      "plugin:menu|set_icon",
      // Template and named icons belong to macOS.
      "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_templated", "plugin:tray|set_native_icon"};
  return commands.count(key) != 0;
}

TEST_F(ModuleCommands, EveryAdmittedCommandIsServedOrNotSupportedOnThisPlatform) {
  auto authority = vorkel::config::build_access_authority();
  ASSERT_TRUE(authority.ok()) << authority.error();
  const auto& allowed = authority.value().resolved().allowed;
  ASSERT_EQ(allowed.size(), 110u);
  const auto args = arguments(scratch / "icon.ico");
  for (const auto& [kind, options] : {std::pair{"Menu", json::object()}, {"Check", json{{"id", "c"}}}, {"MenuItem", json::object()}})
    ASSERT_TRUE(call("plugin:menu|new", {{"kind", kind}, {"options", options}}).ok);
  ASSERT_EQ(call("plugin:tray|new", {{"options", {{"id", "gone"}}}}), (Answer{true, R"({"id":"gone","rid":4})"}));
  for (const auto& [key, entries] : allowed) {
    SCOPED_TRACE(key);
    // The updater plug-in serves its own commands (its tests walk them).
    if (key.starts_with("plugin:updater|")) continue;
    auto it = args.find(key);
    const Answer a = call(key, it == args.end() ? json::object() : it->second);
    if (not_here(key))
      EXPECT_EQ(a, (Answer{false, "Command " + key + " is not supported on this platform"}));
    else
      EXPECT_TRUE(a.ok) << a.text;
  }
  // close went through the close request, and `main` is still there.
  EXPECT_EQ(close_requests, 1);
  EXPECT_TRUE(h().window_snapshot("main"));
}

// A path answer as JSON text: written with "/" here, with the system's separator in the answer.
std::string path_answer(std::string path) {
#ifdef _WIN32
  std::replace(path.begin(), path.end(), '/', '\\');
#endif
  return json(path).dump();
}

// Where the shell finds the user's folders: on Linux from the HOME the script gives, on Windows the
// system's own (the environment names the same folders).
std::string home_answer() {
#ifdef _WIN32
  return path_answer(vk::testing::env_or("USERPROFILE"));
#else
  return path_answer("/home/u");
#endif
}
std::string app_config_answer(const std::string& file) {
#ifdef _WIN32
  return path_answer(vk::testing::env_or("APPDATA") + "/com.halvorin.vorkel/" + file);
#else
  return path_answer("/home/u/.config/com.halvorin.vorkel/" + file);
#endif
}

TEST_F(ModuleCommands, AnswersCarryWhatTheNameSays) {
  // A rooted path without a drive is on the current drive there.
  const std::string current_drive = std::filesystem::current_path().root_name().string();
  struct Case {
    const char* command;
    json args;
    Answer expected;
  };
  const Case cases[] = {
      {"plugin:app|name", {}, {true, "\"Vorkel\""}},
      {"plugin:app|identifier", {}, {true, "\"com.halvorin.vorkel\""}},
      {"plugin:window|title", {}, {true, "\"Vorkel\""}},
      {"plugin:window|is_maximizable", {}, {true, "true"}},
      {"plugin:window|get_all_windows", {}, {true, "[\"main\"]"}},
      {"plugin:window|monitor_from_point", {{"x", 1930}, {"y", 10}},
       {true, R"({"name":"right","position":{"x":1920,"y":0},"scaleFactor":1.0,"size":{"height":1024,"width":1280}})"}},
      {"plugin:window|monitor_from_point", {{"x", -5}, {"y", 10}}, {true, "null"}},
      {"plugin:window|monitor_from_point", {{"x", "1"}, {"y", 10}},
       {false, "invalid args `x` for command `plugin:window|monitor_from_point`: invalid type: string \"1\", expected f64"}},
      {"plugin:window|cursor_position", {}, {true, R"({"x":1930,"y":5})"}},
      {"plugin:window|inner_size", {{"label", "nope"}}, {false, "window not found: nope"}},
      {"plugin:webview|get_all_webviews", {}, {true, R"([{"label":"main","windowLabel":"main"}])"}},
      {"plugin:webview|webview_size", {}, {true, R"({"height":840,"width":1280})"}},
      {"plugin:path|basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, {true, "\"b\""}},
      {"plugin:path|basename", {{"path", "/"}}, {false, "Couldn't get the basename"}},
      {"plugin:path|dirname", {{"path", "/a/b/"}}, {true, path_answer("/a")}},
      {"plugin:path|extname", {{"path", "/a/b"}}, {false, "Couldn't get the extension of the file"}},
      {"plugin:path|normalize", {{"path", "/a/./b/../c/"}}, {true, path_answer("/a/c")}},
      {"plugin:path|join", {{"paths", {"a", "/b", "c"}}}, {true, path_answer("/b/c")}},
      {"plugin:path|resolve", {{"paths", {"/x", "y", ".."}}}, {true, path_answer(current_drive + "/x")}},
      {"plugin:path|resolve_directory", {{"directory", 13}, {"path", "s.json"}}, {true, app_config_answer("s.json")}},
      {"plugin:path|resolve_directory", {{"directory", 21}}, {true, home_answer()}},
      {"plugin:path|resolve_directory", {{"directory", 99}}, {false, "unknown path"}},
      {"plugin:path|resolve_external_bin", {{"path", "../node"}},
       {false, "invalid args `path` for command `plugin:path|resolve_external_bin`: expected a program name"}},
      {"plugin:dialog|message", {{"message", "m"}, {"kind", "fatal"}},
       {false,
        "invalid args `kind` for command `plugin:dialog|message`: unknown variant `fatal`, expected one of `info`, "
        "`warning`, `error`"}},
      {"plugin:dialog|open", {{"options", {{"multiple", true}}}}, {true, R"(["/f/1","/f/2"])"}},
      {"plugin:dialog|open", {{"options", {{"directory", true}}}}, {true, "null"}},
      {"plugin:dialog|save", {{"options", {{"defaultPath", "/x/report.pdf"}}}}, {true, "\"/x/saved.pdf\""}},
      // Options that are not a map are refused, not read as none; the counts below show no dialog opened.
      {"plugin:dialog|open", {{"options", true}},
       {false, "invalid args `options` for command `plugin:dialog|open`: invalid type: boolean `true`, expected a map"}},
      {"plugin:dialog|save", {{"options", json::array({"/x/report.pdf"})}},
       {false, "invalid args `options` for command `plugin:dialog|save`: invalid type: sequence, expected a map"}},
      {"plugin:opener|reveal_item_in_dir", {{"path", "/tmp/a.txt"}}, {true, "null"}},
  };
  h().edit_script([](webshell::headless::Script& s) {
    s.open_answers.push_back(std::vector<std::filesystem::path>{"/f/1", "/f/2"});
    s.save_answers.push_back(std::filesystem::path("/x/saved.pdf"));
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    EXPECT_EQ(call(c.command, c.args), c.expected);
  }
  // What the dialogs and the opener were asked.
  EXPECT_EQ(h().count("dialog.open_files"), 1u);
  EXPECT_EQ(h().count("dialog.pick_folder"), 1u);
  EXPECT_EQ(h().count("dialog.save_file"), 1u);
  auto records = h().records();
  EXPECT_NE(std::find(records.begin(), records.end(), webshell::headless::Record{"dialog.save_file", "", "report.pdf"}),
            records.end());
  EXPECT_EQ(h().count("opener.reveal_item_in_dir"), 1u);
}

}  // namespace

namespace {

// The context carries the application icon at the window-icon size; the setup hook gives it to main.
TEST(Context, CarriesTheApplicationIconAtItsWindowSize) {
  auto ctx = vorkel::lib::create_context_on_thread(vorkel::config::fixture_assets());
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  ASSERT_TRUE(ctx->default_window_icon);
  EXPECT_EQ(ctx->default_window_icon->width, 32u);
  EXPECT_EQ(ctx->default_window_icon->height, 32u);
}

}  // namespace

namespace {

// main may be navigated to any local server's page; only the local proxy's own pages (its current
// port) reach the module commands, and none does before the proxy has a port.
TEST(Context, ModuleCommandsOnlyForTheProxysOwnPort) {
  auto sidecar = vorkel::sidecar::new_sidecar_state();
  shelltest::ShellOptions o;
  o.modules = false;
  o.extra = [&](webshell::Builder& b) { b.manage(sidecar); };
  shelltest::Shell shell(std::filesystem::path(), std::move(o));
  ASSERT_TRUE(shell.started);
  const auto& app = shell.app;
  auto& h = shell.h();
  const auto listen_from = [&](const char* url) {
    webshell::Call c;
    c.command = "plugin:event|listen";
    c.json = R"({"event":"zyr://sidecar-ready","handler":1})";
    c.call_key = app->call_key();
    c.window_label = c.webview_label = "main";
    c.origin = webshell::Origin::remote(url);
    return h.call(c).value_or(Answer{false, "(no answer)"});
  };
  const Answer refused{false, "Command plugin:event|listen not allowed by ACL"};
  EXPECT_EQ(listen_from("http://127.0.0.1:40001/"), refused);  // no proxy yet
  sidecar->proxy_urls.add("http://127.0.0.1:40001/");
  EXPECT_TRUE(listen_from("http://127.0.0.1:40001/index.html").ok);
  EXPECT_EQ(listen_from("http://127.0.0.1:40002/"), refused);
  EXPECT_EQ(listen_from("http://127.0.0.1/"), refused);
  // A second proxy of the run takes over: the first one's pages are another server's now.
  sidecar->proxy_urls.add("http://127.0.0.1:40003/");
  EXPECT_TRUE(listen_from("http://127.0.0.1:40003/").ok);
  EXPECT_EQ(listen_from("http://127.0.0.1:40001/"), refused);
}

}  // namespace
