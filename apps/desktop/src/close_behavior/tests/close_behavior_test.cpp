/*
 * Tests the close-behaviour file format and the commands that read and change it.
 * ContentsToSnapshot gives parse_snapshot_file a table of file texts, each paired with the
 * snapshot expected or with nullopt when the text must be rejected. WrittenAsFourLines pins the
 * exact text snapshot_file_text writes and checks that all six behaviour and flag pairs read back.
 * The command tests run a Shell fixture on a scratch config folder and call close_behavior_get and
 * close_behavior_set through the dispatcher. They watch the file, the change events sent to main,
 * and the state left after a save that fails.
 */
#include <close_behavior/close_behavior.hpp>
#include <close_behavior/close_prompt.hpp>

#include <lib/testing/shell_fixture.hpp>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <vk/win32_text.hpp>

#include <windows.h>
#endif

namespace {

using namespace vorkel::close_behavior;
using shelltest::Answer;
using shelltest::read_file;
using shelltest::ScratchDir;
using shelltest::Shell;
using shelltest::write_file;

// Accepted forms: an object with both keys in any order, surrounding white space, and extra keys
// of any shape. The behaviour may be a string or an object whose one key is the name with a null
// value. A two-element array holding the behaviour and then the flag is also accepted.
TEST(CloseBehaviorFile, ContentsToSnapshot) {
  const CloseBehaviorSnapshot ask_true{CloseBehavior::Ask, true};
  const CloseBehaviorSnapshot quit_false{CloseBehavior::Quit, false};
  struct Case {
    std::string contents;
    std::optional<CloseBehaviorSnapshot> expected;  // nullopt: the default is taken
  };
  const Case cases[] = {
      {"{\n  \"behavior\": \"ask\",\n  \"backgroundCloseConfirmed\": true\n}\n", ask_true},
      {R"({"behavior":"quit","backgroundCloseConfirmed":false})", quit_false},
      {R"({"backgroundCloseConfirmed":false,"behavior":"quit"})", quit_false},
      {"\r\n\t {\"behavior\":\"quit\",\"backgroundCloseConfirmed\":false} \n  ", quit_false},
      {R"({"version":3,"behavior":"ask","backgroundCloseConfirmed":true,"x":{"y":[1]}})", ask_true},
      {R"({"behavior":{"ask":null},"backgroundCloseConfirmed":true})", ask_true},
      {R"(["ask",true])", ask_true},
      {R"([{"quit":null},false])", quit_false},
      // Missing or doubled keys.
      {R"({"behavior":"quit"})", std::nullopt},
      {R"({"backgroundCloseConfirmed":true})", std::nullopt},
      {R"({"behavior":"quit","behavior":"ask","backgroundCloseConfirmed":true})", std::nullopt},
      {R"({"behavior":"ask","backgroundCloseConfirmed":true,"backgroundCloseConfirmed":true})", std::nullopt},
      // Names are exact.
      {R"({"behavior":"Quit","backgroundCloseConfirmed":false})", std::nullopt},
      {R"({"behavior":"minimise_to_tray","backgroundCloseConfirmed":false})", std::nullopt},
      {R"({"behavior":{"ask":1},"backgroundCloseConfirmed":true})", std::nullopt},
      {R"({"behavior":{"ask":null,"quit":null},"backgroundCloseConfirmed":true})", std::nullopt},
      {R"({"behavior":2,"backgroundCloseConfirmed":true})", std::nullopt},
      // The flag is a JSON boolean only.
      {R"({"behavior":"ask","backgroundCloseConfirmed":"true"})", std::nullopt},
      {R"({"behavior":"ask","backgroundCloseConfirmed":1})", std::nullopt},
      // Array forms hold exactly two elements.
      {R"(["ask"])", std::nullopt},
      {R"(["ask",true,true])", std::nullopt},
      {R"([true,"ask"])", std::nullopt},
      // One value and white space only; valid UTF-8; not empty.
      {R"({"behavior":"ask","backgroundCloseConfirmed":true}{})", std::nullopt},
      {R"({"behavior":"ask","backgroundCloseConfirmed":true} x)", std::nullopt},
      {"\xEF\xBB\xBF{\"behavior\":\"ask\",\"backgroundCloseConfirmed\":true}", std::nullopt},
      {"{\"behavior\":\"ask\",\"backgroundCloseConfirmed\":true,\"n\":\"\xC3\"}", std::nullopt},
      {"", std::nullopt},
      {"  \n", std::nullopt},
      {"null", std::nullopt},
      {"\"ask\"", std::nullopt},
  };
  // The input text is streamed into a failing check so the row can be found, and nullopt rows pass
  // only when the parser itself returns nullopt.
  for (const Case& c : cases) EXPECT_EQ(parse_snapshot_file(c.contents), c.expected) << c.contents;
}

// The text has two-space indentation, a space after each colon and a closing newline, and it
// matches the first accepted row of ContentsToSnapshot.
TEST(CloseBehaviorFile, WrittenAsFourLines) {
  EXPECT_EQ(snapshot_file_text({CloseBehavior::Ask, true}),
            "{\n  \"behavior\": \"ask\",\n  \"backgroundCloseConfirmed\": true\n}\n");
  EXPECT_EQ(snapshot_file_text({CloseBehavior::MinimizeToTray, false}),
            "{\n  \"behavior\": \"minimize_to_tray\",\n  \"backgroundCloseConfirmed\": false\n}\n");
  // What is written reads back.
  for (auto b : {CloseBehavior::MinimizeToTray, CloseBehavior::Quit, CloseBehavior::Ask}) {
    for (bool confirmed : {false, true}) {
      // Three behaviours times two flag values gives six pairs, and each one must survive being
      // written and then parsed.
      const CloseBehaviorSnapshot s{b, confirmed};
      EXPECT_EQ(parse_snapshot_file(snapshot_file_text(s)), s);
    }
  }
}

TEST(ClosePrompt, RememberedDecisionSetsTheBehaviourOfTheSameName) {
  using D = ClosePromptDecision;
  // Cancel maps to nullopt, so a remembered cancel never changes the stored behaviour.
  EXPECT_EQ(remembered_behavior(D::Minimize), CloseBehavior::MinimizeToTray);
  EXPECT_EQ(remembered_behavior(D::Quit), CloseBehavior::Quit);
  EXPECT_EQ(remembered_behavior(D::Cancel), std::nullopt);
}

TEST(CloseBehaviorCommands, GetAndSetThroughTheDispatcher) {
  // Each run gets a fresh folder, so the file does not exist until a command saves it.
  ScratchDir cfg;
  const auto file = cfg.path() / "close-behavior.json";
  {
    // The braces end this shell before the file is rewritten by hand, and a second shell then
    // starts on the same folder.
    Shell shell(cfg.path());
    ASSERT_TRUE(shell.started);
    // Listening from main makes each emitted change show up in events_in_main.
    shell.listen("zyr://close-behavior-changed");
    // With no file the default is minimize_to_tray with the flag false.
    EXPECT_EQ(shell.call("close_behavior_get"),
              (Answer{true, R"({"behavior":"minimize_to_tray","backgroundCloseConfirmed":false})"}));
    EXPECT_FALSE(std::filesystem::exists(file));  // loading never writes

    const std::string ask = R"({"behavior":"ask","backgroundCloseConfirmed":false})";
    // Only the behaviour is passed, so the flag keeps its current false value, and the answer
    // carries the whole snapshot.
    EXPECT_EQ(shell.call("close_behavior_set", R"({"behavior":"ask"})"), (Answer{true, ask}));
    EXPECT_EQ(read_file(file), "{\n  \"behavior\": \"ask\",\n  \"backgroundCloseConfirmed\": false\n}\n");
    // The same value again still saves and still tells the pages.
    std::filesystem::remove(file);
    // The single-key object form is accepted as an argument too. The file was removed first, so
    // its return shows that an unchanged value is still written.
    EXPECT_EQ(shell.call("close_behavior_set", R"({"behavior":{"ask":null}})"), (Answer{true, ask}));
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(shell.call("close_behavior_get"), (Answer{true, ask}));
    // There is one event for each successful set, written as the event name, a space and the
    // snapshot JSON.
    EXPECT_EQ(shell.events_in_main(), (std::vector<std::string>{"zyr://close-behavior-changed " + ask,
                                                                "zyr://close-behavior-changed " + ask}));

    // The capitalised name is rejected, and rfind from position 0 checks that the error text
    // begins with this prefix.
    const auto bad = shell.call("close_behavior_set", R"({"behavior":"Ask"})");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.text.rfind("invalid args `behavior` for command `close_behavior_set`", 0), 0u) << bad.text;
  }
  // The next start reads what was saved; the flag written by hand survives too.
  write_file(file, "{\n  \"behavior\": \"quit\",\n  \"backgroundCloseConfirmed\": true\n}\n");
  Shell again(cfg.path());
  // The hand-written flag true is loaded as it stands instead of being reset to its default.
  EXPECT_EQ(again.call("close_behavior_get"), (Answer{true, R"({"behavior":"quit","backgroundCloseConfirmed":true})"}));
}

