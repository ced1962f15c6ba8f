#include "modules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

using webshell::ModuleCommand;

ModuleCommand entry(std::string_view module, std::string_view name, std::vector<std::string_view> keys = {}) {
  return {module, name, std::move(keys), [](const webshell::ModuleCall&, const webshell::Responder&) {}};
}

TEST(ModuleTable, CheckFindsTheFirstFault) {
  ModuleCommand no_body = entry("tray", "new");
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
    EXPECT_EQ(checked.ok() ? std::string() : checked.error(), c.fault);
  }
}

// The names a program builds its permissions from are the ones the channel serves.
TEST(ModuleTable, NamesAreSortedOnceAndEachIsServed) {
  const auto names = webshell::module_command_names();
  ASSERT_FALSE(names.empty());
  const auto key = [](const webshell::ModuleCommandName& n) { return std::pair(n.module, n.command); };
  EXPECT_TRUE(std::adjacent_find(names.begin(), names.end(), [&](const auto& a, const auto& b) {
                return !(key(a) < key(b));
              }) == names.end());
  for (const auto& n : names) {
    const ModuleCommand* c = webshell::find_module_command(n.module, n.command);
    ASSERT_NE(c, nullptr) << n.module << "|" << n.command;
    EXPECT_EQ(key({c->module, c->name}), key(n));
  }
  EXPECT_EQ(webshell::find_module_command("window", "no_such"), nullptr);
  EXPECT_EQ(webshell::find_module_command("window", ""), nullptr);
}

}  // namespace
