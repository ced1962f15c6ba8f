#include <webshell/page_inbox.hpp>

#include <webshell/page_glue.hpp>

#include <vk/thread_annotations.hpp>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

namespace webshell {
namespace {

bool high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::size_t utf8_size(std::u16string_view text) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < 0x80) {
      bytes += 1;
    } else if (c < 0x800) {
      bytes += 2;
    } else if (high_surrogate(c) && i + 1 < text.size() && low_surrogate(text[i + 1])) {
      bytes += 4;
      ++i;
    } else {
      bytes += 3;  // the unit itself, or U+FFFD for an unpaired surrogate
    }
  }
  return bytes;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.resize(utf8_size(text));
  char* o = out.data();
  const auto put = [&](char32_t c) {
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *o++ = static_cast<char>(0xC0 | (c >> 6));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *o++ = static_cast<char>(0xE0 | (c >> 12));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | (c >> 18));
      *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (high_surrogate(c) && i + 1 < text.size() && low_surrogate(text[i + 1])) {
      put(0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else if (high_surrogate(c) || low_surrogate(c)) {
      put(0xFFFD);
    } else {
      put(c);
    }
  }
  return out;
}

// ---- UTF-16 text --------------------------------------------------------------------------------

namespace {

class Utf16Bytes final : public MessageBytes {
 public:
  Utf16Bytes(std::u16string text, std::size_t start, std::size_t size)
      : text_(std::move(text)), start_(start), size_(size) {}
  std::size_t size() const override { return size_; }
  std::string_view utf8() override {
    utf8_ = utf16_to_utf8(std::u16string_view(text_).substr(start_));
    std::u16string().swap(text_);
    return utf8_;
  }

 private:
  std::u16string text_;
  std::size_t start_;
  std::size_t size_;
  std::string utf8_;
};

}  // namespace

std::optional<std::size_t> Utf16Text::length() { return text_.size() - start_; }

std::optional<std::string> Utf16Text::head(std::size_t units) {
  return utf16_to_utf8(std::u16string_view(text_).substr(start_, units));
}

std::optional<PageText::Size> Utf16Text::size(std::size_t) {
  if (!bytes_) bytes_ = utf8_size(std::u16string_view(text_).substr(start_));
  return Size{*bytes_, true};
}

std::unique_ptr<MessageBytes> Utf16Text::take() {
  const std::size_t bytes = size(0)->bytes;
  return std::make_unique<Utf16Bytes>(std::move(text_), start_, bytes);
}

// ---- the inbox ----------------------------------------------------------------------------------

namespace {

bool still_shown(const PageSender& sender) {
  auto view = sender.view.lock();
  return view && view->shows(sender.document);
}

// The document a call came from: there while its view shows the top document it came with and the
// document itself has not gone (a call not yet placed in a document asks only the former). Main thread.
struct SentFrom {
  std::weak_ptr<const PageSource> view;
  std::uint64_t top = 0;
  std::shared_ptr<const PageLife> page;

  bool there() const {
    auto v = view.lock();
    return v && v->shows(top) && (!page || page->alive());
  }
};

// A large message on its way in (a whole body is one of a single piece, without a name): checked by its
// first piece's head, bound to the document that sends it, joined in its turn.
struct Transfer {
  struct Piece {
    std::shared_ptr<PageBody> source;
    std::shared_ptr<PageReply> answer;
    bool last = false;
  };

  Transfer(std::string n, std::string d, PageSender s) : name(std::move(n)), document(std::move(d)), sender(std::move(s)) {}

  const std::string name;      // the glue's; empty for a whole body
  const std::string document;  // the one its pieces name
  const PageSender sender;     // its first piece's
  // Main thread; `from` is read by the body reader too once its turn has come.
  std::optional<SentFrom> from;  // once its head has passed
  std::uint64_t next = 1;        // the piece due next
  bool last_came = false;        // no piece is due any more
  std::optional<Piece> waiting;  // its first piece, unanswered until its turn
  // Set on the main thread once it holds no place (read, refused or let go): the body reader stops.
  std::atomic<bool> ended{false};
  // The body reader's: its bytes so far, held against the reader's bound.
  std::string text;
  std::unique_ptr<SerialWorker::Hold> hold;

