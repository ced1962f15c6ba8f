// The command channel between pages and the program: calls, their access check, answers and events.
#pragma once

#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vk/result.hpp>

namespace webshell {

// Where the calling page comes from. Local: a page the shell serves itself (the packaged
// front-end, the program's registered URI schemes, data: documents the program loaded). Remote:
// any other page, identified by its URL.
struct Origin {
  bool local = true;
  std::string url;  // remote only

  static Origin local_origin() { return {true, {}}; }
  static Origin remote(std::string page_url) { return {false, std::move(page_url)}; }
  bool operator==(const Origin&) const = default;
};

class CallArgs;

// The document a call came from, as the work it asked for sees it: ended when that document goes (its
// frame reloaded, navigated or was removed, a new top document committed, its view closed), after
// which nothing it queued runs and nothing it made can be read. Thread-safe.
class PageLife {
 public:
  // `document`: the name its glue gave it (empty: the view's page as a whole, for calls that name none).
  explicit PageLife(std::string webview_label, std::string document = {});
  bool alive() const { return alive_.load(std::memory_order_acquire); }
  void end() { alive_.store(false, std::memory_order_release); }
  const std::string& webview_label() const { return webview_label_; }
  const std::string& document() const { return document_; }
  // A name no other document has in this run, for what keeps its work by name.
  const std::string& key() const { return key_; }

 private:
  std::string webview_label_;
  std::string document_;
  std::string key_;
  std::atomic<bool> alive_{true};
};

// The answer to work asked for by a document that has gone, where an answer is given at all.
const std::string& page_gone_text();

// The name a document's glue gives itself and sends with each call ("f"): 16 to 64 letters, digits,
// '-' or '_'. A page names it, so it is only ever looked up among its own view's documents.
bool valid_document_name(std::string_view name);
// The live documents one view holds at once; a call naming one more is refused.
inline constexpr std::size_t kMaxViewDocuments = 256;
std::string too_many_documents_text(const std::string& webview_label);
// The glue's notice that its document has gone (pagehide): {"k":<key>,"c":<this>,"f":<document>}.
inline constexpr std::string_view kDocumentGoneCommand = "plugin:document|gone";

// One message from a page.
struct Call {
  std::string command;                // as sent, e.g. "close_behavior_get" or "plugin:window|minimize"
  std::string json;                   // the arguments: one JSON object as text (when !raw)
  bool raw = false;                   // the call carries bytes instead of JSON
  std::vector<std::uint8_t> bytes;    // raw only
  std::string call_key;               // the per-launch key the page glue was given
  std::string document;               // the name the sending document's glue gave itself ("f")
  std::string window_label;           // the window holding the calling web view
  std::string webview_label;          // the calling web view
  Origin origin;
  // The arguments already read where the message was read (off the main thread), or null.
  std::shared_ptr<const CallArgs> args;
  // The document that sent it; the inbox sets it, else the channel (the view's page as a whole).
  std::shared_ptr<const PageLife> page;
};

class App;

// What the access check sees.
struct AccessRequest {
  std::string command;
  std::string window_label;
  std::string webview_label;
  Origin origin;
  const std::string* args_json = nullptr;  // the call's JSON arguments; null for a bytes payload
  const App* app = nullptr;                // the app the call came to, for what it knows now (its states)
  // False for the early check a backend makes from a message's head, before the arguments are read:
  // a call whose admission depends on its arguments passes it, to be checked again in full.
  bool args_read = true;
};

// Admission: the matched entries of the access table (opaque to the shell), travelling with the call.
struct AccessGrant {
  std::any entries;
};

// Supplied by the program in its context; answers nullopt to refuse. Called on the thread that
// delivers the call (the main thread); must not block. Read-only data, so no locking needed.
using AccessCheck = std::function<std::optional<AccessGrant>(const AccessRequest&)>;

// Whether the opener module may open `url` for a page.
using OpenerScope = std::function<bool(const std::string& url)>;

// Answers one call, once. Any thread; a second answer is ignored. Dropping it unanswered leaves the
// page's call pending (a command whose body never ends never answers).
class Responder {
 public:
  // `reply(ok, text)`: ok -> text is the JSON result, !ok -> text is the error message.
  using Reply = std::function<void(bool ok, std::string text)>;

  Responder() = default;
  explicit Responder(Reply reply);

