// What the main window's close button does (hide to the tray, quit, or ask), kept in
// close-behavior.json, with the process-wide flags of the close, quit and restart paths.
//
// CloseBehaviorState is built once by the setup hook and shared. `snapshot` is guarded by the async
// `mutex`, held across a save so saves never overlap. The flags are sequentially consistent atomics:
// claimed by compare-and-swap from false, set or cleared by exchange, read by load.
#pragma once

#include <settings/settings.hpp>

#include <vk/json.hpp>
#include <vk/reply.hpp>
#include <vk/result.hpp>
#include <vk/runtime.hpp>
#include <webshell/app.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorkel::close_behavior {

// Values 0 and 1 match the close prompt's decisions minimize and quit.
enum class CloseBehavior : std::uint8_t { MinimizeToTray = 0, Quit = 1, Ask = 2 };

std::string_view behavior_name(CloseBehavior behavior);
// Exact, case-sensitive.
std::optional<CloseBehavior> parse_behavior_name(std::string_view name);

struct CloseBehaviorSnapshot {
  CloseBehavior behavior = CloseBehavior::MinimizeToTray;
  bool background_close_confirmed = false;
  bool operator==(const CloseBehaviorSnapshot&) const = default;
};

// {"behavior":"ask","backgroundCloseConfirmed":true}: command results and events.
vk::json::Ordered snapshot_value(const CloseBehaviorSnapshot& snapshot);
std::string snapshot_json(const CloseBehaviorSnapshot& snapshot);
// The file's four LF-ended lines.
std::string snapshot_file_text(const CloseBehaviorSnapshot& snapshot);
// The file's contents to a snapshot; nullopt for anything but one valid value (see the .cpp).
std::optional<CloseBehaviorSnapshot> parse_snapshot_file(std::string_view contents);

inline constexpr std::string_view kFileName = "close-behavior.json";
inline constexpr std::string_view kChangedEvent = "zyr://close-behavior-changed";

struct CloseBehaviorState {
  CloseBehaviorState(settings::SettingsFile file_, CloseBehaviorSnapshot snapshot_)
      : file(std::move(file_)), snapshot(snapshot_) {}

  const settings::SettingsFile file;  // close-behavior.json; fixed
  vk::runtime::AsyncMutex mutex;
  CloseBehaviorSnapshot snapshot;  // guarded by `mutex`

  std::atomic<bool> prompt_open{false};       // a close prompt is showing
  std::atomic<bool> native_prompt_open{false};  // ... and it is a native dialog, not the front-end's
  std::atomic<bool> quit_in_progress{false};  // a quit or restart confirmation runs
  std::atomic<bool> exit_approved{false};     // the next close request exits at once

  // Compare-and-swap false -> true; exactly one of racing claimants wins.
  static bool claim(std::atomic<bool>& flag) {
    bool expected = false;
    return flag.compare_exchange_strong(expected, true, std::memory_order_seq_cst);
  }
};

// Reads the file (any failure: the default snapshot, silently); flags start false. Blocking file I/O.
std::shared_ptr<CloseBehaviorState> load_close_behavior(const settings::SettingsFile& file);
std::shared_ptr<CloseBehaviorState> load_close_behavior(const webshell::App& app);

// Creates the folder, writes the four lines atomically. Error: the system's message, unprefixed.
// The caller holds `mutex`. Runs the file work on the blocking pool.
vk::runtime::Task<vk::Result<void>> save_close_behavior(settings::SettingsFile file, CloseBehaviorSnapshot snapshot);

vk::runtime::Task<CloseBehaviorSnapshot> close_behavior_snapshot(CloseBehaviorState& state);

// Command bodies; both answer the snapshot.
vk::runtime::Task<vk::Result<vk::json::Reply>> close_behavior_get(webshell::AppHandle app);
// Always saves and emits, also when nothing changed. A failed save puts the previous value back and
// answers the error; nothing is emitted then.
vk::runtime::Task<vk::Result<vk::json::Reply>> close_behavior_set(webshell::AppHandle app, CloseBehavior behavior);

}  // namespace vorkel::close_behavior