  // Whether a piece from `s` naming `doc` is one of its own: a transfer's name is looked up among its
  // document's only.
  bool sent_by(const PageSender& s, const std::string& doc) const {
    return !s.view.owner_before(sender.view) && !sender.view.owner_before(s.view) && s.document == sender.document &&
           doc == document;
  }
  // Main thread: whether the document sending it is still there.
  bool there() const { return from ? from->there() : still_shown(sender); }
};

}  // namespace

// What the inbox's jobs and answers share with it: the host while the inbox lives, and the large
// messages on their way in.
struct PageInbox::State : std::enable_shared_from_this<PageInbox::State> {
  vk::Mutex mu;
  InboxHost* host TS_GUARDED_BY(mu);
  std::atomic<std::size_t> bytes_on_main{0};
  // The inbox's, used on the main thread while the host is there and by the jobs they run.
  SerialWorker* reader = nullptr;
  SerialWorker* bodies = nullptr;
  // Main thread: the large messages that hold a place, in the order they came, and the one being joined.
  std::vector<std::shared_ptr<Transfer>> transfers;
  std::shared_ptr<Transfer> joining;

  explicit State(InboxHost& h) : host(&h) {}

  bool on_main() {
    vk::MutexLock lock(mu);
    return host && host->on_main_thread();
  }
  // `fn` on the main thread. What it holds is never released under the lock (its release may post).
  bool post(std::function<void()> fn) {
    auto box = std::make_shared<std::function<void()>>(std::move(fn));
    vk::MutexLock lock(mu);
    return host && host->post_to_main([box] {
      auto f = std::move(*box);
      f();
    });
  }
  // Main thread: the host, for as long as the loop runs (which the host outlives).
  InboxHost* main_host() {
    vk::MutexLock lock(mu);
    return host;
  }
  // `fn` on the main thread, while the inbox is there.
  static void on_main_thread(const std::weak_ptr<State>& weak, std::function<void(State&)> fn) {
    auto state = weak.lock();
    if (!state) return;
    (void)state->post([weak, fn = std::move(fn)] {
      auto state = weak.lock();
      if (state && state->main_host()) fn(*state);
    });
  }

  // Main thread, the large messages' course.
  std::shared_ptr<Transfer> find(const std::string& name) const;
  void check_head(const std::shared_ptr<Transfer>& t, Transfer::Piece first, const Responder& early);
  void admit_transfer(const std::shared_ptr<Transfer>& t, Transfer::Piece first, MessageHead head,
                      const Responder& early);
  void read_piece(const std::shared_ptr<Transfer>& t, Transfer::Piece piece);
  // Lets go of the messages whose documents have gone; starts the next one waiting when none is joined.
  void next_turn();
  // It holds no place any more: let go (a first piece still waiting goes unanswered) or read.
  void let_go(const std::shared_ptr<Transfer>& t);
  void end(const std::shared_ptr<Transfer>& t) {
    let_go(t);
    next_turn();
  }
};

PageInbox::PageInbox(InboxHost& host, std::size_t byte_bound)
    : state_(std::make_shared<State>(host)), reader_(byte_bound) {
  state_->reader = &reader_;
  state_->bodies = &bodies_;
}

PageInbox::~PageInbox() {
  {
    vk::MutexLock lock(state_->mu);
    state_->host = nullptr;
  }
  // After the lock: what they hold may post as it goes. A piece being read is read no further.
  for (const auto& t : state_->transfers) t->ended = true;
  state_->joining.reset();
  std::vector<std::shared_ptr<Transfer>>().swap(state_->transfers);
}

std::size_t PageInbox::bytes_held_on_main() const { return state_->bytes_on_main.load(); }

