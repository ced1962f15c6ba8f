#include "channel.hpp"
#include "flow.hpp"

#include <cstdio>

namespace vorkel::updater {

namespace {

vk::runtime::Task<vk::Result<void>> install(std::shared_ptr<UpdaterState> state, std::optional<std::string> version) {
  // Two presses in "ready" at once install once; a failed installation gives the claim back.
  bool expected = false;
  if (!state->install_claimed.compare_exchange_strong(expected, true)) co_return vk::Result<void>();
  const auto& env = *state->env;
  co_await emit_update_presentation(state, status_installing(version));
  std::optional<DownloadedUpdate> update = co_await state->downloaded_update.take();
  std::optional<std::filesystem::path> program = co_await state->installer_path.take();
  if (env.sidecar_shutdown) co_await env.sidecar_shutdown();

  if (update) {
    auto installed = co_await update->update->install(std::move(update->bytes));
    if (!installed) {
      co_await emit_update_presentation(state, status_error(version, "install"));
      state->install_claimed.store(false);
      co_return vk::error("Failed to install native update: " + installed.error());
    }
    env.restart();
    co_return vk::Result<void>();
  }
  if (program) {
    auto started = env.start_program(*program);
    if (!started) {
      co_await emit_update_presentation(state, status_error(version, "install"));
      state->install_claimed.store(false);
      co_return vk::error("Failed to launch installer: " + started.error());
    }
    if (env.approve_exit) env.approve_exit();
    env.exit(0);
    co_return vk::Result<void>();
  }
  if (env.approve_exit) env.approve_exit();
  env.restart();
  co_return vk::Result<void>();
}

}  // namespace

vk::runtime::Task<vk::Result<void>> update_install_flow(std::shared_ptr<UpdaterState> state) {
  const UpdateStatus shown = co_await state->status.copy();
  const std::string& phase = shown.phase;
  if (phase == "checking" || phase == "downloading" || phase == "installing") co_return vk::Result<void>();
  if (phase == "available") {
    co_await update_download(state);
    co_return vk::Result<void>();
  }
  if (phase == "error") {
    const bool pending = (co_await state->candidate.copy()).has_value();
    if (pending) {
      co_await update_download(state);
    } else {
      co_await run_interactive_check(state);
    }
    co_return vk::Result<void>();
  }
  if (phase == "ready") co_return co_await install(state, shown.version);
  co_await run_interactive_check(state);
  co_return vk::Result<void>();
}

vk::runtime::Task<vk::Result<vk::json::Ordered>> updates_open(std::shared_ptr<UpdaterState> state) {
  VK_CO_TRY(co_await update_install_flow(std::move(state)));
  co_return vk::json::Ordered();
}

vk::runtime::Task<vk::json::Ordered> updates_status(std::shared_ptr<UpdaterState> state) {
  co_return to_json(co_await state->status.copy());
}

vk::json::Ordered updates_cancel(UpdaterState& state) {
  state.cancel_requested.store(true);
  state.cancel_notify.notify_all();
  return vk::json::Ordered();
}

vk::runtime::Task<vk::json::Ordered> updates_channel_get(std::shared_ptr<UpdaterState> state) {
  co_return to_json(UpdateChannelStatus{co_await state->channel.copy(), state->packaged_channel, std::nullopt});
}

vk::runtime::Task<vk::json::Ordered> updates_channel_set(std::shared_ptr<UpdaterState> state, std::string channel) {
  // Compared and stored under the channel's lock: of two changes at once the later one sees the
  // earlier, so each answer says what became of its own request and the last one stays.
  std::uint64_t change = 0;
  ChannelChangeResult result = co_await state->channel.with([&](std::string& current) {
    ChannelChangeResult r = channel_change_result(channel, current, state->packaged_channel);
    if (r.kind != "applied") return r;
    current = channel;
    change = ++state->channel_changes;
    // In the order of the changes; emit never blocks.
    if (state->env->emit) state->env->emit("zyr://updates-channel-changed", vk::json::dump_compact(to_json(r.state)));
    return r;
  });
  if (result.kind != "applied") co_return to_json(result);

  // One step under the candidate's lock: the old channel's candidate goes, the generation moves on and
  // a running download is asked to stop. A download takes its candidate before (and is stopped) or
  // after (and finds none); a check or download compares the generation under this lock to store.
  co_await state->candidate.with([&](std::optional<UpdateCandidate>& candidate) {
    candidate.reset();
    state->channel_generation.fetch_add(1);
    (void)updates_cancel(*state);
    return 0;
  });
  auto written = co_await vk::runtime::run_blocking([&]() -> vk::Result<void> {
    vk::MutexLock lock(state->channel_file_mutex);
    if (state->channel_file_written > change) return {};  // a later change wrote first
    state->channel_file_written = change;
    auto folder = settings::create_settings_folder(state->channel_file);
    if (!folder) return folder;
    return settings::write_settings_file(state->channel_file, channel);
  });
  // The new channel stays in effect for this run; the next start reads whatever the file holds.
  if (!written) std::fprintf(stderr, "update channel not saved: %s\n", written.error().c_str());

  // An update kept for installation had the sidecar's tasks locked: they are given back, and the old
  // channel's setup program is not left on disk.
  const bool had_update = (co_await state->downloaded_update.take()).has_value();
  const std::optional<std::filesystem::path> program = co_await state->installer_path.take();
  if (program) co_await vk::runtime::run_blocking([&] { remove_setup_program(*program); });
  if ((had_update || program) && state->env->sidecar_tasks) co_await state->env->sidecar_tasks("unlock");
  co_await begin_channel_recheck(state);
  co_return to_json(result);
}

}  // namespace vorkel::updater
