/*
 * Works out the running build's channel, the channel chosen by the stored file's text, and what a
 * requested change means, without applying it.
 */
#include "channel.hpp"

#include <vk/semver.hpp>
#include <vk/text.hpp>

namespace vorkel::updater {

bool is_channel_word(std::string_view text) { return text == "stable" || text == "nightly"; }

std::string packaged_channel(std::string_view package_version) {
  auto v = vk::semver::Version::parse(package_version);
  // A version with a pre-release part, such as "1.4.0-rc.1", gives "nightly"; "1.4.0" gives
  // "stable".
  return v && v->is_prerelease() ? "nightly" : "stable";
}

std::string stored_channel(const std::optional<std::string>& file_contents, std::string_view packaged) {
  if (!file_contents || !vk::text::is_utf8(*file_contents)) return std::string(packaged);
  // Trimming lets file text such as "nightly\n" still select nightly.
  const std::string_view word = vk::text::trim(*file_contents);
  return is_channel_word(word) ? std::string(word) : std::string(packaged);
}

ChannelChangeResult channel_change_result(std::string_view requested, std::string_view current,
                                          std::string_view packaged) {
  ChannelChangeResult r;
  // Every answer carries the packaged channel, whatever its kind.
  r.state.packaged_channel = packaged;
  if (!is_channel_word(requested)) {
    r.kind = "failed";
    r.reason = "format";
    // A rejected request keeps the current channel and marks the error as "channel".
    r.state.channel = current;
    r.state.error = "channel";
  } else if (requested == current) {
    r.kind = "unchanged";
    r.state.channel = current;
  } else {
    r.kind = "applied";
    r.state.channel = requested;
  }
  return r;
}

}  // namespace vorkel::updater