TEST(CloseBehaviorCommands, FailedSaveKeepsTheOldValueInForce) {
  ScratchDir cfg;
  // The file starts in the array form, so the loaded value is quit with the flag true.
  write_file(cfg.path() / "close-behavior.json", R"(["quit",true])");
  Shell shell(cfg.path());
  ASSERT_TRUE(shell.started);
  shell.listen("zyr://close-behavior-changed");
  // Make the save fail: a folder takes the file's place.
  std::filesystem::remove(cfg.path() / "close-behavior.json");
  // The folder is made after the shell has loaded the file, so loading succeeded and only the
  // later save meets the directory.
  std::filesystem::create_directory(cfg.path() / "close-behavior.json");

#ifdef _WIN32
  // On Windows the expected answer is the system message for access denied, and elsewhere it is
  // the usual message for writing over a directory.
  const std::string folder_in_the_way = vk::text::system_error_text(ERROR_ACCESS_DENIED);
#else
  const std::string folder_in_the_way = "Is a directory";
#endif
  EXPECT_EQ(shell.call("close_behavior_set", R"({"behavior":"ask"})"), (Answer{false, folder_in_the_way}));
  // The failed set leaves the loaded value in memory.
  EXPECT_EQ(shell.call("close_behavior_get"), (Answer{true, R"({"behavior":"quit","backgroundCloseConfirmed":true})"}));
  EXPECT_TRUE(shell.events_in_main().empty());
  auto state = shell.app->state<CloseBehaviorState>();
  // A failed set must not leave any of the three flags raised.
  EXPECT_FALSE(state->prompt_open || state->quit_in_progress || state->exit_approved);
}

}  // namespace
