// The program's commands, each declared once: name, parameters and body.
#pragma once

#include "declaration.hpp"

#include <close_behavior/close_behavior.hpp>
#include <close_behavior/close_prompt.hpp>

#include <array>
#include <string_view>
#include <vector>

namespace vorkel::lib {

// In the order of the command table. Built on first use; run() refuses to start on a table
// check_commands faults.
const std::vector<Command>& program_commands();

}  // namespace vorkel::lib

// close_behavior's enumerations as the page writes them.
template <>
struct vorkel::lib::EnumArg<vorkel::close_behavior::CloseBehavior> {
  using E = close_behavior::CloseBehavior;
  static constexpr std::array values = {E::MinimizeToTray, E::Quit, E::Ask};
  static std::string_view name(E e) { return close_behavior::behavior_name(e); }
};
template <>
struct vorkel::lib::EnumArg<vorkel::close_behavior::ClosePromptDecision> {
  using E = close_behavior::ClosePromptDecision;
  static constexpr std::array values = {E::Minimize, E::Quit, E::Cancel};
  static std::string_view name(E e) { return close_behavior::decision_name(e); }
};
