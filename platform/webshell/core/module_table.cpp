// The table of the shell's module commands, and the readers of their arguments' kinds.
#include "channel.hpp"
#include "modules.hpp"

#include <vk/json.hpp>
#include <vk/json_scan.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

namespace webshell {
namespace {

using nlohmann::json;

// A name or key as the page writes it: letters, digits and '_' (and '-' in a module's name), not
// starting with a digit.
bool plain_name(std::string_view s, bool dash = false) {
  // "menu" and "set_text" pass and "2d" fails. "tray-icon" passes only as a module name, where
  // dash is set.
  if (s.empty() || (s.front() >= '0' && s.front() <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [dash](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           (dash && c == '-');
  });
}

std::string backquoted(std::string_view s) { return "`" + std::string(s) + "`"; }

// The command declares no keys, and its body always rejects with text built from the full command
// name the page used.
ModuleCommand refusing(std::string_view module, std::string_view name, std::string (*text)(const std::string&)) {
  return answering_command(module, name,
                           [text](const ModuleCall& mc, const Responder& r) { r.reject(text(mc.call.command)); });
}

bool by_name(const ModuleCommand& a, const ModuleCommand& b) {
  // The ordering that both the sort and the lower_bound in find_module_command rely on; the two
  // must agree.
  return std::pair(a.module, a.name) < std::pair(b.module, b.name);
}

struct Table {
  std::vector<ModuleCommand> commands;  // sorted by module, then name
  std::vector<ModuleCommandName> names;
};

const Table& table() {
  // Built once, on first use. C++ makes the initialisation of this local static run once even when
  // threads race for it.
  static const Table built = [] {
    Table t;
    for (auto add : {add_window_commands, add_webview_commands, add_app_commands, add_path_commands,
                     add_dialog_commands, add_opener_commands, add_image_commands, add_resources_commands,
                     add_menu_commands, add_tray_commands, CommandChannel::add_commands})
      add(t.commands);
    // A fault here is the shell's own; no page call could be served right.
    if (auto checked = check_module_commands(t.commands); !checked) {
      std::fprintf(stderr, "webshell: %s\n", checked.error().c_str());
      std::abort();
    }
    // Sorted after checking so that find_module_command can binary-search. names keeps the same
    // order.
    std::sort(t.commands.begin(), t.commands.end(), by_name);
    for (const ModuleCommand& c : t.commands) t.names.push_back({c.module, c.name});
    return t;
  }();
  return built;
}

}  // namespace

vk::Result<double> ArgRead<double>::read(const CallArgs& a, std::string_view key) {
  VK_TRY_ASSIGN(const json* v, a.find(key));
  // Any JSON number is accepted, integers included.
  if (!v->is_number()) return a.invalid(key, invalid_type(*v, "f64"));
  return v->get<double>();
}

vk::Result<std::vector<std::string>> ArgRead<std::vector<std::string>>::read(const CallArgs& a,
                                                                               std::string_view key) {
  VK_TRY_ASSIGN(const json* v, a.find(key));
  if (!v->is_array()) return a.invalid(key, invalid_type(*v, "a sequence"));
  std::vector<std::string> out;
  for (const json& item : *v) {
    auto t = read_text(item);
    if (!t) return a.invalid(key, t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

vk::Result<std::vector<std::uint8_t>> ArgRead<std::vector<std::uint8_t>>::read(const CallArgs& a,
                                                                                 std::string_view key) {
  VK_TRY_ASSIGN(const CallArgs::RawValue* v, a.raw(key));
  // The raw text is decoded directly as a byte array, without first building a json value for each
  // element.
  if (v->kind != vk::json::Kind::Array) return a.invalid(key, invalid_type(*v, "a sequence of bytes"));
  auto bytes = vk::json::decode_byte_array(v->text);
  if (bytes) return std::move(*bytes);
  // The answer names the first element that is not a byte.
  std::string mismatch;
  // Runs only when decoding failed, walking the elements again to name the first one that is not a
  // byte. In [1, 300] the element 300 is named. If every element passes, decode's own error is
  // given.
  vk::json::each_element(v->text, [&](std::string_view element, vk::json::Kind kind) {
    if (kind == vk::json::Kind::Number) {
      const json n = json::parse(element);
      if (n.is_number_unsigned() && n.get<std::uint64_t>() <= 255) return true;
    }
    mismatch = invalid_type(CallArgs::RawValue{element, kind}, "u8");
    return false;
  });
  return a.invalid(key, mismatch.empty() ? bytes.error() : mismatch);
}

void answer(const Responder& r, const vk::Result<json>& result) {
  // A result is sent back as JSON text, and an error as its message.
  if (result.ok())
    r.resolve(result.value().dump());
  else
    r.reject(result.error());
}

vk::Result<json> null_or_error(const vk::Result<void>& r) {
  // An error passes through unchanged, and success becomes JSON null.
  VK_TRY(r);
  return json(nullptr);
}

ModuleCommand answering_command(std::string_view module, std::string_view name, ModuleBody body) {
  // The command has no keys, so its body reads whatever arguments it needs itself.
  return {module, name, {}, std::move(body)};
}

void add_not_supported_here(std::vector<ModuleCommand>& out, std::string_view module,
                            std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) out.push_back(refusing(module, name, not_supported_here_text));
}

void add_not_supported_by_shell(std::vector<ModuleCommand>& out, std::string_view module,
                                std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) out.push_back(refusing(module, name, not_supported_text));
}

vk::Result<void> check_module_commands(std::span<const ModuleCommand> commands) {
  // Holds string_views into the commands themselves, so it is valid only during this call. The
  // first fault found is returned.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const ModuleCommand& c : commands) {
    const auto fault = [&](const std::string& what) {
      return vk::error("command " + backquoted(std::string(c.module) + "|" + std::string(c.name)) + ": " + what);
    };
    if (!plain_name(c.module, true)) return fault("module is not a plain name");
    if (!plain_name(c.name)) return fault("not a plain name");
    if (!seen.insert({c.module, c.name}).second) return fault("declared twice");
    if (!c.body) return fault("no body");
    std::set<std::string_view> keys;
    for (std::string_view key : c.keys) {
      if (!plain_name(key)) return fault("key " + backquoted(key) + " is not a plain name");
      if (!keys.insert(key).second) return fault("key " + backquoted(key) + " is given twice");
    }
  }
  return {};
}

const ModuleCommand* find_module_command(std::string_view module, std::string_view name) {
  const auto& commands = table().commands;
  const auto it = std::lower_bound(commands.begin(), commands.end(), std::pair(module, name),
                                   [](const ModuleCommand& c, const auto& key) {
                                     return std::pair(c.module, c.name) < key;
                                   });
  // lower_bound gives the first entry not less than the key, so an exact match must still be
  // checked.
  return it != commands.end() && it->module == module && it->name == name ? &*it : nullptr;
}

// A span into the static table, which stays valid for the rest of the program.
std::span<const ModuleCommandName> module_command_names() { return table().names; }

std::string not_supported_here_text(const std::string& command) {
  return "Command " + command + " is not supported on this platform";
}

std::string not_supported_text(const std::string& command) {
  return "Command " + command + " is not supported by this shell";
}

}  // namespace webshell
