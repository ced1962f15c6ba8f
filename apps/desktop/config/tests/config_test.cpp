/*
 * Pins the desktop configuration constants: the exact content security policy text, the app origin
 * built from its scheme on localhost, and the shape of the updater plugin's settings.
 */
#include <desktop/config.hpp>

#include <gtest/gtest.h>

namespace {

TEST(Config, PolicyTextIsExact) {
  const std::string_view expected =
      "default-src 'self' zyr-app: http://127.0.0.1:* ws://127.0.0.1:*; script-src 'self' 'unsafe-inline' "
      "'unsafe-eval' zyr-app: http://127.0.0.1:*; style-src 'self' 'unsafe-inline' zyr-app: http://127.0.0.1:*; "
      "img-src 'self' data: blob: zyr-app: http://127.0.0.1:* https:; font-src 'self' data: zyr-app: "
      "http://127.0.0.1:*; connect-src 'self' zyr-app: ipc: http://ipc.localhost https://ipc.localhost "
      "http://127.0.0.1:* ws://127.0.0.1:* https:;";
  EXPECT_EQ(vorkel::config::content_security_policy, expected);
  // The 437-byte length is checked separately from the text itself.
  EXPECT_EQ(vorkel::config::content_security_policy.size(), 437u);
}

TEST(Config, FrontendOriginIsItsSchemeOnLocalhost) {
  EXPECT_EQ(std::string(vorkel::config::app_origin), std::string(vorkel::config::app_scheme) + "://localhost");
}

TEST(Config, UpdaterSettings) {
  const auto plugins = vorkel::config::plugin_config();
  ASSERT_EQ(plugins.size(), 1u);
  // The plugin map holds only the updater, with two keys, and the first of them is "endpoints".
  const auto& updater = plugins.at("updater");
  ASSERT_EQ(updater.size(), 2u);
  EXPECT_EQ(updater.begin().key(), "endpoints");
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  const std::string endpoint = updater.at("endpoints")[0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_TRUE(endpoint.ends_with("/releases/latest/download/latest.json"));
  // Only the length of the public key is pinned, at 152 characters.
  EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
}

}  // namespace
