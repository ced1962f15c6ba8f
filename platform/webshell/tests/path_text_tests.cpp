// Paths a page sends and gets back as text: letters beyond ASCII stay what they were, and the
// answers are split and joined as the file system does it.
#include <webshell/headless.hpp>

#include "running_app.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>

namespace {

using nlohmann::json;
using webshell::headless::Answer;
namespace fs = std::filesystem;

// One char holding the platform's preferred separator ('\\' on Windows, '/' elsewhere), so the
// expected answers of join and normalize match on any platform.
const std::string kSep(1, static_cast<char>(fs::path::preferred_separator));
const std::string kJose = "Jos\xC3\xA9";          // José
const std::string kPicture = "\xE5\x9B\xBE.txt";  // 图.txt

// u8string gives the path as UTF-8 code units; copying them byte for byte into a std::string gives
// text comparable with an answer, whatever the native narrow encoding.
std::string utf8(const fs::path& p) {
  const auto text = p.u8string();
  return std::string(text.begin(), text.end());
}

class PathText : public RunningApp {
 protected:
  // Every call comes from the "main" view; a call left unanswered compares as {false, "(no
  // answer)"}.
  Answer call(const std::string& command, const json& args) { return call_from("main", command, args.dump()); }
};

TEST_F(PathText, PathCommandsKeepTheLetters) {
  start();
  // Each case holds the command, its arguments and the expected answer before JSON encoding. For
  // example, normalize drops "." and "a/.." and the trailing slash, leaving two parts joined by
  // kSep.
  const struct {
    const char* command;
    json args;
    std::string answer;
  } cases[] = {
      {"plugin:path|join", {{"paths", {kJose, kPicture}}}, kJose + kSep + kPicture},
      {"plugin:path|normalize", {{"path", kJose + "/./a/../" + kPicture + "/"}}, kJose + kSep + kPicture},
      {"plugin:path|basename", {{"path", kJose + "/" + kPicture}}, kPicture},
      {"plugin:path|basename", {{"path", kJose + "/" + kPicture}, {"ext", ".txt"}}, "\xE5\x9B\xBE"},
      {"plugin:path|dirname", {{"path", kJose + "/" + kPicture}}, kJose},
      {"plugin:path|extname", {{"path", "caf\xC3\xA9.\xC3\xA9t\xC3\xA9"}}, "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    EXPECT_EQ(call(c.command, c.args), (Answer{true, json(c.answer).dump()}));
  }
}

TEST_F(PathText, DialogsAndTheOpenerKeepTheLetters) {
  const fs::path chosen = fs::path(u8"r\u00e9sum\u00e9s") / u8"\u56fe.pdf";
  // The scripted save dialog answers with `chosen`; the script and the plugins are set before
  // start() because start() builds the backend from them.
  script.save_answers = {chosen};
  plugins = {webshell::plugin::Dialog{}, webshell::plugin::Opener{}};
  start();
  // The answer is `chosen` in UTF-8, with the separator that operator/ put in, whatever the page
  // sent as defaultPath.
  EXPECT_EQ(call("plugin:dialog|save", {{"options", {{"defaultPath", kJose + "/r\xC3\xA9sum\xC3\xA9.pdf"}}}}),
            (Answer{true, json(utf8(chosen)).dump()}));
  EXPECT_EQ(h().count("dialog.save_file"), 1u);
  // Reads the records afresh on each call and looks for an equal record.
  const auto said = [&](const webshell::headless::Record& r) {
    const auto records = h().records();
    return std::find(records.begin(), records.end(), r) != records.end();
  };
  // The dialog was given only the last part of defaultPath, letters unchanged, and no target.
  EXPECT_TRUE(said({"dialog.save_file", "", "r\xC3\xA9sum\xC3\xA9.pdf"}));

  // The record keeps the path as it was sent, with '/' and not kSep.
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", kJose + "/" + kPicture}}), (Answer{true, "null"}));
  EXPECT_TRUE(said({"opener.reveal_item_in_dir", "", kJose + "/" + kPicture}));
}

}  // namespace
