// The release feed: where releases and manifests are looked up, how release records are read, which
// release and asset a channel takes, and the lookup itself.
//
// Everything but github_release_lookup is pure and thread-safe. The lookup is a task of the run time;
// its one request runs on the blocking pool.
#pragma once

#include "candidate.hpp"

#include <vk/http.hpp>
#include <vk/json.hpp>
#include <vk/result.hpp>
#include <vk/runtime.hpp>
#include <vk/semver.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorkel::updater {

// Where updates come from. Built into the program (builtin_feed()); tests point them at their own
// server and certificate authority.
struct FeedSettings {
  std::string release_api;         // https scheme and host of the release service's interface
  std::string release_site;        // https scheme and host of its web site
  std::string release_repository;  // owner/name
  std::string mirror_base;         // https address whose path is "/releases"
  std::optional<std::filesystem::path> ca_file;  // none: the system's authorities
  std::chrono::milliseconds lookup_timeout{std::chrono::seconds(20)};
};

FeedSettings builtin_feed();

struct GitHubReleaseAsset {
  std::string name;
  std::string browser_download_url;
  std::uint64_t size = 0;
};

struct GitHubRelease {
  std::string tag_name;
  bool prerelease = false;
  bool draft = false;
  std::optional<std::string> body;
  std::vector<GitHubReleaseAsset> assets;
};

// Strict readers that build no tree (memory near the text's size, time in proportion to it): unknown
// keys are ignored; a key given twice, a missing required key or a value of the wrong type anywhere
// makes the whole text unreadable. Errors name "struct GitHubRelease" or "struct GitHubReleaseAsset".
vk::Result<GitHubRelease> deserialize_github_release(std::string_view json_text);
vk::Result<std::vector<GitHubRelease>> deserialize_github_release_list(std::string_view json_text);
vk::Result<GitHubReleaseAsset> deserialize_github_release_asset(std::string_view json_text);
vk::Result<std::vector<GitHubReleaseAsset>> deserialize_github_asset_list(std::string_view json_text);

// The tag's version when it is newer than `running`: white space trimmed, then "zyr-v" or one
// lower-case "v" removed, then strict semantic-version text.
std::optional<vk::semver::Version> parse_release_tag(std::string_view tag, const vk::semver::Version& running);

// Trimmed of Unicode white space; none when nothing is left.
std::optional<std::string> trim_release_notes(const std::optional<std::string>& notes);

// The first asset named "*-setup.exe", else the first named "*.exe" (case-sensitive).
const GitHubReleaseAsset* choose_installer_asset(const std::vector<GitHubReleaseAsset>& assets);

// application/x-www-form-urlencoded bytes: A-Z a-z 0-9 * - . _ kept, blank to "+", others %XX.
std::string form_encode(std::string_view bytes);

// The asset's own address, then mirror_base/<version>/<form-encoded name>.
std::vector<std::string> download_urls(const FeedSettings& feed, const GitHubReleaseAsset& asset,
                                       std::string_view version);

// The two manifest addresses of a channel: the release site's, then the mirror's.
std::vector<std::string> release_endpoints(const FeedSettings& feed, std::string_view channel);

// "Vorkel-Desktop/<canonical version>".
std::string user_agent(const vk::semver::Version& running);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(long code);

// The lookup's decision on an answer (or transport failure) of the release feed.
CheckOutcome interpret_feed_answer(const FeedSettings& feed, std::string_view channel, const vk::http::Outcome& answer,
                                   const vk::semver::Version& running);

// The feed's request for a channel: the latest release, or the first page of ten for "nightly".
std::string feed_request_url(const FeedSettings& feed, std::string_view channel);

// One GET with a 20 s total time-out and the program's user agent as the only header.
vk::runtime::Task<CheckOutcome> github_release_lookup(const FeedSettings& feed, std::string channel,
                                                      vk::semver::Version running);

}  // namespace vorkel::updater
