// The update status the front-end shows, its constructors and JSON form, the channel status, and the
// rules that turn an error text into the failure code the front-end sees.
//
// Plain values and pure functions; thread-safe.
#pragma once

#include "candidate.hpp"

#include <vk/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorkel::updater {

struct UpdateStatus {
  std::string phase = "idle";
  std::optional<std::string> version;
  std::optional<double> percent;
  std::optional<std::string> failure;
  std::optional<std::string> release_notes;
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<bool> up_to_date;
  std::optional<std::uint64_t> checked_at;

  bool operator==(const UpdateStatus&) const = default;
};

// Keys in the order phase, version, percent, failure, releaseNotes, downloadedBytes, totalBytes,
// upToDate, checkedAt; absent fields left out; a percent that is not finite written as null.
vk::json::Ordered to_json(const UpdateStatus& status);
std::string to_json_text(const UpdateStatus& status);

UpdateStatus status_idle();
// checkedAt: milliseconds since the epoch, 0 for a clock before it.
UpdateStatus status_idle_up_to_date(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
UpdateStatus status_checking();
UpdateStatus status_available(std::string version, std::optional<std::string> notes,
                              std::optional<std::uint64_t> total_bytes);
// totalBytes only for a feed release whose size is known.
UpdateStatus status_available_from_candidate(const UpdateCandidate& candidate);
UpdateStatus status_downloading(std::optional<std::string> version, std::optional<double> percent,
                                std::optional<std::uint64_t> downloaded, std::optional<std::uint64_t> total,
                                std::optional<std::string> notes);
UpdateStatus status_ready(std::optional<std::string> version, std::optional<std::string> notes,
                          std::optional<std::uint64_t> total_bytes);
UpdateStatus status_installing(std::optional<std::string> version);
UpdateStatus status_error(std::optional<std::string> version, std::string failure);

// Download progress: downloaded / total as a whole percent, at most 99; none without a total.
std::optional<double> progress_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total);

// "check-network", "configuration" or "check".
std::string classify_check_error(std::string_view text);
// "download-space", "download-permission", "download-busy", "download-network" or "download".
std::string classify_download_error(std::string_view text);

struct UpdateChannelStatus {
  std::string channel;
  std::string packaged_channel;
  std::optional<std::string> error;  // "channel" in a refused change
};
vk::json::Ordered to_json(const UpdateChannelStatus& status);

struct ChannelChangeResult {
  std::string kind;  // "applied", "unchanged" or "failed"
  UpdateChannelStatus state;
  std::optional<std::string> reason;  // "format" with "failed"
};
vk::json::Ordered to_json(const ChannelChangeResult& result);

}  // namespace vorkel::updater
