#include "protocol.hpp"

#include <vk/text.hpp>

#include <algorithm>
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

LineSplitter::LineSplitter(std::size_t max_line) : max_line_(max_line) {}

void LineSplitter::reallocate(std::size_t capacity) {
  auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
  if (end_ > begin_) std::memcpy(bigger.get(), buf_.get() + begin_, end_ - begin_);
  buf_ = std::move(bigger);
  capacity_ = capacity;
  end_ -= begin_;
  scan_ -= begin_;
  begin_ = 0;
}

std::span<char> LineSplitter::prepare(std::size_t n) {
  const std::size_t unread = end_ - begin_;
  const std::size_t usual = 2 * kReadChunk;
  if (capacity_ > usual && unread + n <= usual) {
    // A long line has been handed out: give its room back.
    reallocate(usual);
  } else if (capacity_ - end_ < n) {
    if (unread + n <= capacity_) {
      std::memmove(buf_.get(), buf_.get() + begin_, unread);
      end_ = unread;
      scan_ -= begin_;
      begin_ = 0;
    } else {
      reallocate(std::max({unread + n, 2 * capacity_, usual}));
    }
  }
  return {buf_.get() + end_, n};
}

void LineSplitter::commit(std::size_t n) { end_ += n; }

void LineSplitter::feed(std::string_view bytes) {
  auto room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

std::optional<LineSplitter::Line> LineSplitter::next() {
  const char* base = buf_.get();
  const void* nl = scan_ < end_ ? std::memchr(base + scan_, '\n', end_ - scan_) : nullptr;
  if (skipping_) {
    const std::size_t stop = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : end_;
    *skipping_ += stop - begin_;
    begin_ = scan_ = nl ? stop + 1 : end_;
    if (!nl) return std::nullopt;
    const Line skipped{{}, true, *skipping_};
    skipping_.reset();
    return skipped;
  }
  if (nl == nullptr) {
    scan_ = end_;
    // Past the cap (allowing for a "\r" whose "\n" is still to come): drop it as it streams past.
    const std::size_t unread = end_ - begin_;
    if (unread > max_line_ + 1 || (unread == max_line_ + 1 && base[end_ - 1] != '\r')) {
      skipping_ = unread;
      begin_ = scan_ = end_;
    }
    return std::nullopt;
  }
  const auto stop = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
  std::string_view text(base + begin_, stop - begin_);
  begin_ = scan_ = stop + 1;
  const std::size_t length = text.size();
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.size() > max_line_) return Line{{}, true, length};
  return Line{text, false, length};
}

std::optional<LineSplitter::Line> LineSplitter::take_rest() {
  if (skipping_) {
    const Line skipped{{}, true, *skipping_ + (end_ - begin_)};
    skipping_.reset();
    begin_ = scan_ = end_;
    return skipped;
  }
  if (begin_ >= end_) return std::nullopt;
  std::string_view rest(buf_.get() + begin_, end_ - begin_);
  begin_ = scan_ = end_;
  if (rest.size() > max_line_) return Line{{}, true, rest.size()};
  return Line{rest, false, rest.size()};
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
