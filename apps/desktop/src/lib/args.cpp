#include "args.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

namespace vorkel::lib {
namespace {

using nlohmann::json;
using K = ArgKind;

constexpr std::array<std::string_view, 3> close_behaviors = {"minimize_to_tray", "quit", "ask"};
constexpr std::array<std::string_view, 3> prompt_decisions = {"minimize", "quit", "cancel"};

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

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// Each converter answers the value, or the mismatch description that ends the invalid-args text.
using Conv = std::variant<ArgValue, std::string>;

Conv to_text(const json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return ArgValue(v.get<std::string>());
}

Conv to_bool(const json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return ArgValue(v.get<bool>());
}

Conv to_u32(const json& v) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return "invalid value: integer `" + v.dump() + "`, expected u32";
    }
    return ArgValue(static_cast<std::uint32_t>(v.get<std::uint64_t>()));
  }
  if (v.is_number_integer()) return "invalid value: integer `" + v.dump() + "`, expected u32";
  return invalid_type(v, "u32");
}

Conv to_texts(const json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const json& e : v) {
    if (!e.is_string()) return invalid_type(e, "a string");
    out.push_back(e.get<std::string>());
  }
  return ArgValue(std::move(out));
}

Conv to_bounds(const json& v) {
  if (!v.is_object()) return invalid_type(v, "struct WebviewBounds");
  WebviewBounds b;
  const std::pair<const char*, double*> fields[] = {{"x", &b.x}, {"y", &b.y}, {"width", &b.width}, {"height", &b.height}};
  for (const auto& [name, out] : fields) {
    const auto it = v.find(name);
    if (it == v.end()) return std::string("missing field `") + name + "`";
    if (!it->is_number()) return invalid_type(*it, "f64");
    *out = it->get<double>();
  }
  return ArgValue(b);
}

Conv to_save_request(const json& v) {
  if (!v.is_object()) return invalid_type(v, "struct FileSaveRequest");
  FileSaveRequest r;
  for (const auto& [name, out] : {std::pair{"url", &r.url}, std::pair{"mode", &r.mode}}) {
    const auto it = v.find(name);
    if (it == v.end()) return std::string("missing field `") + name + "`";
    if (!it->is_string()) return invalid_type(*it, "a string");
    *out = it->get<std::string>();
  }
  for (const auto& [name, out] : {std::pair{"mediaType", &r.media_type}, std::pair{"name", &r.name}}) {
    const auto it = v.find(name);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return invalid_type(*it, "a string");
    *out = it->get<std::string>();
  }
  return ArgValue(std::move(r));
}

// An enumeration value: its name as a string, or the one-key object {"name": null}.
template <std::size_t N>
Conv to_variant(const json& v, const std::array<std::string_view, N>& names) {
  std::string s;
  if (v.is_object()) {
    if (v.size() != 1) return std::string("invalid value: map, expected map with a single key");
    if (!v.begin().value().is_null()) return invalid_type(v.begin().value(), "unit variant");
    s = v.begin().key();
  } else if (v.is_string()) {
    s = v.get<std::string>();
  } else {
    return invalid_type(v, "a variant name");
  }
  if (std::find(names.begin(), names.end(), s) != names.end()) return ArgValue(s);
  std::string expected;
  for (std::string_view n : names) expected += (expected.empty() ? "`" : ", `") + std::string(n) + "`";
  return "unknown variant `" + s + "`, expected one of " + expected;
}

Conv convert(ArgKind kind, const json& v) {
  switch (kind) {
    case K::Text:
    case K::OptionalText:
      return to_text(v);
    case K::Bool:
      return to_bool(v);
    case K::U32:
      return to_u32(v);
    case K::Json:
    case K::OptionalJson:
      return ArgValue(v);
    case K::Texts:
      return to_texts(v);
    case K::Bounds:
      return to_bounds(v);
    case K::SaveRequest:
      return to_save_request(v);
    case K::CloseBehavior:
      return to_variant(v, close_behaviors);
    case K::ClosePromptDecision:
      return to_variant(v, prompt_decisions);
  }
  return std::string("unsupported argument kind");
}

bool optional_kind(ArgKind k) { return k == K::OptionalText || k == K::OptionalJson; }

}  // namespace

