#include "channel.hpp"
#include "flow.hpp"

#include <cstdio>

namespace vorkel::updater {

namespace {

constexpr const char* kNothingForTheChannel = "Nothing to install: the update channel has changed";

// `shown_generation`: the channel generation of the "ready" status the press saw. Only what was
// downloaded for it, while it is still in force, is installed.
vk::runtime::Task<vk::Result<void>> install(std::shared_ptr<UpdaterState> state, std::optional<std::string> version,
                                            std::uint64_t shown_generation) {
  // Two presses in "ready" at once install once; a failed installation gives the claim back.
  bool expected = false;
  if (!state->install_claimed.compare_exchange_strong(expected, true)) co_return vk::Result<void>();
  const auto& env = *state->env;
  if (env.on_install_step) co_await env.on_install_step("claimed");
  const auto current = [&] { return state->channel_generation.load() == shown_generation; };
  const auto nothing = [&]() -> vk::Result<void> {
    state->install_claimed.store(false);
    return vk::error(kNothingForTheChannel);
  };
  // The change that moved the generation on publishes its own channel's status after this one.
  if (!co_await emit_update_presentation_of(state, status_installing(version), shown_generation)) co_return nothing();
  // Compared under each slot's lock: a change moves the generation on before it takes the slots
  // itself, so an update of the old channel is either taken before the change or never.
  const auto take_current = [&](auto& slot) {
    using Kept = std::remove_reference_t<decltype(slot)>;
    if (!slot || slot->generation != shown_generation || !current()) return Kept();
    return std::exchange(slot, Kept());
  };
  std::optional<DownloadedUpdate> update = co_await state->downloaded_update.with(take_current);
  std::optional<SetupProgram> program = co_await state->installer_path.with(take_current);
  if (!update && !program && !current()) co_return nothing();
  if (env.sidecar_shutdown) co_await env.sidecar_shutdown();

  if (update) {
    auto installed = co_await update->update->install(std::move(update->bytes));
    if (!installed) {
      co_await emit_update_presentation(state, status_error(version, "install"));
      state->install_claimed.store(false);
      co_return vk::prefixed("Failed to install native update: ", installed.failure());
    }
    env.restart();
    co_return vk::Result<void>();
  }
  if (program) {
    auto started = env.start_program(program->path);
    if (!started) {
      co_await emit_update_presentation(state, status_error(version, "install"));
      state->install_claimed.store(false);
      co_return vk::prefixed("Failed to launch installer: ", started.failure());
    }
    if (env.approve_exit) env.approve_exit();
    env.exit(0);
    co_return vk::Result<void>();
  }
  if (env.approve_exit) env.approve_exit();
  env.restart();
  co_return vk::Result<void>();
}

// Applies an accepted change (its number `change`): everything of the old channel goes before anything
// slow, and the new channel's status goes out with it.
vk::runtime::Task<void> apply_channel_change(std::shared_ptr<UpdaterState> state, std::string channel,
                                             std::uint64_t change) {
  const auto& env = *state->env;
  // One step under the candidate's lock: the old channel's candidate goes, the generation moves on
  // again and a running download is asked to stop. A download takes its candidate before (and is
  // stopped) or after (and finds none); a check or download compares the generation under this lock
  // to store.
  co_await state->candidate.with([&](std::optional<UpdateCandidate>& candidate) {
    candidate.reset();
    state->channel_generation.fetch_add(1);
    (void)updates_cancel(*state);
    return 0;
  });
  // An update kept for installation had the sidecar's tasks locked: they are given back, and the old
  // channel's setup program is not left on disk.
  const bool had_update = (co_await state->downloaded_update.take()).has_value();
  const std::optional<SetupProgram> program = co_await state->installer_path.take();
  co_await begin_channel_recheck(state);

  if (env.on_channel_step) co_await env.on_channel_step("writing");
  auto written = co_await vk::runtime::run_blocking([&]() -> vk::Result<void> {
    if (program) remove_setup_program(program->path);
    vk::MutexLock lock(state->channel_file_mutex);
    if (state->channel_file_written > change) return {};  // a later change wrote first
    state->channel_file_written = change;
    auto folder = settings::create_settings_folder(state->channel_file);
    if (!folder) return folder;
    return settings::write_settings_file(state->channel_file, channel);
  });
  // The new channel stays in effect for this run; the next start reads whatever the file holds.
  if (!written) std::fprintf(stderr, "update channel not saved: %s\n", written.error().c_str());
  if ((had_update || program) && env.sidecar_tasks) co_await env.sidecar_tasks("unlock");
}

}  // namespace

vk::runtime::Task<vk::Result<void>> update_install_flow(std::shared_ptr<UpdaterState> state) {
  std::uint64_t shown_generation = 0;
  const UpdateStatus shown = co_await state->status.with([&](UpdateStatus& s) {
    shown_generation = state->shown_generation.load();
    return s;
  });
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
  if (phase == "ready") co_return co_await install(state, shown.version, shown_generation);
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
  const auto& env = *state->env;
  // Compared and stored under the channel's lock, the generation moved on and the change announced in
  // the same step: of two changes at once the later one sees the earlier, and whatever follows the
  // announcement (a press of the update button) sees the new generation. Every call takes its turn to
  // answer there too, so the answers are given in the order the changes were made.
  std::uint64_t change = 0;
  std::uint64_t ticket = 0;
  ChannelChangeResult result = co_await state->channel.with([&](std::string& current) {
    ticket = state->channel_answers.take();
    ChannelChangeResult r = channel_change_result(channel, current, state->packaged_channel);
    if (r.kind != "applied") return r;
    current = channel;
    change = ++state->channel_changes;
    state->channel_generation.fetch_add(1);
    // In the order of the changes; emit never blocks.
    if (env.emit) env.emit("zyr://updates-channel-changed", vk::json::dump_compact(to_json(r.state)));
    return r;
  });
  // A call ended before its answer still gives up its turn.
  struct Turn {
    AnswerTurns& turns;
    std::uint64_t ticket;
    ~Turn() { turns.done(ticket); }
  } turn{state->channel_answers, ticket};
  if (env.on_channel_step) co_await env.on_channel_step("applied");
  if (result.kind == "applied") co_await apply_channel_change(state, channel, change);
  if (env.on_channel_step) co_await env.on_channel_step("answering");
  co_await state->channel_answers.wait_for_turn(ticket);
  // And it names the channel in force when it is given: an answer that reaches the caller after a
  // later one still says what the file holds.
  result.state.channel = co_await state->channel.copy();
  vk::json::Ordered answer = to_json(result);
  if (env.on_channel_step) co_await env.on_channel_step("answered " + vk::json::dump_compact(answer));
  co_return answer;
}

}  // namespace vorkel::updater
