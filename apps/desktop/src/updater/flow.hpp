// The update flow: checks, the download, the installation and the five updates_* commands.
//
// Every function is a task of the run time and safe from any worker; they share the state through
// its locks and the one-permit operation guard that keeps a check and a download from overlapping.
#pragma once

#include "state.hpp"

#include <vk/json.hpp>
#include <vk/result.hpp>
#include <vk/runtime.hpp>

#include <memory>
#include <string>

namespace vorkel::updater {

// Asks the plug-in, one manifest address at a time, for a release newer than the running one.
vk::runtime::Task<CheckOutcome> check_native_endpoints(std::shared_ptr<UpdaterState> state, std::string channel);

// One check of the state's channel: the manifests when a signature key is configured, else (or when
// both manifests fail) the release feed. Quiet: nothing is published but "available" or plain idle.
// Does nothing when another check or a download runs.
vk::runtime::Task<void> run_update_check(std::shared_ptr<UpdaterState> state, bool quiet);
// The update button's check: now, or once the running check or download ends (showing "checking"
// meanwhile, for the channel a change has just chosen).
vk::runtime::Task<void> run_interactive_check(std::shared_ptr<UpdaterState> state);
// After the start-up delay, a quiet check when the phase is still "idle".
vk::runtime::Task<void> startup_update_check(std::shared_ptr<UpdaterState> state);
// Plain "idle", then a check; when a check or download runs, the check follows once it ends.
vk::runtime::Task<void> channel_recheck_task(std::shared_ptr<UpdaterState> state);
// Spawns it, counted in rechecks_running.
void start_channel_recheck(const std::shared_ptr<UpdaterState>& state);
// A change's own re-check, shown before the change is answered: plain "idle", then its check spawned
// (counted in rechecks_running) or, while a check or download runs, "checking" until it follows.
vk::runtime::Task<void> begin_channel_recheck(std::shared_ptr<UpdaterState> state);

// Turns the pending candidate into a downloaded update or setup program; reports through the status.
vk::runtime::Task<void> update_download(std::shared_ptr<UpdaterState> state);

// A safe last path component for a file name from the feed: no folders, no control characters or
// characters Windows refuses in names (they become "_"), no trailing dots or blanks, and a Windows
// device name gets a "_" prefix.
std::string safe_file_name(std::string_view name);

// Removes a setup program that will not be installed, and its version folder once empty.
void remove_setup_program(const std::filesystem::path& program);

// What the update button does in the phase shown. Error: a failed installation, or a press in "ready"
// whose update belongs to a channel changed since (nothing is started).
vk::runtime::Task<vk::Result<void>> update_install_flow(std::shared_ptr<UpdaterState> state);

// The commands' bodies.
vk::runtime::Task<vk::Result<vk::json::Ordered>> updates_open(std::shared_ptr<UpdaterState> state);
vk::runtime::Task<vk::json::Ordered> updates_status(std::shared_ptr<UpdaterState> state);
vk::json::Ordered updates_cancel(UpdaterState& state);
vk::runtime::Task<vk::json::Ordered> updates_channel_get(std::shared_ptr<UpdaterState> state);
// Changes answer in the order they were made, each naming the channel in force as it answers.
vk::runtime::Task<vk::json::Ordered> updates_channel_set(std::shared_ptr<UpdaterState> state, std::string channel);

}  // namespace vorkel::updater
