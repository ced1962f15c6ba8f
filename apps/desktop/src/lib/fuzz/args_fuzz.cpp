// A page's call arguments, as the text the page sent, decoded for every command (WebviewBounds and
// FileSaveRequest among them). They are refused with one of the call's error texts, or decoded into
// values each readable as its parameter's kind that, written back as JSON, decode to the same.
#include "lib/args.hpp"

#include <close_behavior/close_behavior.hpp>
#include <close_behavior/close_prompt.hpp>
#include <vk/fuzz_check.hpp>
#include <webshell/args.hpp>
#include <webshell/ipc.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace lib = vorkel::lib;
using nlohmann::json;
using K = lib::ArgKind;

namespace {

// The argument as the page would send it; null for an absent optional one.
json written(const lib::Args& args, const lib::Param& p) {
  switch (p.kind) {
    case K::Text:
      return args.text(p.key);
    case K::CloseBehavior:
      return vorkel::close_behavior::behavior_name(args.behavior(p.key));
    case K::ClosePromptDecision:
      return vorkel::close_behavior::decision_name(args.decision(p.key));
    case K::Bool:
      return args.boolean(p.key);
    case K::U32:
      return args.u32(p.key);
    case K::OptionalText: {
      const auto t = args.optional_text(p.key);
      return t ? json(*t) : json();
    }
    case K::Json:
      return args.value(p.key);
    case K::OptionalJson:
      return args.optional_value(p.key).value_or(json());
    case K::Texts:
      return args.texts(p.key);
    case K::Bounds: {
      const auto& b = args.bounds(p.key);
      return {{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}};
    }
    case K::SaveRequest: {
      const auto& r = args.save_request(p.key);
      json out = {{"url", r.url}, {"mode", r.mode}};
      if (r.media_type) out["mediaType"] = *r.media_type;
      if (r.name) out["name"] = *r.name;
      return out;
    }
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  webshell::Call call;
  call.json.assign(reinterpret_cast<const char*>(data), size);
  for (const auto& command : lib::command_specs()) {
    VK_FUZZ_CHECK(lib::find_command(command.name) == &command);
    call.command = command.name;
    const auto args = lib::decode_args(command, webshell::CallArgs(call));
    if (!args.ok()) {
      const std::string& e = args.error();
      const std::string name(command.name);
      VK_FUZZ_CHECK(e.rfind("command " + name + " missing required key ", 0) == 0 ||
                    e.rfind("invalid args `", 0) == 0 || e.rfind("invalid args for command `" + name + "`: ", 0) == 0);
      continue;
    }
    json again = json::object();
    for (const auto& p : command.params) again[std::string(p.key)] = written(*args, p);
    const auto reread = lib::decode_args(command, webshell::CallArgs(call.command, again));
    VK_FUZZ_CHECK(reread.ok());
    for (const auto& p : command.params) VK_FUZZ_CHECK(written(*reread, p) == again[std::string(p.key)]);
  }
  return 0;
}
