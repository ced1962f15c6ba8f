/*
 * Checks a command table and finds commands by name. check_commands walks each command, refusing
 * names that are not plain identifiers, repeated names and missing bodies. It then passes each
 * parameter to param_fault with a key set kept per command, so a key can repeat across commands
 * but not within one. The first fault ends the walk.
 */
#include "declaration.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace vorkel::lib {
namespace {

// A name or key as the page writes it: letters, digits and '_', not starting with a digit.
bool plain_name(std::string_view s) {
  // Empty names and those starting with a digit, such as "2x", fail here. Any byte outside ASCII
  // letters, digits and '_' fails the check below.
  if (s.empty() || (s.front() >= '0' && s.front() <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string quoted(std::string_view s) { return "`" + std::string(s) + "`"; }

std::string param_fault(const Param& p, std::set<std::string_view>& keys) {
  if (!plain_name(p.key)) return "key " + quoted(p.key) + " is not a plain name";
  // The set is shared by all parameters of one command, so a second `leaseId` in the same command
  // is refused here.
  if (!keys.insert(p.key).second) return "key " + quoted(p.key) + " is given twice";
  if (p.kind != ArgKind::Enum) return {};
  if (p.variants.empty()) return "enumeration " + quoted(p.key) + " has no names";
  std::set<std::string_view> names;
  for (std::string_view n : p.variants) {
    // An enumeration such as {"quit", "quit"} or one with an empty name fails on the first bad
    // entry.
    if (n.empty() || !names.insert(n).second) {
      return "enumeration " + quoted(p.key) + " names " + quoted(n) + " twice or empty";
    }
  }
  return {};
}

}  // namespace

const Command* find_command(std::span<const Command> table, std::string_view name) {
  // A linear search by exact name that returns the first match. Duplicates are what check_commands
  // refuses.
  const auto it = std::ranges::find(table, name, [](const Command& c) { return c.entry.name; });
  return it == table.end() ? nullptr : &*it;
}

vk::Result<void> check_commands(std::span<const Command> commands) {
  std::set<std::string_view> names;
  for (const Command& c : commands) {
    const auto fault = [&](const std::string& what) {
      return vk::error("command " + quoted(c.entry.name) + ": " + what);
    };
    if (!plain_name(c.entry.name)) return fault("not a plain name");
    if (!names.insert(c.entry.name).second) return fault("declared twice");
    if (!c.body) return fault("no body");
    std::set<std::string_view> keys;
    for (const Param& p : c.entry.params) {
      if (auto f = param_fault(p, keys); !f.empty()) return fault(f);
    }
  }
  return {};
}

}  // namespace vorkel::lib
