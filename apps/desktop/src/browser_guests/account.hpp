// The account-page view: one child web view of `main` showing the account site's usage or top-up page,
// with a storage partition of its own. Its commands hold the platform label's lock across their calls
// into the web view, so they never overlap.
#pragma once

#include "state.hpp"

#include <vk/reply.hpp>
#include <vk/result.hpp>
#include <vk/runtime.hpp>
#include <webshell/app.hpp>

#include <string>
#include <string_view>

namespace vorkel::browser_guests {

inline constexpr std::string_view kUnsupportedPage = "Unsupported platform page: ";
inline constexpr std::string_view kOpenFailed = "Failed to open platform view: ";

// "usage" and "top-up" on the account site `origin` (an https origin without a path).
vk::Result<std::string> platform_page_url(std::string_view origin, std::string_view page);

// Places, sizes, navigates and shows the open view, or makes it.
vk::runtime::Task<vk::Result<vk::json::Reply>> platform_open(webshell::AppHandle app, std::string page,
                                                             webshell::LogicalRect bounds, std::string origin);
vk::runtime::Task<vk::Result<vk::json::Reply>> platform_set_bounds(webshell::AppHandle app, webshell::LogicalRect bounds);
vk::runtime::Task<vk::Result<vk::json::Reply>> platform_close(webshell::AppHandle app);

}  // namespace vorkel::browser_guests
