// Guest browser views: leases per workspace, the guest web views under the local-proxy guard, their
// placement, visibility and history. Each body is a task of the run time; it fetches
// BrowserGuestsState (and SidecarState) from the app and calls into web views on the blocking pool,
// never while holding the lease map's lock.
#pragma once

#include "state.hpp"

#include <vk/reply.hpp>
#include <vk/result.hpp>
#include <vk/runtime.hpp>
#include <webshell/app.hpp>

#include <string>
#include <string_view>

namespace vorkel::browser_guests {

inline constexpr std::string_view kWorkspaceRequired = "desktop browser: a workspace storage identity is required";
inline constexpr std::string_view kUnknownLease = "desktop browser: unknown guest lease";
inline constexpr std::string_view kInvalidUrl = "Invalid guest URL: ";
inline constexpr std::string_view kLocalHostBlocked = "desktop browser: navigation to local host is blocked";
inline constexpr std::string_view kMainWindowNotFound = "Main window not found";
inline constexpr std::string_view kAttachFailed = "Failed to attach guest webview: ";
inline constexpr std::string_view kUnsupportedHistory = "Unsupported browser history action: ";
inline constexpr std::string_view kStateChangedEvent = "zyr://browser-state-changed";
inline constexpr std::string_view kOpenRequestedEvent = "zyr://browser-open-requested";

struct BrowserLease {
  std::string lease;
  std::string partition;
  bool operator==(const BrowserLease&) const = default;
};
// {"lease":...,"partition":...}
vk::json::Ordered to_json(const BrowserLease& lease);

// The size a child web view is given: each side at least 1.
webshell::LogicalSize applied_size(const webshell::LogicalRect& bounds);

template <class T>
using Task = vk::runtime::Task<T>;
using AppHandle = webshell::AppHandle;
// A command's answer: its JSON value (null for most), or the error text.
using CommandResult = Task<vk::Result<vk::json::Reply>>;

// A new lease on the workspace's partition (made on the workspace's first lease in this run).
CommandResult browser_acquire(AppHandle app, std::string workspace);
// Forgets the lease, then closes its web view if it has one.
CommandResult browser_release(AppHandle app, std::string lease_id);
// Makes the lease's guest web view over `main`; a lease already attached (or attaching) makes none.
CommandResult browser_attach(AppHandle app, std::string lease_id, std::string initial_url, webshell::LogicalRect bounds);
// Checks the URL first; a lease without a web view then answers null and does nothing.
CommandResult browser_navigate(AppHandle app, std::string lease_id, std::string url);
CommandResult browser_set_bounds(AppHandle app, std::string lease_id, webshell::LogicalRect bounds);
CommandResult browser_set_visible(AppHandle app, std::string lease_id, bool visible);
// "back", "forward" or "reload", run as a script in the guest page without waiting for it.
CommandResult browser_history(AppHandle app, std::string lease_id, std::string direction);

}  // namespace vorkel::browser_guests
