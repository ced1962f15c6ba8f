/*
 * Manages the front-end's guest browser views. Each workspace name maps to one storage partition.
 * browser_acquire hands out leases on that partition, browser_attach creates one child web view of
 * the main window per lease, and the other commands find that view through the label stored in its
 * lease. State lives in BrowserGuestsState under partitions_mu and leases_mu, and the lease lock
 * is held only for map reads and writes, never across web view calls. Every URL a guest is sent
 * to, whether by command or by its own navigation, is checked against the sidecar's proxy URLs,
 * and a navigation the guest is refused is reported to the front-end as an open request.
 */
#include "guests.hpp"

#include "guard.hpp"

#include <sidecar/state.hpp>
#include <vk/random.hpp>
#include <vk/url.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace vorkel::browser_guests {
namespace {

using vk::runtime::run_blocking;

// Workspace names are limited by byte count, not by character count.
constexpr std::size_t kMaxWorkspaceBytes = 4096;

std::string json_text(const nlohmann::json& j) {
  // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing; this matters for URLs
  // that come from guest pages.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The label of the lease's web view, copied under the lease map's lock.
Task<std::optional<std::string>> guest_label(BrowserGuestsState& state, const std::string& lease_id) {
  // The lock is released when the coroutine returns, so the caller gets a copy of the label that
  // may already be stale.
  auto guard = co_await state.leases_mu.lock();
  auto it = state.leases.find(lease_id);
  if (it == state.leases.end()) co_return std::nullopt;
  co_return it->second.label;
}

// The lease's web view, if it has one that still exists.
Task<std::shared_ptr<webshell::WebView>> guest_view(const AppHandle& app, const std::string& lease_id) {
  // Resolving the label by name means a view that has already closed yields null, just like a
  // lease that has no view.
  auto label = co_await guest_label(*app->state<BrowserGuestsState>(), lease_id);
  if (!label) co_return nullptr;
  co_return app->get_webview(*label);
}

// Undoes the attach claim after a failed creation; if the lease was released in the meantime,
// nothing happens.
Task<void> clear_attached(BrowserGuestsState& state, const std::string& lease_id) {
  auto guard = co_await state.leases_mu.lock();
  if (auto it = state.leases.find(lease_id); it != state.leases.end()) it->second.attached = false;
}

// The page-load and navigation handlers of a guest; the shell calls them on the main thread.
webshell::PageLoadHandler state_changed_handler(std::weak_ptr<webshell::App> app, std::string lease_id) {
  // The weak_ptr keeps the handler from holding the App alive; events stop once the App is gone.
  return [app = std::move(app), lease_id = std::move(lease_id)](const webshell::PageLoadEvent& e) {
    // Loading starts and finishes; the commit in between changes nothing the front-end sees.
    if (e.kind == webshell::PageLoadEvent::Kind::Committed) return;
    auto a = app.lock();
    if (!a) return;
    (void)a->emit(std::string(kStateChangedEvent),
                  json_text({{"lease", lease_id},
                             {"loading", e.kind == webshell::PageLoadEvent::Kind::Started},
                             {"url", e.url}}));
  };
}

// Reads the proxy URLs published by then, so a guest attached before the boot is guarded after it.
webshell::NavigationHandler navigation_guard(std::weak_ptr<webshell::App> app, std::string lease_id,
                                             std::shared_ptr<const sidecar::SidecarState> sidecar) {
  // The shared sidecar state is read on every navigation, so proxy URLs published later still
  // apply.
  return [app = std::move(app), lease_id = std::move(lease_id), sidecar = std::move(sidecar)](const std::string& url) {
    const auto parsed = vk::url::parse(url);
    // A URL that fails to parse is refused and reported the same way as a blocked one.
    if (parsed && guest_url_allowed(parsed.value(), sidecar->proxy_urls)) return true;
    if (auto a = app.lock())
      (void)a->emit(std::string(kOpenRequestedEvent), json_text({{"lease", lease_id}, {"url", url}}));
    return false;
  };
}

// Two separate errors distinguish an unparseable URL from one the guard refuses.
vk::Result<vk::url::Url> checked_guest_url(const std::string& text, const sidecar::SidecarState& sidecar) {
  auto url = vk::url::parse(text);
  if (!url) return vk::prefixed(kInvalidUrl, url.failure());
  if (!guest_url_allowed(url.value(), sidecar.proxy_urls)) return vk::error(std::string(kLocalHostBlocked));
  return url;
}

// Steps of an attach after the lease was claimed: the URL checks, then the web view.
Task<vk::Result<std::shared_ptr<webshell::WebView>>> make_guest_view(const AppHandle& app, const std::string& lease_id,
                                                                    const std::string& initial_url,
                                                                    webshell::LogicalRect bounds,
                                                                    const std::string& partition) {
  auto sidecar = app->state<sidecar::SidecarState>();
  // The initial URL is checked before any view or folder is created.
  VK_CO_TRY_ASSIGN(const vk::url::Url url, checked_guest_url(initial_url, *sidecar));
  auto main = app->get_window("main");
  if (!main) co_return vk::error(std::string(kMainWindowNotFound));
  webshell::ChildWebviewConfig config;
  // The label is derived from the lease id, which gives one label per lease.
  config.label = std::string(kGuestLabelPrefix) + lease_id;
  config.url = webshell::WebviewUrl::external(url.href());
  const auto size = applied_size(bounds);
  config.bounds = {bounds.x, bounds.y, size.width, size.height};
  const PartitionDir dir = browser_partition_dir(*app, partition);
  config.data_directory = dir.path;
  config.refuse_local_ports = true;
  config.on_page_load = state_changed_handler(app, lease_id);
  // Both handlers capture the lease id, so events and refusals name the lease.
  config.on_navigation = navigation_guard(app, lease_id, sidecar);
  auto view = co_await run_blocking([&]() -> vk::Result<std::shared_ptr<webshell::WebView>> {
    // The partition folder is created on the blocking thread just before the view is added to the
    // main window.
    VK_TRY(create_partition_dir(dir));
    return main->add_child_webview(config);
  });
  if (!view) co_return vk::prefixed(kAttachFailed, view.failure());
  co_return view;
}

}  // namespace

// Keys are written in order, "lease" first and then "partition".
vk::json::Ordered to_json(const BrowserLease& lease) {
  vk::json::Ordered out;
  out["lease"] = lease.lease;
  out["partition"] = lease.partition;
  return out;
}

webshell::LogicalSize applied_size(const webshell::LogicalRect& bounds) {
  // Clamps each side to at least 1.0; for example 0 by 300, or any negative width, becomes 1 by
  // 300.
  return {std::max(bounds.width, 1.0), std::max(bounds.height, 1.0)};
}

CommandResult browser_acquire(AppHandle app, std::string workspace) {
  // Empty names and names over 4096 bytes get the same error.
  if (workspace.empty() || workspace.size() > kMaxWorkspaceBytes) co_return vk::error(std::string(kWorkspaceRequired));
  auto state = app->state<BrowserGuestsState>();
  // The partition map's lock covers look-up, insertion and the new lease, so acquires of a new
  // workspace at the same moment share one partition.
  auto partitions = co_await state->partitions_mu.lock();
  auto [it, inserted] = state->partitions.try_emplace(workspace);
  // A new workspace gets a partition named from the prefix and a fresh UUID; later acquires for
  // that workspace reuse it.
  if (inserted) it->second = std::string(kPartitionPrefix) + vk::text::uuid_v4();
  // Each acquire gets a fresh lease id, even for a workspace that already has leases.
  BrowserLease lease{vk::text::uuid_v4(), it->second};
  {
    auto leases = co_await state->leases_mu.lock();
    // The partitions lock is still held here, so the lock order is partitions, then leases. The
    // new lease has no label and is not attached.
    state->leases[lease.lease] = GuestLease{lease.partition, std::nullopt, false};
  }
  co_return to_json(lease);
}

CommandResult browser_release(AppHandle app, std::string lease_id) {
  auto state = app->state<BrowserGuestsState>();
  std::optional<std::string> label;
  {
    auto guard = co_await state->leases_mu.lock();
    auto it = state->leases.find(lease_id);
    // An unknown lease counts as released, so releasing twice succeeds.
    if (it == state->leases.end()) co_return nullptr;
    label = std::move(it->second.label);
    state->leases.erase(it);
  }
  // The lease is erased before its view closes, so no other command can reach the view during the
  // close.
  if (!label) co_return nullptr;
  if (auto view = app->get_webview(*label)) co_await run_blocking([&] { (void)view->close(); });
  co_return nullptr;
}

CommandResult browser_attach(AppHandle app, std::string lease_id, std::string initial_url, webshell::LogicalRect bounds) {
  auto state = app->state<BrowserGuestsState>();
  std::string partition;
  {
    auto guard = co_await state->leases_mu.lock();
    auto it = state->leases.find(lease_id);
    // Unlike the other lease commands, attach reports an unknown lease as an error.
    if (it == state->leases.end()) co_return vk::error(std::string(kUnknownLease));
    // Setting the flag before the slow creation means a second attach running at the same time
    // returns success without making a second view.
    if (it->second.attached) co_return nullptr;
    it->second.attached = true;
    partition = it->second.partition;
  }
  auto made = co_await make_guest_view(app, lease_id, initial_url, bounds, partition);
  // Clearing the claim before the error is returned lets a later attach try again.
  if (!made) co_await clear_attached(*state, lease_id);
  VK_CO_TRY(made);
  bool kept = false;
  {
    auto guard = co_await state->leases_mu.lock();
    // The lease may have been released while the view was being made.
    if (auto it = state->leases.find(lease_id); it != state->leases.end()) {
      it->second.label = made.value()->label();
      kept = true;
    }
  }
  // Released while it was being made: nothing could address the view any more.
  if (!kept) co_await run_blocking([&] { (void)made.value()->close(); });
  co_return nullptr;
}

CommandResult browser_navigate(AppHandle app, std::string lease_id, std::string url) {
  // The URL is checked before the lease is looked up, so a bad URL is an error even for an unknown
  // lease.
  VK_CO_TRY_ASSIGN(const vk::url::Url checked, checked_guest_url(url, *app->state<sidecar::SidecarState>()));
  auto view = co_await guest_view(app, lease_id);
  if (!view) co_return nullptr;
  // A failed navigation is returned to the caller, unlike failed bounds or visibility changes.
  VK_CO_TRY(co_await run_blocking([&] { return view->navigate(checked.href()); }));
  co_return nullptr;
}

CommandResult browser_set_bounds(AppHandle app, std::string lease_id, webshell::LogicalRect bounds) {
  auto view = co_await guest_view(app, lease_id);
  // An unknown lease, or a view that has already closed, makes this a successful no-op, as in the
  // visibility and history commands.
  if (!view) co_return nullptr;
  co_await run_blocking([&] {
    (void)view->set_position({bounds.x, bounds.y});
    (void)view->set_size(applied_size(bounds));
  });
  co_return nullptr;
}

CommandResult browser_set_visible(AppHandle app, std::string lease_id, bool visible) {
  auto view = co_await guest_view(app, lease_id);
  if (!view) co_return nullptr;
  // The result of show or hide is ignored.
  co_await run_blocking([&] { (void)(visible ? view->show() : view->hide()); });
  co_return nullptr;
}

CommandResult browser_history(AppHandle app, std::string lease_id, std::string direction) {
  auto view = co_await guest_view(app, lease_id);
  // The view is looked up before the direction is checked, so an unknown lease succeeds even with
  // an unsupported direction.
  if (!view) co_return nullptr;
  std::string script;
  if (direction == "back") {
    script = "history.back()";
  } else if (direction == "forward") {
    script = "history.forward()";
  } else if (direction == "reload") {
    script = "location.reload()";
  } else {
    co_return vk::error(std::string(kUnsupportedHistory) + direction);
  }
  // The script runs inside the guest page, and an eval failure is returned as the command's error.
  VK_CO_TRY(co_await run_blocking([&] { return view->eval(script); }));
  co_return nullptr;
}

}  // namespace vorkel::browser_guests
