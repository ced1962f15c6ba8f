// Which file a target names, how it is typed, and the development folder's limits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <vk/testing/steps.hpp>
#include <vk/text.hpp>

#include "file_server.hpp"
#include "support.hpp"

namespace vorkel::proxy {
namespace {

const std::map<std::string, std::string> kFiles = {
    {"/index.html", "<html>entry</html>"}, {"/assets/app.js", "js"}, {"/assets/app.css", "css"},
    {"/docs.html", "docs"},                {"/guide/index.html", "guide"}, {"/logo.PNG", "png"},
};

TEST(FileServer, TargetsToFilesAndTypes) {
  FileServer files(test::fixture_assets(kFiles), std::nullopt);
  const struct {
    const char* target;
    const char* bytes;  // nullptr: nothing served
    const char* type;
  } cases[] = {
      {"/", "<html>entry</html>", "text/html; charset=utf-8"},
      {"/?v=2", "<html>entry</html>", "text/html; charset=utf-8"},
      {"", "<html>entry</html>", "text/html; charset=utf-8"},
      {"/assets/app.js?rev=3", "js", "text/javascript; charset=utf-8"},
      {"//assets/app.css", "css", "text/css; charset=utf-8"},
      {"/a/../b.js", nullptr, nullptr},
      {"/file..txt", nullptr, nullptr},
      // Alternatives of the shell's lookup keep the requested path's type.
      {"/docs", "docs", "application/octet-stream"},
      {"/guide", "guide", "application/octet-stream"},
      {"/logo.PNG", "png", "application/octet-stream"},
      // A path that names no file gets the entry page, typed as what it is.
      {"/settings", "<html>entry</html>", "text/html; charset=utf-8"},
      {"/missing.js", "<html>entry</html>", "text/html; charset=utf-8"},
  };
  for (int round = 0; round < 2; ++round) {  // the second round answers from the cache
    for (const auto& c : cases) {
      auto got = serve_frontend_asset(files, c.target);
      if (!c.bytes) {
        EXPECT_FALSE(got) << c.target;
        continue;
      }
      ASSERT_TRUE(got) << c.target;
      EXPECT_EQ(*got->bytes, c.bytes) << c.target;
      EXPECT_EQ(got->content_type, c.type) << c.target << " round " << round;
    }
  }
}

TEST(FileServer, TypesBySuffix) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.html", "text/html; charset=utf-8"}, {"a.js", "text/javascript; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"}, {"a.css", "text/css; charset=utf-8"},
      {"a.svg", "image/svg+xml"}, {"a.json", "application/json"}, {"a.woff2", "font/woff2"},
      {"a.png", "image/png"}, {"a.ico", "image/x-icon"}, {"a.htm", "application/octet-stream"},
      {"a.map", "application/octet-stream"}, {"a.woff", "application/octet-stream"},
      {"A.HTML", "application/octet-stream"}, {"noext", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_for_extension(path), type) << path;
}

TEST(FileServer, RevMarker) {
  EXPECT_TRUE(contains_rev_marker("/assets/app.js?rev=3"));
  EXPECT_TRUE(contains_rev_marker("/plugins/x/rev=1/app.js"));
  EXPECT_FALSE(contains_rev_marker("/plugins/x/app.js?v=1"));
  EXPECT_FALSE(contains_rev_marker("/plugins/x/app.js?REV=1"));
  EXPECT_FALSE(contains_rev_marker("rev"));
}

TEST(FileServer, DevelopmentFolderOnlyBelowItself) {
  const vk::testing::ScratchDir scratch;
  const std::filesystem::path& dir = scratch.path();
  std::filesystem::create_directories(dir / "sub");
  const auto write = [&](const std::filesystem::path& p, std::string_view text) { std::ofstream(p) << text; };
  write(dir / "app.js", "dev js");
  write(dir / std::filesystem::path(u8"caf\u00e9.js"), "named in UTF-8");
#ifdef _WIN32
  // Joined as they are, "\\evil.js" names the drive's root folder and "<drive>evil.js" this very
  // folder's evil.js, as a path relative to the drive's current folder.
  write(dir / "evil.js", "x");
  const std::string drive_relative = "/" + vk::text::path_utf8(dir.root_name()) + "evil.js";
#else
  write(dir / "\\evil.js", "x");
  write(dir / "C:evil.js", "x");
  const std::string drive_relative = "/C:evil.js";
#endif
  FileServer files({}, dir);
  auto hit = serve_frontend_asset(files, "/app.js");
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit->bytes, "dev js");
  EXPECT_EQ(hit->content_type, "text/javascript; charset=utf-8");
  hit = serve_frontend_asset(files, "/caf\xC3\xA9.js");
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit->bytes, "named in UTF-8");
  EXPECT_FALSE(serve_frontend_asset(files, "/%5Cevil.js"));  // no decoding here: no such file
  EXPECT_FALSE(serve_frontend_asset(files, "/\\evil.js"));
  EXPECT_FALSE(serve_frontend_asset(files, drive_relative));
  EXPECT_FALSE(serve_frontend_asset(files, "/sub"));  // a folder is no file
  EXPECT_FALSE(serve_frontend_asset(files, "/none.js"));
  // The embedded table wins whenever it answers.
  FileServer both(test::fixture_assets(kFiles), dir);
  EXPECT_EQ(*serve_frontend_asset(both, "/app.js")->bytes, "<html>entry</html>");
}

}  // namespace
}  // namespace vorkel::proxy
