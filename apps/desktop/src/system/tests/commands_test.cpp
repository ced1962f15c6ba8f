/*
 * Drives the system commands through a headless shell fixture. Most tests send JSON through
 * shell.call and compare the answer, then inspect the fixture's recorded operations, window
 * snapshots or the scratch config folder. Locale tests start a second Shell on the same folder to
 * see what survives a restart. A few run the command bodies directly with block_on where no page
 * call is available or a tray callback must be injected.
 */
#include <system/commands.hpp>
#include <system/system.hpp>

#include <lib/testing/shell_fixture.hpp>

#include <gtest/gtest.h>

namespace {

using shelltest::Answer;
using shelltest::kNull;
using shelltest::read_file;
using shelltest::ScratchDir;
using shelltest::Shell;
using shelltest::write_file;
namespace fs = std::filesystem;

TEST(LocaleCommands, RoundTripAcrossARestart) {
  struct Case {
    std::string sent;
    std::string preference;  // locale_bootstrap's preference until the restart
    std::string preference_after_restart;
  };
  // The empty case shows memory and disk diverge: locale_changed keeps "" as sent, but on restart
  // read_stored_locale treats the blank file as no locale.
  const Case cases[] = {
      {"fr-FR", R"("fr-FR")", R"("fr-FR")"},  // not one of the languages, kept verbatim
      {"", R"("")", "null"},                  // present until the end; the empty file reads as none
      {" de ", R"(" de ")", R"("de")"},       // kept as sent, trimmed on the next start
  };
  for (const Case& c : cases) {
    ScratchDir cfg;
    {
      Shell shell(cfg.path());
      ASSERT_TRUE(shell.started);
      EXPECT_EQ(shell.call("locale_bootstrap"), (Answer{true, R"({"languages":["zh-CN","en-US"],"preference":null})"}));
      EXPECT_EQ(shell.call("locale_changed", nlohmann::json{{"locale", c.sent}}.dump()), kNull);
      EXPECT_EQ(shell.call("locale_bootstrap"),
                (Answer{true, R"({"languages":["zh-CN","en-US"],"preference":)" + c.preference + "}"}));
      // The tray copy holds the sent text untrimmed, just like the in-memory locale.
      EXPECT_EQ(shell.app->state<vorkel::system::SystemState>()->tray_locale(), std::optional<std::string>(c.sent));
      EXPECT_EQ(read_file(cfg.path() / "locale.txt"), c.sent);  // no line end
    }
    Shell again(cfg.path());
    EXPECT_EQ(again.call("locale_bootstrap"),
              (Answer{true, R"({"languages":["zh-CN","en-US"],"preference":)" + c.preference_after_restart + "}"}))
        << c.sent;
  }
}

TEST(LocaleCommands, UnwritableFileStillChangesTheLocaleUntilTheEnd) {
  ScratchDir cfg;
  // Leading spaces and a line end exercise the startup trim, so the preference reads as "en-US".
  write_file(cfg.path() / "locale.txt", "  en-US\n");
  {
    Shell shell(cfg.path());
    EXPECT_EQ(shell.call("locale_bootstrap"), (Answer{true, R"({"languages":["zh-CN","en-US"],"preference":"en-US"})"}));
    // Replacing the file with a folder of the same name makes the next write fail.
    fs::remove(cfg.path() / "locale.txt");
    fs::create_directory(cfg.path() / "locale.txt");
    EXPECT_EQ(shell.call("locale_changed", R"({"locale":"zh-CN"})"), kNull);
    // The failed write was ignored, yet the in-memory locale still changed.
    EXPECT_EQ(shell.call("locale_bootstrap"), (Answer{true, R"({"languages":["zh-CN","en-US"],"preference":"zh-CN"})"}));
    // A payload without the locale key is rejected before the body runs.
    EXPECT_EQ(shell.call("locale_changed", "{}"), (Answer{false, "command locale_changed missing required key locale"}));
  }
  fs::remove(cfg.path() / "locale.txt");
  write_file(cfg.path() / "locale.txt", "en-US");
  Shell again(cfg.path());
  EXPECT_EQ(again.call("locale_bootstrap"), (Answer{true, R"({"languages":["zh-CN","en-US"],"preference":"en-US"})"}));
}

TEST(LocaleCommands, TrayIsRelabelledAfterTheLocaleIsStored) {
  shelltest::start_runtime();
  ScratchDir cfg;
  Shell shell(cfg.path());
  std::vector<std::string> seen;
  auto r = vk::runtime::block_on(vorkel::system::locale_changed(
      shell.app, "ja", [&](const webshell::AppHandle& app, const std::string& locale) {
        // The callback samples the tray copy and the file at refresh time, so it shows both were
        // updated before the refresh ran.
        seen.push_back(locale + " tray=" + app->state<vorkel::system::SystemState>()->tray_locale().value_or("none") +
                       " file=" + read_file(cfg.path() / "locale.txt"));
      }));
  EXPECT_EQ(r.value().dump(), "null");
  EXPECT_EQ(seen, std::vector<std::string>{"ja tray=ja file=ja"});
}

TEST(WindowCommands, FullscreenAndThemeReachMain) {
  ScratchDir cfg;
  Shell shell(cfg.path());
  // drain runs the posted main-thread tasks, so the snapshot reflects the last command.
  auto main = [&] { shell.h().drain(); return *shell.h().window_snapshot("main"); };

  struct Step {
    std::string theme;
    std::optional<webshell::Theme> shown;
  };
  // Matching is case-sensitive: "Dark", like "system" and "", maps to nullopt.
  const Step steps[] = {
      {"dark", webshell::Theme::Dark}, {"Dark", std::nullopt}, {"light", webshell::Theme::Light},
      {"system", std::nullopt},        {"dark", webshell::Theme::Dark}, {"", std::nullopt},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(shell.call("native_theme_set", nlohmann::json{{"theme", s.theme}}.dump()), kNull);
    EXPECT_EQ(main().theme, s.shown) << s.theme;
  }

  // true is sent twice to check that a repeated value still reads back as on.
  for (bool on : {true, true, false}) {
    EXPECT_EQ(shell.call("window_fullscreen", nlohmann::json{{"fullscreen", on}}.dump()), kNull);
    EXPECT_EQ(main().fullscreen, on);
  }
}

TEST(WindowCommands, AnswerNullWithoutMain) {
  ScratchDir cfg;
  shelltest::ShellOptions opts;
  opts.with_main = false;
  Shell shell(cfg.path(), opts);
  // The page call needs a web view to come from: use the body directly.
  EXPECT_EQ(vk::runtime::block_on(vorkel::system::window_fullscreen(shell.app, true)).value().dump(), "null");
  EXPECT_EQ(vk::runtime::block_on(vorkel::system::native_theme_set(shell.app, "dark")).value().dump(), "null");
  // Runs the posted tasks, which find no main window and do nothing.
  shell.h().drain();
}

TEST(OnboardingCommands, ApiKeyPresenceOnlyAndTheFlag) {
  ScratchDir cfg;
  Shell shell(cfg.path());
  const std::string secret = "sk-live-7f3a9";
  struct Case {
    std::optional<std::string> value;  // nullopt: not set
    bool present;
  };
  // Text that is not UTF-8 counts as absent even with letters after it; white space around a real
  // key does not hide it.
  const Case cases[] = {
      {std::nullopt, false}, {"", false},         {" \t\r\n ", false},         {"\xE3\x80\x80", false},
      {"\xFF" "abc", false}, {" " + secret + "\n", true}, {secret, true},
  };
  for (const Case& c : cases) {
    shell.h().edit_script([&](webshell::headless::Script& s) {
      if (c.value) {
        s.env["HALVORIN_API_KEY"] = *c.value;
      } else {
        s.env.erase("HALVORIN_API_KEY");
      }
    });
    EXPECT_EQ(shell.call("onboarding_api_key"), (Answer{true, c.present ? "true" : "false"}));
  }
  // Neither the recorded operations nor any file in the config folder may contain the key.
  for (const auto& r : shell.h().records()) {
    EXPECT_EQ((r.op + r.target + r.detail).find(secret), std::string::npos);
  }
  for (const auto& entry : fs::recursive_directory_iterator(cfg.path())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path()).find(secret), std::string::npos);
    }
  }

  auto state = shell.app->state<vorkel::system::SystemState>();
  EXPECT_EQ(shell.call("onboarding_active", R"({"active":true})"), kNull);
  EXPECT_TRUE(vk::runtime::block_on(state->is_onboarding_active()));
  EXPECT_EQ(shell.call("onboarding_active", R"({"active":false})"), kNull);
  EXPECT_FALSE(vk::runtime::block_on(state->is_onboarding_active()));
}

