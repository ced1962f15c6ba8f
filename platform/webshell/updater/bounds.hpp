// The most the updater reads from the network, for each kind of body; both the plug-in and the
// program's own update paths take their limits from here.
#pragma once

#include <chrono>
#include <cstdint>

namespace webshell::updater {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// A download whose size nobody named: the release feed's with asset size 0, the plug-in's without a
// declared length.
inline constexpr std::uint64_t kMaxUnsizedDownload = 2048 * kMiB;
inline constexpr std::uint64_t kMaxSignatureBody = 64 * 1024;
inline constexpr std::uint64_t kMaxFeedLookupBody = 16 * kMiB;
inline constexpr std::uint64_t kMaxManifestBody = 1 * kMiB;

// What all the pages' update downloads hold together, on their way and kept for installation.
inline constexpr std::uint64_t kMaxPageDownloadsHeld = 512 * kMiB;

// Every update download, whichever path fetches it, keeps this average over the whole transfer once
// its first kAverageGrace have passed (a 2 GiB download thus ends within about 9 hours), however its
// bytes come: bursts between long pauses end too.
inline constexpr std::uint64_t kMinAverageRate = 64 * 1024;  // bytes a second
inline constexpr std::chrono::seconds kAverageGrace{60};

// The largest step by which a download held in memory grows when nobody named its size.
inline constexpr std::uint64_t kDownloadGrowthStep = 64 * kMiB;

}  // namespace webshell::updater
