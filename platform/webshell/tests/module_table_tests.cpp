/*
 * Tests the module-command table in three ways. First, the check that reports a table's first
 * fault as text. Second, typed command bodies that read a call's arguments key by key and answer
 * through a Responder. Third, the sorted name list, each entry of which must be found by lookup.
 * The bodies built with `entry` do nothing, so only the table's shape is tested there.
 */
#include "modules.hpp"

#include <webshell/headless.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using webshell::ModuleCommand;

// Keys default to none; the body is a no-op, so any fault found comes from module, name or keys
// alone.
ModuleCommand entry(std::string_view module, std::string_view name, std::vector<std::string_view> keys = {}) {
  return {module, name, std::move(keys), [](const webshell::ModuleCall&, const webshell::Responder&) {}};
}

TEST(ModuleTable, CheckFindsTheFirstFault) {
  ModuleCommand no_body = entry("tray", "new");
  // With its body cleared, this command's only fault is the missing body.
  no_body.body = nullptr;
  struct Case {
    std::vector<ModuleCommand> table;
    std::string fault;  // empty: none
  };
  const Case cases[] = {
      {{entry("window", "close", {"label"}), entry("global-shortcut", "register")}, ""},
      {{entry("window", "close"), entry("window", "close")}, "command `window|close`: declared twice"},
      // The same name in two modules is two commands.
      {{entry("menu", "new"), entry("tray", "new")}, ""},
      {{entry("window", "")}, "command `window|`: not a plain name"},
      {{entry("window", "is-open")}, "command `window|is-open`: not a plain name"},
      {{entry("win dow", "close")}, "command `win dow|close`: module is not a plain name"},
      {{entry("window", "close", {"label", "label"})}, "command `window|close`: key `label` is given twice"},
      {{entry("window", "close", {"1st"})}, "command `window|close`: key `1st` is not a plain name"},
      {{no_body}, "command `tray|new`: no body"},
  };
  for (const Case& c : cases) {
    auto checked = webshell::check_module_commands(c.table);
    // A passing check maps to the empty string, so a single comparison covers both outcomes.
    EXPECT_EQ(checked.ok() ? std::string() : checked.error(), c.fault);
  }
}

// A typed body gets its arguments read in its keys' order; the first that fails is the answer, and
// the body does not run.
TEST(ModuleTable, ArgumentsAreReadInTheKeysOrder) {
  webshell::Context ctx;
  // ModuleCall needs a built app, so a headless one is built; the context is moved in.
  auto app = webshell::Builder(webshell::headless::backend()).build(std::move(ctx));
  ASSERT_TRUE(app.ok()) << app.error();
  // Only the first case reads both keys, so the body should run exactly once.
  int ran = 0;
  const ModuleCommand c = webshell::command(
      "test", "c", {"a", "b"},
      [&ran](const webshell::ModuleCall&, std::string a, std::uint32_t b) -> vk::Result<nlohmann::json> {
        ++ran;
        return nlohmann::json(a + std::to_string(b));
      });
  struct Case {
    nlohmann::json args;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {{{"a", "x"}, {"b", 3}}, true, R"("x3")"},
      {nlohmann::json::object(), false, "command plugin:test|c missing required key a"},
      {{{"a", 1}, {"b", "no"}},
       false,
       "invalid args `a` for command `plugin:test|c`: invalid type: integer `1`, expected a string"},
      {{{"a", "x"}}, false, "command plugin:test|c missing required key b"},
  };
  for (const Case& k : cases) {
    webshell::Call call;
    call.command = "plugin:test|c";
    const webshell::CallArgs args(call.command, k.args);
    std::optional<std::pair<bool, std::string>> got;
    // The Responder stores the answer in `got`; if no answer is sent, the empty optional fails the
    // comparison.
    c.body(webshell::ModuleCall{**app, call, args},
           webshell::Responder([&](bool ok, std::string text) { got.emplace(ok, std::move(text)); }));
    EXPECT_EQ(got, std::pair(k.ok, k.text)) << k.args.dump();
  }
  EXPECT_EQ(ran, 1);
}

// The names a program builds its permissions from are the ones the channel serves.
TEST(ModuleTable, NamesAreSortedOnceAndEachIsServed) {
  const auto names = webshell::module_command_names();
  ASSERT_FALSE(names.empty());
  const auto key = [](const webshell::ModuleCommandName& n) { return std::pair(n.module, n.command); };
  // `!(a < b)` matches any neighbouring pair that is equal or descending, so a single pass catches
  // both duplicates and misordering.
  EXPECT_TRUE(std::adjacent_find(names.begin(), names.end(),
                                 [&](const auto& a, const auto& b) { return !(key(a) < key(b)); }) == names.end());
  for (const auto& n : names) {
    const ModuleCommand* c = webshell::find_module_command(n.module, n.command);
    ASSERT_NE(c, nullptr) << n.module << "|" << n.command;
    EXPECT_EQ(key({c->module, c->name}), key(n));
  }
  // An unknown name and an empty one both give null.
  EXPECT_EQ(webshell::find_module_command("window", "no_such"), nullptr);
  EXPECT_EQ(webshell::find_module_command("window", ""), nullptr);
}

}  // namespace
