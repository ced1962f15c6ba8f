#include "args.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace vorkel::lib {
namespace {

using nlohmann::json;
using close_behavior::CloseBehavior;
using close_behavior::ClosePromptDecision;

// Each converter answers the value, or the mismatch description that ends the invalid-args text.
using Converted = vk::Result<ArgValue>;

template <class T>
Converted as_arg(vk::Result<T> read) {
  VK_TRY_ASSIGN(T value, std::move(read));
  return ArgValue(std::move(value));
}

Converted to_texts(const json& v) {
  if (!v.is_array()) return vk::error(webshell::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const json& e : v) {
    VK_TRY_ASSIGN(std::string text, webshell::read_text(e));
    out.push_back(std::move(text));
  }
  return ArgValue(std::move(out));
}

// A struct field: nullptr when absent.
const json* field(const json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

vk::Error missing_field(const char* name) { return vk::error(std::string("missing field `") + name + "`"); }

// An object with the four numbers (any order, other keys ignored) or an array of exactly four.
Converted to_bounds(const json& v) {
  WebviewBounds b;
  double* const fields[] = {&b.x, &b.y, &b.width, &b.height};
  if (v.is_array()) {
    const std::string length = "invalid length " + std::to_string(v.size());
    if (v.size() < 4) return vk::error(length + ", expected struct WebviewBounds with 4 elements");
    if (v.size() > 4) return vk::error(length + ", expected fewer elements in array");
    for (std::size_t i = 0; i < 4; ++i) {
      if (!v[i].is_number()) return vk::error(webshell::invalid_type(v[i], "f64"));
      *fields[i] = v[i].get<double>();
    }
    return ArgValue(b);
  }
  if (!v.is_object()) return vk::error(webshell::invalid_type(v, "struct WebviewBounds"));
  const char* const names[] = {"x", "y", "width", "height"};
  for (std::size_t i = 0; i < 4; ++i) {
    const json* f = field(v, names[i]);
    if (f == nullptr) return missing_field(names[i]);
    if (!f->is_number()) return vk::error(webshell::invalid_type(*f, "f64"));
    *fields[i] = f->get<double>();
  }
  return ArgValue(b);
}

// An optional text: absent or null is none.
vk::Result<std::optional<std::string>> optional_text(const json* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  VK_TRY_ASSIGN(std::string text, webshell::read_text(*v));
  return std::optional<std::string>(std::move(text));
}

// The array form: exactly [url, name, mediaType, mode], read in order.
Converted to_save_request_array(const json& v) {
  FileSaveRequest r;
  const std::size_t n = v.size();
  if (n > 0) {
    VK_TRY_ASSIGN(r.url, webshell::read_text(v[0]));
  }
  if (n > 1) {
    VK_TRY_ASSIGN(r.name, optional_text(&v[1]));
  }
  if (n > 2) {
    VK_TRY_ASSIGN(r.media_type, optional_text(&v[2]));
  }
  if (n > 3) {
    VK_TRY_ASSIGN(r.mode, webshell::read_text(v[3]));
  }
  if (n < 4) return vk::error("invalid length " + std::to_string(n) + ", expected struct FileSaveRequest with 4 elements");
  if (n > 4) return vk::error("invalid length " + std::to_string(n) + ", expected fewer elements in array");
  return ArgValue(std::move(r));
}

Converted to_save_request(const json& v) {
  if (v.is_array()) return to_save_request_array(v);
  if (!v.is_object()) return vk::error(webshell::invalid_type(v, "struct FileSaveRequest"));
  FileSaveRequest r;
  for (const auto& [name, out] : {std::pair{"url", &r.url}, std::pair{"mode", &r.mode}}) {
    const json* f = field(v, name);
    if (f == nullptr) return missing_field(name);
    VK_TRY_ASSIGN(*out, webshell::read_text(*f));
  }
  for (const auto& [name, out] : {std::pair{"mediaType", &r.media_type}, std::pair{"name", &r.name}}) {
    VK_TRY_ASSIGN(*out, optional_text(field(v, name)));
  }
  return ArgValue(std::move(r));
}

// An enumeration value: its name as a string, or the one-key object {"<name>": null}; `values` are the
// enumeration's values in the order the mismatch text lists them.
template <class E, std::size_t N>
Converted to_enum(const json& v, const std::array<E, N>& values, std::string_view (*name_of)(E)) {
  std::string s;
  if (v.is_object()) {
    if (v.size() != 1) return vk::error("invalid value: map, expected map with a single key");
    if (!v.begin().value().is_null()) return vk::error(webshell::invalid_type(v.begin().value(), "unit variant"));
    s = v.begin().key();
  } else if (v.is_string()) {
    s = v.get<std::string>();
  } else {
    return vk::error(webshell::invalid_type(v, "a variant name"));
  }
  std::string expected;
  for (E value : values) {
    if (name_of(value) == s) return ArgValue(value);
    expected += (expected.empty() ? "`" : ", `") + std::string(name_of(value)) + "`";
  }
  return vk::error("unknown variant `" + s + "`, expected one of " + expected);
}

constexpr std::array close_behaviors = {CloseBehavior::MinimizeToTray, CloseBehavior::Quit, CloseBehavior::Ask};
constexpr std::array prompt_decisions = {ClosePromptDecision::Minimize, ClosePromptDecision::Quit,
                                         ClosePromptDecision::Cancel};

Converted convert(ArgKind kind, const json& v) {
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptionalText:
      return as_arg(webshell::read_text(v));
    case ArgKind::Bool:
      return as_arg(webshell::read_bool(v));
    case ArgKind::U32:
      return as_arg(webshell::read_u32(v));
    case ArgKind::Json:
    case ArgKind::OptionalJson:
      return ArgValue(v);
    case ArgKind::Texts:
      return to_texts(v);
    case ArgKind::Bounds:
      return to_bounds(v);
    case ArgKind::SaveRequest:
      return to_save_request(v);
    case ArgKind::CloseBehavior:
      return to_enum(v, close_behaviors, &close_behavior::behavior_name);
    case ArgKind::ClosePromptDecision:
      return to_enum(v, prompt_decisions, &close_behavior::decision_name);
  }
  return vk::error("unsupported argument kind");
}

bool optional_kind(ArgKind k) { return k == ArgKind::OptionalText || k == ArgKind::OptionalJson; }

}  // namespace

