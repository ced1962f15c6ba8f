// The sidecar's lines are read with a single-pass scan that builds no tree. Whatever it makes of a
// line must be what a plain reading of the parsed tree gives.
#include "sidecar/protocol.hpp"

#include <vk/fuzz_check.hpp>
#include <vk/json.hpp>
#include <vk/json_scan.hpp>
#include <vk/text.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sidecar = vorkel::sidecar;
namespace json = vk::json;

namespace {

// Renders the scanner's result as one string for comparison with expected(). Nullopt becomes
// "skip", which is expected's answer for every line the protocol ignores.
std::string describe(const std::optional<sidecar::SidecarMessage>& m) {
  if (!m) return "skip";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, sidecar::msg::Ready>) {
          return "ready " + v.url + " " + v.injections.dump();
        } else if constexpr (std::is_same_v<T, sidecar::msg::Fatal>) {
          return "fatal " + v.message + " " + v.diagnostic.dump();
        } else if constexpr (std::is_same_v<T, sidecar::msg::QuitReply>) {
          // A missing error prints "-". The two flags print as 0/1 with no separator, so active
          // true and scheduled false give "10".
          return "quit " + std::to_string(v.request_id) + " " + v.reply.error.value_or("-") +
                 std::to_string(v.reply.activeTasks) + std::to_string(v.reply.scheduledTasks);
        } else if constexpr (std::is_same_v<T, sidecar::msg::UpdateReply>) {
          // Prints either the active flag or " error " plus its text, the same split expected
          // makes at its update case.
          return "update " + std::to_string(v.request_id) + (v.reply ? std::to_string(*v.reply) : " error " + v.reply.error());
        } else if constexpr (std::is_same_v<T, sidecar::msg::FileDragReply>) {
          return "drag " + std::to_string(v.request_id) + " " + v.reply.error.value_or("-") + " " +
                 (v.reply.resource ? v.reply.resource->dump() : "none");
        } else {
          // The payload is passed on as text: it must be the member's value, compact.
          const auto payload = json::parse_strict(v.payload);
          VK_FUZZ_CHECK(payload.ok());
          VK_FUZZ_CHECK(json::compact_text(v.payload) == v.payload);
          return "event " + std::string(v.name) + " " + payload->dump();
        }
      },
      *m);
}

// The same protocol read from the tree.
std::string expected(std::string_view line) {
  // The line is trimmed before strict parsing, so the scanner must accept whatever padding trim
  // removes.
  const auto parsed = json::parse_strict(vk::text::trim(line));
  if (!parsed.ok() || !parsed->is_object()) return "skip";
  const json::Value& v = *parsed;
  if (!v.contains("type") || !v["type"].is_string()) return "skip";
  const std::string type = v["type"];
  // A member counts only when it is a string. For example, "message": 5 falls back to the default
  // text.
  const auto text = [&v](const char* key) -> std::optional<std::string> {
    if (v.contains(key) && v[key].is_string()) return v[key].get<std::string>();
    return std::nullopt;
  };
  // Only a member equal to JSON true gives "1"; absence gives "0".
  const auto yes = [&v](const char* key) { return std::to_string(v.contains(key) && v[key] == true); };
  // A missing member prints "null", so absent and explicit null look the same.
  const auto value = [&v](const char* key) { return v.contains(key) ? v[key].dump() : "null"; };
  if (type == "ready") return "ready " + text("url").value_or("") + " " + value("injections");
  if (type == "fatal") return "fatal " + text("message").value_or("Unknown Sidecar startup error") + " " + value("diagnostic");
  if (type == "plugin-operation") return "event zyr://plugin-operation " + value("record");
  if (type == "platform-session") return "event zyr://platform-session " + value("session");
  // Any other type string is skipped, as is a missing or non-string type.
  if (type != "quit-inspection" && type != "update-tasks" && type != "file-drag-resource") return "skip";
  // A missing requestId, or one as_i64 cannot read, skips the whole reply.
  const auto id = v.contains("requestId") ? json::as_i64(v["requestId"]) : std::nullopt;
  if (!id) return "skip";
  const std::string n = std::to_string(*id);
  if (type == "quit-inspection") return "quit " + n + " " + text("error").value_or("-") + yes("activeTasks") + yes("scheduledTasks");
  // A string error wins over the active flag.
  if (type == "update-tasks") return "update " + n + (text("error") ? " error " + *text("error") : yes("active"));
  return "drag " + n + " " + text("error").value_or("-") + " " + (v.contains("resource") ? v["resource"].dump() : "none");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // The two readings must agree on every input, including lines that are not JSON.
  VK_FUZZ_CHECK(describe(sidecar::parse_sidecar_line(line)) == expected(line));
  return 0;
}
