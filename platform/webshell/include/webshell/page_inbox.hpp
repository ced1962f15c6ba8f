// The page inbox: the one road of a page message from the engine to the program and back. A message is
// checked before it is converted out of the engine's string (its length, its head, the call key and the
// access check, its size in bytes, the bytes the reader already holds), read and its module arguments read
// off the main thread, in the order sent, dispatched on the main thread while the document that sent it
// is still there, and answered to that document only. A call whose document has gone is dropped
// unanswered. A document is the top frame's or an iframe's: its glue names it in each call ("f") and
// says when it goes (pagehide); the view's own new top document ends them all.
//
// Engines reach it with their own string (PageText), who sent it (PageSender) and their own way of
// answering (PageReply); the app behind it is an InboxHost. Large messages come another way: the glue
// sends them in pieces as request bodies on the program's own scheme (PageBody), read off the main
// thread from the first byte and checked by the same rules as they are read, on a reader of their own,
// so that neither the main thread nor a small call waits for them. For backends only.
#pragma once

#include <webshell/ipc.hpp>
#include <webshell/serial_worker.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace webshell {

// What the inbox needs of the app behind it.
class InboxHost {
 public:
  virtual ~InboxHost() = default;
  // Any thread.
  virtual bool on_main_thread() const = 0;
  // Any thread: `fn` on the main thread later; false (and `fn` dropped) once the loop has ended.
  virtual bool post_to_main(std::function<void()> fn) = 0;
  // Main thread: why a call is refused by its head alone (the call key, the sender, the access
  // check's early form), or nothing.
  virtual std::optional<std::string> refusal(const Call& head) const = 0;
  // Main thread: an admitted call, read, to the program, which answers through `responder`.
  virtual void dispatch(Call call, Responder responder) = 0;
  // Main thread: the life of the document `document` (a valid name) of the view `webview_label` now
  // shows: the one its earlier calls named, an ended one when it has gone, a fresh one for a name the
  // view has not seen; an error when the view holds too many.
  virtual vk::Result<std::shared_ptr<const PageLife>> document_life(const std::string& webview_label,
                                                                    const std::string& document) = 0;
  // Main thread: the glue's notice `head` (its key, view and document) that its document has gone.
  virtual void document_gone(const Call& head) = 0;
};

// The web view a message came from. Main thread.
class PageSource {
 public:
  virtual ~PageSource() = default;
  // Whether the view is open and still shows `document` (the engine counts the documents a view shows).
  virtual bool shows(std::uint64_t document) const = 0;
};

// Who sent a message, as the engine knew it when the message came: a call lives only as long as that
// document does.
struct PageSender {
  std::weak_ptr<const PageSource> view;
  std::uint64_t document = 0;
  std::string webview_label;
  std::string window_label;
  Origin origin;
};

// A message's text as the reader gets it: its bytes as UTF-8. The engine may convert here, on the
// reader's thread, what take() left in its own form.
class MessageBytes {
 public:
  virtual ~MessageBytes() = default;
  // The bytes held, as counted against the reader's bound.
  virtual std::size_t size() const = 0;
  // Reader thread, once: the message; valid while this object lives.
  virtual std::string_view utf8() = 0;
};

// A message in the engine's own string, measured before anything is converted. Main thread, for the
// length of PageInbox::receive only. Nothing from a method: the engine failed (a malformed message).
class PageText {
 public:
  struct Size {
    std::size_t bytes = 0;
    bool exact = true;  // false: `bytes` is only a lower bound (the count stopped past the cap)
  };
  virtual ~PageText() = default;
  // Its length in UTF-16 units: a lower bound of its size in bytes as UTF-8.
  virtual std::optional<std::size_t> length() = 0;
  // Its first `units` UTF-16 units (or all of it) as UTF-8.
  virtual std::optional<std::string> head(std::size_t units) = 0;
  // Its size in bytes as UTF-8; the count may stop once past `cap`.
  virtual std::optional<Size> size(std::size_t cap) = 0;
  // Takes the text out of the engine's string for the reader.
  virtual std::unique_ptr<MessageBytes> take() = 0;
};

