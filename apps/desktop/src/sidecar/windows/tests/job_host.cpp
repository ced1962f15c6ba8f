// Stands in for the desktop program: starts `win_probe grandchild` (argv[1]) as the sidecar, passes
// the probe's first two lines on to its own output, then waits to be ended from outside. Whatever
// ends it, the job it holds closes with it. With "end-while-starting" (argv[2]) it writes the child's
// pid and ends itself after the child is made, before it runs.
#include "sidecar/child_process.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::strcmp(argv[2], "end-while-starting") == 0)) return 2;
  if (argc == 3) {
    vorkel::sidecar::set_spawn_pause_for_testing([](void* process, void*) {
      std::printf("{\"pid\":%lu}\n", ::GetProcessId(process));
      std::fflush(stdout);
      ::TerminateProcess(::GetCurrentProcess(), 3);
    });
  }
  vk::runtime::start({.workers = 2, .blocking = 1});
  vorkel::sidecar::SpawnPlan plan;
  plan.program = argv[1];
  plan.args = {"grandchild"};
  auto spawned = vorkel::sidecar::ChildProcess::spawn(vk::runtime::worker_executor(), plan);
  if (!spawned) {
    std::fprintf(stderr, "spawn failed: %s\n", spawned.error().c_str());
    return 1;
  }
  std::string seen;
  char chunk[4096];
  while (std::count(seen.begin(), seen.end(), '\n') < 2) {
    auto n = vk::runtime::block_on(spawned->stdout_reader->read_some(chunk));
    if (!n || *n == 0) return 1;
    seen.append(chunk, *n);
  }
  std::fwrite(seen.data(), 1, seen.size(), stdout);
  std::fflush(stdout);
  ::Sleep(60'000);
  return 0;
}
