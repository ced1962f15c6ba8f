/*
 * Checks the exact JSON text that each update-status constructor produces, how download progress
 * becomes a whole percent, how check and download error messages map to failure codes, and how the
 * update channel is read from the package version and a stored file. Every table-driven case
 * prints its label or input when it fails. Expected strings are compared whole, so the order of
 * keys, the number formatting and any omitted optional fields all count.
 */
#include <updater/channel.hpp>
#include <updater/status.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace vorkel::updater;

namespace {

// Optional fields that are absent are left out of the JSON rather than written as null. The
// exception is a non-finite percent, which is written as null.
TEST(UpdateStatusJson, EveryConstructorWritesItsKeysInOrder) {
  const UpdateCandidate feed_sized = FeedCandidate{.version = "1.1.0", .notes = "Fixes", .size = 2048};
  // A feed size of 0 counts as unknown, so this candidate yields no "totalBytes" key.
  const UpdateCandidate feed_unsized = FeedCandidate{.version = "1.1.0", .size = 0};
  // A native candidate has no size field, so its "available" status never carries "totalBytes".
  const UpdateCandidate native = NativeCandidate{.version = "1.2.0", .notes = "Notes"};
  struct Case {
    const char* what;
    UpdateStatus status;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"idle", status_idle(), R"({"phase":"idle"})"},
      {"checking", status_checking(), R"({"phase":"checking"})"},
      {"available", status_available("1.1.0", "Fixes", 2048),
       R"({"phase":"available","version":"1.1.0","releaseNotes":"Fixes","totalBytes":2048})"},
      {"available, feed with size", status_available_from_candidate(feed_sized),
       R"({"phase":"available","version":"1.1.0","releaseNotes":"Fixes","totalBytes":2048})"},
      {"available, feed without size", status_available_from_candidate(feed_unsized),
       R"({"phase":"available","version":"1.1.0"})"},
      {"available, plug-in release has no total", status_available_from_candidate(native),
       R"({"phase":"available","version":"1.2.0","releaseNotes":"Notes"})"},
      {"downloading", status_downloading("1.1.0", 42.0, 860, 2048, "Fixes"),
       R"({"phase":"downloading","version":"1.1.0","percent":42.0,"releaseNotes":"Fixes","downloadedBytes":860,"totalBytes":2048})"},
      {"downloading without total", status_downloading("1.1.0", std::nullopt, 860, std::nullopt, std::nullopt),
       R"({"phase":"downloading","version":"1.1.0","downloadedBytes":860})"},
      {"downloading, percent not finite", status_downloading("1", std::numeric_limits<double>::quiet_NaN(), 0, 0, {}),
       R"({"phase":"downloading","version":"1","percent":null,"downloadedBytes":0,"totalBytes":0})"},
      {"downloading, infinite percent",
       status_downloading({}, std::numeric_limits<double>::infinity(), {}, {}, {}),
       R"({"phase":"downloading","percent":null})"},
      {"ready", status_ready("1.1.0", "Fixes", 2048),
       R"({"phase":"ready","version":"1.1.0","percent":100.0,"releaseNotes":"Fixes","totalBytes":2048})"},
      {"ready bare", status_ready({}, {}, {}), R"({"phase":"ready","percent":100.0})"},
      {"installing", status_installing("1.1.0"), R"({"phase":"installing","version":"1.1.0","percent":100.0})"},
      {"installing without version", status_installing({}), R"({"phase":"installing","percent":100.0})"},
      {"error after a check", status_error({}, "check-network"), R"({"phase":"error","failure":"check-network"})"},
      {"error after a download", status_error("1.1.0", "download"),
       R"({"phase":"error","version":"1.1.0","failure":"download"})"},
  };
  // The text is compared whole, so "percent" must come out as 42.0 and 100.0 and not as 42 or 100.
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.status), c.json) << c.what;
}

