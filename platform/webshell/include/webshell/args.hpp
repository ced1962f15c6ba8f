// The JSON arguments of one call, read with the texts every command answers a bad argument with:
//   "command <name> expected a value for key <key> but the IPC call used a bytes payload"
//   "command <name> missing required key <key>"
//   "invalid args `<key>` for command `<name>`: <mismatch>", where the mismatch describes the value as
//   the JSON library does, e.g. "invalid type: integer `1`, expected a string".
// The payload text is parsed once ("" reads as {}). Text that is not JSON fails the first lookup with
// "invalid args for command `<name>`: <reason>"; a payload that is not an object has no keys.
//
// Pure; a CallArgs belongs to one thread at a time.
#pragma once

#include "ipc.hpp"

#include <vk/result.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace webshell {

class CallArgs {
 public:
  explicit CallArgs(const Call& call);
  // `payload`: the parsed arguments; nullopt for a bytes payload.
  CallArgs(std::string command, std::optional<nlohmann::json> payload);

  // The value under `key`. An absent key, and for an optional argument also null, gives null; for a
  // required one an absent key fails.
  vk::Result<const nlohmann::json*> find(std::string_view key, bool required = true) const;
  // The failure for a value of `key` that the command does not take.
  vk::Error invalid(std::string_view key, std::string_view mismatch) const;

  vk::Result<std::string> text(std::string_view key) const;
  vk::Result<std::optional<std::string>> optional_text(std::string_view key) const;
  vk::Result<std::uint32_t> u32(std::string_view key) const;
  // A boolean; the optional form answers `fallback` for an absent or null value.
  vk::Result<bool> flag(std::string_view key) const;
  vk::Result<bool> optional_flag(std::string_view key, bool fallback) const;
  // The map under `key`, read as arguments of the same command; absent or null reads as an empty map.
  vk::Result<CallArgs> options(std::string_view key) const;

 private:
  std::string command_;
  std::optional<nlohmann::json> payload_;  // nullopt: bytes
  std::string unreadable_;                 // why the payload text is not JSON
};

// Value readers: the value, or the mismatch description that ends an invalid-args text.
vk::Result<std::string> read_text(const nlohmann::json& value);
vk::Result<bool> read_bool(const nlohmann::json& value);
// Whole numbers 0 to 4294967295 only (no fraction, no exponent).
vk::Result<std::uint32_t> read_u32(const nlohmann::json& value);
// "invalid type: <what the value is>, expected <expected>".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

}  // namespace webshell
