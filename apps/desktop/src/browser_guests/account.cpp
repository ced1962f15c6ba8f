/*
 * Opens, moves and closes the single account-site view, a child web view of the main window.
 * platform_page_url maps a page name to a URL on the given origin. All three commands share the
 * label in BrowserGuestsState under platform_mu. Open reuses the view that label names if it still
 * exists; otherwise it creates a new view in its own partition and stores the label only once
 * creation succeeds. Close clears the label first, so later commands treat the view as gone even
 * before it closes.
 */
#include "account.hpp"

#include "guests.hpp"

#include <vk/url.hpp>

namespace vorkel::browser_guests {

using vk::runtime::run_blocking;

vk::Result<std::string> platform_page_url(std::string_view origin, std::string_view page) {
  std::string path;
  // Only "usage" and "top-up" are known; any other name returns an error that ends with the name.
  // Note that "top-up" maps to the path "/top_up".
  if (page == "usage") {
    path = "/usage";
  } else if (page == "top-up") {
    path = "/top_up";
  } else {
    return vk::error(std::string(kUnsupportedPage) + std::string(page));
  }
  VK_TRY_ASSIGN(const vk::url::Url url, vk::url::parse(std::string(origin) + path));
  return url.href();
}

CommandResult platform_open(AppHandle app, std::string page, webshell::LogicalRect bounds, std::string origin) {
  VK_CO_TRY_ASSIGN(const std::string url, platform_page_url(origin, page));
  auto state = app->state<BrowserGuestsState>();
  auto guard = co_await state->platform_mu.lock();
  if (state->platform_label) {
    // The stored label may name a view that has since closed; in that case open falls through and
    // creates a new one.
    if (auto view = app->get_webview(*state->platform_label)) {
      // Failures of the individual view calls are ignored; reusing the view always reports
      // success.
      co_await run_blocking([&] {
        (void)view->set_position({bounds.x, bounds.y});
        (void)view->set_size(applied_size(bounds));
        (void)view->navigate(url);
        (void)view->show();
      });
      co_return nullptr;
    }
  }
  auto main = app->get_window("main");
  if (!main) co_return vk::error(std::string(kMainWindowNotFound));
  webshell::ChildWebviewConfig config;
  config.label = std::string(kAccountLabel);
  config.url = webshell::WebviewUrl::external(url);
  const auto size = applied_size(bounds);
  config.bounds = {bounds.x, bounds.y, size.width, size.height};
  // The partition path is computed here, but the folder is only created on the blocking thread
  // just before the view.
  const PartitionDir dir = browser_partition_dir(*app, kAccountPartition);
  config.data_directory = dir.path;
  // The view is configured to refuse local ports.
  config.refuse_local_ports = true;
  auto view = co_await run_blocking([&]() -> vk::Result<std::shared_ptr<webshell::WebView>> {
    VK_TRY(create_partition_dir(dir));
    return main->add_child_webview(config);
  });
  if (!view) co_return vk::prefixed(kOpenFailed, view.failure());
  // The label is stored only after creation succeeds, so a failed open leaves the next open free
  // to try again.
  state->platform_label = config.label;
  co_return nullptr;
}

CommandResult platform_set_bounds(AppHandle app, webshell::LogicalRect bounds) {
  auto state = app->state<BrowserGuestsState>();
  auto guard = co_await state->platform_mu.lock();
  // With no view open, or a view that has since closed, moving it is a successful no-op.
  if (!state->platform_label) co_return nullptr;
  auto view = app->get_webview(*state->platform_label);
  if (!view) co_return nullptr;
  co_await run_blocking([&] {
    (void)view->set_position({bounds.x, bounds.y});
    (void)view->set_size(applied_size(bounds));
  });
  co_return nullptr;
}

CommandResult platform_close(AppHandle app) {
  auto state = app->state<BrowserGuestsState>();
  auto guard = co_await state->platform_mu.lock();
  // The label is cleared even when its view no longer exists.
  auto label = std::exchange(state->platform_label, std::nullopt);
  if (!label) co_return nullptr;
  if (auto view = app->get_webview(*label)) co_await run_blocking([&] { (void)view->close(); });
  co_return nullptr;
}

}  // namespace vorkel::browser_guests
