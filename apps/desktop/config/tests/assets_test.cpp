/*
 * Tests the packed asset table against the fixture folder and the program's own table. It checks
 * that each fixture file comes back byte-identical, both as a Brotli stream through get and
 * decompressed through resolve. It checks that the table holds exactly those files in strictly
 * ascending path order, and how resolve falls back from routes and spellings it cannot find
 * exactly. It also checks which media types and policy each answer carries, that damaged or empty
 * data gives an empty table, and that the program embeds a non-empty entry page.
 */
#include <desktop/assets.hpp>
#include <desktop/config.hpp>

#include <gtest/gtest.h>
#include <vk/testing/steps.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace vorkel::config {
// Declared here rather than in a header; the first test checks that it holds exactly the regular
// files below fixture_dir().
const AssetTable& fixture_assets();
}

namespace {

namespace fs = std::filesystem;

// (A VORKEL_ name: wine passes no VK_ variables on to a test.)
fs::path fixture_dir() {
  // The fallback path is relative to the working directory, so without the variable the test must
  // run from the folder that holds apps/.
  return vk::testing::env_or("VORKEL_CONFIG_FIXTURES", "apps/desktop/config/tests/fixtures/frontend");
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file as raw bytes; a file that cannot be opened reads as empty.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Assets, EveryFixtureFileComesBackByteIdentical) {
  const vorkel::config::AssetTable& table = vorkel::config::fixture_assets();
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(fixture_dir())) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Builds the table key the way the pack tool does: fixtures/frontend/assets/app.css becomes
    // "/assets/app.css", with "/" separators on every platform.
    const std::string path = "/" + fs::relative(e.path(), fixture_dir()).generic_string();
    SCOPED_TRACE(path);
    const auto compressed = table.get(path);
    ASSERT_TRUE(compressed.has_value());
    const auto bytes = vorkel::config::brotli_decompress(*compressed);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, read_file(e.path()));
    // An exact path must resolve to itself with no fallback, and to the same bytes the
    // decompressed stream gave.
    const auto served = table.resolve(path);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->path, path);
    EXPECT_EQ(served->bytes, read_file(e.path()));
  }
  // An equal count means the table holds no entry besides the fixture files.
  EXPECT_EQ(table.size(), files);
  // Strictly increasing paths prove the table is both sorted and free of duplicates.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table.path_at(i - 1), table.path_at(i));
}

TEST(Assets, LookupFallbacksAndMediaTypes) {
  const vorkel::config::AssetTable& table = vorkel::config::fixture_assets();
  struct Case {
    const char* request;
    const char* found;
    const char* media_type;
  };
  // Each row gives a request, the path resolve must pick and its media type: a missing leading "/"
  // is added, a trailing "/" is dropped, routes without a file try ".html" and then "/index.html",
  // percent escapes are decoded, and anything unmatched or malformed falls back to the entry page.
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/assets/langs/go-C27-OAKa.js", "/assets/langs/go-C27-OAKa.js", "text/javascript"},
      {"/ASSETS/langs/go-C27-OAKa.js", "/index.html", "text/html"},  // case-sensitive, then the entry page
      {"/docs", "/docs.html", "text/html"},
      {"/docs/", "/docs.html", "text/html"},
      {"/guide", "/guide/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/settings/profile", "/index.html", "text/html"},
      {"/name%20with%20space.txt", "/name with space.txt", "text/plain"},
      {"/assets/app%2Ecss", "/assets/app.css", "text/css"},
      {"/%zz", "/index.html", "text/html"},
      {"//assets/app.css", "/index.html", "text/html"},  // one leading "/" only
      {"/assets/fonts/Main-Regular.woff2", "/assets/fonts/Main-Regular.woff2", "font/woff2"},
      {"/icon.png", "/icon.png", "image/png"},
      {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
      {"/manifest.webmanifest", "/manifest.webmanifest", "application/manifest+json"},
      {"/empty.txt", "/empty.txt", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const auto a = table.resolve(c.request);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->path, c.found);
    EXPECT_EQ(a->media_type, c.media_type);
    // The security policy comes with every HTML answer and with no other type.
    EXPECT_EQ(a->csp.has_value(), a->media_type == "text/html");
    if (a->csp) {
      EXPECT_EQ(*a->csp, vorkel::config::content_security_policy);
    }
  }
  // get does no fallback and matches case exactly, yet it still accepts a path without the leading
  // "/".
  EXPECT_FALSE(table.get("/Index.html").has_value());
  EXPECT_TRUE(table.get("index.html").has_value());
  EXPECT_FALSE(table.get("/index.htm").has_value());
}

TEST(Assets, MediaTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a.HTML", "text/html"},        {"/a.mjs", "text/javascript"},       {"/a.js.map", "application/json"},
      {"/a.json", "application/json"}, {"/a.woff", "font/woff"},            {"/a.ico", "image/x-icon"},
      {"/noext", "application/octet-stream"}, {"/dir.d/noext", "application/octet-stream"},
      {"/a.unknown", "application/octet-stream"},
  };
  // Extensions match without regard to case, only the last one counts (".js.map" is JSON), and a
  // dot in a folder name is no extension.
  for (const auto& [p, t] : cases) EXPECT_EQ(vorkel::config::media_type_for(p), t) << p;
}

TEST(Assets, DamagedDataServesNothing) {
  // A damaged table and empty input both give an empty table, and resolving in it finds nothing,
  // not even the entry page.
  const std::uint8_t junk[] = {'V', 'K', 'A', 'S', 'S', 'E', 'T', '1', 0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0};
  EXPECT_EQ(vorkel::config::AssetTable(junk).size(), 0u);
  EXPECT_EQ(vorkel::config::AssetTable({}).size(), 0u);
  EXPECT_FALSE(vorkel::config::AssetTable(junk).resolve("/").has_value());
  const std::uint8_t not_brotli[] = {0xff, 0xfe, 0x01};
  EXPECT_FALSE(vorkel::config::brotli_decompress(not_brotli).has_value());
}

TEST(Assets, TheProgramEmbedsItsEntryPage) {
  // frontend_assets is the table the program itself serves, not the fixture table.
  const auto a = vorkel::config::frontend_assets().resolve("/");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->path, "/index.html");
  EXPECT_FALSE(a->bytes.empty());
}

}  // namespace
