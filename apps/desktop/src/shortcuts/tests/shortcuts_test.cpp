#include <shortcuts/shortcuts.hpp>

#include <lib/testing/shell_fixture.hpp>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <vk/win32_text.hpp>

#include <windows.h>
#endif

#include <atomic>

namespace {

using shelltest::Answer;
using shelltest::kNull;
using shelltest::read_file;
using shelltest::ScratchDir;
using shelltest::Shell;
using shelltest::write_file;

TEST(ShortcutsFile, OpaqueTextRoundTrip) {
  ScratchDir scratch;
  // The configuration folder sits in the user's folder, whose name may be beyond ASCII.
  for (const std::filesystem::path& cfg : {scratch / "plain", scratch / u8"J\u00FCrgen \u8A2D\u5B9A"}) {
    std::filesystem::create_directory(cfg);
    Shell shell(cfg);
    EXPECT_EQ(shell.call("shortcuts_read_raw"), kNull);  // first run: no file
    const std::string texts[] = {
        R"({"toggle":"Ctrl+K"})",
        "not json at all\r\n\ttabs \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80",
        "",  // an empty file is an empty text, not null
        "{\"a\":1,\"a\":2}\n\n",
    };
    for (const std::string& raw : texts) {
      EXPECT_EQ(shell.call("shortcuts_write_raw", nlohmann::json{{"raw", raw}}.dump()), kNull);
      EXPECT_EQ(read_file(cfg / "shortcuts.json"), raw);
      EXPECT_EQ(shell.call("shortcuts_read_raw"), (Answer{true, nlohmann::json(raw).dump()}));
    }
    EXPECT_EQ(shell.call("shortcuts_write_raw", "{}"),
              (Answer{false, "command shortcuts_write_raw missing required key raw"}));
    // Nothing but the file: no temporary sibling left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cfg), std::filesystem::directory_iterator()), 1);
  }
}

// The system's texts for a folder where the file belongs and for a missing folder.
#ifdef _WIN32
const std::string kFolderInTheWay = vk::text::system_error_text(ERROR_ACCESS_DENIED);
const std::string kNoFolder = vk::text::system_error_text(ERROR_PATH_NOT_FOUND);
#else
const std::string kFolderInTheWay = "Is a directory";
const std::string kNoFolder = "No such file or directory";
#endif

TEST(ShortcutsFile, ReadAndWriteFailures) {
  ScratchDir cfg;
  Shell shell(cfg.path());
  write_file(cfg.path() / "shortcuts.json", "{\"k\":\"\xC0\xAF\"}");
  EXPECT_EQ(shell.call("shortcuts_read_raw"), (Answer{false, "stream did not contain valid UTF-8"}));

  std::filesystem::remove(cfg.path() / "shortcuts.json");
  std::filesystem::create_directory(cfg.path() / "shortcuts.json");
  EXPECT_EQ(shell.call("shortcuts_read_raw"), (Answer{false, kFolderInTheWay}));
  EXPECT_EQ(shell.call("shortcuts_write_raw", R"({"raw":"x"})"), (Answer{false, kFolderInTheWay}));
  // The refused write leaves no temporary sibling behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cfg.path()), std::filesystem::directory_iterator()), 1);

  // The folder is not made again by a write.
  std::filesystem::remove_all(cfg.path());
  EXPECT_EQ(shell.call("shortcuts_write_raw", R"({"raw":"x"})"), (Answer{false, kNoFolder}));
  EXPECT_EQ(shell.call("shortcuts_read_raw"), kNull);
}

TEST(ShortcutsCommands, RecordingFlagAndCloseWindow) {
  ScratchDir cfg;
  // Stands in for the close policy: every close request of main is seen and refused.
  auto requests = std::make_shared<std::atomic<int>>(0);
  shelltest::ShellOptions opts;
  opts.window_event = [requests](const webshell::AppHandle&, webshell::Window& w, webshell::WindowEvent& e) {
    if (w.label() == "main" && e.kind == webshell::WindowEvent::Kind::CloseRequested) {
      ++*requests;
      e.prevent_close();
    }
  };
  Shell shell(cfg.path(), opts);
  auto state = shell.app->state<vorkel::shortcuts::ShortcutsState>();
  EXPECT_EQ(shell.call("shortcuts_recording", R"({"active":true})"), kNull);
  EXPECT_TRUE(state->recording);
  EXPECT_EQ(shell.call("shortcuts_recording", R"({"active":false})"), kNull);
  EXPECT_FALSE(state->recording);

  // Each asks main to close exactly like its close button, whatever the revision.
  int expected = 0;
  for (const char* payload : {"{}", R"({"revision":null})", R"({"revision":"r42"})"}) {
    EXPECT_EQ(shell.call("shortcuts_close_window", payload), kNull) << payload;
    shell.h().drain();
    EXPECT_EQ(requests->load(), ++expected) << payload;
  }
  EXPECT_TRUE(shell.h().window_snapshot("main").has_value());
}

}  // namespace