// A message that came as a request body: the UTF-8 bytes the engine encoded the page's text as, never
// held whole by the main thread. Let go on the main thread while the loop runs (the inbox sees to it).
class PageBody {
 public:
  virtual ~PageBody() = default;
  // The body reader's thread: up to `size` bytes into `into`, 0 at the end; nothing when the engine failed.
  virtual std::optional<std::size_t> read(char* into, std::size_t size) = 0;
};

// How an answer reaches the page that asked. Made on the main thread, and ended there while the loop
// runs (the inbox sees to it); after the loop, on any thread.
class PageReply {
 public:
  virtual ~PageReply() = default;
  // Main thread, at most once, only while the page that sent the call is shown.
  virtual void send(bool ok, const std::string& text) = 0;
};

// A message held as UTF-16 units, as a web engine's own strings are: measured and converted by the
// inbox's own rules (an unpaired surrogate becomes U+FFFD).
class Utf16Text final : public PageText {
 public:
  explicit Utf16Text(std::u16string text, std::size_t start = 0) : text_(std::move(text)), start_(start) {}
  std::optional<std::size_t> length() override;
  std::optional<std::string> head(std::size_t units) override;
  std::optional<Size> size(std::size_t cap) override;
  std::unique_ptr<MessageBytes> take() override;

 private:
  std::u16string text_;
  std::size_t start_;  // the message proper starts here (what precedes it is the engine's framing)
  std::optional<std::size_t> bytes_;
};

// UTF-16 units as UTF-8 (an unpaired surrogate as U+FFFD), and the size that takes. Any thread.
std::string utf16_to_utf8(std::u16string_view text);
std::size_t utf8_size(std::u16string_view text);

class PageInbox {
 public:
  // `host` outlives the inbox; `byte_bound`: the bytes of messages waiting for the reader or being read.
  explicit PageInbox(InboxHost& host, std::size_t byte_bound = kMaxPageBytesInFlight);
  // Messages not yet read are dropped unanswered; a read that ends later reaches nobody.
  ~PageInbox();
  PageInbox(const PageInbox&) = delete;
  PageInbox& operator=(const PageInbox&) = delete;

  // Main thread: one message from `sender`'s page, answered through `reply` (possibly never: its page
  // went, or the loop ended).
  void receive(PageText& text, PageSender sender, std::unique_ptr<PageReply> reply);
  // Main thread: a piece of a large message from `sender`'s page that came as a request body, named by
  // its request's `query` (read_body_piece; none: the whole message in one body). The first piece's head
  // is read first and checked on the main thread as receive() checks it, which binds the message to
  // its view, top document and sending document; the rest, and each later piece of the same document in
  // turn, is counted against the cap and the bytes in flight as it comes. A message refused is read no
  // further; a piece out of turn drops its message; one whose document goes is let go. A message holds
  // one of kMaxPageBodiesInFlight places until it is read: past them, a first piece is refused at
  // once. Messages are joined one at a time in the order they came (the first pieces of the others
  // wait, unanswered), beside (never behind) the messages of receive(). Every piece but the last is
  // answered null once read; the last one's answer is the call's.
  void receive_body(std::unique_ptr<PageBody> body, PageSender sender, std::unique_ptr<PageReply> reply,
                    std::string_view query = {});
  // Main thread: documents have gone without a notice of their own (a view's new top document, a view
  // closed): the large messages they were sending are let go, and the next one waiting starts.
  void documents_gone();

  // The bytes of messages the main thread has held whole so far: those of receive(), which the engine
  // hands over there as one string. Thread-safe.
  std::size_t bytes_held_on_main() const;

  // Where messages are read, one at a time in the order they came; and where bodies are. Thread-safe.
  SerialWorker& reader() { return reader_; }
  SerialWorker& body_reader() { return bodies_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  SerialWorker reader_;  // after the state: its jobs end first; its bound holds the bodies' bytes too
  SerialWorker bodies_;
};

}  // namespace webshell
