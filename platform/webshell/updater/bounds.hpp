// The most the updater reads from the network, for each kind of body; both the plug-in and the
// program's own update paths take their limits from here.
#pragma once

#include <cstdint>

namespace webshell::updater {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// A download whose size nobody named: the release feed's with asset size 0, the plug-in's without a
// declared length.
inline constexpr std::uint64_t kMaxUnsizedDownload = 2048 * kMiB;
inline constexpr std::uint64_t kMaxSignatureBody = 64 * 1024;
inline constexpr std::uint64_t kMaxFeedLookupBody = 16 * kMiB;
inline constexpr std::uint64_t kMaxManifestBody = 1 * kMiB;

// The largest step by which a download held in memory grows when nobody named its size.
inline constexpr std::uint64_t kDownloadGrowthStep = 64 * kMiB;

}  // namespace webshell::updater
