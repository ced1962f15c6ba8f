// The program's 47 commands and the decoding of their JSON arguments.
//
// A command names its parameters (key and kind); decode_args turns a call's payload into checked,
// typed values, or into the one error text the page gets (the shell's call-argument texts). Pure
// functions; thread-safe.
#pragma once

#include <close_behavior/close_behavior.hpp>
#include <close_behavior/close_prompt.hpp>

#include <vk/result.hpp>
#include <webshell/args.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorkel::lib {

enum class ArgKind {
  Text,
  Bool,
  U32,
  OptionalText,
  Json,
  OptionalJson,
  Texts,
  Bounds,               // WebviewBounds
  SaveRequest,          // FileSaveRequest
  CloseBehavior,        // "minimize_to_tray" | "quit" | "ask"
  ClosePromptDecision,  // "minimize" | "quit" | "cancel"
};

struct Param {
  std::string_view key;
  ArgKind kind;
};

struct CommandEntry {
  std::string_view name;
  std::vector<Param> params;
};

// Logical pixels of a child web view.
struct WebviewBounds {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WebviewBounds&) const = default;
};

struct FileSaveRequest {
  std::string url;
  std::string mode;
  std::optional<std::string> media_type;
  std::optional<std::string> name;
  bool operator==(const FileSaveRequest&) const = default;
};

// One decoded argument. Absent optional values are std::monostate.
using ArgValue = std::variant<std::monostate, std::string, bool, std::uint32_t, nlohmann::json,
                              std::vector<std::string>, WebviewBounds, FileSaveRequest,
                              close_behavior::CloseBehavior, close_behavior::ClosePromptDecision>;

// The decoded arguments of one call. Getters take a key of the command's parameter list with the
// matching kind; anything else is a programming error (throws std::logic_error).
class Args {
 public:
  const std::string& text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  const nlohmann::json& value(std::string_view key) const;
  std::optional<nlohmann::json> optional_value(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;
  const WebviewBounds& bounds(std::string_view key) const;
  const FileSaveRequest& save_request(std::string_view key) const;
  close_behavior::CloseBehavior behavior(std::string_view key) const;
  close_behavior::ClosePromptDecision decision(std::string_view key) const;

  void set(std::string_view key, ArgValue v) { values_[std::string(key)] = std::move(v); }

 private:
  const ArgValue& at(std::string_view key) const;
  std::map<std::string, ArgValue, std::less<>> values_;
};

// The 47 commands, in the order of the command table.
const std::vector<CommandEntry>& command_specs();

// Exact, case-sensitive match of the whole name; null when the program has no such command.
const CommandEntry* find_command(std::string_view name);

// Reads the command's parameters in order from the call's arguments; the first failure is the answer.
// Keys the command does not name are ignored.
vk::Result<Args> decode_args(const CommandEntry& command, const webshell::CallArgs& payload);

}  // namespace vorkel::lib
