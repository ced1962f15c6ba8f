#include "protocol.hpp"

#include <vk/json_scan.hpp>
#include <vk/text.hpp>

#include <algorithm>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vorkel::sidecar {
namespace {

using vk::json::Kind;
using vk::json::Scanner;
using vk::json::Value;

// Subtrees are taken from the line's own text: events pass it on as it came, the few records that
// keep a value build just that value, from text the scan has checked.
Value value_or_null(const Scanner::Member* m) { return m == nullptr ? Value() : vk::json::value_of(m->value); }

std::optional<std::string> text_of(const Scanner::Member* m) {
  if (m == nullptr || m->kind != Kind::String) return std::nullopt;
  return vk::json::string_text(m->value);
}

bool is_true(const Scanner::Member* m) { return m != nullptr && m->kind == Kind::True; }

std::string payload_text(const Scanner::Member* m) {
  if (m == nullptr) return "null";
  return m->compact ? std::string(m->value) : vk::json::compact_text(m->value);
}

}  // namespace

std::optional<SidecarMessage> parse_sidecar_line(std::string_view line) {
  // One per thread: the scan's buffers are kept from line to line.
  thread_local Scanner scanner;
  // A line written as one object has nothing to trim.
  if (line.empty() || line.front() != '{' || line.back() != '}') line = vk::text::trim(line);
  if (line.empty() || !scanner.scan(line)) return std::nullopt;
  const auto* type_member = scanner.find("type");
  if (type_member == nullptr || type_member->kind != Kind::String) return std::nullopt;
  // Written without escapes (as always in practice), the type is the raw text between the quotes.
  std::string_view type = type_member->value.substr(1, type_member->value.size() - 2);
  std::string decoded;
  if (type.find('\\') != std::string_view::npos) type = decoded = vk::json::string_text(type_member->value);
  const auto is = [type](std::string_view name) { return type == name; };

  if (is("ready")) return msg::Ready{text_of(scanner.find("url")).value_or(""), value_or_null(scanner.find("injections"))};
  if (is("fatal")) {
    return msg::Fatal{text_of(scanner.find("message")).value_or("Unknown Sidecar startup error"),
                      value_or_null(scanner.find("diagnostic"))};
  }
  if (is("plugin-operation")) return msg::Event{"zyr://plugin-operation", payload_text(scanner.find("record"))};
  if (is("platform-session")) return msg::Event{"zyr://platform-session", payload_text(scanner.find("session"))};

  const bool quit = is("quit-inspection");
  const bool update = is("update-tasks");
  const bool drag = is("file-drag-resource");
  if (!quit && !update && !drag) return std::nullopt;
  const auto* id_member = scanner.find("requestId");
  if (id_member == nullptr || id_member->kind != Kind::Number) return std::nullopt;
  const auto id = vk::json::integer_value(id_member->value);
  if (!id) return std::nullopt;
  if (quit) {
    return msg::QuitReply{*id, QuitInspection{text_of(scanner.find("error")), is_true(scanner.find("activeTasks")),
                                              is_true(scanner.find("scheduledTasks"))}};
  }
  if (update) {
    if (auto err = text_of(scanner.find("error"))) return msg::UpdateReply{*id, vk::Error{std::move(*err)}};
    return msg::UpdateReply{*id, is_true(scanner.find("active"))};
  }
  FileDragResourceReply reply{text_of(scanner.find("error")), std::nullopt};
  if (const auto* resource = scanner.find("resource")) reply.resource = value_or_null(resource);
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
    // A long line has been handed out: give its room back, and have the allocator return it to the
    // system (glibc keeps freed blocks below its adaptive mmap threshold otherwise).
    reallocate(usual);
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
  } else if (capacity_ - end_ < n) {
    if (unread + n <= capacity_) {
      std::memmove(buf_.get(), buf_.get() + begin_, unread);
      end_ = unread;
      scan_ -= begin_;
      begin_ = 0;
    } else {
      // Doubling, but never past what the longest line the splitter keeps can need.
      reallocate(std::max(unread + n, std::min(std::max(2 * capacity_, usual), max_line_ + 1 + n)));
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
