// The Win32 backend with the single-instance plug-in, for the test of a real second start:
//   webshell_win32_instance_host <identifier> [arguments...]
// The first start writes "ready", then each hand-over it gets as one JSON line, and ends with 0
// when its standard input closes; a later start with the same identifier hands over and ends.
#include "fake_engine.hpp"

#include <webshell/app.hpp>
#include <webshell/handover.hpp>
#include <webshell/win32.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  using namespace webshell;
  if (argc < 2) {
    std::fprintf(stderr, "usage: webshell_win32_instance_host <identifier> [arguments...]\n");
    return 2;
  }
  Context ctx;
  ctx.package = {"Vorkel", "1.0.8", argv[1], "", ""};
  ctx.app_scheme = "zyr";
  Builder b(windows::backend_with(std::make_shared<windows::testing::FakeEngine>()));
  b.plugin(plugin::SingleInstance{[](const AppHandle&, const std::vector<std::string>& args, const std::string& cwd) {
    std::printf("%s\n", encode_handover({args, cwd}).c_str());
    std::fflush(stdout);
  }});
  std::thread input;
  b.on_run_event([&input](const AppHandle& app, const RunEvent& e) {
    if (e.kind != RunEvent::Kind::Ready) return;
    std::printf("ready\n");
    std::fflush(stdout);
    input = std::thread([app] {
      for (std::string line; std::getline(std::cin, line);) {
      }
      app->exit(0);
    });
  });
  auto app = b.build(std::move(ctx));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 2;
  }
  const int code = (*app)->run();
  if (input.joinable()) input.join();
  return code;
}
