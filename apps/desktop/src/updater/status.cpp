/*
 * Builds the UpdateStatus value for each updater phase and turns statuses and channel results into
 * JSON objects. In those objects an unset optional field is left out, not written as null. It also
 * turns a download's byte counts into a percentage. It sorts check and download error texts into
 * failure kinds by searching their lower-cased text for marker substrings. The channel-change
 * result nests the channel status's own JSON.
 */
#include "status.hpp"

#include <vk/text.hpp>

#include <cmath>
#include <utility>

namespace vorkel::updater {

const std::string& candidate_version(const UpdateCandidate& c) {
  // Each variant alternative is read through its `version` member. The returned reference points
  // into `c` and lives only as long as `c`.
  return std::visit([](const auto& v) -> const std::string& { return v.version; }, c);
}

const std::optional<std::string>& candidate_notes(const UpdateCandidate& c) {
  return std::visit([](const auto& v) -> const std::optional<std::string>& { return v.notes; }, c);
}

vk::json::Ordered to_json(const UpdateStatus& s) {
  vk::json::Ordered out = vk::json::Ordered::object();
  out["phase"] = s.phase;
  if (s.version) out["version"] = *s.version;
  // JSON has no NaN or infinity, so a percent that is not finite is written as null while the key
  // stays present.
  if (s.percent) out["percent"] = std::isfinite(*s.percent) ? vk::json::Ordered(*s.percent) : vk::json::Ordered();
  if (s.failure) out["failure"] = *s.failure;
  if (s.release_notes) out["releaseNotes"] = *s.release_notes;
  if (s.downloaded_bytes) out["downloadedBytes"] = *s.downloaded_bytes;
  if (s.total_bytes) out["totalBytes"] = *s.total_bytes;
  if (s.up_to_date) out["upToDate"] = *s.up_to_date;
  if (s.checked_at) out["checkedAt"] = *s.checked_at;
  return out;
}

std::string to_json_text(const UpdateStatus& status) { return vk::json::dump_compact(to_json(status)); }

UpdateStatus status_idle() { return UpdateStatus{}; }

UpdateStatus status_idle_up_to_date(std::chrono::system_clock::time_point now) {
  UpdateStatus s;
  s.up_to_date = true;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // The value is milliseconds since the epoch. A time before the epoch is clamped to 0, not
  // wrapped into a huge unsigned value.
  s.checked_at = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  return s;
}

UpdateStatus status_checking() { return UpdateStatus{.phase = "checking"}; }

UpdateStatus status_available(std::string version, std::optional<std::string> notes,
                              std::optional<std::uint64_t> total_bytes) {
  UpdateStatus s{.phase = "available"};
  s.version = std::move(version);
  s.release_notes = std::move(notes);
  s.total_bytes = total_bytes;
  return s;
}

UpdateStatus status_available_from_candidate(const UpdateCandidate& candidate) {
  std::optional<std::uint64_t> total;
  // Only a FeedCandidate supplies a size, and a size of 0 counts as unknown, so totalBytes is left
  // out.
  if (const auto* feed = std::get_if<FeedCandidate>(&candidate); feed && feed->size != 0) total = feed->size;
  return status_available(candidate_version(candidate), candidate_notes(candidate), total);
}

UpdateStatus status_downloading(std::optional<std::string> version, std::optional<double> percent,
                                std::optional<std::uint64_t> downloaded, std::optional<std::uint64_t> total,
                                std::optional<std::string> notes) {
  UpdateStatus s{.phase = "downloading"};
  s.version = std::move(version);
  s.percent = percent;
  s.downloaded_bytes = downloaded;
  s.total_bytes = total;
  s.release_notes = std::move(notes);
  return s;
}

UpdateStatus status_ready(std::optional<std::string> version, std::optional<std::string> notes,
                          std::optional<std::uint64_t> total_bytes) {
  UpdateStatus s{.phase = "ready"};
  s.version = std::move(version);
  // The ready and installing phases always report 100 percent, which progress_percent never
  // reaches.
  s.percent = 100.0;
  s.release_notes = std::move(notes);
  s.total_bytes = total_bytes;
  return s;
}

UpdateStatus status_installing(std::optional<std::string> version) {
  UpdateStatus s{.phase = "installing"};
  s.version = std::move(version);
  s.percent = 100.0;
  return s;
}

UpdateStatus status_error(std::optional<std::string> version, std::string failure) {
  UpdateStatus s{.phase = "error"};
  s.version = std::move(version);
  s.failure = std::move(failure);
  return s;
}

std::optional<double> progress_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  // With no total or a zero total, no percent is given, which also avoids dividing by zero.
  if (!total || *total == 0) return std::nullopt;
  const double p = static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0;
  // The cap keeps downloading below 100 until the ready phase. 504 of 1000 gives 50.4, which
  // rounds to 50; 999 of 1000 gives 99.9, which is capped to 99.
  return std::round(std::min(p, 99.0));
}

