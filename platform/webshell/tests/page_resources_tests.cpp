// Objects a page makes and holds by resource id: images and the resource table's close.
#include <webshell/headless.hpp>

#include <vk/testing/steps.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using webshell::headless::Answer;

// A 2 x 1 PNG: one opaque red pixel, one half-transparent blue one.
const json kPng = json::array({137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 0, 2, 0, 0, 0, 1, 8, 6,
                               0, 0, 0, 244, 34, 127, 138, 0, 0, 0, 14, 73, 68, 65, 84, 120, 156, 99, 248, 207, 192, 0, 66,
                               13, 0, 15, 122, 3, 126, 119, 233, 127, 151, 0, 0, 0, 0, 73, 69, 78, 68, 174, 66, 96, 130});
const json kPngPixels = json::array({255, 0, 0, 255, 0, 0, 255, 128});

class PageResources : public ::testing::Test {
 protected:
  void SetUp() override {
    webshell::Context ctx;
    ctx.package = {"Vorkel", "1.0.8", "com.example.vorkel", "", ""};
    webshell::WindowConfig main;
    main.label = "main";
    main.url = webshell::WebviewUrl::app("index.html");
    ctx.windows = {main};
    ctx.access_check = [](const webshell::AccessRequest&) { return webshell::AccessGrant{}; };
    webshell::Builder builder(webshell::headless::backend());
    auto built = builder.build(std::move(ctx));
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = *built;
    ASSERT_TRUE(h().start());
  }
  void TearDown() override {
    app_->exit(0);
    h().join();
  }
  webshell::headless::HeadlessApp& h() { return webshell::headless::of(app_); }
  Answer call(const std::string& command, const json& args) {
    return h().call_from("main", command, args.dump()).value_or(Answer{false, "(no answer)"});
  }
  // The resource id a successful call answered.
  std::uint32_t rid(const Answer& a) {
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? json::parse(a.text).get<std::uint32_t>() : 0;
  }

  webshell::AppHandle app_;
};

TEST_F(PageResources, ImagesFromPixelsBytesAndFilesReadBack) {
  const vk::testing::ScratchDir dir;
  const auto bytes = kPng.get<std::vector<std::uint8_t>>();
  vk::testing::write_file(dir / "2x1.png", std::string(bytes.begin(), bytes.end()));
  const std::uint32_t ids[] = {
      rid(call("plugin:image|new", {{"rgba", kPngPixels}, {"width", 2}, {"height", 1}})),
      rid(call("plugin:image|from_bytes", {{"bytes", kPng}})),
      rid(call("plugin:image|from_path", {{"path", (dir / "2x1.png").string()}})),
  };
  EXPECT_EQ(ids[1], ids[0] + 1);
  for (auto id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(call("plugin:image|size", {{"rid", id}}), (Answer{true, R"({"height":1,"width":2})"}));
    EXPECT_EQ(call("plugin:image|rgba", {{"rid", id}}), (Answer{true, kPngPixels.dump()}));
  }
  // The table hands the same pixels to the shell's own users.
  auto held = app_->resources().get_as<webshell::ImageResource>(ids[2], "an image");
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held.value()->image.width, 2u);
}

TEST_F(PageResources, BadImagesAndUnknownIdsAreRefusedWithTheirReason) {
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `plugin:image|new`: expected width x height x 4 = 4 bytes, got 3"},
      {"plugin:image|new", {{"rgba", json::array()}, {"width", 0}, {"height", 5}},
       "invalid args `width` for command `plugin:image|new`: an image needs a width and a height of at least 1"},
      {"plugin:image|new", {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `plugin:image|new`: invalid type: integer `256`, expected u8"},
      {"plugin:image|from_bytes", {{"bytes", {71, 73, 70, 56}}},
       "unsupported image format: only PNG and ICO images are read"},
      {"plugin:image|from_bytes", {{"bytes", {137, 80, 78, 71, 13, 10, 26, 10}}}, "invalid PNG image: "},
      {"plugin:image|from_path", {{"path", "/nonexistent/a.png"}},
       "failed to read image file /nonexistent/a.png: No such file or directory"},
      {"plugin:image|size", {{"rid", 99}}, "resource 99 not found"},
      {"plugin:resources|close", {{"rid", 99}}, "resource 99 not found"},
      {"plugin:image|rgba", {{"rid", "1"}},
       "invalid args `rid` for command `plugin:image|rgba`: invalid type: string \"1\", expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    const Answer a = call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.text.starts_with(c.error)) << a.text;
  }
}

TEST_F(PageResources, ClosingAnIdLetsGoOfItOnce) {
  const auto id = rid(call("plugin:image|from_bytes", {{"bytes", kPng}}));
  EXPECT_EQ(call("plugin:resources|close", {{"rid", id}}), (Answer{true, "null"}));
  EXPECT_EQ(call("plugin:image|size", {{"rid", id}}), (Answer{false, "resource " + std::to_string(id) + " not found"}));
  EXPECT_EQ(call("plugin:resources|close", {{"rid", id}}), (Answer{false, "resource " + std::to_string(id) + " not found"}));
  // Ids are not reused.
  EXPECT_GT(rid(call("plugin:image|from_bytes", {{"bytes", kPng}})), id);
}

}  // namespace
