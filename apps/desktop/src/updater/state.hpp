// UpdaterState, the updater's one managed state, and UpdaterEnv, what the updater needs of the rest
// of the program (the program builds it on the app; tests give their own).
//
// Thread-safety: the state is shared by every updater command and task. Each slot has its own FIFO
// async lock, held only to copy, replace or take its one value, never two at once and never across
// network, file or process work. The flags are atomics.
#pragma once

#include "candidate.hpp"
#include "release_feed.hpp"
#include "status.hpp"

#include <settings/settings.hpp>

#include <bounds.hpp>

#include <vk/result.hpp>
#include <vk/runtime.hpp>
#include <vk/thread_annotations.hpp>
#include <webshell/app.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

namespace vorkel::updater {

using namespace std::chrono_literals;

struct Timings {
  std::chrono::milliseconds startup_delay = 5s;
  std::chrono::milliseconds progress_interval = 120ms;
  std::chrono::milliseconds manifest_timeout = 20s;
  std::chrono::milliseconds download_timeout = 600s;
};

struct UpdaterEnv {
  std::string package_version;  // the running version, semantic-version text
  FeedSettings feed;
  std::optional<std::string> pubkey;  // "updater.pubkey" of the plug-in settings when not blank
  std::filesystem::path temp_dir;     // the system's temporary folder
  Timings timings;
  // Every release-feed download stops past this, whether the feed names a size (a larger one) or not.
  std::uint64_t max_unsized_download = webshell::updater::kMaxUnsizedDownload;
  // The setup program's overall bound beside the total time-out, as on every update download path.
  std::uint64_t min_average_rate = webshell::updater::kMinAverageRate;  // bytes a second
  std::chrono::milliseconds average_grace{webshell::updater::kAverageGrace};
  // The setup program is verified in reads of this many bytes, a cancellation read between them.
  std::size_t verify_block = 1024 * 1024;
  // Tests watch the verification: called on the blocking pool after each block with the bytes so far.
  std::function<void(std::uint64_t verified)> on_verified_block;
  // Tests pause a download here: "taken" once the candidate is out of its slot, "storing" before the
  // download keeps its update or puts its candidate back. No lock is held.
  std::function<vk::runtime::Task<void>(std::string_view step)> on_download_step;
  // Tests pause a channel change here: "applied" once the change is in effect (any kind of answer),
  // "writing" before the channel file is written, "answering" before it waits for its turn to answer,
  // "answered " and the answer's JSON once it is its turn.
  std::function<vk::runtime::Task<void>(std::string_view step)> on_channel_step;
  // Tests pause the installation here: "claimed" once the press owns the installation, before it
  // looks at the channel or takes anything.
  std::function<vk::runtime::Task<void>(std::string_view step)> on_install_step;

  // Every call below may come from any worker and must not block.
  std::function<void(const std::string& event, const std::string& payload_json)> emit;
  // The updater plug-in's builder; null when the program has none.
  std::function<vk::Result<std::shared_ptr<webshell::Updater>>(const webshell::UpdaterOptions&)> build_updater;
  // The sidecar's "update-tasks" request ("lock" or "unlock"); completes within about 10 s, no result.
  std::function<vk::runtime::Task<void>(std::string action)> sidecar_tasks;
  // Stops the sidecar for good; completes once it has exited.
  std::function<vk::runtime::Task<void>()> sidecar_shutdown;
  // Starts a setup program with no arguments; error: the system's text.
  std::function<vk::Result<void>(const std::filesystem::path& program)> start_program;
  std::function<void()> approve_exit;  // sets exit_approved of the close policy, when it is registered
  std::function<void(int code)> exit;
  std::function<void()> restart;
};

// A value under its own async lock.
template <class T>
class Slot {
 public:
  explicit Slot(T value = T()) : value_(std::move(value)) {}

  vk::runtime::Task<T> copy() {
    auto g = co_await mutex_.lock();
    co_return value_;
  }
  vk::runtime::Task<void> set(T value) {
    auto g = co_await mutex_.lock();
    value_ = std::move(value);
  }
  // Stores unless `refuse()`, asked under the lock; answers whether it stored.
  template <class Refuse>
  vk::runtime::Task<bool> set_unless(T value, Refuse refuse) {
    auto g = co_await mutex_.lock();
    if (refuse()) co_return false;
    value_ = std::move(value);
    co_return true;
  }
  // `f(value)` under the lock; its result.
  template <class F>
  vk::runtime::Task<std::invoke_result_t<F&, T&>> with(F f) {
    auto g = co_await mutex_.lock();
    co_return f(value_);
  }
  // Moves the value out and leaves T() behind.
  vk::runtime::Task<T> take() {
    auto g = co_await mutex_.lock();
    co_return std::exchange(value_, T());
  }
  // `f(value)` only when the lock is free at once; false when it is not.
  template <class F>
  bool try_with(F f) {
    auto g = mutex_.try_lock();
    if (!g) return false;
    f(value_);
    return true;
  }
  // Stores only when the lock is free at once; false otherwise.
  bool try_set(T value) {
    auto g = mutex_.try_lock();
    if (!g) return false;
    value_ = std::move(value);
    return true;
  }

