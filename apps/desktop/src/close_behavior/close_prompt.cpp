/*
 * Carries out a close request on the main window according to the stored behaviour. An exit that
 * was already approved exits at once, and onboarding always takes the quit path. Otherwise the
 * window hides, the program quits, or a prompt is shown. show_close_prompt claims `prompt_open`
 * and asks the front-end through an event when it has booted and the emit succeeds; otherwise it
 * falls back to a blocking native dialog. The front-end's answer arrives through
 * close_prompt_respond, which releases the claim, stores any change and carries out the decision.
 * main_page_committed releases a front-end claim on reload.
 */
#include "close_prompt.hpp"

#include "close_behavior.hpp"
#include "quit.hpp"

#include <vk/json.hpp>

#include <system/system.hpp>
#include <tray_menu/main_window.hpp>
#include <tray_menu/tray_texts.hpp>

namespace vorkel::close_behavior {

using vk::runtime::Task;

// The trailing return only covers values cast from outside the enum.
std::string_view decision_name(ClosePromptDecision decision) {
  switch (decision) {
    case ClosePromptDecision::Minimize: return "minimize";
    case ClosePromptDecision::Quit: return "quit";
    case ClosePromptDecision::Cancel: return "cancel";
  }
  return "cancel";
}

namespace {

// With `onboarding` true this asks whether onboarding is active, otherwise whether boot is ready.
// When no SystemState is registered both read false, so prompts go native and onboarding never
// forces the quit path.
Task<bool> system_flag(const webshell::AppHandle& app, bool onboarding) {
  auto sys = app->try_state<system::SystemState>();
  if (!sys) co_return false;
  co_return onboarding ? co_await sys->is_onboarding_active() : co_await sys->is_boot_ready();
}

// The minimize button comes first in both dialogs; callers treat a true answer as that choice.
Task<bool> native_prompt(const webshell::AppHandle& app, bool first_notice) {
  std::optional<std::string> locale;
  if (auto sys = app->try_state<system::SystemState>()) locale = co_await sys->current_locale();
  const tray_menu::TrayTexts& t = tray_menu::tray_texts(locale);
  const webshell::MessageDialog dialog =
      first_notice ? webshell::MessageDialog{std::string(t.first_notice_title), std::string(t.first_notice_message),
                                             webshell::MessageDialog::Level::Info, std::string(t.minimize_button),
                                             std::string(t.cancel_button)}
                   : webshell::MessageDialog{std::string(t.close_title), std::string(t.close_message),
                                             webshell::MessageDialog::Level::Info, std::string(t.minimize_button),
                                             std::string(t.close_quit_button)};
  // The dialog blocks a pool thread; `app` and `dialog` are captured by reference from this
  // suspended frame.
  co_return co_await vk::runtime::run_blocking([&app, &dialog] { return app->dialogs().message(dialog); });
}

}  // namespace

// Spawned, so the window-event hook returns before any prompt or shutdown runs.
void handle_close_request(webshell::AppHandle app) { vk::runtime::spawn(close_request(std::move(app))); }

Task<void> close_request(webshell::AppHandle app) {
  auto state = app->state<CloseBehaviorState>();
  // Set once a quit or restart was approved; the close then exits without asking anything.
  if (state->exit_approved.load()) {
    co_await sidecar_exit(app).shutdown();
    app->exit(0);
    co_return;
  }
  // During onboarding a close goes through quit_app whatever behaviour is stored; quit_app may
  // still ask about running tasks.
  if (co_await system_flag(app, true)) {
    co_await quit_app(app);
    co_return;
  }
  const CloseBehaviorSnapshot snapshot = co_await close_behavior_snapshot(*state);
  switch (snapshot.behavior) {
    case CloseBehavior::Ask: co_await show_close_prompt(app, std::string(kModeAsk)); break;
    case CloseBehavior::Quit: co_await quit_app(app); break;
    case CloseBehavior::MinimizeToTray:
      // The first close under MinimizeToTray shows the notice; only after it has been confirmed
      // does closing hide silently.
      if (snapshot.background_close_confirmed) {
        tray_menu::hide_main_window(app);
      } else {
        co_await show_close_prompt(app, std::string(kModeFirstNotice));
      }
      break;
  }
}

Task<void> show_close_prompt(webshell::AppHandle app, std::string mode) {
  auto state = app->state<CloseBehaviorState>();
  // Claiming fails while another prompt holds the flag.
  if (!CloseBehaviorState::claim(state->prompt_open)) {
    tray_menu::show_main_window(app);  // a prompt is already up: bring it forward
    co_return;
  }
  if (co_await system_flag(app, false)) {
    tray_menu::show_main_window(app);
    // For example {"mode":"ask"}. If the emit fails, control falls through to the native dialog
    // with the claim still held.
    std::string payload = "{\"mode\":" + vk::json::dump_compact(vk::json::Value(mode)) + "}";
    // The claim stays set until close_prompt_respond or main_page_committed releases it.
    if (app->emit(std::string(kClosePromptEvent), payload)) co_return;  // open until the front-end answers
  }
  const bool first_notice = mode == kModeFirstNotice;
  // Set before the await so that a page commit during the dialog leaves the claim alone.
  state->native_prompt_open.store(true);
  const bool confirmed = co_await native_prompt(app, first_notice);
  state->native_prompt_open.store(false);
  // Released before acting, so a close request arriving after the answer can prompt again.
  state->prompt_open.exchange(false);
  if (!first_notice) {
    if (confirmed) {
      tray_menu::hide_main_window(app);
    } else {
      co_await quit_app(app);
    }
    co_return;
  }
  // A cancelled notice stores nothing, so the next close shows it again.
  if (!confirmed) co_return;
  {
    // The flag is kept in memory even when the save fails, so the notice stays away for this run.
    auto guard = co_await state->mutex.lock();
    state->snapshot.background_close_confirmed = true;
    (void)co_await save_close_behavior(state->file, state->snapshot);  // the notice comes back next start
  }
  tray_menu::hide_main_window(app);
}

std::optional<CloseBehavior> remembered_behavior(ClosePromptDecision decision) {
  switch (decision) {
    case ClosePromptDecision::Minimize: return CloseBehavior::MinimizeToTray;
    case ClosePromptDecision::Quit: return CloseBehavior::Quit;
    case ClosePromptDecision::Cancel: return std::nullopt;
  }
  return std::nullopt;
}

Task<vk::Result<vk::json::Reply>> close_prompt_respond(webshell::AppHandle app, ClosePromptDecision decision,
                                                       bool remember, bool mark_confirmed) {
  auto state = app->state<CloseBehaviorState>();
  // Released before waiting on the mutex, so a new close can prompt while this answer is being
  // stored.
  state->prompt_open.exchange(false);
  bool changed = false;
  CloseBehaviorSnapshot snapshot;
  {
    auto guard = co_await state->mutex.lock();
    const CloseBehaviorSnapshot before = state->snapshot;
    // Only a real change counts, so repeated answers do not rewrite the file.
    if (mark_confirmed && !state->snapshot.background_close_confirmed) {
      state->snapshot.background_close_confirmed = true;
      changed = true;
    }
    // With the behaviour Ask, a remembered Quit switches it to Quit; remember with Cancel, or with
    // the behaviour already stored, changes nothing.
    if (const auto wanted = remembered_behavior(decision); remember && wanted && *wanted != state->snapshot.behavior) {
      state->snapshot.behavior = *wanted;
      changed = true;
    }
    if (changed) {
      auto saved = co_await save_close_behavior(state->file, state->snapshot);
      if (!saved) state->snapshot = before;  // a failed save keeps the old value in memory too
      VK_CO_TRY(saved);
    }
    snapshot = state->snapshot;
  }
  // Emitted outside the lock, from the copy taken inside it.
  if (changed) (void)app->emit(std::string(kChangedEvent), snapshot_json(snapshot));
  switch (decision) {
    case ClosePromptDecision::Minimize: tray_menu::hide_main_window(app); break;
    // Spawned, so this command answers before quit_app's confirmation dialog or exit.
    case ClosePromptDecision::Quit: vk::runtime::spawn(quit_app(app)); break;
    case ClosePromptDecision::Cancel: break;
  }
  co_return nullptr;
}

void main_page_committed(const webshell::AppHandle& app) {
  // try_state, since the app may not have this state registered.
  auto state = app->try_state<CloseBehaviorState>();
  // A native dialog outlives the page: it stays the one prompt until it is answered.
  if (state && !state->native_prompt_open.load()) state->prompt_open.exchange(false);
}

}  // namespace vorkel::close_behavior
