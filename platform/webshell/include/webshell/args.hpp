// The JSON arguments of one call, read with the texts every command answers a bad argument with:
//   "command <name> expected a value for key <key> but the IPC call used a bytes payload"
//   "command <name> missing required key <key>"
//   "invalid args `<key>` for command `<name>`: <mismatch>", where the mismatch describes the value as
//   the JSON library does, e.g. "invalid type: integer `1`, expected a string".
// The payload text is checked once ("" reads as {}) and kept as text: a value becomes a tree only when
// a command looks it up with find() (or a typed read), so a large argument that a command reads
// straight from its text (a byte array) never does. Text that is not JSON fails the first lookup
// with "invalid args for command `<name>`: <reason>"; a payload that is not an object has no keys.
//
// Pure; a CallArgs belongs to one thread at a time.
#pragma once

#include "ipc.hpp"

#include <vk/json_scan.hpp>
#include <vk/result.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webshell {

class CallArgs {
 public:
  // A value as the page sent it.
  struct RawValue {
    std::string_view text;  // its JSON text
    vk::json::Kind kind;
  };

  // Reads the call's payload in place: `call` must outlive this CallArgs and what it hands out.
  explicit CallArgs(const Call& call);
  // Takes the payload text over.
  explicit CallArgs(Call&& call);
  // `payload`: the parsed arguments; nullopt for a bytes payload.
  CallArgs(std::string command, std::optional<nlohmann::json> payload);
  // Reads a payload text it shares.
  static CallArgs of_text(std::string command, std::shared_ptr<const std::string> payload);
  // The payload text this CallArgs holds; null when it reads a call's text in place.
  const std::string* payload() const { return owner_.get(); }

  // The value under `key`. An absent key, and for an optional argument also null, gives null; for a
  // required one an absent key fails.
  vk::Result<const nlohmann::json*> find(std::string_view key, bool required = true) const;
  // The same lookup, answering the value's text without making a tree of it.
  vk::Result<const RawValue*> raw(std::string_view key, bool required = true) const;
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
  struct Member {
    std::string key;
    RawValue value;
    mutable std::optional<nlohmann::json> tree;  // made on the first find()
  };

  CallArgs(std::string command, std::shared_ptr<const std::string> owner, std::string_view text);
  void read(std::string_view text);
  const Member* member(std::string_view key) const;
  vk::Result<const Member*> look_up(std::string_view key, bool required) const;

  std::string command_;
  bool bytes_ = false;
  std::shared_ptr<const std::string> owner_;  // the text when no call holds it
  std::vector<Member> members_;
  std::string unreadable_;  // why the payload text is not JSON
};

// Value readers: the value, or the mismatch description that ends an invalid-args text.
vk::Result<std::string> read_text(const nlohmann::json& value);
vk::Result<bool> read_bool(const nlohmann::json& value);
// Whole numbers 0 to 4294967295 only (no fraction, no exponent).
vk::Result<std::uint32_t> read_u32(const nlohmann::json& value);
// "invalid type: <what the value is>, expected <expected>".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
std::string invalid_type(const CallArgs::RawValue& value, std::string_view expected);

}  // namespace webshell
