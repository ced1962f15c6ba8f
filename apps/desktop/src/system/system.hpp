// SystemState: what the front-end tells the shell about itself: its locale (kept in locale.txt), whether
// its onboarding runs, and whether it has booted.
//
// `locale`, `onboarding_active` and `boot_ready` sit behind async mutexes for commands and tasks;
// `tray_locale` is a copy behind a short blocking lock for the main thread, which never waits on an
// async mutex. No operation holds two of these locks at once.
#pragma once

#include <settings/settings.hpp>

#include <vk/runtime.hpp>
#include <vk/thread_annotations.hpp>
#include <webshell/app.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorkel::system {

inline constexpr std::string_view kLocaleFileName = "locale.txt";

class SystemState {
 public:
  SystemState(settings::SettingsFile locale_file, std::optional<std::string> stored_locale);

  const settings::SettingsFile& locale_file() const { return locale_file_; }

  // Async readers and writers: any worker.
  vk::runtime::Task<std::optional<std::string>> current_locale();
  vk::runtime::Task<bool> is_onboarding_active();
  vk::runtime::Task<bool> is_boot_ready();
  vk::runtime::Task<void> set_onboarding_active(bool active);
  // Once true it stays true.
  vk::runtime::Task<void> set_boot_ready();
  // The locale, then the tray's copy, one after the other. The file is the caller's business.
  vk::runtime::Task<void> set_locale(std::string locale);

  // Any thread, the main thread included; never waits on an async lock.
  std::optional<std::string> tray_locale() const;

 private:
  const settings::SettingsFile locale_file_;
  vk::runtime::AsyncMutex locale_mu_;
  std::optional<std::string> locale_;  // guarded by locale_mu_
  mutable vk::SharedMutex tray_mu_;
  std::optional<std::string> tray_locale_ TS_GUARDED_BY(tray_mu_);
  vk::runtime::AsyncMutex onboarding_mu_;
  bool onboarding_active_ = false;  // guarded by onboarding_mu_
  vk::runtime::AsyncMutex boot_mu_;
  bool boot_ready_ = false;  // guarded by boot_mu_
};

// The stored locale: the file's text trimmed of Unicode white space; absent when the file is missing,
// unreadable, not UTF-8 or blank. Blocking file I/O.
std::optional<std::string> read_stored_locale(const settings::SettingsFile& file);

// Resolves the settings folder (creating it), reads locale.txt. Blocking file I/O; main thread at setup.
std::shared_ptr<SystemState> new_system_state(const webshell::App& app);

}  // namespace vorkel::system
