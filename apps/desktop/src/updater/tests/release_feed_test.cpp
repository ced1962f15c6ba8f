/*
 * Tests the updater's release feed: strict reading of release records, turning tags into versions
 * newer than the running one, picking an installer asset, trimming notes, and building download
 * and manifest addresses, then the whole lookup against a local HTTPS test server. Pure helpers
 * are checked with case tables that pair input with the exact expected result. Lookup tests route
 * one canned Reply per case on the fixture's server, run github_release_lookup on a started
 * runtime, and flatten each CheckOutcome to a string with describe. The server's request log is
 * checked afterwards, so each case must cost exactly one request.
 */
#include <updater/release_feed.hpp>
#include <updater/status.hpp>

#include "test_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vorkel::updater;
using vk::http::testing::Reply;
using vk::http::testing::TestCa;
using vk::http::testing::TestServer;

namespace {

// Dereferences the parse result without checking it, so only well-formed version text may be
// passed here, such as the running versions "1.0.8" or "2.1.0-beta.3".
vk::semver::Version version(std::string_view text) { return *vk::semver::Version::parse(text); }

FeedSettings feed_at(const TestServer& server, const TestCa& ca) {
  return FeedSettings{.release_api = server.url(""),
                      .release_site = server.url("/site"),
                      .release_repository = "vorkel/desk",
                      .mirror_base = server.url("/releases"),
                      .ca_file = ca.ca_file()};
}

// Size is spliced in unquoted, so cases can pass raw number text such as "-1", "1.5" or "1e2"; the
// download URL is the name after a fixed prefix, which lets expectations predict it.
std::string asset_json(const std::string& name, const std::string& size = "100") {
  return R"({"name":")" + name + R"(","browser_download_url":"https://dl.example/)" + name + R"(","size":)" + size +
         "}";
}

// Body is raw JSON too, null by default, and assets is a comma-joined run of asset_json results
// placed inside the brackets, so an empty string gives an empty array.
std::string release_json(const std::string& tag, bool pre, bool draft, const std::string& assets,
                         const std::string& body = "null") {
  return R"({"tag_name":")" + tag + R"(","prerelease":)" + (pre ? "true" : "false") + R"(,"draft":)" +
         (draft ? "true" : "false") + R"(,"body":)" + body + R"(,"assets":[)" + assets + "]}";
}

// The reader ignores unknown keys and accepts a null body, but rejects wrong types or missing
// fields with exact text naming the field and the struct.
TEST(ReleaseRecords, ReadStrictly) {
  const std::string setup = asset_json("app-setup.exe");
  struct Case {
    std::string what;
    std::string json;
    std::string error;  // empty: reads
  };
  // "18446744073709551615" is 2^64 - 1, the largest u64, and reads; one more overflows and fails
  // with the same message as a negative, fractional or exponent size.
  const std::vector<Case> cases = {
      {"minimal", R"({"tag_name":"v1.0.9","prerelease":false,"draft":false,"assets":[]})", ""},
      {"null body", release_json("v1", false, false, setup), ""},
      {"unknown keys", R"({"id":7,"tag_name":"v1","prerelease":false,"draft":false,"assets":[],"x":{"y":1}})", ""},
      {"size zero", release_json("v1", false, false, asset_json("a.exe", "0")), ""},
      {"largest size", release_json("v1", false, false, asset_json("a.exe", "18446744073709551615")), ""},
      {"missing tag", R"({"prerelease":false,"draft":false,"assets":[]})", "missing field `tag_name` in struct GitHubRelease"},
      {"missing assets", R"({"tag_name":"v1","prerelease":false,"draft":false})", "missing field `assets` in struct GitHubRelease"},
      {"draft as text", R"({"tag_name":"v1","prerelease":false,"draft":"no","assets":[]})",
       "invalid type for `draft` in struct GitHubRelease: expected a boolean"},
      {"body as number", release_json("v1", false, false, "", "3"),
       "invalid type for `body` in struct GitHubRelease: expected a string or null"},
      {"negative size", release_json("v1", false, false, asset_json("a.exe", "-1")),
       "invalid type for `size` in struct GitHubReleaseAsset: expected u64"},
      {"fractional size", release_json("v1", false, false, asset_json("a.exe", "1.5")),
       "invalid type for `size` in struct GitHubReleaseAsset: expected u64"},
      {"exponent size", release_json("v1", false, false, asset_json("a.exe", "1e2")),
       "invalid type for `size` in struct GitHubReleaseAsset: expected u64"},
      {"size beyond 64 bits", release_json("v1", false, false, asset_json("a.exe", "18446744073709551616")),
       "invalid type for `size` in struct GitHubReleaseAsset: expected u64"},
      {"asset without url", release_json("v1", false, false, R"({"name":"a.exe","size":1})"),
       "missing field `browser_download_url` in struct GitHubReleaseAsset"},
      {"not an object", "[]", "invalid type: expected struct GitHubRelease"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_github_release(c.json);
    if (c.error.empty()) {
      // r.error() is only evaluated when the result failed, so a reading case never asks a success
      // for its error.
      EXPECT_TRUE(r.ok()) << c.what << ": " << (r.ok() ? "" : r.error());
    } else {
      // ASSERT ends the test here, so r.error() below is never read from a result that
      // unexpectedly succeeded.
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
  // A key given twice makes the record unreadable.
  EXPECT_FALSE(deserialize_github_release(R"({"tag_name":"v1","tag_name":"v2","prerelease":false,"draft":false,"assets":[]})").ok());
  // Tag and body are stored verbatim: the spaces around " v2.0.0 " stay, and the JSON escape
  // becomes a real newline; trimming is left to parse_release_tag and trim_release_notes.
  auto r = deserialize_github_release(release_json(" v2.0.0 ", true, false, setup, "\"  Notes\\n\""));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->tag_name, " v2.0.0 ");
  EXPECT_TRUE(r->prerelease);
  EXPECT_EQ(r->body, "  Notes\n");
  ASSERT_EQ(r->assets.size(), 1u);
  EXPECT_EQ(r->assets[0].browser_download_url, "https://dl.example/app-setup.exe");

  // One bad entry makes the whole list unreadable.
  const std::string list = "[" + release_json("v1", false, false, "") + "," +
                           release_json("v2", true, false, asset_json("a.exe", "-4")) + "]";
  // The second entry's size of -4 fails, and that failure rejects the whole list rather than
  // dropping the entry.
  EXPECT_FALSE(deserialize_github_release_list(list).ok());
  EXPECT_EQ(deserialize_github_release_list("[" + release_json("v1", false, false, "") + "]")->size(), 1u);
}

// Tags accept an optional "zyr-" then an optional lowercase "v", trimmed of whitespace including
// Unicode spaces, then strict three-part semver without leading zeros. A version is returned only
// when it ranks above the running one: "2.1.0" beats "2.1.0-beta.3" because a release outranks its
// prerelease, while "2.1.0-beta" loses to "2.1.0-beta.3" because fewer identifiers rank lower.
TEST(ReleaseTags, ParseAndKeepOnlyNewer) {
  struct Case {
    std::string tag;
    std::string running;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {"zyr-v2.1.0", "1.0.8", "2.1.0"},
      {"  v2.1.0\t", "1.0.8", "2.1.0"},
      {"2.1.0", "1.0.8", "2.1.0"},
      {"\u3000v2.1.0\u00A0", "1.0.8", "2.1.0"},
      {"V2.1.0", "1.0.8", std::nullopt},
      {"vv2.1.0", "1.0.8", std::nullopt},
      {"zyr-2.1.0", "1.0.8", std::nullopt},
      {"release-2.1.0", "1.0.8", std::nullopt},
      {"v2.1", "1.0.8", std::nullopt},
      {"v02.1.0", "1.0.8", std::nullopt},
      {"2.1.0", "2.1.0-beta.3", "2.1.0"},
      {"2.1.0-beta.3", "2.1.0", std::nullopt},
      {"2.1.0", "2.1.0", std::nullopt},
      {"1.0.7", "1.0.8", std::nullopt},
      {"v1.0.8+b1", "1.0.8", "1.0.8+b1"},  // build metadata breaks the tie
      {"v2.1.0-rc.1+exp.sha.5114f85", "2.1.0-beta.3", "2.1.0-rc.1+exp.sha.5114f85"},
      {"v2.1.0-beta.11", "2.1.0-beta.3", "2.1.0-beta.11"},  // numeric identifiers compare as numbers
      {"v2.1.0-beta", "2.1.0-beta.3", std::nullopt},
      {"zyr-v", "1.0.8", std::nullopt},
      {"v", "1.0.8", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_release_tag(c.tag, version(c.running));
    EXPECT_EQ(got ? std::optional(got->to_string()) : std::nullopt, c.version) << c.tag << " over " << c.running;
  }
}

// A "-setup.exe" suffix beats a plain ".exe", ties go to the earlier asset, suffixes match
// case-sensitively, and no match gives no asset.
TEST(ReleaseAssets, ChoiceNotesAndAddresses) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> chosen;
  };
  const std::vector<Case> cases = {
      {{"notes.txt", "app.exe", "app-setup.exe"}, "app-setup.exe"},
      {{"app.zip", "app.EXE"}, std::nullopt},
      {{"a.exe", "b.exe"}, "a.exe"},
      {{"x-setup.exe", "y-setup.exe"}, "x-setup.exe"},
      {{".exe"}, ".exe"},
      {{"a.exe", "-setup.exe"}, "-setup.exe"},
      {{"app-Setup.exe"}, "app-Setup.exe"},  // only the plain ".exe" rule matches it
      {{"app-setup.exe.sig", "app.exe.zip"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<GitHubReleaseAsset> assets;
    for (const auto& n : c.names) assets.push_back({.name = n, .browser_download_url = "u"});
    const auto* got = choose_installer_asset(assets);
    EXPECT_EQ(got ? std::optional(got->name) : std::nullopt, c.chosen) << testing::PrintToString(c.names);
  }

  // Missing or whitespace-only notes, including a no-break space, give no notes; anything else is
  // trimmed at both ends.
  EXPECT_EQ(trim_release_notes(std::nullopt), std::nullopt);
  EXPECT_EQ(trim_release_notes(" \n\t\u00A0"), std::nullopt);
  EXPECT_EQ(trim_release_notes("\n Fixes\r\n"), "Fixes");

  // Spaces become '+', each UTF-8 byte is percent-encoded (ü gives %C3%BC), and '*', '-', '.', '_'
  // stay while '~', '/', '+' and '%' are escaped.
  EXPECT_EQ(form_encode("App Setup \u00FC-setup.exe"), "App+Setup+%C3%BC-setup.exe");
  EXPECT_EQ(form_encode("a*b-c.d_e~f/g+h%i"), "a*b-c.d_e%7Ef%2Fg%2Bh%25i");
  const FeedSettings feed{.mirror_base = "https://mirror.example/releases"};
  // The asset's own URL comes first and is passed through unchanged even with a space; the mirror
  // URL joins mirror_base, the version as given including "+b", and the form-encoded name.
  EXPECT_EQ(download_urls(feed, {.name = "App Setup \u00FC-setup.exe", .browser_download_url = "https://dl/x y"},
                          "2.1.0-rc.1+b"),
            (std::vector<std::string>{"https://dl/x y",
                                      "https://mirror.example/releases/2.1.0-rc.1+b/App+Setup+%C3%BC-setup.exe"}));
}

// Only the exact word "nightly" selects the nightly manifests; other case, a trailing space or an
// empty channel fall back to stable. Each list gives the site address first and the mirror second.
TEST(ReleaseEndpoints, NightlyOnlyByTheExactWord) {
  const FeedSettings feed{.release_site = "https://site.example",
                          .release_repository = "o/r",
                          .mirror_base = "https://m.example/releases"};
  const std::vector<std::string> nightly = {"https://site.example/o/r/releases/download/nightly/latest.json",
                                            "https://m.example/releases/nightly/latest.json"};
  const std::vector<std::string> stable = {"https://site.example/o/r/releases/latest/download/latest.json",
                                           "https://m.example/releases/latest/latest.json"};
  EXPECT_EQ(release_endpoints(feed, "nightly"), nightly);
  for (const char* other : {"stable", "Nightly", "nightly ", ""}) EXPECT_EQ(release_endpoints(feed, other), stable) << other;

  // The program's own feed: the stable manifest is the one the plug-in settings name.
  const FeedSettings builtin = builtin_feed();
  EXPECT_EQ(release_endpoints(builtin, "stable")[0], "https://github.com/halvorin/vorkel/releases/latest/download/latest.json");
  EXPECT_TRUE(builtin.release_api.starts_with("https://"));
  EXPECT_TRUE(builtin.mirror_base.starts_with("https://") && builtin.mirror_base.ends_with("/releases"));

  // Known codes get their reason phrase and unknown ones such as 599 a placeholder; the user agent
  // carries the full version with prerelease and build parts.
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(user_agent(version("2.1.0-beta.3+b7")), "Vorkel-Desktop/2.1.0-beta.3+b7");
}

// The lookup against a local feed: the request it makes and what each answer becomes.
class FeedLookup : public ::testing::Test {
 protected:
  // Each test gets its own runtime, shut down afterwards, so block_on in lookup has one to run on.
  void SetUp() override { vk::runtime::start({2, 2}); }
  void TearDown() override { vk::runtime::shutdown(); }

  // Running defaults to 1.0.8, which is why the request log expects the agent
  // "Vorkel-Desktop/1.0.8".
  CheckOutcome lookup(std::string channel, std::string running = "1.0.8") {
    return vk::runtime::block_on(github_release_lookup(feed_at(server, ca), std::move(channel), version(running)));
  }

  // ca is declared before server because server is built from &ca and members initialise in
  // declaration order.
  TestCa ca;
  TestServer server{&ca};
};

std::string describe(const CheckOutcome& o) {
  if (std::holds_alternative<NoUpdate>(o)) return "none";
  if (const auto* f = std::get_if<CheckFailure>(&o)) return "failure: " + f->text;
  const auto& c = std::get<FeedCandidate>(std::get<UpdateCandidate>(o));
  std::string s = "candidate " + c.version + " " + c.asset_name + " " + std::to_string(c.size) + " notes=" +
                  c.notes.value_or("<none>");
  for (const auto& u : c.urls) s += " " + u;
  return s;
}

// On stable, a 404 means no release and gives none, as do a draft, an unparsable tag or a version
// not newer; other error statuses and unreadable bodies are failures, and a newer release without
// an installer is a failure too.
TEST_F(FeedLookup, StableTakesTheLatestRelease) {
  const std::string latest = "/repos/vorkel/desk/releases/latest";
  struct Case {
    std::string what;
    Reply reply;
    std::string outcome;
  };
  // In "newer" the prerelease flag is set yet the release is still offered on stable; the setup
  // asset wins over app.exe, " Fixes " is trimmed, and only the mirror address encodes the space
  // as '+'.
  const std::vector<Case> cases = {
      {"newer", Reply{.body = release_json("v1.1.0", true, false, asset_json("notes.txt") + "," + asset_json("app.exe") + "," + asset_json("App Setup-setup.exe", "4096"), "\" Fixes \"")},
       "candidate 1.1.0 App Setup-setup.exe 4096 notes=Fixes https://dl.example/App Setup-setup.exe " +
           server.url("/releases/1.1.0/App+Setup-setup.exe")},
      {"not newer", Reply{.body = release_json("v1.0.8", false, false, asset_json("a.exe"))}, "none"},
      {"draft", Reply{.body = release_json("v9.0.0", false, true, asset_json("a.exe"))}, "none"},
      {"tag that does not parse", Reply{.body = release_json("V9.0.0", false, false, asset_json("a.exe"))}, "none"},
      {"no releases", Reply{.status = 404, .body = "{}"}, "none"},
      {"no installer", Reply{.body = release_json("v9.0.0", false, false, asset_json("app.zip"))},
       "failure: No matching installer asset found in GitHub Release"},
      {"server error", Reply{.status = 500, .body = "{}"}, "failure: GitHub latest release HTTP 500 Internal Server Error"},
      {"odd status", Reply{.status = 599}, "failure: GitHub latest release HTTP 599 <unknown status code>"},
      {"unreadable", Reply{.body = "{\"tag_name\":1}"},
       "failure: GitHub latest release parse failed: invalid type for `tag_name` in struct GitHubRelease: expected a string"},
  };
  for (const auto& c : cases) {
    server.route(latest, c.reply);
    EXPECT_EQ(describe(lookup("stable")), c.outcome) << c.what;
  }
  const auto log = server.requests();
  // One logged request per case shows a failure makes no retry or fallback request.
  ASSERT_EQ(log.size(), cases.size());
  for (const auto& r : log) {
    EXPECT_EQ(r.target, latest);
    EXPECT_EQ(r.user_agent, "Vorkel-Desktop/1.0.8");
  }
}

TEST_F(FeedLookup, NightlyTakesTheFirstPublishedPrerelease) {
  const std::string path = "/repos/vorkel/desk/releases";
  const std::string list = "[" + release_json("v1.2.0", false, false, asset_json("s.exe")) + "," +
                           release_json("v1.3.0-nightly.2", true, true, asset_json("d.exe")) + "," +
                           release_json("v1.3.0-nightly.1", true, false, asset_json("n-setup.exe", "0")) + "," +
                           release_json("v1.3.0-nightly.0", true, false, asset_json("o.exe")) + "]";
  struct Case {
    std::string what;
    Reply reply;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"published prerelease after stable ones and a draft", Reply{.body = list},
       "candidate 1.3.0-nightly.1 n-setup.exe 0 notes=<none> https://dl.example/n-setup.exe " +
           server.url("/releases/1.3.0-nightly.1/n-setup.exe")},
      {"only stable releases on the first page", Reply{.body = "[" + release_json("v5.0.0", false, false, asset_json("a.exe")) + "]"}, "none"},
      {"empty list", Reply{.body = "[]"}, "none"},
      {"404 is a failure here", Reply{.status = 404}, "failure: GitHub releases HTTP 404 Not Found"},
      {"one record unreadable", Reply{.body = "[" + release_json("v1", true, false, asset_json("a.exe", "-1")) + "]"},
       "failure: GitHub releases parse failed: invalid type for `size` in struct GitHubReleaseAsset: expected u64"},
  };
  for (const auto& c : cases) {
    server.route(path, c.reply);
    EXPECT_EQ(describe(lookup("nightly")), c.outcome) << c.what;
  }
  // Every case asks for the first page only, ten releases at most.
  for (const auto& r : server.requests()) EXPECT_EQ(r.target, path + "?per_page=10");
}

// A closed port yields a failure whose text starts with the request label and "curl error 7:", and
// that text is classified as a network failure.
TEST_F(FeedLookup, TransportFailuresAndRefusedRedirects) {
  FeedSettings feed = feed_at(server, ca);
  feed.release_api = "https://127.0.0.1:" + std::to_string(vk::http::testing::closed_port());
  auto o = vk::runtime::block_on(github_release_lookup(feed, "stable", version("1.0.8")));
  ASSERT_TRUE(std::holds_alternative<CheckFailure>(o)) << describe(o);
  EXPECT_TRUE(std::get<CheckFailure>(o).text.starts_with("GitHub latest release request failed: curl error 7:"))
      << describe(o);
  EXPECT_EQ(classify_check_error(std::get<CheckFailure>(o).text), "check-network");

  // A redirect to plain http is refused, never followed.
  TestServer plain;
  plain.route("/repos/vorkel/desk/releases", Reply{.body = "[]"});
  // The HTTPS fixture answers with a redirect to a plain-http server holding a valid empty list.
  server.route("/repos/vorkel/desk/releases", Reply::redirect(plain.url("/repos/vorkel/desk/releases")));
  o = lookup("nightly");
  ASSERT_TRUE(std::holds_alternative<CheckFailure>(o)) << describe(o);
  EXPECT_TRUE(std::get<CheckFailure>(o).text.starts_with("GitHub releases request failed: curl error")) << describe(o);
  // The plain server's empty log shows the redirect was never followed.
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