namespace {

// An engine's object that ends on the main thread while the loop runs, wherever its last holder lets
// it go.
template <class T, class S>
std::shared_ptr<T> ended_on_main(const std::weak_ptr<S>& weak, std::unique_ptr<T> object) {
  return std::shared_ptr<T>(object.release(), [weak](T* o) {
    auto state = weak.lock();
    if (state && !state->on_main() && state->post([o] { delete o; })) return;
    delete o;
  });
}

// The answer to one call, from any thread: it reaches the page on the main thread, and only the
// document that asked, while it is there.
template <class S>
Responder answer_to(const std::weak_ptr<S>& weak, std::shared_ptr<PageReply> answer, SentFrom from) {
  return Responder([weak, answer, from = std::move(from)](bool ok, std::string text) {
    auto deliver = [answer, from, ok, text = std::move(text)] {
      if (from.there()) answer->send(ok, text);
    };
    auto state = weak.lock();
    if (!state) return;  // nobody reads the answer
    if (state->on_main()) {
      deliver();
    } else {
      (void)state->post(std::move(deliver));
    }
  });
}

// The head's checks, on the main thread, the same for either road: the document that sent the call,
// or nothing when it is refused (through `refuse`) or dropped unanswered.
std::optional<SentFrom> admit(InboxHost& host, MessageHead head, const PageSender& sender,
                              const std::function<void(const std::string&)>& refuse) {
  Call early;
  early.call_key = std::move(head.call_key);
  early.command = std::move(head.command);
  early.document = std::move(head.document);
  early.webview_label = sender.webview_label;
  early.window_label = sender.window_label;
  early.origin = sender.origin;
  // A document that goes says so; nobody waits for the answer.
  if (early.command == kDocumentGoneCommand) {
    if (valid_document_name(early.document)) host.document_gone(early);
    return std::nullopt;
  }
  if (auto refused = host.refusal(early)) {
    refuse(*refused);
    return std::nullopt;
  }
  // The page names its document: a name is looked up among this view's documents only, so a name it
  // did not make reaches no other document's calls or resources.
  if (!valid_document_name(early.document)) {
    refuse(malformed_message_text());
    return std::nullopt;
  }
  auto life = host.document_life(sender.webview_label, early.document);
  if (!life) {
    refuse(life.error());
    return std::nullopt;
  }
  // Its document has gone: nothing it asks for happens.
  if (!(*life)->alive()) return std::nullopt;
  return SentFrom{sender.view, sender.document, std::move(*life)};
}

// A reader's part: the message read, its module arguments too, handed to the main thread to run while
// the document that sent it is there. `done` lets go of the message's bytes once they are read.
template <class S>
void read_and_dispatch(const std::weak_ptr<S>& weak, std::string_view text, const std::function<void()>& done,
                       PageSender sender, SentFrom from, const Responder& responder) {
  auto read = read_page_message(text);
  done();
  if (!read) return responder.reject(read.error());
  Call call = std::move(*read);
  call.webview_label = std::move(sender.webview_label);
  call.window_label = std::move(sender.window_label);
  call.origin = std::move(sender.origin);
  call.page = from.page;
  read_module_arguments(call);
  auto state = weak.lock();
  if (!state) return;
  (void)state->post([weak, call = std::move(call), responder, from = std::move(from)]() mutable {
    auto state = weak.lock();
    InboxHost* host = state ? state->main_host() : nullptr;
    // The document that sent it has gone: nothing it asked for happens.
    if (!host || !from.there()) return;
    host->dispatch(std::move(call), std::move(responder));
  });
}

// Reads `body` onto the end of `text` until it holds `until` bytes or the body ends.
enum class BodyRead { Failed, Full, Ended };
BodyRead read_into(PageBody& body, std::string& text, std::size_t until) {
  while (text.size() < until) {
    const std::size_t at = text.size();
    // Grown by doubling, so that a body read in pieces is copied a bounded number of times.
    if (text.capacity() < until) text.reserve(std::max(until, 2 * text.capacity()));
    text.resize(until);
    const auto n = body.read(text.data() + at, until - at);
    if (!n || *n > until - at) return BodyRead::Failed;
    text.resize(at + *n);
    if (*n == 0) return BodyRead::Ended;
  }
  return BodyRead::Full;
}

}  // namespace

