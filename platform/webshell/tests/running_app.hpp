// A headless app running for one test: windows on index.html by label, every command admitted, an
// optional setup hook, the script and plugins set before start(); it is ended and joined after the test.
#pragma once

#include <webshell/headless.hpp>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

class RunningApp : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& labels = {"main"}, webshell::SetupHook setup = {}) {
    webshell::Context ctx;
    ctx.package = {"Vorkel", "1.0.8", "com.example.vorkel", "", ""};
    for (const auto& label : labels) {
      webshell::WindowConfig w;
      w.label = label;
      w.url = webshell::WebviewUrl::app("index.html");
      ctx.windows.push_back(w);
    }
    ctx.access_check = [](const webshell::AccessRequest&) { return webshell::AccessGrant{}; };
    webshell::Builder builder(webshell::headless::backend(script));
    for (const auto& p : plugins) builder.plugin(p);
    if (setup) builder.setup(std::move(setup));
    auto built = builder.build(std::move(ctx));
    ASSERT_TRUE(built.ok()) << built.error();
    app = *built;
    ASSERT_TRUE(h().start());
  }
  void TearDown() override {
    if (!app) return;
    app->exit(0);
    h().join();
  }
  webshell::headless::HeadlessApp& h() { return webshell::headless::of(app); }
  // `command` called from the page in `view`.
  webshell::headless::Answer call_from(const std::string& view, const std::string& command, const std::string& args) {
    return h().call_from(view, command, args).value_or(webshell::headless::Answer{false, "(no answer)"});
  }

  webshell::headless::Script script;
  std::vector<webshell::Plugin> plugins;
  webshell::AppHandle app;
};