  void resolve(std::string json) const;
  void reject(std::string error) const;
  bool answered() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A call admitted by the shell's checks, handed to the program's invoke handler.
struct Invocation {
  Call call;
  Responder responder;
  AccessGrant grant;
};

// The program's dispatcher: answers whether it took the call. Main thread; must return at once
// (start a task for the work). A call it does not take is answered "Command <name> not found".
using InvokeHandler = std::function<bool(Invocation&)>;

// An event as delivered to one web view: the page glue calls its listeners `handlers` with
// {event, id, payload}.
struct EventMessage {
  std::string event;
  std::string payload_json;
  std::vector<std::uint32_t> handlers;
};

// The longest message a page may send, in bytes as UTF-8: the largest call a page needs is a dragged-out
// file's content at the file bridge's bound (52,428,800 bytes) written as a JSON byte array, up to four
// bytes a byte, with room for the rest of the call. Backends check a message against it before they
// convert or copy anything (a UTF-16 unit is one to three bytes).
inline constexpr std::size_t kMaxPageMessageBytes = 4 * std::size_t{52'428'800} + (std::size_t{1} << 20);
// The bytes of messages a backend holds while they wait for the reader or are read: one message at the
// cap with room for the calls behind it. A message past it is refused at once.
inline constexpr std::size_t kMaxPageBytesInFlight = std::size_t{256} << 20;

// The answer to a message that is not as the page glue writes it.
const std::string& malformed_message_text();
// The answer to a longer message; `exact` false: the message holds at least `bytes`.
std::string page_message_too_long_text(std::size_t bytes, bool exact);
// The answer to a message that would take the bytes in flight past their bound.
std::string page_messages_busy_text(std::size_t bytes, std::size_t in_flight);
// Large messages (those that come as request bodies) waiting to be read or being read at once: one more
// is refused at once, unread, since its size is known only as it is read and the engine holds it whole
// until then.
inline constexpr std::size_t kMaxPageBodiesInFlight = 4;
// The answer to a large message past that bound.
std::string page_bodies_busy_text();
// The answer to a piece of a large message that names none its document is sending.
std::string page_piece_unknown_text();
// The answer to a piece that comes out of turn (before the one ahead of it was answered, or twice): the
// message it belongs to is dropped.
std::string page_piece_out_of_turn_text(std::uint64_t piece);
// The bytes of calls waiting for a dialog or an image worker, beside those the reader holds.
inline constexpr std::size_t kMaxQueuedCallBytes = std::size_t{128} << 20;
// What a waiting call counts beside its arguments (the call, its answer and its job), so that a flood
// of small calls is bounded too.
inline constexpr std::size_t kQueuedCallCost = 512;
// The answer to a call whose arguments would take a worker's queued bytes past their bound.
std::string page_calls_queued_text(const std::string& command, std::size_t bytes, std::size_t queued,
                                  std::size_t bound);

// The head of a message as the page glue writes it, {"k":<call key>,"c":<command>,"f":<document>, ...:
// what the backend checks before it reads the whole message, so that a sender without the key, or with
// a command it may not call, costs no full read. `document` is empty when the head names none.
struct MessageHead {
  std::string call_key;
  std::string command;
  std::string document;
};
// The first characters of a message (at least kMessageHeadBytes of it, or all of it) as a head;
// Error: "malformed message on the command channel" when it does not begin as the glue writes.
inline constexpr std::size_t kMessageHeadBytes = 4096;
vk::Result<MessageHead> read_message_head(std::string_view text);

// The page glue's message {"k":<call key>,"c":<command>,"f":<document>,"a":<arguments>} or
// {...,"b":[bytes]} as a call (command, key, document and payload; the backend fills in who sent it). The text is read by the strict reader
// before anything else touches it, so no page can make the program recurse past its nesting cap.
// Errors: "malformed message on the command channel", "malformed bytes payload for command <name>".
// Thread-safe.
vk::Result<Call> read_page_message(std::string_view text);

// Reads a module command's JSON arguments into call.args, where the message was read (off the main
// thread), so that the main thread only runs the command. Other calls are left as they are.
void read_module_arguments(Call& call);

// Web views that never get the page bridge nor events: guest pages and the account page.
bool is_foreign_webview(const std::string& webview_label);

}  // namespace webshell
