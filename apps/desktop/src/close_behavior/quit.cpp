#include "quit.hpp"

#include "close_behavior.hpp"

#include <sidecar/sidecar.hpp>
#include <system/system.hpp>
#include <tray_menu/tray_texts.hpp>

namespace vorkel::close_behavior {

using vk::runtime::Task;

SidecarExit sidecar_exit(const webshell::AppHandle& app) {
  if (auto fake = app->try_state<SidecarExit>()) return *fake;
  auto state = app->state<sidecar::SidecarState>();
  return {[state] { return sidecar::sidecar_quit_inspection(state); }, [state] { return sidecar::sidecar_shutdown(state); }};
}

namespace {

Task<const tray_menu::TrayTexts*> current_texts(const webshell::AppHandle& app) {
  std::optional<std::string> locale;
  if (auto sys = app->try_state<system::SystemState>()) locale = co_await sys->current_locale();
  co_return &tray_menu::tray_texts(locale);
}

Task<bool> confirm(const webshell::AppHandle& app, std::string_view title, std::string_view message,
                   std::string_view ok) {
  const tray_menu::TrayTexts* texts = co_await current_texts(app);
  webshell::MessageDialog dialog{std::string(title), std::string(message), webshell::MessageDialog::Level::Warning,
                                 std::string(ok), std::string(texts->cancel_button)};
  co_return co_await vk::runtime::run_blocking([&app, &dialog] { return app->dialogs().message(dialog); });
}

// Inspects, asks when `needs_asking` says so, and on approval shuts the sidecar down. False when the
// user cancelled (the claim is released then).
template <class NeedsAsking, class Ask>
Task<bool> approve_leaving(const webshell::AppHandle& app, CloseBehaviorState& flags, NeedsAsking needs_asking, Ask ask) {
  const SidecarExit sidecar = sidecar_exit(app);
  const sidecar::QuitInspection inspection = co_await sidecar.inspect();
  if (!flags.exit_approved.load() && needs_asking(inspection)) {
    if (!co_await ask(inspection)) {
      flags.quit_in_progress.exchange(false);
      co_return false;
    }
  }
  flags.exit_approved.exchange(true);
  co_await sidecar.shutdown();
  flags.quit_in_progress.exchange(false);
  co_return true;
}

// The shell replaces the process once its loop has ended, so a restart that goes ahead never returns to
// its caller (app_restart must not answer): the task waits on a timer that never fires, kept by the run
// time's pools until then.
Task<void> until_replaced() {
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, vk::runtime::Clock::time_point::max());
  co_await never.async_wait(boost::asio::use_awaitable);
}

}  // namespace

Task<void> quit_app(webshell::AppHandle app) {
  auto flags = app->state<CloseBehaviorState>();
  if (flags->exit_approved.load()) {
    co_await sidecar_exit(app).shutdown();
    app->exit(0);
    co_return;
  }
  if (!CloseBehaviorState::claim(flags->quit_in_progress)) co_return;
  const bool approved = co_await approve_leaving(
      app, *flags, [](const sidecar::QuitInspection& i) { return i.activeTasks || i.scheduledTasks; },
      [&app](const sidecar::QuitInspection& i) -> Task<bool> {
        const tray_menu::TrayTexts* t = co_await current_texts(app);
        const std::string_view message = i.activeTasks && i.scheduledTasks ? t->quit_message_both
                                         : i.activeTasks                   ? t->quit_message_active
                                                                           : t->quit_message_scheduled;
        co_return co_await confirm(app, t->quit_title, message, t->quit_button);
      });
  if (approved) app->exit(0);
}

Task<void> quit_app_unprompted(webshell::AppHandle app) {
  if (auto flags = app->try_state<CloseBehaviorState>()) flags->exit_approved.exchange(true);
  co_await sidecar_exit(app).shutdown();
  app->exit(0);
}

Task<void> restart_app(webshell::AppHandle app) {
  auto flags = app->state<CloseBehaviorState>();
  if (flags->exit_approved.load()) co_return;
  if (!CloseBehaviorState::claim(flags->quit_in_progress)) co_return;
  // Scheduled tasks alone do not stop a restart: they run again once the program is back.
  const bool approved = co_await approve_leaving(
      app, *flags, [](const sidecar::QuitInspection& i) { return i.activeTasks; },
      [&app](const sidecar::QuitInspection&) -> Task<bool> {
        const tray_menu::TrayTexts* t = co_await current_texts(app);
        co_return co_await confirm(app, t->restart_title, t->restart_message, t->restart_button);
      });
  if (!approved) co_return;
  app->restart();
  // Nothing of the program stays held by the waiting frame.
  flags.reset();
  app.reset();
  co_await until_replaced();
}

}  // namespace vorkel::close_behavior
