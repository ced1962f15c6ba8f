// Semantic versions (major.minor.patch[-pre-release][+build]) as the semantic-versioning 2.0.0 grammar
// writes them, their canonical text and their order.
//
// operator<=> is a total order: major, minor and patch as numbers; a pre-release below the same
// version without one; pre-releases by semantic-versioning precedence; build metadata as the last
// tie-break (so that equal means identical). compare_precedence is the standard's own precedence, which
// ignores build metadata.
//
// Thread-safety: plain values; every function is pure.
#pragma once

#include <vk/result.hpp>

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace vk::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers without the leading '-', empty when none
  std::string build;  // dot-separated identifiers without the leading '+', empty when none

  // The whole text must be a version: no prefix, no white space.
  static Result<Version> parse(std::string_view text);

  // major.minor.patch, then '-' and the pre-release, then '+' and the build, each only when present.
  std::string to_string() const;

  bool is_prerelease() const { return !pre.empty(); }

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

std::weak_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace vk::semver
