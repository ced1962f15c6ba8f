/*
 * Implements SystemState's accessors and the startup read of locale.txt. Each async getter and
 * setter takes only its own mutex. set_locale releases the locale lock before taking the tray's
 * blocking lock, so the two copies may briefly differ but no two locks are held together.
 */
#include "system.hpp"

#include <vk/text.hpp>

namespace vorkel::system {

SystemState::SystemState(settings::SettingsFile locale_file, std::optional<std::string> stored_locale)
    : locale_file_(std::move(locale_file)), locale_(stored_locale), tray_locale_(std::move(stored_locale)) {}

vk::runtime::Task<std::optional<std::string>> SystemState::current_locale() {
  auto guard = co_await locale_mu_.lock();
  co_return locale_;
}

vk::runtime::Task<bool> SystemState::is_onboarding_active() {
  auto guard = co_await onboarding_mu_.lock();
  co_return onboarding_active_;
}

vk::runtime::Task<bool> SystemState::is_boot_ready() {
  auto guard = co_await boot_mu_.lock();
  co_return boot_ready_;
}

vk::runtime::Task<void> SystemState::set_onboarding_active(bool active) {
  auto guard = co_await onboarding_mu_.lock();
  onboarding_active_ = active;
}

vk::runtime::Task<void> SystemState::set_boot_ready() {
  auto guard = co_await boot_mu_.lock();
  boot_ready_ = true;
}

vk::runtime::Task<void> SystemState::set_locale(std::string locale) {
  {
    auto guard = co_await locale_mu_.lock();
    locale_ = locale;
  }
  // Taken only after the async lock's scope has closed.
  vk::WriterLock lock(tray_mu_);
  tray_locale_ = std::move(locale);
}

std::optional<std::string> SystemState::tray_locale() const {
  vk::ReaderLock lock(tray_mu_);
  return tray_locale_;
}

std::optional<std::string> read_stored_locale(const settings::SettingsFile& file) {
  auto read = settings::read_settings_file(file);
  // A missing file, a failed read and text that is not UTF-8 all end here as nullopt.
  if (!read || !read.value() || !vk::text::is_utf8(*read.value())) return std::nullopt;
  const std::string_view trimmed = vk::text::trim(*read.value());
  // For example "  en-US\n" becomes "en-US", while "" or all white space counts as no locale.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::shared_ptr<SystemState> new_system_state(const webshell::App& app) {
  auto file = settings::settings_file(app, kLocaleFileName);
  auto stored = read_stored_locale(file);
  return std::make_shared<SystemState>(std::move(file), std::move(stored));
}

}  // namespace vorkel::system
