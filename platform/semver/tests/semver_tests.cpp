/*
 * Table-driven checks of Version: accepted texts against their fields and an exact round trip,
 * rejected texts against their exact messages, a pairwise check of the total order, and precedence
 * against equality.
 */
#include <vk/semver.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vk::semver::Version;

namespace {

// On a parse failure it records a non-fatal failure and answers a default 0.0.0, so the ordering
// loops keep going and report every bad pair.
Version v(const std::string& text) {
  auto r = Version::parse(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : Version{};
}

TEST(Semver, ParsesTheGrammarAndPrintsCanonicalText) {
  struct Case {
    std::string text;
    std::uint64_t major, minor, patch;
    std::string pre, build;
  };
  // These are edge cases of the grammar: hyphens inside identifiers and as a whole identifier
  // ("1.0.0--" has pre "-"), "0A" accepted as alphanumeric, build identifiers with leading zeros,
  // and the largest 64-bit major.
  const std::vector<Case> cases = {
      {"0.0.0", 0, 0, 0, "", ""},
      {"1.2.3", 1, 2, 3, "", ""},
      {"2.3.0-beta.1", 2, 3, 0, "beta.1", ""},
      {"1.0.0-alpha-a.b-c-somethinglong+build.1-aef.1-its-okay", 1, 0, 0, "alpha-a.b-c-somethinglong",
       "build.1-aef.1-its-okay"},
      {"1.0.0+0.build.1-rc.10000aaa-kk-0.1", 1, 0, 0, "", "0.build.1-rc.10000aaa-kk-0.1"},
      {"1.0.0-0A.is.legal", 1, 0, 0, "0A.is.legal", ""},
      {"1.0.0-x.7.z.92+001", 1, 0, 0, "x.7.z.92", "001"},
      {"1.0.0--", 1, 0, 0, "-", ""},
      {"18446744073709551615.0.1", UINT64_MAX, 0, 1, "", ""},
  };
  for (const auto& c : cases) {
    auto r = Version::parse(c.text);
    // ASSERT stops the test at the first text that fails to parse, and r.error() is only streamed
    // when that happens.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r->major, c.major) << c.text;
    EXPECT_EQ(r->minor, c.minor) << c.text;
    EXPECT_EQ(r->patch, c.patch) << c.text;
    EXPECT_EQ(r->pre, c.pre) << c.text;
    EXPECT_EQ(r->build, c.build) << c.text;
    // Every text in the table is canonical, so printing it must give it back byte for byte.
    EXPECT_EQ(r->to_string(), c.text);
    EXPECT_EQ(r->is_prerelease(), !c.pre.empty()) << c.text;
  }
}

TEST(Semver, RejectsWithAClearText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Messages are compared whole. "1.2." fails inside the patch number rather than after minor, and
  // the last case exercises the hex form for a non-ASCII byte.
  const std::vector<Case> cases = {
      {"", "empty string, expected a semantic version"},
      {"1", "unexpected end of input after major version number"},
      {"1.2", "unexpected end of input after minor version number"},
      {"1.2.", "unexpected end of input while parsing patch version"},
      {"v1.2.3", "unexpected character 'v' while parsing major version"},
      {" 1.2.3", "unexpected character ' ' while parsing major version"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"1.2.3.4", "unexpected character '.' after patch version number"},
      {"1,2.3", "unexpected character ',' after major version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.02.3", "invalid leading zero in minor version number"},
      {"1.2.00", "invalid leading zero in patch version number"},
      {"18446744073709551616.0.0", "value of major version exceeds 18446744073709551615"},
      {"1.2.3-", "empty identifier in pre-release"},
      {"1.2.3-a..b", "empty identifier in pre-release"},
      {"1.2.3-a.", "empty identifier in pre-release"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier 01"},
      {"1.2.3-a_b", "unexpected character '_' in pre-release"},
      {"1.2.3+", "empty identifier in build metadata"},
      {"1.2.3+a+b", "unexpected character '+' in build metadata"},
      {"1.2.3-\xC3\xA9", "unexpected character byte 0xC3 in pre-release"},
  };
  for (const auto& c : cases) {
    auto r = Version::parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(Semver, OrdersByPrecedenceThenBuild) {
  // Strictly ascending.
  const std::vector<std::string> ascending = {
      "0.9.99",
      "1.0.0-0",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-99999999999999999999999",  // numeric identifiers may exceed 64 bits
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.0+0",
      "1.0.0+00",
      "1.0.0+1",
      "1.0.0+1.a",
      "1.0.0+a",
      "1.0.1",
      "1.1.0",
      "2.0.0",
      "10.0.0",
      "18446744073709551615.0.0",
  };
  // Every ordered pair, each element with itself included, must compare as its indices do. This
  // checks ties, antisymmetry and the whole chain at once: numeric identifiers by value even
  // beyond 64 bits, a release above its pre-releases, and build metadata last (+0 < +00 < +1).
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(v(ascending[i]) <=> v(ascending[j]), i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(Semver, PrecedenceIgnoresBuildMetadata) {
  // compare_precedence drops build metadata, while == below still tells the two versions apart.
  EXPECT_EQ(compare_precedence(v("1.0.0+a"), v("1.0.0+b")), std::weak_ordering::equivalent);
  EXPECT_EQ(compare_precedence(v("1.0.0-rc.1+z"), v("1.0.0")), std::weak_ordering::less);
  EXPECT_NE(v("1.0.0+a"), v("1.0.0+b"));
  EXPECT_EQ(v("2.1.0"), v("2.1.0"));
  EXPECT_GT(v("2.1.0"), v("2.1.0-beta.3"));
}

}  // namespace
