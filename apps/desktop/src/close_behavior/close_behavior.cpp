/*
 * Keeps the close-button choice and the one-time notice flag as a two-field snapshot, and turns it
 * into names, JSON reply values and a fixed file text, and back again. The file parser is strict:
 * anything it does not accept gives nullopt, and loading then falls back to the default snapshot.
 * The get and set commands go through the state's async mutex. Set saves to disk while holding the
 * mutex and emits the changed event only after the save succeeds.
 */
#include "close_behavior.hpp"

#include <vk/text.hpp>

namespace vorkel::close_behavior {

// Every enumerator has its case. The trailing return is reached only by a value cast from outside
// the three, which reads as the default name.
std::string_view behavior_name(CloseBehavior behavior) {
  switch (behavior) {
    case CloseBehavior::MinimizeToTray:
      return "minimize_to_tray";
    case CloseBehavior::Quit:
      return "quit";
    case CloseBehavior::Ask:
      return "ask";
  }
  return "minimize_to_tray";
}

// Matches by comparing the text with each enumerator's name, so the name table lives only in
// behavior_name; "Quit" or "quit " gives nullopt.
std::optional<CloseBehavior> parse_behavior_name(std::string_view name) {
  for (auto b : {CloseBehavior::MinimizeToTray, CloseBehavior::Quit, CloseBehavior::Ask}) {
    if (behavior_name(b) == name) return b;
  }
  return std::nullopt;
}

vk::json::Ordered snapshot_value(const CloseBehaviorSnapshot& s) {
  vk::json::Ordered out;
  out["behavior"] = std::string(behavior_name(s.behavior));
  out["backgroundCloseConfirmed"] = s.background_close_confirmed;
  return out;
}

std::string snapshot_json(const CloseBehaviorSnapshot& s) { return vk::json::dump_compact(snapshot_value(s)); }

// Built by hand instead of through the JSON dumper so the layout is fixed; {Quit, true} gives the
// lines `{`, `  "behavior": "quit",`, `  "backgroundCloseConfirmed": true` and `}`, which
// parse_snapshot_file reads back.
std::string snapshot_file_text(const CloseBehaviorSnapshot& s) {
  return std::string("{\n  \"behavior\": \"") + std::string(behavior_name(s.behavior)) +
         "\",\n  \"backgroundCloseConfirmed\": " + (s.background_close_confirmed ? "true" : "false") + "\n}\n";
}

namespace {

// A behaviour is its name, or {"<name>": null}.
std::optional<CloseBehavior> behavior_value(const vk::json::Value& v) {
  if (v.is_string()) return parse_behavior_name(v.get_ref<const std::string&>());
  // The one-key form: {"ask": null} gives Ask, while {"ask": 1} or an object with two keys gives
  // nullopt.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return parse_behavior_name(v.begin().key());
  return std::nullopt;
}

}  // namespace

// Accepted: exactly one JSON value in valid UTF-8 with JSON white space around it, no key given twice;
// either an object with both keys (others ignored) or the two-element array [behavior, confirmed].
// The flag is a JSON boolean only.
std::optional<CloseBehaviorSnapshot> parse_snapshot_file(std::string_view contents) {
  // Bytes that are not UTF-8 reject the whole file before the JSON parser sees them.
  if (!vk::text::is_utf8(contents)) return std::nullopt;
  auto parsed = vk::json::parse_strict(contents);
  if (!parsed) return std::nullopt;
  const vk::json::Value& v = parsed.value();
  const vk::json::Value* behavior = nullptr;
  const vk::json::Value* confirmed = nullptr;
  // Both keys must be present; any further keys are skipped.
  if (v.is_object()) {
    const auto b = v.find("behavior");
    const auto c = v.find("backgroundCloseConfirmed");
    if (b == v.end() || c == v.end()) return std::nullopt;
    behavior = &*b;
    confirmed = &*c;
  } else if (v.is_array() && v.size() == 2) {
    behavior = &v[0];
    confirmed = &v[1];
  } else {
    return std::nullopt;
  }
  const auto kind = behavior_value(*behavior);
  // Both parts must pass: an unknown behaviour fails even with a good flag, and a flag written as
  // the string "true" or as 1 fails too.
  if (!kind || !confirmed->is_boolean()) return std::nullopt;
  return CloseBehaviorSnapshot{*kind, confirmed->get<bool>()};
}

std::shared_ptr<CloseBehaviorState> load_close_behavior(const settings::SettingsFile& file) {
  CloseBehaviorSnapshot snapshot;
  // A read error, a missing file (empty optional) and unparsable contents all leave the default
  // snapshot {MinimizeToTray, false}.
  if (auto read = settings::read_settings_file(file); read && read.value()) {
    if (auto parsed = parse_snapshot_file(*read.value())) snapshot = *parsed;
  }
  return std::make_shared<CloseBehaviorState>(file, snapshot);
}

std::shared_ptr<CloseBehaviorState> load_close_behavior(const webshell::App& app) {
  return load_close_behavior(settings::settings_file(app, kFileName));
}

vk::runtime::Task<vk::Result<void>> save_close_behavior(settings::SettingsFile file, CloseBehaviorSnapshot snapshot) {
  // `file` is captured by reference; it lives in this coroutine's frame, which stays suspended
  // until the lambda has finished.
  co_return co_await vk::runtime::run_blocking([&file, snapshot]() -> vk::Result<void> {
    // The folder is created first, so a folder deleted while the program runs is made again before
    // the write.
    if (auto made = settings::create_settings_folder(file); !made) return made;
    return settings::write_settings_file(file, snapshot_file_text(snapshot));
  });
}

vk::runtime::Task<CloseBehaviorSnapshot> close_behavior_snapshot(CloseBehaviorState& state) {
  // Reading under the lock means a reader never sees a value that a failing set is about to roll
  // back.
  auto guard = co_await state.mutex.lock();
  co_return state.snapshot;
}

vk::runtime::Task<vk::Result<vk::json::Reply>> close_behavior_get(webshell::AppHandle app) {
  auto state = app->state<CloseBehaviorState>();
  co_return snapshot_value(co_await close_behavior_snapshot(*state));
}

vk::runtime::Task<vk::Result<vk::json::Reply>> close_behavior_set(webshell::AppHandle app, CloseBehavior behavior) {
  auto state = app->state<CloseBehaviorState>();
  // The lock is held across the save, so concurrent sets run one after another and the last file
  // write matches memory.
  auto guard = co_await state->mutex.lock();
  const CloseBehaviorSnapshot previous = state->snapshot;
  state->snapshot.behavior = behavior;
  auto saved = co_await save_close_behavior(state->file, state->snapshot);
  // Memory and file stay in step: the value that is in force is the one on disk.
  if (!saved) state->snapshot = previous;
  // After a failed save the call ends here with the error, so no event is emitted.
  VK_CO_TRY(saved);
  // The copy is taken before unlocking, because another set may change state->snapshot once the
  // lock is free.
  const CloseBehaviorSnapshot now = state->snapshot;
  guard.unlock();
  (void)app->emit(std::string(kChangedEvent), snapshot_json(now));
  co_return snapshot_value(now);
}

}  // namespace vorkel::close_behavior
