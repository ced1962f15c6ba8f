// The start task: resolve the runtime layout, spawn Node.js, hand over the credential, then read.
#include "sidecar.hpp"

#include <vk/text.hpp>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

namespace vorkel::sidecar {
namespace {

namespace fs = std::filesystem;
using vk::runtime::Task;

struct Prepared {
  fs::path node;
  HostRuntimeLayout layout;
  std::optional<fs::path> compile_cache;
  std::optional<fs::path> pnpm;
  std::optional<fs::path> reaper;
};

Prepared prepare(const SidecarShell& shell) {
  Prepared p;
  p.node = resolve_node_executable(shell);
  p.layout = resolve_host_runtime(shell);
  std::error_code ec;
  fs::create_directories(p.layout.project_dir, ec);
  if (auto root = runtime_cache_root(shell)) {
    p.compile_cache = *root / "v8-compile-cache";
    fs::create_directories(*p.compile_cache, ec);
  }
  p.pnpm = resolve_pnpm_script(shell);
#if !defined(_WIN32)
  p.reaper = resolve_sidecar_reaper(shell);
#endif
  return p;
}

Task<void> watch_exit(std::shared_ptr<ChildProcess> child) { co_await child->exited(); }

Task<void> start_task(std::shared_ptr<const SidecarShell> shell, StartProxy start_proxy,
                      std::shared_ptr<SidecarState> state) {
  // Blocking file work (and a possible archive unpack), once per run, before the first wait.
  Prepared p = prepare(*shell);

  SpawnPlan launch;
  launch.program = p.node;
  using vk::text::path_utf8;
  launch.args = {path_utf8(p.layout.host_script), "--stdio-ipc", path_utf8(p.layout.host_dir),
                 path_utf8(p.layout.project_dir), p.layout.primary_runtime};
  if (p.pnpm) launch.args.push_back(path_utf8(*p.pnpm));
  launch.extra_env.emplace_back("VORKEL_PACKAGED", "1");
  // No private cache folder (see local_data_base): node gets no compile cache rather than a shared one.
  if (p.compile_cache) launch.extra_env.emplace_back("NODE_COMPILE_CACHE", path_utf8(*p.compile_cache));
  launch.reaper = p.reaper;
#if !defined(_WIN32)
  if (!launch.reaper) {
    std::fputs("Sidecar: no vorkel-sidecar-reaper found; processes that leave the sidecar's group may outlive it\n",
               stderr);
  }
#endif

  auto spawned = ChildProcess::spawn(vk::runtime::worker_executor(), launch);
  if (!spawned) {
    BootFailure failure{"Failed to launch Node Sidecar (" + path_utf8(p.node) + "): " + spawned.error(), nullptr};
    co_await publish_failure(*shell, state, std::move(failure));
    co_return;
  }
  std::unique_ptr<PipeReader> reader = std::move(spawned->stdout_reader);
  {
    auto guard = co_await state->stdin_mutex.lock();
    state->stdin_writer = std::move(spawned->stdin_writer);
  }
  {
    vk::MutexLock lock(state->process_mutex);
    state->process = spawned->child;
  }
  // However the sidecar ends, its group goes with it at once.
  vk::runtime::spawn(watch_exit(spawned->child));
  {
    auto guard = co_await state->child_mutex.lock();
    state->child = std::move(spawned->child);
  }
  auto sent = co_await sidecar_send_line(state, desktop_auth_message(state->secret));
  if (!sent) {
    BootFailure failure{"Failed to send startup credential to Sidecar: " + sent.error(), nullptr};
    co_await publish_failure(*shell, state, std::move(failure));
    co_return;
  }
  co_await read_sidecar_output(*shell, start_proxy, state, *reader);
}

}  // namespace

// Not a coroutine itself, so conversions of the arguments happen here and the task's frame gets
// objects of exactly its parameter types.
Task<void> start_sidecar(std::shared_ptr<const SidecarShell> shell, StartProxy start_proxy,
                         std::shared_ptr<SidecarState> state) {
  return start_task(std::move(shell), std::move(start_proxy), std::move(state));
}

}  // namespace vorkel::sidecar