TEST(UpdateStatusJson, UpToDateCarriesTheCheckTimeInMilliseconds) {
  using namespace std::chrono;
  // The milliseconds are truncated, not rounded: 1700000000 s plus 123.999999 ms gives
  // 1700000000123.
  const auto at = system_clock::time_point(seconds(1700000000) + nanoseconds(123'999'999));
  EXPECT_EQ(to_json_text(status_idle_up_to_date(at)),
            R"({"phase":"idle","upToDate":true,"checkedAt":1700000000123})");
  // A time one day before the epoch is clamped to 0 rather than written as a negative number.
  const auto before_epoch = system_clock::time_point(-seconds(86400));
  EXPECT_EQ(to_json_text(status_idle_up_to_date(before_epoch)), R"({"phase":"idle","upToDate":true,"checkedAt":0})");
  // The overload without an argument stamps the current time, so the test allows up to 5 s of
  // slack around the clock reading.
  const auto now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto got = *status_idle_up_to_date().checked_at;
  EXPECT_NEAR(static_cast<double>(got), static_cast<double>(now_ms), 5000.0);
}

TEST(UpdateStatusJson, ProgressIsAWholePercentBelowOneHundred) {
  struct Case {
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
    std::optional<double> percent;
  };
  // Traced through the cases: 5/1000 is 0.5% and rounds to 1, while 4/1000 is 0.4% and rounds to
  // 0. 995/1000 would be 99.5%, but it is held at 99, as are 1000/1000 and 5000/1000, so only a
  // ready status ever shows 100. A total of 0 or no total gives no percent at all.
  const std::vector<Case> cases = {
      {0, 1000, 0.0},     {5, 1000, 1.0},  // 0.5 rounds away from zero
      {4, 1000, 0.0},     {994, 1000, 99.0}, {995, 1000, 99.0}, {1000, 1000, 99.0},
      {5000, 1000, 99.0},  // more than announced still stays below ready
      {10, 0, std::nullopt}, {10, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_percent(c.downloaded, c.total), c.percent) << c.downloaded << "/" << c.total.value_or(0);
  }
}

