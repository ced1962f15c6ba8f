/*
 * Builds the updater's shared state, reads the plug-in's public key from its JSON settings, and
 * publishes status events and the order of channel-change answers. Every status is published under
 * the status slot's lock: the stored status, the shown generation and the emitted event change
 * together, so events follow the order of the stored statuses. A publish can be refused under that
 * lock, either because the channel generation has moved past the caller's or because of a caller's
 * own check. Progress callbacks use a variant that never waits and never blocks. AnswerTurns hands
 * out increasing tickets and lets each one through only once every lower ticket is done.
 */
#include "state.hpp"

#include "channel.hpp"

#include <vk/json.hpp>
#include <vk/text.hpp>

namespace vorkel::updater {

std::shared_ptr<UpdaterState> new_updater_state(std::shared_ptr<const UpdaterEnv> env,
                                                settings::SettingsFile channel_file) {
  // The packaged channel is set before the stored channel is read, because it is passed to
  // stored_channel with the file's text. A failed read is passed on as no text.
  auto state = std::make_shared<UpdaterState>(env);
  state->packaged_channel = packaged_channel(env->package_version);
  auto contents = settings::read_settings_file(channel_file);
  std::optional<std::string> text;
  if (contents.ok()) text = std::move(contents.value());
  // Nobody else holds the state yet, so the lock is free.
  (void)state->channel.try_set(stored_channel(text, state->packaged_channel));
  state->channel_file = std::move(channel_file);
  return state;
}

std::optional<std::string> configured_pubkey(const std::optional<std::string>& updater_config_json) {
  if (!updater_config_json) return std::nullopt;
  auto updater = vk::json::parse_lenient(*updater_config_json);
  if (!updater || !updater->is_object()) return std::nullopt;
  auto key = updater->find("pubkey");
  if (key == updater->end() || !key->is_string()) return std::nullopt;
  const auto& text = key->get_ref<const std::string&>();
  // Blankness is judged on the trimmed text, but the untrimmed text is returned, so "  abc " comes
  // back with its blanks.
  if (vk::text::trim(text).empty()) return std::nullopt;
  return text;
}

namespace {
constexpr const char* kPresentationEvent = "zyr://updates-presentation";
}

vk::runtime::Task<void> emit_update_presentation(std::shared_ptr<UpdaterState> state, UpdateStatus status) {
  (void)co_await emit_update_presentation_of(state, std::move(status), std::nullopt);
}

vk::runtime::Task<bool> emit_update_presentation_of(std::shared_ptr<UpdaterState> state, UpdateStatus status,
                                                     std::optional<std::uint64_t> generation) {
  auto* s = state.get();
  // The raw pointer stays valid because the `state` parameter keeps the state alive for the whole
  // coroutine. With generation 3, a change that has bumped the counter to 4 makes this refuse, and
  // the call answers false.
  co_return co_await emit_update_presentation_unless(state, std::move(status), [s, generation] {
    return generation && s->channel_generation.load() != *generation;
  });
}

vk::runtime::Task<bool> emit_update_presentation_unless(std::shared_ptr<UpdaterState> state, UpdateStatus status,
                                                        std::function<bool()> refuse) {
  // The payload is built before the lock is taken, and from the status before it is moved into the
  // slot.
  const std::string payload = to_json_text(status);
  // emit never blocks, so it may run under the lock.
  co_return co_await state->status.with([&](UpdateStatus& shown) {
    if (refuse()) return false;
    shown = std::move(status);
    // The shown generation is stored under the same lock as the status, so the two always match.
    state->shown_generation.store(state->channel_generation.load());
    if (state->env->emit) state->env->emit(kPresentationEvent, payload);
    return true;
  });
}

void emit_presentation_sync(UpdaterState& state, std::chrono::steady_clock::time_point& last_published,
                            UpdateStatus status) {
  const auto now = std::chrono::steady_clock::now();
  // A status within the interval is dropped before any lock is touched. With a 120 ms interval and
  // a last publish at t=0, a call at 100 ms returns here and a call at 130 ms goes on.
  if (now - last_published < state.env->timings.progress_interval) return;
  const std::string payload = to_json_text(status);
  // Sent only with the lock held: a change or a cancellation sets the flag before it publishes its
  // own status under this lock. A dropped status leaves the instant, so the next chunk tries again.
  (void)state.status.try_with([&](UpdateStatus& shown) {
    if (state.cancel_requested.load()) return;
    last_published = now;
    shown = std::move(status);
    state.shown_generation.store(state.channel_generation.load());
    if (state.env->emit) state.env->emit(kPresentationEvent, payload);
  });
}

// Tickets are 0, 1, 2 and so on, in the order of the calls.
std::uint64_t AnswerTurns::take() {
  vk::MutexLock lock(mu_);
  return next_++;
}

vk::runtime::Task<void> AnswerTurns::wait_for_turn(std::uint64_t ticket) {
  for (;;) {
    // The waiter is prepared before front_ is read, so a notify_all from done() that comes between
    // the check and the wait is not lost. After each wake the loop checks again.
    auto waiter = moved_.prepare();
    bool turn = false;
    {
      vk::MutexLock lock(mu_);
      // front_ >= ticket means every lower ticket is done.
      turn = front_ >= ticket;
    }
    if (turn) co_return;
    co_await waiter.wait();
  }
}

void AnswerTurns::done(std::uint64_t ticket) {
  {
    vk::MutexLock lock(mu_);
    // done_ holds tickets that finished ahead of front_. The loop moves front_ over each run of
    // finished tickets. For example, with front_ 0, done(1) only stores 1; a later done(0) erases
    // 0 and then 1, so front_ becomes 2.
    done_.insert(ticket);
    while (done_.erase(front_) != 0) ++front_;
  }
  // Every waiter is woken outside the mutex, and each one re-checks its own ticket.
  moved_.notify_all();
}

}  // namespace vorkel::updater
