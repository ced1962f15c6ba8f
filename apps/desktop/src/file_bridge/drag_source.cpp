#include "drag_source.hpp"

#include <vk/json.hpp>
#include <vk/json_scan.hpp>
#include <vk/thread_cache.hpp>

#include <charconv>

namespace vorkel::file_bridge {
namespace {

std::optional<std::string> text_member(const vk::json::Scanner& scanner, std::string_view key) {
  const auto* m = scanner.find(key);
  if (m == nullptr || m->kind != vk::json::Kind::String) return std::nullopt;
  return vk::json::string_text(m->value);
}

std::vector<std::uint8_t> usable_bytes(std::string_view array) {
  // Nearly always every element is a byte: the fast reader takes the whole array.
  if (auto exact = vk::json::decode_byte_array(array)) return std::move(*exact);
  std::vector<std::uint8_t> out;
  vk::json::each_element(array, [&](std::string_view e, vk::json::Kind kind) {
    std::uint64_t v = 0;
    const char* end = e.data() + e.size();
    // from_chars takes no sign for an unsigned type, stops at a fraction or an exponent and refuses
    // what does not fit.
    if (kind == vk::json::Kind::Number) {
      const auto [stop, ec] = std::from_chars(e.data(), end, v);
      if (ec == std::errc() && stop == end) out.push_back(static_cast<std::uint8_t>(v & 0xff));
    }
    return true;
  });
  return out;
}

}  // namespace

DragSource read_drag_source(std::string_view text) {
  DragSource source;
  auto& scanner = vk::thread_cache<vk::json::Scanner, struct DragSourceScanner>();
  if (!scanner.scan(text).ok() || scanner.kind() != vk::json::Kind::Object) return source;
  source.kind = text_member(scanner, "kind").value_or("");
  source.name = text_member(scanner, "name");
  source.address = text_member(scanner, "address");
  if (const auto* b = scanner.find("bytes"); b != nullptr && b->kind == vk::json::Kind::Array)
    source.bytes = usable_bytes(b->value);
  return source;
}

}  // namespace vorkel::file_bridge
