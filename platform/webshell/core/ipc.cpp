#include <webshell/ipc.hpp>

#include <vk/json.hpp>
#include <vk/json_scan.hpp>

#include <atomic>
#include <cstdio>

namespace webshell {

struct Responder::State {
  Reply reply;
  std::atomic<bool> answered{false};
};

Responder::Responder(Reply reply) : state_(std::make_shared<State>()) { state_->reply = std::move(reply); }

void Responder::resolve(std::string json) const {
  if (state_ && !state_->answered.exchange(true) && state_->reply) state_->reply(true, std::move(json));
}

void Responder::reject(std::string error) const {
  if (state_ && !state_->answered.exchange(true) && state_->reply) state_->reply(false, std::move(error));
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

std::string page_message_too_long_text(double length) {
  char n[32];
  std::snprintf(n, sizeof n, "%.0f", length);
  return "message on the command channel too long: " + std::string(n) + " characters, at most " +
         std::to_string(kMaxPageMessageLength);
}

vk::Result<Call> read_page_message(std::string_view text) {
  if (text.size() > kMaxPageMessageLength) return vk::error(page_message_too_long_text(static_cast<double>(text.size())));
  static const std::string malformed = "malformed message on the command channel";
  // One pass that builds no tree; the arguments stay raw text for the command to read.
  thread_local vk::json::Scanner scanner;
  if (!scanner.scan(text).ok() || scanner.kind() != vk::json::Kind::Object) return vk::error(malformed);
  const auto* k = scanner.find("k");
  const auto* c = scanner.find("c");
  if (!k || !c || k->kind != vk::json::Kind::String || c->kind != vk::json::Kind::String) return vk::error(malformed);
  Call call;
  call.call_key = vk::json::string_text(k->value);
  call.command = vk::json::string_text(c->value);
  if (const auto* b = scanner.find("b"); b && b->kind == vk::json::Kind::Array) {
    auto bytes = vk::json::decode_byte_array(b->value);
    if (!bytes) return vk::error("malformed bytes payload for command " + call.command);
    call.raw = true;
    call.bytes = std::move(*bytes);
  } else if (const auto* a = scanner.find("a")) {
    call.json = std::string(a->value);
  } else {
    call.json = "{}";
  }
  return call;
}

bool is_foreign_webview(const std::string& webview_label) {
  return webview_label.starts_with("guest-") || webview_label == "platform-account";
}

}  // namespace webshell