TEST(FailureCodes, CheckErrors) {
  struct Case {
    std::string text;
    std::string code;
  };
  // Transport failures such as HTTP status codes, curl errors, DNS, unreachable networks and CA
  // files map to "check-network". Signature and PUBKEY problems map to "configuration". Anything
  // else, including empty text, maps to "check". Matching ignores case after full Unicode
  // lower-casing.
  const std::vector<Case> cases = {
      {"GitHub releases HTTP 404 Not Found", "check-network"},
      {"GitHub latest release HTTP 503 Service Unavailable", "check-network"},
      {"GitHub latest release request failed: curl error 28: Operation timed out after 20001 milliseconds",
       "check-network"},
      {"GitHub releases request failed: curl error 6: Could not resolve host: api.example", "check-network"},
      {"GitHub latest release request failed: curl error 7: Failed to connect to 127.0.0.1 port 9",
       "check-network"},
      {"Network unreachable", "check-network"},
      {"DNS lookup failed", "check-network"},
      {"HTTP client build failed: cannot read the CA file", "check-network"},
      {"update signature verification failed: key id mismatch", "configuration"},
      {"invalid PUBKEY in the updater settings", "configuration"},
      {"No matching installer asset found in GitHub Release", "check"},
      {"GitHub latest release parse failed: missing field `tag_name` in struct GitHubRelease", "check"},
      {"All native updater endpoints failed", "check"},
      {"", "check"},
      // Full Unicode lower-casing: the Kelvin sign becomes "k".
      {"NETWOR\u212A down", "check-network"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_check_error(c.text), c.code) << c.text;
}

TEST(FailureCodes, DownloadErrorsFirstRuleWins) {
  struct Case {
    std::string text;
    std::string code;
  };
  // Disk full maps to space, access denied to permission, and in use or busy to busy. HTTP, size
  // mismatch, TLS and stream failures map to network, and everything else to the plain "download"
  // code. A URL inside the message does not change the code, as the permission case with an .exe
  // link shows.
  const std::vector<Case> cases = {
      {"Failed writing update file: No space left on device", "download-space"},
      {"Failed writing update file: Disk full", "download-space"},
      {"Failed to create temp installer: Permission denied", "download-permission"},
      {"Failed finalizing installer file: ACCESS IS DENIED. https://example.org/app-setup.exe",
       "download-permission"},
      {"Failed finalizing installer file: The process cannot access the file because it is being used by "
       "another process (file in use)",
       "download-busy"},
      {"Failed to create update dir: Device or resource busy", "download-busy"},
      {"Downloaded size mismatch (10 != 20) from https://example.org/app-setup.exe", "download-network"},
      {"HTTP 404 Not Found from https://example.org/app-setup.exe", "download-network"},
      {"Network error from https://x/a.exe: curl error 35: TLS connect error", "download-network"},
      {"Download stream interrupted from https://x/a.exe: curl error 18: transfer closed", "download-network"},
      {"update signature verification failed: key id mismatch", "download"},
      {"No download URL succeeded", "download"},
      // U+0130 lower-cases to "i" and a combining dot, so it does not spell "in use".
      {"file \xC4\xB0N USE", "download"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_download_error(c.text), c.code) << c.text;
}

TEST(Channels, PackagedAndStoredChannel) {
  // Only a pre-release part ("-rc.1") makes the package nightly. Build metadata after "+" alone
  // keeps it stable.
  EXPECT_EQ(packaged_channel("1.2.3"), "stable");
  EXPECT_EQ(packaged_channel("1.2.3+build.7"), "stable");
  EXPECT_EQ(packaged_channel("1.2.3-rc.1"), "nightly");
  EXPECT_EQ(packaged_channel("2.3.0-beta.1+b"), "nightly");

  struct Case {
    std::optional<std::string> file;
    std::string packaged;
    std::string channel;
  };
  // The stored text is trimmed of ASCII and Unicode white space and must then be exactly "stable"
  // or "nightly". Wrong case, unknown names, empty text, a missing file or bytes that are not
  // UTF-8 all fall back to the packaged channel.
  const std::vector<Case> cases = {
      {"nightly\n", "stable", "nightly"},
      {"  stable \r\n", "nightly", "stable"},
      {"\u00A0nightly\u3000", "stable", "nightly"},  // Unicode white space is trimmed too
      {"Nightly", "stable", "stable"},
      {"beta", "nightly", "nightly"},
      {"", "stable", "stable"},
      {std::nullopt, "stable", "stable"},
      {std::nullopt, "nightly", "nightly"},
      {std::string("nightly\xFF"), "stable", "stable"},  // not UTF-8
      {std::string("\xC3nightly"), "stable", "stable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stored_channel(c.file, c.packaged), c.channel) << c.file.value_or("<none>");
  }
}

TEST(Channels, ChangeResultOfEachKind) {
  struct Case {
    std::string requested;
    std::string json;
  };
  // A request equal to the current channel is "unchanged", and a valid different one is "applied".
  // A request that is not exactly a channel name is "failed" with reason "format" and leaves the
  // channel as it was. Unlike the stored file, the request is not trimmed, so " nightly" fails.
  const std::vector<Case> cases = {
      {"nightly", R"({"kind":"applied","state":{"channel":"nightly","packagedChannel":"stable","changing":false}})"},
      {"stable", R"({"kind":"unchanged","state":{"channel":"stable","packagedChannel":"stable","changing":false}})"},
      {"Stable",
       R"({"kind":"failed","state":{"channel":"stable","packagedChannel":"stable","changing":false,"error":"channel"},"reason":"format"})"},
      {" nightly",
       R"({"kind":"failed","state":{"channel":"stable","packagedChannel":"stable","changing":false,"error":"channel"},"reason":"format"})"},
      {"",
       R"({"kind":"failed","state":{"channel":"stable","packagedChannel":"stable","changing":false,"error":"channel"},"reason":"format"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vk::json::dump_compact(to_json(channel_change_result(c.requested, "stable", "stable"))), c.json)
        << c.requested;
  }
  // With no error, the "error" key is omitted entirely.
  EXPECT_EQ(vk::json::dump_compact(to_json(UpdateChannelStatus{"nightly", "stable", std::nullopt})),
            R"({"channel":"nightly","packagedChannel":"stable","changing":false})");
}

}  // namespace
