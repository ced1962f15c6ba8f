// A page's call arguments, as the text the page sent, decoded for commands with every kind of
// parameter (WebviewBounds, FileSaveRequest, a drag source and an enumeration among them). They are refused with one
// of the call's error texts, or decoded into values of their parameters' kinds that, written back as
// JSON, decode to the same. The decoder reads by kind alone, so one parameter of each kind, in the
// mixes of required and optional ones that the program's commands have, stands for all of them.
#include "lib/args.hpp"

#include <vk/fuzz_check.hpp>
#include <webshell/args.hpp>
#include <webshell/ipc.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace lib = vorkel::lib;
using nlohmann::json;
using K = lib::ArgKind;

namespace {

constexpr std::string_view kBehaviors[] = {"minimize_to_tray", "quit", "ask"};
constexpr std::string_view kDecisions[] = {"minimize", "quit", "cancel"};

const std::vector<lib::CommandEntry>& commands() {
  static const std::vector<lib::CommandEntry> table = {
      {"set_bar",
       {{"visible", K::Bool}, {"sharedCount", K::U32}, {"stopLabel", K::OptionalText}, {"revision", K::OptionalText}}},
      {"attach", {{"leaseId", K::Text}, {"initialUrl", K::Text}, {"bounds", K::Bounds}}},
      {"prepare", {{"source", K::DragSource}, {"requestId", K::Text}}},
      {"raw", {{"value", K::Json}}},
      {"appearance", {{"options", K::OptionalJson}}},
      {"dropped", {{"paths", K::Texts}}},
      {"save", {{"request", K::SaveRequest}}},
      {"behave", {{"behavior", K::Enum, kBehaviors}}},
      {"respond", {{"decision", K::Enum, kDecisions}, {"visible", K::Bool}}},
  };
  return table;
}

// The argument as the page would send it; null for an absent optional one.
json written(const lib::ArgValue& value, const lib::Param& p) {
  return std::visit(
      [&](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, lib::WebviewBounds>) {
          return {{"x", v.x}, {"y", v.y}, {"width", v.width}, {"height", v.height}};
        } else if constexpr (std::is_same_v<T, lib::FileSaveRequest>) {
          json out = {{"url", v.url}, {"mode", v.mode}};
          if (v.media_type) out["mediaType"] = *v.media_type;
          if (v.name) out["name"] = *v.name;
          return out;
        } else if constexpr (std::is_same_v<T, vorkel::file_bridge::DragSource>) {
          json out = json::object();
          if (!v.kind.empty()) out["kind"] = v.kind;
          if (v.name) out["name"] = *v.name;
          if (v.bytes) out["bytes"] = *v.bytes;
          if (v.address) out["address"] = *v.address;
          return out;
        } else if constexpr (std::is_same_v<T, lib::VariantIndex>) {
          return std::string(p.variants[v.index]);
        } else {
          return v;
        }
      },
      value);
}

// The value has the parameter's kind (absent only for an optional one).
bool of_kind(const lib::ArgValue& value, K kind) {
  switch (kind) {
    case K::Text: return std::holds_alternative<std::string>(value);
    case K::Bool: return std::holds_alternative<bool>(value);
    case K::U32: return std::holds_alternative<std::uint32_t>(value);
    case K::OptionalText:
      return std::holds_alternative<std::monostate>(value) || std::holds_alternative<std::string>(value);
    case K::Json: return std::holds_alternative<json>(value);
    case K::OptionalJson: return std::holds_alternative<std::monostate>(value) || std::holds_alternative<json>(value);
    case K::Texts: return std::holds_alternative<std::vector<std::string>>(value);
    case K::Bounds: return std::holds_alternative<lib::WebviewBounds>(value);
    case K::SaveRequest: return std::holds_alternative<lib::FileSaveRequest>(value);
    case K::Enum: return std::holds_alternative<lib::VariantIndex>(value);
    case K::DragSource: return std::holds_alternative<vorkel::file_bridge::DragSource>(value);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  webshell::Call call;
  call.json.assign(reinterpret_cast<const char*>(data), size);
  for (const auto& command : commands()) {
    call.command = command.name;
    const auto args = lib::decode_args(command, webshell::CallArgs(call));
    if (!args.ok()) {
      const std::string& e = args.error();
      const std::string name(command.name);
      VK_FUZZ_CHECK(e.rfind("command " + name + " missing required key ", 0) == 0 ||
                    e.rfind("invalid args `", 0) == 0 || e.rfind("invalid args for command `" + name + "`: ", 0) == 0);
      continue;
    }
    VK_FUZZ_CHECK(args->size() == command.params.size());
    json again = json::object();
    for (std::size_t i = 0; i < command.params.size(); ++i) {
      const auto& p = command.params[i];
      VK_FUZZ_CHECK(of_kind((*args)[i], p.kind));
      again[std::string(p.key)] = written((*args)[i], p);
    }
    const auto reread = lib::decode_args(command, webshell::CallArgs(call.command, again));
    VK_FUZZ_CHECK(reread.ok());
    for (std::size_t i = 0; i < command.params.size(); ++i) {
      VK_FUZZ_CHECK(written((*reread)[i], command.params[i]) == again[std::string(command.params[i].key)]);
    }
  }
  return 0;
}