const std::vector<CommandEntry>& command_specs() {
  static const std::vector<CommandEntry> table = {
      {"close_behavior_get", {}},
      {"close_behavior_set", {{"behavior", ArgKind::CloseBehavior}}},
      {"close_prompt_respond",
       {{"decision", ArgKind::ClosePromptDecision}, {"remember", ArgKind::Bool}, {"markConfirmed", ArgKind::Bool}}},
      {"locale_changed", {{"locale", ArgKind::Text}}},
      {"locale_bootstrap", {}},
      {"window_fullscreen", {{"fullscreen", ArgKind::Bool}}},
      {"onboarding_active", {{"active", ArgKind::Bool}}},
      {"onboarding_api_key", {}},
      {"native_theme_set", {{"theme", ArgKind::Text}}},
      {"device_info", {}},
      {"desktop_boot_failed", {{"message", ArgKind::Text}}},
      {"desktop_boot_ready", {}},
      {"open_external_url", {{"url", ArgKind::Text}}},
      {"windows_appearance", {{"options", ArgKind::OptionalJson}}},
      {"shortcuts_read_raw", {}},
      {"shortcuts_write_raw", {{"raw", ArgKind::Text}}},
      {"shortcuts_recording", {{"active", ArgKind::Bool}}},
      {"shortcuts_close_window", {{"revision", ArgKind::OptionalText}}},
      {"cua_set_floating_bar",
       {{"visible", ArgKind::Bool},
        {"sharedCount", ArgKind::U32},
        {"stopLabel", ArgKind::OptionalText},
        {"statusLabel", ArgKind::OptionalText}}},
      {"cua_set_stop_hotkey", {{"shortcut", ArgKind::OptionalText}}},
      {"macos_permissions_check", {}},
      {"macos_permission_request", {{"id", ArgKind::Text}}},
      {"macos_permission_open_settings", {{"id", ArgKind::Text}}},
      {"app_restart", {}},
      {"browser_acquire", {{"workspace", ArgKind::Text}}},
      {"browser_attach", {{"leaseId", ArgKind::Text}, {"initialUrl", ArgKind::Text}, {"bounds", ArgKind::Bounds}}},
      {"browser_set_bounds", {{"leaseId", ArgKind::Text}, {"bounds", ArgKind::Bounds}}},
      {"browser_set_visible", {{"leaseId", ArgKind::Text}, {"visible", ArgKind::Bool}}},
      {"browser_navigate", {{"leaseId", ArgKind::Text}, {"url", ArgKind::Text}}},
      {"browser_history", {{"leaseId", ArgKind::Text}, {"direction", ArgKind::Text}}},
      {"browser_release", {{"leaseId", ArgKind::Text}}},
      {"platform_open", {{"page", ArgKind::Text}, {"bounds", ArgKind::Bounds}}},
      {"platform_set_bounds", {{"bounds", ArgKind::Bounds}}},
      {"platform_close", {}},
      {"file_drag_prepare", {{"source", ArgKind::Json}, {"requestId", ArgKind::Text}}},
      {"file_drag_start", {{"handle", ArgKind::Text}}},
      {"file_drag_release", {{"handle", ArgKind::Text}}},
      {"file_drag_cancel", {{"requestId", ArgKind::Text}}},
      {"read_dropped_paths", {{"paths", ArgKind::Texts}}},
      {"clipboard_image_read", {{"url", ArgKind::Text}}},
      {"file_save", {{"request", ArgKind::SaveRequest}}},
      {"directory_pick", {}},
      {"updates_open", {}},
      {"updates_status", {}},
      {"updates_cancel", {}},
      {"updates_channel_get", {}},
      {"updates_channel_set", {{"channel", ArgKind::Text}}},
  };
  return table;
}

const CommandEntry* find_command(std::string_view name) {
  const auto& table = command_specs();
  const auto it = std::find_if(table.begin(), table.end(), [&](const CommandEntry& s) { return s.name == name; });
  return it == table.end() ? nullptr : &*it;
}

vk::Result<Args> decode_args(const CommandEntry& command, const webshell::CallArgs& payload) {
  Args args;
  for (const Param& p : command.params) {
    VK_TRY_ASSIGN(const json* value, payload.find(p.key, !optional_kind(p.kind)));
    if (value == nullptr) {
      args.set(p.key, std::monostate{});
      continue;
    }
    auto converted = convert(p.kind, *value);
    if (!converted) return payload.invalid(p.key, converted.error());
    args.set(p.key, std::move(converted.value()));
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
close_behavior::CloseBehavior Args::behavior(std::string_view key) const {
  return get_as<close_behavior::CloseBehavior>(at(key), key);
}
close_behavior::ClosePromptDecision Args::decision(std::string_view key) const {
  return get_as<close_behavior::ClosePromptDecision>(at(key), key);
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