void PageInbox::receive(PageText& text, PageSender sender, std::unique_ptr<PageReply> reply) {
  // A message whose page has already gone is dropped, as every later step drops it.
  if (!reply || !still_shown(sender)) return;
  std::weak_ptr<State> weak = state_;
  std::shared_ptr<PageReply> answer = ended_on_main(weak, std::move(reply));
  const auto refuse = [&](const std::string& why) { answer->send(false, why); };

  // Everything is checked before the message is converted: its length (a UTF-16 unit is one to three
  // bytes as UTF-8), its head (a sender without the key, such as a frame of another origin, or with a
  // command it may not call, costs nothing more), its size in bytes, then the bytes the reader holds.
  const auto length = text.length();
  if (!length) return refuse(malformed_message_text());
  if (*length > kMaxPageMessageBytes) return refuse(page_message_too_long_text(*length, false));
  const auto head_text = text.head(kMessageHeadBytes);
  if (!head_text) return refuse(malformed_message_text());
  auto head = read_message_head(*head_text);
  if (!head) return refuse(head.error());
  const bool gone_notice = head->command == kDocumentGoneCommand;
  auto from = admit(*state_->main_host(), std::move(*head), sender, refuse);
  // The large messages of a document that went go with it.
  if (gone_notice) state_->next_turn();
  if (!from) return;
  const auto size = text.size(kMaxPageMessageBytes);
  if (!size) return refuse(malformed_message_text());
  if (size->bytes > kMaxPageMessageBytes) return refuse(page_message_too_long_text(size->bytes, size->exact));
  std::shared_ptr<SerialWorker::Hold> hold = reader_.hold(size->bytes);
  if (!hold) return refuse(page_messages_busy_text(size->bytes, reader_.held()));
  std::shared_ptr<MessageBytes> bytes = text.take();
  if (!bytes) return refuse(malformed_message_text());
  if (!hold->resize(bytes->size()))
    return refuse(page_messages_busy_text(bytes->size(), reader_.held() - hold->bytes()));
  state_->bytes_on_main += bytes->size();

  // Reading the largest messages takes long enough to stall the window: the reader does it, one
  // message at a time so that calls reach their commands in the order sent. A module command's
  // arguments are read there too; the main thread only runs it.
  Responder responder = answer_to(weak, answer, *from);
  reader_.post([weak, bytes, hold, sender = std::move(sender), from = std::move(*from), responder]() mutable {
    read_and_dispatch(
        weak, bytes->utf8(),
        [&] {
          bytes.reset();
          hold.reset();
        },
        std::move(sender), std::move(from), responder);
  });
}

void PageInbox::receive_body(std::unique_ptr<PageBody> body, PageSender sender, std::unique_ptr<PageReply> reply,
                             std::string_view query) {
  if (!reply || !body || !still_shown(sender)) return;
  std::weak_ptr<State> weak = state_;
  std::shared_ptr<PageReply> answer = ended_on_main(weak, std::move(reply));
  // Until its head names the document, a refusal goes while the top document is shown.
  Responder early = answer_to(weak, answer, SentFrom{sender.view, sender.document, nullptr});
  State& s = *state_;
  s.next_turn();
  const auto piece = query.empty() ? std::optional(BodyPiece{0, {}, {}, true}) : read_body_piece(query);
  if (!piece) return early.reject(malformed_message_text());
  std::shared_ptr<PageBody> source = ended_on_main(weak, std::move(body));
  auto t = s.find(piece->transfer);
  if (t && !t->sent_by(sender, piece->document)) return early.reject(page_piece_unknown_text());
  if (piece->number > 0) {
    if (!t) return early.reject(page_piece_unknown_text());
    // Each piece is due once, after the one before it and before the last; the message's first waits
    // for its turn.
    if (t != s.joining || t->last_came || piece->number != t->next) {
      s.end(t);
      return early.reject(page_piece_out_of_turn_text(piece->number));
    }
    ++t->next;
    t->last_came = piece->last;
    return s.read_piece(t, Transfer::Piece{std::move(source), answer, piece->last});
  }
  if (t) {
    s.end(t);
    return early.reject(page_piece_out_of_turn_text(0));
  }
  if (s.transfers.size() >= kMaxPageBodiesInFlight) return early.reject(page_bodies_busy_text());
  t = std::make_shared<Transfer>(piece->transfer, piece->document, std::move(sender));
  t->last_came = piece->last;
  s.transfers.push_back(t);
  s.check_head(t, Transfer::Piece{std::move(source), answer, piece->last}, early);
}

