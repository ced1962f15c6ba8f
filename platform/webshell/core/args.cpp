#include <webshell/args.hpp>

#include <limits>

namespace webshell {
namespace {

using nlohmann::json;

// What a JSON value is, in the words of the mismatch texts.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "unknown value";
  }
}

}  // namespace

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

vk::Result<std::string> read_text(const json& value) {
  if (!value.is_string()) return vk::error(invalid_type(value, "a string"));
  return value.get<std::string>();
}

vk::Result<bool> read_bool(const json& value) {
  if (!value.is_boolean()) return vk::error(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

vk::Result<std::uint32_t> read_u32(const json& value) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) return vk::error("invalid value: integer `" + value.dump() + "`, expected u32");
  return vk::error(invalid_type(value, "u32"));
}

CallArgs::CallArgs(const Call& call) : command_(call.command) {
  if (call.raw) return;
  try {
    payload_ = json::parse(call.json.empty() ? std::string("{}") : call.json);
  } catch (const json::exception& e) {
    payload_ = json::object();
    unreadable_ = e.what();
  }
}

CallArgs::CallArgs(std::string command, std::optional<json> payload)
    : command_(std::move(command)), payload_(std::move(payload)) {}

vk::Result<const json*> CallArgs::find(std::string_view key, bool required) const {
  if (!payload_) {
    return vk::error("command " + command_ + " expected a value for key " + std::string(key) +
                     " but the IPC call used a bytes payload");
  }
  if (!unreadable_.empty()) return vk::error("invalid args for command `" + command_ + "`: " + unreadable_);
  const json* value = nullptr;
  if (payload_->is_object()) {
    if (const auto it = payload_->find(key); it != payload_->end()) value = &*it;
  }
  if (value == nullptr && required) return vk::error("command " + command_ + " missing required key " + std::string(key));
  if (value != nullptr && !required && value->is_null()) return nullptr;
  return value;
}

vk::Error CallArgs::invalid(std::string_view key, std::string_view mismatch) const {
  return vk::error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(mismatch));
}

vk::Result<std::string> CallArgs::text(std::string_view key) const {
  VK_TRY_ASSIGN(const json* value, find(key));
  auto read = read_text(*value);
  if (!read) return invalid(key, read.error());
  return read;
}

vk::Result<std::optional<std::string>> CallArgs::optional_text(std::string_view key) const {
  VK_TRY_ASSIGN(const json* value, find(key, false));
  if (value == nullptr) return std::optional<std::string>();
  auto read = read_text(*value);
  if (!read) return invalid(key, read.error());
  return std::optional<std::string>(std::move(read.value()));
}

vk::Result<std::uint32_t> CallArgs::u32(std::string_view key) const {
  VK_TRY_ASSIGN(const json* value, find(key));
  auto read = read_u32(*value);
  if (!read) return invalid(key, read.error());
  return read;
}

vk::Result<bool> CallArgs::flag(std::string_view key) const {
  VK_TRY_ASSIGN(const json* value, find(key));
  auto read = read_bool(*value);
  if (!read) return invalid(key, read.error());
  return read;
}

vk::Result<bool> CallArgs::optional_flag(std::string_view key, bool fallback) const {
  VK_TRY_ASSIGN(const json* value, find(key, false));
  if (value == nullptr) return fallback;
  auto read = read_bool(*value);
  if (!read) return invalid(key, read.error());
  return read;
}

vk::Result<CallArgs> CallArgs::options(std::string_view key) const {
  VK_TRY_ASSIGN(const json* value, find(key, false));
  if (value == nullptr) return CallArgs(command_, json::object());
  if (!value->is_object()) return invalid(key, invalid_type(*value, "a map"));
  return CallArgs(command_, *value);
}

}  // namespace webshell
