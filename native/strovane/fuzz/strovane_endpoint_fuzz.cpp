// The endpoint text JavaScript hands to a producer, and the connection id a WELCOME carries.
// An endpoint is refused with one of its documented exceptions or parsed into fields that
// spell the same endpoint again; a connection id is 0 or the decimal text it was read from.
#include <vk/fuzz_check.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "packet.hpp"

namespace s = zyr_strovane;

namespace {

void check_endpoint(const std::string& text) {
  auto parsed = s::parse_endpoint(text);
  if (!parsed.ok()) {
    VK_FUZZ_CHECK(!parsed.error().empty());
    return;
  }
  const s::Endpoint& endpoint = *parsed;
  VK_FUZZ_CHECK(endpoint.pid >= 1 && endpoint.credential.size() == 64);
  VK_FUZZ_CHECK(!endpoint.name.empty() && endpoint.name.size() <= 200);
  const auto again = s::parse_endpoint("1|" + std::to_string(endpoint.pid) + "|" + endpoint.credential + "|" + endpoint.name);
  VK_FUZZ_CHECK(again.ok() && again->pid == endpoint.pid && again->credential == endpoint.credential &&
                again->name == endpoint.name);
}

void check_connection(const std::uint8_t* data, std::size_t size) {
  char credential[65] = {};
  std::memcpy(credential, data, std::min(size, sizeof credential));
  const std::uint64_t id = s::parse_connection(credential);
  if (id == 0) return;
  VK_FUZZ_CHECK(id <= s::max_safe_integer);
  VK_FUZZ_CHECK(std::strlen(credential) < sizeof credential && std::to_string(id) == credential);
}

void check_text(const std::uint8_t* data, std::size_t size) {
  auto packet = std::make_unique<s::Packet>();
  std::memcpy(packet->text, data, std::min(size, sizeof packet->text));
  const std::string text = s::packet_text(*packet);
  VK_FUZZ_CHECK(text.size() <= sizeof packet->text && text.find('\0') == std::string::npos);
  VK_FUZZ_CHECK(s::text_terminated(*packet) == (text.size() < sizeof packet->text));
  s::set_text(*packet, text);
  VK_FUZZ_CHECK(s::text_terminated(*packet) && s::packet_text(*packet) == text.substr(0, sizeof packet->text - 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_endpoint(std::string(reinterpret_cast<const char*>(data), size));
  check_connection(data, size);
  check_text(data, size);
  return 0;
}