const std::vector<CommandSpec>& command_specs() {
  static const std::vector<CommandSpec> table = {
      {"close_behavior_get", {}},
      {"close_behavior_set", {{"behavior", K::CloseBehavior}}},
      {"close_prompt_respond",
       {{"decision", K::ClosePromptDecision}, {"remember", K::Bool}, {"markConfirmed", K::Bool}}},
      {"locale_changed", {{"locale", K::Text}}},
      {"locale_bootstrap", {}},
      {"window_fullscreen", {{"fullscreen", K::Bool}}},
      {"onboarding_active", {{"active", K::Bool}}},
      {"onboarding_api_key", {}},
      {"native_theme_set", {{"theme", K::Text}}},
      {"device_info", {}},
      {"desktop_boot_failed", {{"message", K::Text}}},
      {"desktop_boot_ready", {}},
      {"open_external_url", {{"url", K::Text}}},
      {"windows_appearance", {{"options", K::OptionalJson}}},
      {"shortcuts_read_raw", {}},
      {"shortcuts_write_raw", {{"raw", K::Text}}},
      {"shortcuts_recording", {{"active", K::Bool}}},
      {"shortcuts_close_window", {{"revision", K::OptionalText}}},
      {"cua_set_floating_bar",
       {{"visible", K::Bool}, {"sharedCount", K::U32}, {"stopLabel", K::OptionalText}, {"statusLabel", K::OptionalText}}},
      {"cua_set_stop_hotkey", {{"shortcut", K::OptionalText}}},
      {"macos_permissions_check", {}},
      {"macos_permission_request", {{"id", K::Text}}},
      {"macos_permission_open_settings", {{"id", K::Text}}},
      {"app_restart", {}},
      {"browser_acquire", {{"workspace", K::Text}}},
      {"browser_attach", {{"leaseId", K::Text}, {"initialUrl", K::Text}, {"bounds", K::Bounds}}},
      {"browser_set_bounds", {{"leaseId", K::Text}, {"bounds", K::Bounds}}},
      {"browser_set_visible", {{"leaseId", K::Text}, {"visible", K::Bool}}},
      {"browser_navigate", {{"leaseId", K::Text}, {"url", K::Text}}},
      {"browser_history", {{"leaseId", K::Text}, {"direction", K::Text}}},
      {"browser_release", {{"leaseId", K::Text}}},
      {"platform_open", {{"page", K::Text}, {"bounds", K::Bounds}}},
      {"platform_set_bounds", {{"bounds", K::Bounds}}},
      {"platform_close", {}},
      {"file_drag_prepare", {{"source", K::Json}, {"requestId", K::Text}}},
      {"file_drag_start", {{"handle", K::Text}}},
      {"file_drag_release", {{"handle", K::Text}}},
      {"file_drag_cancel", {{"requestId", K::Text}}},
      {"read_dropped_paths", {{"paths", K::Texts}}},
      {"clipboard_image_read", {{"url", K::Text}}},
      {"file_save", {{"request", K::SaveRequest}}},
      {"directory_pick", {}},
      {"updates_open", {}},
      {"updates_status", {}},
      {"updates_cancel", {}},
      {"updates_channel_get", {}},
      {"updates_channel_set", {{"channel", K::Text}}},
  };
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  const auto& table = command_specs();
  const auto it = std::find_if(table.begin(), table.end(), [&](const CommandSpec& s) { return s.name == name; });
  return it == table.end() ? nullptr : &*it;
}

vk::Result<Args> decode_args(const CommandSpec& command, const std::optional<json>& payload) {
  const std::string name(command.name);
  Args args;
  for (const Param& p : command.params) {
    const std::string key(p.key);
    if (!payload) {
      return vk::error("command " + name + " expected a value for key " + key + " but the IPC call used a bytes payload");
    }
    const json* value = nullptr;
    if (payload->is_object()) {
      if (const auto it = payload->find(key); it != payload->end()) value = &*it;
    }
    if (optional_kind(p.kind) && (value == nullptr || value->is_null())) {
      args.set(p.key, std::monostate{});
      continue;
    }
    if (value == nullptr) return vk::error("command " + name + " missing required key " + key);
    Conv c = convert(p.kind, *value);
    if (auto* err = std::get_if<std::string>(&c)) {
      return vk::error("invalid args `" + key + "` for command `" + name + "`: " + *err);
    }
    args.set(p.key, std::move(std::get<ArgValue>(c)));
  }
  return args;
}

// ---- Args ----------------------------------------------------------------------------------------

const ArgValue& Args::at(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) throw std::logic_error("no argument " + std::string(key));
  return it->second;
}

namespace {
template <class T>
const T& get_as(const ArgValue& v, std::string_view key) {
  if (const T* p = std::get_if<T>(&v)) return *p;
  throw std::logic_error("argument " + std::string(key) + " has another kind");
}
}  // namespace

const std::string& Args::text(std::string_view key) const { return get_as<std::string>(at(key), key); }
bool Args::boolean(std::string_view key) const { return get_as<bool>(at(key), key); }
std::uint32_t Args::u32(std::string_view key) const { return get_as<std::uint32_t>(at(key), key); }
const json& Args::value(std::string_view key) const { return get_as<nlohmann::json>(at(key), key); }
const std::vector<std::string>& Args::texts(std::string_view key) const {
  return get_as<std::vector<std::string>>(at(key), key);
}
const WebviewBounds& Args::bounds(std::string_view key) const { return get_as<WebviewBounds>(at(key), key); }
const FileSaveRequest& Args::save_request(std::string_view key) const {
  return get_as<FileSaveRequest>(at(key), key);
}

std::optional<std::string> Args::optional_text(std::string_view key) const {
  const ArgValue& v = at(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return get_as<std::string>(v, key);
}

std::optional<nlohmann::json> Args::optional_value(std::string_view key) const {
  const ArgValue& v = at(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return get_as<nlohmann::json>(v, key);
}

}  // namespace vorkel::lib
