#include "flow.hpp"
#include "operation.hpp"

#include <vk/semver.hpp>
#include <vk/url.hpp>

namespace vorkel::updater {

void finish_operation(const std::shared_ptr<UpdaterState>& state, std::optional<vk::runtime::OnePermit::Permit>& permit) {
  permit.reset();
  // A channel change that found the guard taken left its check to whoever held it.
  if (state->recheck_pending.exchange(false)) start_channel_recheck(state);
}

vk::runtime::Task<CheckOutcome> check_native_endpoints(std::shared_ptr<UpdaterState> state, std::string channel) {
  const auto& env = *state->env;
  std::optional<std::string> last_failure;
  for (const auto& endpoint : release_endpoints(env.feed, channel)) {
    if (!vk::url::parse(endpoint)) continue;
    if (!env.build_updater) {
      last_failure = "updater plug-in is not available";
      continue;
    }
    auto updater = env.build_updater(webshell::UpdaterOptions{.endpoints = {endpoint}, .timeout = env.timings.manifest_timeout});
    if (!updater) {
      last_failure = updater.error();
      continue;
    }
    auto found = co_await (*updater)->check();
    if (!found) {
      last_failure = found.error();
      continue;
    }
    if (!*found) co_return NoUpdate{};
    const auto& update = *found;
    co_return UpdateCandidate(NativeCandidate{update, update->version(), trim_release_notes(update->notes())});
  }
  co_return CheckFailure{last_failure.value_or("All native updater endpoints failed")};
}

namespace {

vk::runtime::Task<CheckOutcome> feed_lookup(const UpdaterEnv& env, const std::string& channel) {
  auto running = vk::semver::Version::parse(env.package_version);
  if (!running) co_return CheckFailure{"the program's version is not a semantic version: " + running.error()};
  co_return co_await github_release_lookup(env.feed, channel, *running);
}

vk::runtime::Task<void> check_holding(std::shared_ptr<UpdaterState> state, std::optional<vk::runtime::OnePermit::Permit> permit,
                                      bool quiet) {
  // This check reads the channel after any change that asked for a re-check, so it serves it.
  if (!quiet) state->recheck_pending.store(false);
  // Read before the channel: a change after this point shows as a newer generation.
  const std::uint64_t generation = state->channel_generation.load();
  const std::string channel = co_await state->channel.copy();
  if (!quiet) co_await emit_update_presentation_of(state, status_checking(), generation);

  CheckOutcome outcome = NoUpdate{};
  bool native_answered = false;
  if (state->env->pubkey) {
    outcome = co_await check_native_endpoints(state, channel);
    native_answered = !std::holds_alternative<CheckFailure>(outcome);
  }
  if (!native_answered) outcome = co_await feed_lookup(*state->env, channel);

  // A channel changed meanwhile: what this check found belongs to the old channel, and the change's
  // own re-check follows once the guard is free. Every status below is published only while the
  // channel is still this check's.
  const auto channel_changed = [&] { return state->channel_generation.load() != generation; };
  bool published = false;
  if (channel_changed()) {
    // nothing of the old channel is kept or shown
  } else if (auto* candidate = std::get_if<UpdateCandidate>(&outcome)) {
    co_await state->downloaded_update.set(std::nullopt);
    co_await state->installer_path.set(std::nullopt);
    UpdateStatus available = status_available_from_candidate(*candidate);
    // Compared under the candidate's lock, under which a change moves the generation on and empties
    // the slot: either this store is seen and emptied by it, or it sees the change and stores nothing.
    const bool stored = co_await state->candidate.set_unless(std::move(*candidate), channel_changed);
    if (stored) published = co_await emit_update_presentation_of(state, std::move(available), generation);
  } else if (std::holds_alternative<NoUpdate>(outcome)) {
    co_await state->candidate.set(std::nullopt);
    UpdateStatus idle = quiet ? status_idle() : status_idle_up_to_date();
    published = co_await emit_update_presentation_of(state, std::move(idle), generation);
  } else if (!quiet) {
    published = co_await emit_update_presentation_of(
        state, status_error(std::nullopt, classify_check_error(std::get<CheckFailure>(outcome).text)), generation);
  } else {
    published = true;  // a quiet failure leaves no trace
  }
  if (!published) state->recheck_pending.store(true);
  finish_operation(state, permit);
}

}  // namespace

namespace {

// The guard's permit for an interactive check, or none: the operation holding it runs the check once
// it ends, and "checking" is shown meanwhile.
vk::runtime::Task<std::optional<vk::runtime::OnePermit::Permit>> permit_or_leave_check(std::shared_ptr<UpdaterState> state) {
  auto permit = state->operation_guard.try_acquire();
  if (permit) co_return permit;
  state->recheck_pending.store(true);
  // Tried again: the holder may have looked for a pending check just before it was asked for.
  permit = state->operation_guard.try_acquire();
  if (permit) co_return permit;
  // Unless the check that serves it has begun meanwhile: its own statuses come after this one.
  auto* s = state.get();
  (void)co_await emit_update_presentation_unless(state, status_checking(), [s] { return !s->recheck_pending.load(); });
  co_return std::nullopt;
}

}  // namespace

vk::runtime::Task<void> run_interactive_check(std::shared_ptr<UpdaterState> state) {
  auto permit = co_await permit_or_leave_check(state);
  if (permit) co_await check_holding(state, std::move(permit), false);
}

vk::runtime::Task<void> run_update_check(std::shared_ptr<UpdaterState> state, bool quiet) {
  auto permit = state->operation_guard.try_acquire();
  if (!permit) co_return;
  co_await check_holding(state, std::move(permit), quiet);
}

vk::runtime::Task<void> startup_update_check(std::shared_ptr<UpdaterState> state) {
  co_await vk::runtime::sleep_for(state->env->timings.startup_delay);
  const UpdateStatus shown = co_await state->status.copy();
  if (shown.phase == "idle") co_await run_update_check(state, true);
}

vk::runtime::Task<void> channel_recheck_task(std::shared_ptr<UpdaterState> state) {
  co_await emit_update_presentation(state, status_idle());
  co_await run_interactive_check(state);
}

namespace {

// Counted in rechecks_running while it runs.
void spawn_counted(const std::shared_ptr<UpdaterState>& state, vk::runtime::Task<void> task) {
  state->rechecks_running.fetch_add(1);
  vk::runtime::spawn([](std::shared_ptr<UpdaterState> s, vk::runtime::Task<void> t) -> vk::runtime::Task<void> {
    struct Done {
      UpdaterState& s;
      ~Done() { s.rechecks_running.fetch_sub(1); }
    } done{*s};
    co_await std::move(t);
  }(state, std::move(task)));
}

}  // namespace

void start_channel_recheck(const std::shared_ptr<UpdaterState>& state) { spawn_counted(state, channel_recheck_task(state)); }

vk::runtime::Task<void> begin_channel_recheck(std::shared_ptr<UpdaterState> state) {
  co_await emit_update_presentation(state, status_idle());
  auto permit = co_await permit_or_leave_check(state);
  if (permit) spawn_counted(state, check_holding(state, std::move(permit), false));
}

}  // namespace vorkel::updater
