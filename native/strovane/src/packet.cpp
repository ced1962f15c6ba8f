/*
 * Handles packet text fields, endpoint strings and connection ids, and wraps a Channel's raw send
 * and receive. Once bind_connection has run, each packet sent carries the id as decimal text in
 * its credential field, and each packet received must carry the same text or the channel is
 * interrupted.
 */
#include "packet.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform.hpp"

namespace zyr_strovane {

bool text_terminated(const Packet& packet) {
  return std::memchr(packet.text, 0, sizeof packet.text) != nullptr;
}

void set_text(Packet& packet, const std::string& text) {
  // "%s" through snprintf cuts the text at 16383 bytes and always writes the NUL.
  std::snprintf(packet.text, sizeof packet.text, "%s", text.c_str());
}

std::string packet_text(const Packet& packet) {
  // strnlen stops at the field's end, so an unterminated text yields all 16384 bytes without
  // reading past it.
  return std::string(packet.text, strnlen(packet.text, sizeof packet.text));
}

uintptr_t receive_resource(Received& received) {
  // Zeroing the field hands ownership to the caller, so the Received no longer releases it.
  uintptr_t resource = received.resource;
  received.resource = 0;
  return resource;
}

std::string protocol_mismatch(uint32_t version) {
  return "producer version " + std::to_string(version) + ", receiver version 1";
}

vk::Result<Endpoint> parse_endpoint(const std::string& text) {
  size_t first = text.find('|');
  size_t second = first == std::string::npos ? first : text.find('|', first + 1);
  size_t third = second == std::string::npos ? second : text.find('|', second + 1);
  // The expected form is "1|pid|credential|name". first != 1 rejects a version field such as "10".
  if (third == std::string::npos || text.compare(0, first, "1") != 0 || first != 1) {
    return vk::error("Unsupported strovane endpoint");
  }
  std::string pid_field = text.substr(first + 1, second - first - 1);
  size_t consumed = 0;
  unsigned long pid = 0;
  try {
    pid = std::stoul(pid_field, &consumed, 10);
  } catch (const std::logic_error& e) {  // not a number, or out of range
    return vk::error(e.what());
  }
  Endpoint endpoint;
  endpoint.credential = text.substr(second + 1, third - second - 1);
  endpoint.name = text.substr(third + 1);
  // The pid field must be fully numeric, the pid must lie in 1..2^32-1, the credential must be
  // exactly 64 characters and the name 1..200; the name keeps any further bars.
  if (consumed != pid_field.size() || pid < 1 || pid > 0xFFFFFFFFUL || endpoint.credential.size() != 64 ||
      endpoint.name.empty() || endpoint.name.size() > 200) {
    return vk::error("Invalid strovane endpoint");
  }
  endpoint.pid = static_cast<uint32_t>(pid);
  return endpoint;
}

std::string lower_hex(const unsigned char* bytes, size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

uint64_t parse_connection(const char (&credential)[65]) {
  const void* nul = std::memchr(credential, 0, sizeof credential);
  if (nul == nullptr) return 0;
  size_t length = static_cast<const char*>(nul) - credential;
  // A leading zero is refused, so "0" and "007" give 0. At most 16 digits cannot overflow before
  // the range check, so "9007199254740992" returns 0.
  if (length == 0 || length > 16 || credential[0] == '0') return 0;
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (credential[i] < '0' || credential[i] > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(credential[i] - '0');
  }
  return value > max_safe_integer ? 0 : value;
}

void Channel::bind_connection(uint64_t id) {
  connection = id;
  // The whole field is zeroed so send copies trailing NULs: id 42 gives "42" followed by 63 zero
  // bytes.
  std::memset(connection_text, 0, sizeof connection_text);
  std::snprintf(connection_text, sizeof connection_text, "%llu", static_cast<unsigned long long>(id));
}

bool Channel::send(const Packet& packet, uintptr_t resource) {
  if (connection == 0) return send_packet(packet, resource);
  // The heap copy keeps the 16520-byte packet off the stack.
  auto stamped = std::make_unique<Packet>(packet);
  std::memcpy(stamped->credential, connection_text, sizeof connection_text);
  return send_packet(*stamped, resource);
}

Receipt Channel::receive(Received& received, uint32_t timeout_ms) {
  Receipt result = receive_packet(received, timeout_ms);
  if (result != Receipt::packet || connection == 0) return result;
  // On a mismatch, the packet's resource is released and the channel is interrupted, so later
  // receives also return closed.
  if (strncmp(received.packet.credential, connection_text, sizeof connection_text) != 0) {
    release_resource(receive_resource(received));
    wrong_connection = true;
    interrupt();
    return Receipt::closed;
  }
  return Receipt::packet;
}

}  // namespace zyr_strovane
