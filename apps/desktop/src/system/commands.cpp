/*
 * Implements the shell's small commands as coroutines that answer JSON, null for those that only
 * act. Locale commands go through the app's SystemState. Window commands post a closure to the
 * main thread through on_main_window and return at once, so their answer never shows whether the
 * window changed. open_external_url checks the link with external_link before any blocking call to
 * the opener.
 */
#include "commands.hpp"

#include "system.hpp"

#include <vk/text.hpp>
#include <vk/url.hpp>

namespace vorkel::system {
namespace {

// Runs `fn` with `main` on the main thread, if both still exist; errors are the caller's to ignore.
void on_main_window(const webshell::AppHandle& app, std::function<void(webshell::Window&)> fn) {
  // A weak pointer, so a task that runs after the app is gone does nothing rather than keeping the
  // app alive.
  std::weak_ptr<webshell::App> weak = app;
  (void)app->post([weak, fn = std::move(fn)] {
    if (auto a = weak.lock()) {
      // Looked up when the task runs, not when it is posted, so a main window that is gone by then
      // is skipped.
      if (auto main = a->get_window("main")) fn(*main);
    }
  });
}

}  // namespace

CommandResult locale_changed(webshell::AppHandle app, std::string locale, TrayRefresh refresh_tray) {
  auto state = app->state<SystemState>();
  co_await state->set_locale(locale);
  // Copied before the blocking write, whose lambda captures file and locale by reference; both
  // live until the co_await ends.
  const settings::SettingsFile file = state->locale_file();
  // A locale that cannot be stored still applies until the program ends.
  (void)co_await vk::runtime::run_blocking(
      [&file, &locale] { return settings::write_settings_file(file, locale); });
  // Runs after the write, so the refresh sees the new locale in memory, in the tray copy and, when
  // the write worked, in the file.
  if (refresh_tray) refresh_tray(app, locale);
  co_return nullptr;
}

CommandResult locale_bootstrap(webshell::AppHandle app) {
  auto preference = co_await app->state<SystemState>()->current_locale();
  vk::json::Ordered out;
  out["languages"] = {"zh-CN", "en-US"};
  out["preference"] = preference ? vk::json::Ordered(*preference) : vk::json::Ordered(nullptr);
  co_return out;
}

CommandResult window_fullscreen(webshell::AppHandle app, bool fullscreen) {
  on_main_window(app, [fullscreen](webshell::Window& w) { (void)w.set_fullscreen(fullscreen); });
  co_return nullptr;
}

std::optional<webshell::Theme> theme_from_text(std::string_view theme) {
  if (theme == "light") return webshell::Theme::Light;
  if (theme == "dark") return webshell::Theme::Dark;
  return std::nullopt;
}

CommandResult native_theme_set(webshell::AppHandle app, std::string theme) {
  // Mapped on the worker before posting; any text besides exactly "light" or "dark" becomes
  // nullopt.
  on_main_window(app, [mapped = theme_from_text(theme)](webshell::Window& w) { (void)w.set_theme(mapped); });
  co_return nullptr;
}

CommandResult onboarding_active(webshell::AppHandle app, bool active) {
  co_await app->state<SystemState>()->set_onboarding_active(active);
  co_return nullptr;
}

bool api_key_present(const std::optional<std::string>& value) {
  // UTF-8 is checked before trimming; for example " \t\r\n " trims to empty and counts as absent.
  return value && vk::text::is_utf8(*value) && !vk::text::trim(*value).empty();
}

CommandResult onboarding_api_key(webshell::AppHandle app) {
  co_return api_key_present(app->env("HALVORIN_API_KEY"));
}

const std::string& device_description() {
  static const std::string text =
      "platform=" + std::string(kBuildOs) + "; arch=" + std::string(kBuildArch) + "; runtime=webshell1";
  return text;
}

CommandResult device_info() { co_return device_description(); }

vk::Result<std::string> external_link(std::string_view url) {
  auto parsed = vk::url::parse(url);
  if (!parsed) return vk::prefixed("Invalid URL: ", parsed.failure());
  const std::string& scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https") return vk::error("Unsupported external URL scheme: " + scheme);
  return parsed->href();
}

CommandResult open_external_url(webshell::AppHandle app, std::string url) {
  VK_CO_TRY_ASSIGN(const std::string target, external_link(url));
  // The opener runs on a blocking worker; its error becomes the command's failure text.
  VK_CO_TRY(co_await vk::runtime::run_blocking([&] { return app->opener().open_url(target, std::nullopt); }));
  co_return nullptr;
}

CommandResult windows_appearance(std::optional<vk::json::Value>) { co_return nullptr; }

}  // namespace vorkel::system
