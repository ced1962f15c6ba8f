// A headless app with the program's context, its real command bodies and the setup hook, over a
// scratch settings folder.
#pragma once

#include <lib/commands.hpp>
#include <lib/context.hpp>
#include <lib/setup.hpp>
#include <lib/wiring.hpp>

#include <desktop/assets.hpp>
#include <webshell/headless.hpp>

#include <vk/testing/steps.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

namespace vorkel::config {
const AssetTable& fixture_assets();
}

namespace webshell::headless {
// Failed comparisons show the answer, not its bytes.
inline void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "error ") << a.text; }
}  // namespace webshell::headless

namespace shelltest {

namespace fs = std::filesystem;
using webshell::headless::Answer;

using vk::testing::read_file;
using vk::testing::ScratchDir;
using vk::testing::write_file;

// What a command answers when it has nothing to say.
inline const Answer kNull{true, "null"};

inline void start_runtime() {
  if (!vk::runtime::started()) vk::runtime::start({4, 4});
}

struct ShellOptions {
  webshell::headless::Script script;
  vorkel::lib::SetupSteps steps;
  bool with_main = true;
  std::optional<webshell::RgbaImage> window_icon;
  webshell::WindowEventHook window_event;
  // Replaces a command body after the program's own are set.
  std::function<void(vorkel::lib::CommandBodies&)> edit_commands;
};

// One running app; exits and joins at the end.
class Shell {
 public:
  // `config` is the app's configuration folder (where the settings files live).
  Shell(const fs::path& config, ShellOptions options = {}) {
    start_runtime();
    auto& paths = options.script.paths;
    if (!paths.count(webshell::BaseDir::AppConfig) && !config.empty()) paths[webshell::BaseDir::AppConfig] = config;
    auto assembly = vorkel::lib::assemble_modules();
    if (options.edit_commands) options.edit_commands(assembly.commands);
    auto slot = std::make_shared<vorkel::lib::AppSlot>();
    webshell::Builder b(webshell::headless::backend(options.script));
    assembly.manage_service_states(b);
    b.plugin(webshell::plugin::Dialog{}).plugin(webshell::plugin::Opener{true});
    b.setup([steps = options.steps](const webshell::AppHandle& app) { return vorkel::lib::setup_app(app, steps); });
    if (options.window_event) b.on_window_event(options.window_event);
    b.on_download(assembly.download);
    b.invoke_handler(vorkel::lib::invoke_handler(
        std::make_shared<const vorkel::lib::CommandBodies>(std::move(assembly.commands)), slot));
    auto ctx = vorkel::lib::create_context_on_thread(vorkel::config::fixture_assets());
    if (!ctx) throw std::runtime_error(ctx.error());
    if (!options.with_main) ctx->windows.clear();
    ctx->default_window_icon = options.window_icon;
    auto built = b.build(std::move(ctx.value()));
    if (!built) throw std::runtime_error(built.error());
    app = built.value();
    slot->set(app);
    started = h().start();
  }
  ~Shell() {
    if (!h().exit_code()) app->exit(0);
    h().join();
  }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  webshell::headless::HeadlessApp& h() const { return webshell::headless::of(app); }
  Answer call(const std::string& command, const std::string& json = "{}") const {
    return h().call_from("main", command, json).value_or(Answer{false, "(no answer)"});
  }
  // Listens to `event` in main's page, so emitted events are recorded there.
  void listen(const std::string& event) const {
    const auto r = call("plugin:event|listen", R"({"event":")" + event + R"(","handler":1})");
    ASSERT_TRUE(r.ok) << r.text;
  }
  std::vector<std::string> events_in_main() const {
    std::vector<std::string> out;
    if (auto v = h().webview_snapshot("main")) {
      for (const auto& e : v->events) out.push_back(e.event + " " + e.payload_json);
    }
    return out;
  }

  webshell::AppHandle app;
  bool started = false;
};

}  // namespace shelltest
