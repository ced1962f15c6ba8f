// What a check finds and what a download leaves behind.
#pragma once

#include <webshell/plugins.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorkel::updater {

// A release found through the updater plug-in's manifest.
struct NativeCandidate {
  std::shared_ptr<webshell::Update> update;
  std::string version;  // canonical
  std::optional<std::string> notes;
};

// A release found in the release feed: a setup program to fetch from `urls`, in order.
struct FeedCandidate {
  std::string version;  // canonical, without the tag's prefix
  std::vector<std::string> urls;
  std::string asset_name;
  std::optional<std::string> notes;
  std::uint64_t size = 0;  // 0: the feed gave none
};

using UpdateCandidate = std::variant<NativeCandidate, FeedCandidate>;

const std::string& candidate_version(const UpdateCandidate& c);
const std::optional<std::string>& candidate_notes(const UpdateCandidate& c);

// What one update source answers: a candidate, no update, or a failure text.
struct NoUpdate {};
struct CheckFailure {
  std::string text;
};
using CheckOutcome = std::variant<UpdateCandidate, NoUpdate, CheckFailure>;

// `generation`: the channel generation it was downloaded for; installed only while it is current.
struct DownloadedUpdate {
  std::shared_ptr<webshell::Update> update;
  std::vector<std::uint8_t> bytes;  // as the plug-in answered them, signature checked
  std::uint64_t generation = 0;
};

// A downloaded setup program that waits to be started.
struct SetupProgram {
  SetupProgram(std::filesystem::path p, std::uint64_t g = 0) : path(std::move(p)), generation(g) {}
  std::filesystem::path path;
  std::uint64_t generation;
};

}  // namespace vorkel::updater