void PageInbox::documents_gone() { state_->next_turn(); }

std::shared_ptr<Transfer> PageInbox::State::find(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (const auto& t : transfers)
    if (t->name == name) return t;
  return nullptr;
}

// The head first, on the body reader; then its checks on the main thread.
void PageInbox::State::check_head(const std::shared_ptr<Transfer>& t, Transfer::Piece first, const Responder& early) {
  std::weak_ptr<State> weak = weak_from_this();
  bodies->post([weak, t, first = std::move(first), early]() mutable {
    const auto refuse = [&](const std::string& why) {
      early.reject(why);
      on_main_thread(weak, [t](State& s) { s.end(t); });
    };
    if (read_into(*first.source, t->text, kMessageHeadBytes) == BodyRead::Failed) return refuse(malformed_message_text());
    auto head = read_message_head(t->text);
    if (!head) return refuse(head.error());
    on_main_thread(weak, [t, first = std::move(first), head = std::move(*head), early](State& s) mutable {
      s.admit_transfer(t, std::move(first), std::move(head), early);
    });
  });
}

void PageInbox::State::admit_transfer(const std::shared_ptr<Transfer>& t, Transfer::Piece first, MessageHead head,
                                      const Responder& early) {
  if (t->ended) return;
  if (!still_shown(t->sender)) return end(t);
  // Its pieces name the document its head names.
  if (!t->name.empty() && head.document != t->document) {
    early.reject(malformed_message_text());
    return end(t);
  }
  auto from = admit(*main_host(), std::move(head), t->sender, [&](const std::string& why) { early.reject(why); });
  if (!from) return end(t);
  t->from = std::move(*from);
  t->waiting = std::move(first);
  next_turn();
}

void PageInbox::State::next_turn() {
  for (const auto& t : std::vector(transfers))
    if (!t->there()) let_go(t);
  if (joining) return;
  for (const auto& t : transfers) {
    if (!t->waiting) continue;
    joining = t;
    Transfer::Piece first = std::move(*t->waiting);
    t->waiting.reset();
    return read_piece(t, std::move(first));
  }
}

void PageInbox::State::let_go(const std::shared_ptr<Transfer>& t) {
  if (t->ended.exchange(true)) return;
  std::erase(transfers, t);
  if (joining == t) joining.reset();
  t->waiting.reset();
}

// A piece onto the end of its message, on the body reader, counted against the cap and the bytes in
// flight as it comes; the last one's message then read and dispatched as the channel's are.
void PageInbox::State::read_piece(const std::shared_ptr<Transfer>& t, Transfer::Piece piece) {
  std::weak_ptr<State> weak = weak_from_this();
  Responder responder = answer_to(weak, std::move(piece.answer), *t->from);
  bodies->post([weak, t, source = std::move(piece.source), last = piece.last, responder, reader = reader]() mutable {
    std::string& text = t->text;
    const auto ended = [&] { on_main_thread(weak, [t](State& s) { s.end(t); }); };
    const auto refuse = [&](const std::string& why) {
      std::string().swap(text);
      t->hold.reset();
      responder.reject(why);
      ended();
    };
    if (!t->hold && !(t->hold = reader->hold(text.size())))
      return refuse(page_messages_busy_text(text.size(), reader->held()));
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    for (auto read = BodyRead::Full; read == BodyRead::Full;) {
      if (t->ended) return;  // let go: its document went, or a piece came out of turn
      // One byte past the cap is enough to refuse it.
      read = read_into(*source, text, std::min(text.size() + kChunk, kMaxPageMessageBytes + 1));
      if (read == BodyRead::Failed) return refuse(malformed_message_text());
      if (text.size() > kMaxPageMessageBytes) return refuse(page_message_too_long_text(text.size(), false));
      if (!t->hold->resize(text.size()))
        return refuse(page_messages_busy_text(text.size(), reader->held() - t->hold->bytes()));
    }
    source.reset();
    if (!last) return responder.resolve("null");
    read_and_dispatch(
        weak, text,
        [&] {
          std::string().swap(text);
          t->hold.reset();
        },
        t->sender, *t->from, responder);
    ended();
  });
}

}  // namespace webshell