 private:
  vk::runtime::AsyncMutex mutex_;
  T value_;
};

// Answers handed out in the order their tickets were taken: each waits until every earlier one has
// answered or given up. Thread-safe.
class AnswerTurns {
 public:
  std::uint64_t take();
  vk::runtime::Task<void> wait_for_turn(std::uint64_t ticket);
  // Its turn has passed, answered or not (also from a destructor).
  void done(std::uint64_t ticket);

 private:
  vk::Mutex mu_;
  std::uint64_t next_ TS_GUARDED_BY(mu_) = 0;
  std::uint64_t front_ TS_GUARDED_BY(mu_) = 0;  // every ticket below it has answered
  std::set<std::uint64_t> done_ TS_GUARDED_BY(mu_);  // answered out of turn (given up)
  vk::runtime::Notifier moved_;
};

struct UpdaterState {
  explicit UpdaterState(std::shared_ptr<const UpdaterEnv> env) : env(std::move(env)) {}

  std::shared_ptr<const UpdaterEnv> env;
  std::string packaged_channel = "stable";
  settings::SettingsFile channel_file;
  std::atomic<bool> cancel_requested{false};
  vk::runtime::Notifier cancel_notify;
  Slot<std::string> channel{"stable"};
  Slot<UpdateStatus> status;
  Slot<std::optional<UpdateCandidate>> candidate;
  Slot<std::optional<DownloadedUpdate>> downloaded_update;
  Slot<std::optional<SetupProgram>> installer_path;
  vk::runtime::OnePermit operation_guard;

  // A channel change asks for a check of the new channel; whoever holds the guard runs it once done.
  std::atomic<bool> recheck_pending{false};
  // Re-check tasks started and not yet ended (tests wait for them).
  std::atomic<int> rechecks_running{0};
  // Bumped by every applied channel change: under the channel's lock, before the change is announced,
  // so that whatever comes after the announcement sees it; and again under the candidate's lock as the
  // change empties that slot, so that whoever takes or stores a candidate, compared under that lock,
  // sees the change or is seen by it. A download of an older generation keeps nothing and puts
  // nothing back; an update of an older generation is never installed.
  std::atomic<std::uint64_t> channel_generation{0};
  // The generation of the status shown, stored with it under the status lock.
  std::atomic<std::uint64_t> shown_generation{0};
  // Applied channel changes, counted under the channel's lock.
  std::uint64_t channel_changes = 0;
  // Channel changes answer in the order they were made (taken under the channel's lock).
  AnswerTurns channel_answers;
  // The channel file gets the last applied change's word, whichever write ends last.
  vk::Mutex channel_file_mutex;
  std::uint64_t channel_file_written TS_GUARDED_BY(channel_file_mutex) = 0;  // the change whose word the file holds
  // Claimed once by the installation: a second press while installing does nothing.
  std::atomic<bool> install_claimed{false};
};

// Builds the state: the channel file in the settings folder, the packaged channel from the running
// version and the stored channel. Reads the channel file (blocking); never fails.
std::shared_ptr<UpdaterState> new_updater_state(std::shared_ptr<const UpdaterEnv> env, settings::SettingsFile channel_file);

// The "pubkey" of the plug-in's "updater" entry (its JSON text) when it is a text that is not blank.
std::optional<std::string> configured_pubkey(const std::optional<std::string>& updater_config_json);

// Stores the status, then sends it as "zyr://updates-presentation", under the status lock: the events
// come in the order of the stored statuses.
vk::runtime::Task<void> emit_update_presentation(std::shared_ptr<UpdaterState> state, UpdateStatus status);
// The same unless the channel has changed since `generation` (none: always); answers whether it
// published. A status of an older channel never lands after the change's own.
vk::runtime::Task<bool> emit_update_presentation_of(std::shared_ptr<UpdaterState> state, UpdateStatus status,
                                                     std::optional<std::uint64_t> generation);
// The same unless `refuse()`, asked under the status lock.
vk::runtime::Task<bool> emit_update_presentation_unless(std::shared_ptr<UpdaterState> state, UpdateStatus status,
                                                        std::function<bool()> refuse);
// For progress callbacks; never waits: drops the status within `progress_interval` of
// `last_published`, and when the status lock is busy or the download has been asked to stop (a
// cancellation or a channel change): a progress status never lands after the status they show.
// Otherwise stores and sends it under the lock.
void emit_presentation_sync(UpdaterState& state, std::chrono::steady_clock::time_point& last_published,
                            UpdateStatus status);

}  // namespace vorkel::updater
