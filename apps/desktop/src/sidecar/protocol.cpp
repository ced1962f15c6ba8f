#include "protocol.hpp"

#include <vk/text.hpp>

#include <cstring>

namespace vorkel::sidecar {
namespace {

using vk::json::Value;

Value copy_or_null(const Value& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? Value() : *it;
}

std::optional<std::string> text_of(const Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_true(const Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::optional<SidecarMessage> parse_sidecar_line(std::string_view line) {
  if (!vk::text::is_utf8(line)) return std::nullopt;
  line = vk::text::trim(line);
  if (line.empty()) return std::nullopt;
  auto parsed = vk::json::parse_strict(line);
  if (!parsed) return std::nullopt;
  const Value& obj = *parsed;
  if (!obj.is_object()) return std::nullopt;
  auto type_it = obj.find("type");
  if (type_it == obj.end() || !type_it->is_string()) return std::nullopt;
  const auto& type = type_it->get_ref<const std::string&>();

  if (type == "ready") return msg::Ready{text_of(obj, "url").value_or(""), copy_or_null(obj, "injections")};
  if (type == "fatal") {
    return msg::Fatal{text_of(obj, "message").value_or("Unknown Sidecar startup error"), copy_or_null(obj, "diagnostic")};
  }
  if (type == "plugin-operation") return msg::Event{"zyr://plugin-operation", copy_or_null(obj, "record")};
  if (type == "platform-session") return msg::Event{"zyr://platform-session", copy_or_null(obj, "session")};

  const bool quit = type == "quit-inspection";
  const bool update = type == "update-tasks";
  const bool drag = type == "file-drag-resource";
  if (!quit && !update && !drag) return std::nullopt;
  auto id_it = obj.find("requestId");
  if (id_it == obj.end()) return std::nullopt;
  const auto id = vk::json::as_i64(*id_it);
  if (!id) return std::nullopt;
  if (quit) return msg::QuitReply{*id, QuitInspection{text_of(obj, "error"), is_true(obj, "activeTasks"), is_true(obj, "scheduledTasks")}};
  if (update) {
    if (auto err = text_of(obj, "error")) return msg::UpdateReply{*id, vk::Error{std::move(*err)}};
    return msg::UpdateReply{*id, is_true(obj, "active")};
  }
  FileDragResourceReply reply{text_of(obj, "error"), std::nullopt};
  if (auto it = obj.find("resource"); it != obj.end()) reply.resource = *it;
  return msg::FileDragReply{*id, std::move(reply)};
}

void LineSplitter::feed(std::string_view bytes) {
  if (pos_ > 0) {
    // Drop what has been handed out before growing.
    buf_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  buf_.append(bytes);
}

std::optional<std::string_view> LineSplitter::next() {
  const void* nl = std::memchr(buf_.data() + scan_, '\n', buf_.size() - scan_);
  if (nl == nullptr) {
    scan_ = buf_.size();
    return std::nullopt;
  }
  const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
  std::string_view line(buf_.data() + pos_, end - pos_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos_ = scan_ = end + 1;
  return line;
}

std::optional<std::string_view> LineSplitter::take_rest() {
  if (pos_ >= buf_.size()) return std::nullopt;
  std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
  pos_ = scan_ = buf_.size();
  return rest;
}

Value desktop_auth_message(const std::string& secret) { return Value{{"type", "desktop-auth"}, {"secret", secret}}; }

Value quit_inspection_message(std::uint64_t request_id) {
  return Value{{"type", "quit-inspection"}, {"requestId", request_id}};
}

Value update_tasks_message(const std::string& action, std::uint64_t request_id) {
  return Value{{"type", "update-tasks"}, {"action", action}, {"requestId", request_id}};
}

Value shutdown_message() { return Value{{"type", "shutdown"}}; }

Value file_drag_resource_message(const std::string& address, std::uint64_t request_id) {
  return Value{{"type", "file-drag-resource"}, {"address", address}, {"requestId", request_id}};
}

Value file_drag_cancel_message(std::uint64_t request_id) {
  return Value{{"type", "file-drag-cancel"}, {"requestId", request_id}};
}

}  // namespace vorkel::sidecar
