/*
 * Holds the shared plumbing of the command channel. Responder answers a call at most once, and
 * PageLife gives each document a process-unique key. The *_text functions build the refusal
 * messages. read_message_head reads only the key, command and document from the fixed-order start
 * of a message, so a call can be refused before its arguments are scanned. read_page_message does
 * the full single-pass scan and keeps the arguments as raw JSON text or decoded bytes.
 */
#include <webshell/ipc.hpp>

#include <vk/json.hpp>
#include <vk/json_scan.hpp>
#include <vk/thread_cache.hpp>

#include <atomic>
#include <optional>

namespace webshell {

// Shared by every copy of a Responder, so answering through one copy answers for all of them.
struct Responder::State {
  Reply reply;
  std::atomic<bool> answered{false};
};

Responder::Responder(Reply reply) : state_(std::make_shared<State>()) { state_->reply = std::move(reply); }

void Responder::resolve(std::string json) const {
  // exchange sets the flag and returns its old value in one step, so among racing resolve and
  // reject calls only the first reaches `reply`. An empty `reply` still uses up the answer.
  if (state_ && !state_->answered.exchange(true) && state_->reply) state_->reply(true, std::move(json));
}

void Responder::reject(std::string error) const {
  if (state_ && !state_->answered.exchange(true) && state_->reply) state_->reply(false, std::move(error));
}

// A Responder without state reports false.
bool Responder::answered() const { return state_ && state_->answered.load(); }

PageLife::PageLife(std::string webview_label, std::string document)
    : webview_label_(std::move(webview_label)), document_(std::move(document)) {
  // The counter is shared by all PageLife objects. Relaxed order is enough because only uniqueness
  // matters; keys look like "main#3".
  static std::atomic<std::uint64_t> next{1};
  key_ = webview_label_ + "#" + std::to_string(next.fetch_add(1, std::memory_order_relaxed));
}

const std::string& page_gone_text() {
  static const std::string text = "the page that asked has gone";
  return text;
}

bool valid_document_name(std::string_view name) {
  // A name must be 16 to 64 characters of letters, digits, '-' and '_'. A 15-character name, or
  // one containing '.', is refused.
  if (name.size() < 16 || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string too_many_documents_text(const std::string& webview_label) {
  return "a new document of web view " + webview_label + " was refused: the view has " +
         std::to_string(kMaxViewDocuments) + " documents calling already";
}

const std::string& malformed_message_text() {
  static const std::string text = "malformed message on the command channel";
  return text;
}

std::string page_message_too_long_text(std::size_t bytes, bool exact) {
  return "message on the command channel too long: " + std::string(exact ? "" : "at least ") + std::to_string(bytes) +
         " bytes, at most " + std::to_string(kMaxPageMessageBytes);
}

std::string page_messages_busy_text(std::size_t bytes, std::size_t in_flight) {
  return "message on the command channel refused: its " + std::to_string(bytes) + " bytes and the " +
         std::to_string(in_flight) + " bytes of earlier messages still being read pass the bound of " +
         std::to_string(kMaxPageBytesInFlight);
}

std::string page_bodies_busy_text() {
  return "message on the command channel refused: " + std::to_string(kMaxPageBodiesInFlight) +
         " large messages are still being read";
}

std::string page_piece_unknown_text() {
  return "message on the command channel refused: its piece belongs to no large message its document is sending";
}

std::string page_piece_out_of_turn_text(std::uint64_t piece) {
  return "message on the command channel refused: piece " + std::to_string(piece) +
         " of a large message came out of turn, and the message was dropped";
}

std::string page_calls_queued_text(const std::string& command, std::size_t bytes, std::size_t queued,
                                  std::size_t bound) {
  return "command " + command + " refused: its " + std::to_string(bytes) + " bytes and the " +
         std::to_string(queued) + " bytes of earlier calls waiting for their turn pass the bound of " +
         std::to_string(bound);
}

namespace {


// A JSON string at the start of `text`, checked as strictly as the full read checks it; its raw
// text (quotes included), or nothing.
std::optional<std::string_view> leading_string(std::string_view text) {
  // The scan stops at the first unescaped quote, and a backslash skips the character after it. The
  // candidate is then scanned strictly, so bad escapes are refused here just as the full read
  // would refuse them.
  if (text.empty() || text[0] != '"') return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // A backslash at the very end pushes i past the text, so the loop ends with no string.
      ++i;
    } else if (text[i] == '"') {
      const std::string_view raw = text.substr(0, i + 1);
      // Each thread reuses its own scanner.
      auto& scanner = vk::thread_cache<vk::json::Scanner, struct LeadingStringScanner>();
      if (!scanner.scan(raw).ok()) return std::nullopt;
      return raw;
    }
  }
  return std::nullopt;
}

}  // namespace

vk::Result<MessageHead> read_message_head(std::string_view text) {
  // The head must begin with exactly these bytes in this order, with no whitespace. The same
  // fields in another order or spacing count as malformed here; the document field may be absent.
  constexpr std::string_view kKey = R"({"k":)", kCommand = R"(,"c":)", kDocument = R"(,"f":)";
  if (!text.starts_with(kKey)) return vk::error(malformed_message_text());
  text.remove_prefix(kKey.size());
  const auto key = leading_string(text);
  if (!key) return vk::error(malformed_message_text());
  text.remove_prefix(key->size());
  if (!text.starts_with(kCommand)) return vk::error(malformed_message_text());
  text.remove_prefix(kCommand.size());
  const auto command = leading_string(text);
  if (!command) return vk::error(malformed_message_text());
  text.remove_prefix(command->size());
  // The key and command are unescaped from their JSON string text.
  MessageHead head{vk::json::string_text(*key), vk::json::string_text(*command), {}};
  if (text.starts_with(kDocument)) {
    text.remove_prefix(kDocument.size());
    const auto document = leading_string(text);
    if (!document) return vk::error(malformed_message_text());
    head.document = vk::json::string_text(*document);
  }
  return head;
}

vk::Result<Call> read_page_message(std::string_view text) {
  // The length is checked before any scanning, and the error reports the exact size.
  if (text.size() > kMaxPageMessageBytes) return vk::error(page_message_too_long_text(text.size(), true));
  const std::string& malformed = malformed_message_text();
  // One pass that builds no tree; the arguments stay raw text for the command to read.
  auto& scanner = vk::thread_cache<vk::json::Scanner, struct PageMessageScanner>();
  // The whole message must be one valid JSON object.
  if (!scanner.scan(text).ok() || scanner.kind() != vk::json::Kind::Object) return vk::error(malformed);
  const auto* k = scanner.find("k");
  const auto* c = scanner.find("c");
  const auto* f = scanner.find("f");
  if (!k || !c || k->kind != vk::json::Kind::String || c->kind != vk::json::Kind::String) return vk::error(malformed);
  if (f && f->kind != vk::json::Kind::String) return vk::error(malformed);
  Call call;
  call.call_key = vk::json::string_text(k->value);
  call.command = vk::json::string_text(c->value);
  if (f) call.document = vk::json::string_text(f->value);
  // A byte array under "b" wins over "a". A malformed byte array refuses the whole message instead
  // of falling back to "a".
  if (const auto* b = scanner.find("b"); b && b->kind == vk::json::Kind::Array) {
    auto bytes = vk::json::decode_byte_array(b->value);
    if (!bytes) return vk::error("malformed bytes payload for command " + call.command);
    call.raw = true;
    call.bytes = std::move(*bytes);
  } else if (const auto* a = scanner.find("a")) {
    call.json = std::string(a->value);
  } else {
    // When no arguments are given, the call's argument text is an empty object.
    call.json = "{}";
  }
  return call;
}

bool is_foreign_webview(const std::string& webview_label) {
  // Any label with the "guest-" prefix counts as foreign, and so does the exact label
  // "platform-account".
  return webview_label.starts_with("guest-") || webview_label == "platform-account";
}

}  // namespace webshell
