// A headless app with the program's context, its command table and the setup hook, over a scratch
// settings folder; built as run() builds the program (wire_builder).
#pragma once

#include <lib/commands.hpp>
#include <lib/context.hpp>
#include <lib/program_commands.hpp>
#include <lib/setup.hpp>
#include <lib/wiring.hpp>

#include <desktop/assets.hpp>
#include <webshell/headless.hpp>

#include <vk/testing/steps.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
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
  // The program's modules: their service states, the download hook and the setup hook with `steps`.
  // Off: the program's context and dispatcher with what `extra` adds.
  bool modules = true;
  vorkel::lib::SetupSteps steps;
  bool with_main = true;
  std::optional<webshell::RgbaImage> window_icon;
  webshell::WindowEventHook window_event;
  // The commands served; outlives the shell.
  std::span<const vorkel::lib::Command> commands = vorkel::lib::program_commands();
  // States, plug-ins and hooks of the test's own, set after the program's.
  std::function<void(webshell::Builder&)> extra;
  // Changes to the program's context before the build (windows beyond main, ...).
  std::function<void(webshell::Context&)> context;
  // Runs the loop; off, calls that need it do not answer and dialogs answer on the calling thread.
  bool start = true;
};

// One running app; exits and joins at the end.
class Shell {
 public:
  // `config` is the app's configuration folder (where the settings files live).
  explicit Shell(const fs::path& config, ShellOptions options = {}) {
    start_runtime();
    auto& paths = options.script.paths;
    if (!paths.count(webshell::BaseDir::AppConfig) && !config.empty()) paths[webshell::BaseDir::AppConfig] = config;
    vorkel::lib::Assembly modules;
    if (options.modules) {
      modules = vorkel::lib::assemble_modules();
      modules.setup = [steps = options.steps](const webshell::AppHandle& app) {
        return vorkel::lib::setup_app(app, steps);
      };
      modules.run_event = {};
    }
    modules.window_event = options.window_event;
    auto slot = std::make_shared<vorkel::lib::AppSlot>();
    webshell::Builder b(webshell::headless::backend(options.script));
    vorkel::lib::wire_builder(b, modules, options.commands, slot);
    if (options.extra) options.extra(b);
    auto ctx = vorkel::lib::create_context_on_thread(vorkel::config::fixture_assets());
    if (!ctx) throw std::runtime_error(ctx.error());
    if (!options.with_main) ctx->windows.clear();
    ctx->default_window_icon = options.window_icon;
    if (options.context) options.context(ctx.value());
    auto built = b.build(std::move(ctx.value()));
    if (!built) throw std::runtime_error(built.error());
    app = built.value();
    slot->set(app);
    if (!options.start) return;
    looped_ = true;
    started = h().start();
  }
  ~Shell() {
    if (!looped_) return;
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

 private:
  bool looped_ = false;
};

}  // namespace shelltest