namespace {

// Lower-cases for matching the ASCII markers below. Full Unicode lower-casing maps exactly two
// non-ASCII characters onto ASCII letters: KELVIN SIGN to "k" and CAPITAL I WITH DOT ABOVE to "i"
// plus a combining dot; every other character stays outside ASCII, so it cannot make or break a match.
std::string lower_for_markers(std::string_view text) {
  std::string out;
  // This is only a starting size: the output can grow, because one replacement takes three bytes
  // for two input bytes.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      out += 'k';
      // The index also skips the rest of the matched sequence, so its continuation bytes are not
      // copied one by one.
      i += 2;
    } else if (text.substr(i, 2) == "\xC4\xB0") {  // U+0130
      out += "i\xCC\x87";
      i += 1;
    } else {
      out += vk::text::ascii_lower(text[i]);
    }
  }
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> markers) {
  for (auto m : markers) {
    // This matches substrings, not words: "connection" matches "connect", and "https" matches
    // "http".
    if (text.find(m) != std::string_view::npos) return true;
  }
  return false;
}

// "curl" is the word the HTTP client puts into its own error texts.
constexpr std::initializer_list<std::string_view> kNetworkMarkers = {"network", "dns",  "connect", "timed out",
                                                                     "timeout", "curl", "http"};

}  // namespace

std::string classify_check_error(std::string_view text) {
  const std::string t = lower_for_markers(text);
  // Network markers are checked first, so "timeout verifying signature" is classed as
  // check-network, not configuration.
  if (contains_any(t, kNetworkMarkers)) return "check-network";
  if (contains_any(t, {"pubkey", "signature"})) return "configuration";
  return "check";
}

std::string classify_download_error(std::string_view text) {
  const std::string t = lower_for_markers(text);
  // The order of the tests decides overlaps: "disk full, connect failed" gives download-space, and
  // "access is denied (busy)" gives download-permission.
  if (contains_any(t, {"space", "disk full"})) return "download-space";
  if (contains_any(t, {"permission", "access is denied"})) return "download-permission";
  if (contains_any(t, {"in use", "busy"})) return "download-busy";
  if (contains_any(t, kNetworkMarkers)) return "download-network";
  return "download";
}

vk::json::Ordered to_json(const UpdateChannelStatus& s) {
  vk::json::Ordered out = vk::json::Ordered::object();
  out["channel"] = s.channel;
  out["packagedChannel"] = s.packaged_channel;
  // This object always reports "changing" as false.
  out["changing"] = false;
  if (s.error) out["error"] = *s.error;
  return out;
}

vk::json::Ordered to_json(const ChannelChangeResult& r) {
  vk::json::Ordered out = vk::json::Ordered::object();
  out["kind"] = r.kind;
  out["state"] = to_json(r.state);
  if (r.reason) out["reason"] = *r.reason;
  return out;
}

}  // namespace vorkel::updater
