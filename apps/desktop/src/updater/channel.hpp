// Update channels: the one the running build belongs to, the one stored in update-channel.txt, and
// what a requested change amounts to. Pure functions; thread-safe.
#pragma once

#include "status.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vorkel::updater {

inline constexpr std::string_view kChannelFileName = "update-channel.txt";

// Exactly "stable" or "nightly", byte for byte.
bool is_channel_word(std::string_view text);

// "nightly" for a build with a pre-release part, else "stable". A version text that does not parse
// (the build checks it, so only a broken build) counts as "stable".
std::string packaged_channel(std::string_view package_version);

// The channel a file's contents select: the trimmed word when it is a channel word, else the packaged
// channel. nullopt (missing or unreadable file) and text that is not UTF-8 give the packaged channel.
std::string stored_channel(const std::optional<std::string>& file_contents, std::string_view packaged);

// The answer to a requested channel, before anything is applied: "failed" (reason "format"),
// "unchanged", or "applied" with the requested channel.
ChannelChangeResult channel_change_result(std::string_view requested, std::string_view current,
                                          std::string_view packaged);

}  // namespace vorkel::updater
