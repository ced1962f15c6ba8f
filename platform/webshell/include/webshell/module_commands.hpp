// The module commands pages call as "plugin:<module>|<command>": every one the shell knows, served
// or answered as not supported here, so that a program's permission sets name the same commands.
#pragma once

#include <span>
#include <string_view>

namespace webshell {

struct ModuleCommandName {
  std::string_view module;   // "window"
  std::string_view command;  // "minimize"
};

// Sorted by module, then command. Thread-safe; built once.
std::span<const ModuleCommandName> module_command_names();

}  // namespace webshell
