// The browser guests' managed state: leases of guest web views per workspace, each workspace's
// storage partition for this run, and the label of the account-page view; and where a partition keeps
// its browsing data.
//
// Thread-safety: each field sits behind its own asynchronous lock. The partition map's lock may be held
// while the lease map's is taken, never the other way round; no lock of the lease map is held across a
// call into a web view.
#pragma once

#include <vk/result.hpp>
#include <vk/runtime.hpp>
#include <webshell/app.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorkel::browser_guests {

inline constexpr std::string_view kPartitionPrefix = "zyr-sidebar-browser-";
inline constexpr std::string_view kGuestLabelPrefix = "guest-";
inline constexpr std::string_view kAccountLabel = "platform-account";
inline constexpr std::string_view kAccountPartition = "platform-account";

struct GuestLease {
  std::string partition;
  std::optional<std::string> label;  // the guest web view's, once attached
  bool attached = false;             // set while an attach runs and after it succeeded
};

struct BrowserGuestsState {
  vk::runtime::AsyncMutex platform_mu;
  std::optional<std::string> platform_label;  // guarded by platform_mu

  vk::runtime::AsyncMutex partitions_mu;
  std::map<std::string, std::string> partitions;  // workspace -> partition name; guarded by partitions_mu

  vk::runtime::AsyncMutex leases_mu;
  std::map<std::string, GuestLease> leases;  // lease id -> lease; guarded by leases_mu
};

std::shared_ptr<BrowserGuestsState> new_browser_guests_state();

// Where a partition keeps its data: <local data>/browser-partitions/<name>, or below <temp>/vorkel
// when the local data folder cannot be resolved. Creates nothing; any thread.
struct PartitionDir {
  std::filesystem::path path;
  // Set for the temporary fallback: the shared folder that must be made private before use.
  std::optional<std::filesystem::path> private_base;
};
PartitionDir browser_partition_dir(const webshell::App& app, std::string_view partition);

// Creates the folder with its parents, the fallback base privately. Fails only when the fallback base
// cannot be made private (the web view must not keep its data where others reach it); any other failure
// only means the web view gets a folder that is not there. Blocking: run on the blocking pool.
vk::Result<void> create_partition_dir(const PartitionDir& dir);

}  // namespace vorkel::browser_guests
