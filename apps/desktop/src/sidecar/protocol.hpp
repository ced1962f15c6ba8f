// The JSON-lines protocol with the sidecar: what its output lines mean, and the lines we write.
// Pure functions, thread-safe.
#pragma once

#include <vk/json.hpp>
#include <vk/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorkel::sidecar {

struct QuitInspection {
  std::optional<std::string> error;
  bool activeTasks = false;    // NOLINT: wire names
  bool scheduledTasks = false;  // NOLINT
};

// The active flag, or the sidecar's (or the request's) error text.
using UpdateTaskOutcome = vk::Result<bool>;

struct FileDragResourceReply {
  std::optional<std::string> error;
  std::optional<vk::json::Value> resource;
};

namespace msg {
struct Ready {
  std::string url;  // "" when the line's url is not a text
  vk::json::Value injections;
};
struct Fatal {
  std::string message;
  vk::json::Value diagnostic;
};
struct QuitReply {
  std::int64_t request_id;
  QuitInspection reply;
};
struct UpdateReply {
  std::int64_t request_id;
  UpdateTaskOutcome reply;
};
struct FileDragReply {
  std::int64_t request_id;
  FileDragResourceReply reply;
};
struct Event {
  std::string name;  // zyr://plugin-operation or zyr://platform-session
  vk::json::Value payload;
};
}  // namespace msg

using SidecarMessage = std::variant<msg::Ready, msg::Fatal, msg::QuitReply, msg::UpdateReply, msg::FileDragReply, msg::Event>;

// One output line without its line end; nullopt for every line that is skipped (not UTF-8, blank,
// not JSON, not an object, no text type, unknown type, bad requestId).
std::optional<SidecarMessage> parse_sidecar_line(std::string_view line);

// Splits a byte stream into lines: feed() appends, next() hands out complete lines without "\n"
// or "\r\n". The views stay valid until the next feed().
class LineSplitter {
 public:
  void feed(std::string_view bytes);
  std::optional<std::string_view> next();
  // At end of stream: the unterminated last line, if any.
  std::optional<std::string_view> take_rest();
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  std::size_t pos_ = 0;   // start of the unread part
  std::size_t scan_ = 0;  // where the search for "\n" resumes
};

// Lines we write (objects; sidecar_send_line makes them compact lines).
vk::json::Value desktop_auth_message(const std::string& secret);
vk::json::Value quit_inspection_message(std::uint64_t request_id);
vk::json::Value update_tasks_message(const std::string& action, std::uint64_t request_id);
vk::json::Value shutdown_message();
vk::json::Value file_drag_resource_message(const std::string& address, std::uint64_t request_id);
vk::json::Value file_drag_cancel_message(std::uint64_t request_id);

}  // namespace vorkel::sidecar