TEST(DeviceInfo, FixedDescriptionOfTheBuild) {
  ScratchDir cfg;
  Shell shell(cfg.path());
  using vorkel::system::kBuildArch;
  using vorkel::system::kBuildOs;
#ifdef _WIN32
  EXPECT_EQ(kBuildOs, "windows");
#else
  EXPECT_EQ(kBuildOs, "linux");
#endif
  EXPECT_NE(kBuildArch, "unknown");
  const Answer expected{true, "\"platform=" + std::string(kBuildOs) + "; arch=" + std::string(kBuildArch) +
                                  "; runtime=webshell1\""};
  EXPECT_EQ(shell.call("device_info"), expected);
  // Asked twice, since the description is fixed and must be the same both times.
  EXPECT_EQ(shell.call("device_info"), expected);
}

TEST(ExternalLinks, HttpAndHttpsReachTheOpenerNormalised) {
  ScratchDir cfg;
  Shell shell(cfg.path());
  struct Case {
    std::string url;
    Answer answer;
    std::string opened;  // what the opener got; empty: nothing
  };
  // Expected targets follow the parser's normalisation: lower-case scheme and host, "/" for an
  // empty path, and the default port dropped.
  const Case cases[] = {
      {"https://example.com/a/b?q=1&r=%20#frag", kNull, "https://example.com/a/b?q=1&r=%20#frag"},
      {"HTTP://EXAMPLE.COM", kNull, "http://example.com/"},
      {"https://example.com:443/x", kNull, "https://example.com/x"},
      {"mailto:someone@example.com", {false, "Unsupported external URL scheme: mailto"}, ""},
      {"file:///etc/passwd", {false, "Unsupported external URL scheme: file"}, ""},
      {"ftp://example.com/", {false, "Unsupported external URL scheme: ftp"}, ""},
      {"JavaScript:alert(1)", {false, "Unsupported external URL scheme: javascript"}, ""},
      {"example.com", {false, "Invalid URL: relative URL without a base"}, ""},
      {"", {false, "Invalid URL: relative URL without a base"}, ""},
      {"https://", {false, "Invalid URL: empty host"}, ""},
      {"http://example.com:99999/", {false, "Invalid URL: invalid port number"}, ""},
      {"http://[::1/", {false, "Invalid URL: invalid IPv6 address"}, ""},
      {"http://1.2.3.256/", {false, "Invalid URL: invalid IPv4 address"}, ""},
      {"http://exa mple.com/", {false, "Invalid URL: invalid domain character"}, ""},
  };
  for (const Case& c : cases) {
    shell.h().clear_records();
    EXPECT_EQ(shell.call("open_external_url", nlohmann::json{{"url", c.url}}.dump()), c.answer) << c.url;
    std::vector<webshell::headless::Record> expected;
    if (!c.opened.empty()) expected.push_back({"opener.open_url", "", c.opened});
    std::vector<webshell::headless::Record> opened;
    for (const auto& r : shell.h().records()) {
      // Only opener records count, so other recorded operations don't affect the comparison.
      if (r.op.rfind("opener.", 0) == 0) opened.push_back(r);
    }
    EXPECT_EQ(opened, expected) << c.url;
  }

  // An opener failure passes through unchanged as the command's failure text.
  shell.h().edit_script([](webshell::headless::Script& s) { s.opener_error = "no handler for https"; });
  EXPECT_EQ(shell.call("open_external_url", R"({"url":"https://example.com/"})"), (Answer{false, "no handler for https"}));
}

TEST(WindowsAppearance, AcceptsAnythingAndDoesNothing) {
  ScratchDir cfg;
  Shell shell(cfg.path());
  shell.h().clear_records();
  for (const char* payload : {"{}", R"({"options":null})", R"({"options":{"mica":true,"list":[1,"x"]}})",
                              R"({"options":7})"}) {
    EXPECT_EQ(shell.call("windows_appearance", payload), kNull) << payload;
  }
  // No records at all: the command touches neither a window nor the opener.
  EXPECT_TRUE(shell.h().records().empty());
}

}  // namespace
