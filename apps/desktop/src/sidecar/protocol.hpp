// The JSON-lines protocol with the sidecar: what its output lines mean, and the lines we write.
// Pure functions, thread-safe.
#pragma once

#include <vk/json.hpp>
#include <vk/result.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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
  std::string_view name;  // zyr://plugin-operation or zyr://platform-session (static text)
  std::string payload;  // the value as sent, compact JSON text; "null" when absent
};
}  // namespace msg

using SidecarMessage = std::variant<msg::Ready, msg::Fatal, msg::QuitReply, msg::UpdateReply, msg::FileDragReply, msg::Event>;

// One output line without its line end; nullopt for every line that is skipped (not UTF-8, blank,
// not JSON, not an object, no text type, unknown type, bad requestId).
std::optional<SidecarMessage> parse_sidecar_line(std::string_view line);

// The longest output line the reader takes. File contents travel as JSON byte arrays (about 3.6
// bytes a byte, ~180 MiB for a 50 MiB file), so this is far above any real line; a longer one is
// dropped as it streams past, never held whole.
inline constexpr std::size_t kMaxLineBytes = std::size_t{256} << 20;
// What one read asks for, and what the splitter keeps between long lines.
inline constexpr std::size_t kReadChunk = 64 * 1024;

// Splits a byte stream into lines. The caller reads into prepare(), says how much came with
// commit(), and takes lines with next(). It holds at most one line (and one read) at a time and gives
// the room of a long line back before the next read. Not thread-safe: one reader.
class LineSplitter {
 public:
  struct Line {
    std::string_view text;  // without "\n" or "\r\n"; empty when over_cap
    bool over_cap = false;  // longer than the cap: its bytes were dropped
    std::size_t length = 0;  // bytes before the "\n"
  };

  explicit LineSplitter(std::size_t max_line = kMaxLineBytes);

  // Room for `n` more bytes; valid until commit().
  std::span<char> prepare(std::size_t n = kReadChunk);
  void commit(std::size_t n);
  void feed(std::string_view bytes);

  // The next complete line. Views stay valid until the next prepare() or feed().
  std::optional<Line> next();
  // At end of stream: the unterminated last line, if any.
  std::optional<Line> take_rest();

  std::size_t buffered() const { return end_ - begin_; }
  std::size_t capacity() const { return capacity_; }

 private:
  void reallocate(std::size_t capacity);

  std::size_t max_line_;
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // start of the unread part
  std::size_t scan_ = 0;   // where the search for "\n" resumes
  std::size_t end_ = 0;
  std::optional<std::size_t> skipping_;  // bytes of an over-long line dropped so far
};

// Lines we write (objects; sidecar_send_line makes them compact lines).
vk::json::Value desktop_auth_message(const std::string& secret);
vk::json::Value quit_inspection_message(std::uint64_t request_id);
vk::json::Value update_tasks_message(const std::string& action, std::uint64_t request_id);
vk::json::Value shutdown_message();
vk::json::Value file_drag_resource_message(const std::string& address, std::uint64_t request_id);
vk::json::Value file_drag_cancel_message(std::uint64_t request_id);

}  // namespace vorkel::sidecar
