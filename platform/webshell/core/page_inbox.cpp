#include <webshell/page_inbox.hpp>

#include <vk/thread_annotations.hpp>

#include <utility>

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

// What the inbox's jobs and answers share with it: the host while the inbox lives.
struct PageInbox::State {
  vk::Mutex mu;
  InboxHost* host TS_GUARDED_BY(mu);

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
};

PageInbox::PageInbox(InboxHost& host, std::size_t byte_bound)
    : state_(std::make_shared<State>(host)), reader_(byte_bound) {}

PageInbox::~PageInbox() {
  vk::MutexLock lock(state_->mu);
  state_->host = nullptr;
}

namespace {

bool still_shown(const PageSender& sender) {
  auto view = sender.view.lock();
  return view && view->shows(sender.document);
}

// The document a call came from: there while its view shows the top document it came with and the
// document itself has not gone. Main thread.
struct SentFrom {
  std::weak_ptr<const PageSource> view;
  std::uint64_t top = 0;
  std::shared_ptr<const PageLife> page;

  bool there() const {
    auto v = view.lock();
    return v && v->shows(top) && page->alive();
  }
};

}  // namespace

void PageInbox::receive(PageText& text, PageSender sender, std::unique_ptr<PageReply> reply) {
  // A message whose page has already gone is dropped, as every later step drops it.
  if (!reply || !still_shown(sender)) return;
  std::weak_ptr<State> weak = state_;
  // The engine's answer object ends on the main thread while the loop runs, wherever its last holder
  // lets it go.
  std::shared_ptr<PageReply> answer(reply.release(), [weak](PageReply* r) {
    auto state = weak.lock();
    if (state && !state->on_main() && state->post([r] { delete r; })) return;
    delete r;
  });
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
  Call early;
  early.call_key = std::move(head->call_key);
  early.command = std::move(head->command);
  early.document = std::move(head->document);
  early.webview_label = sender.webview_label;
  early.window_label = sender.window_label;
  early.origin = sender.origin;
  InboxHost* host = state_->main_host();
  // A document that goes says so; nobody waits for the answer.
  if (early.command == kDocumentGoneCommand) {
    if (valid_document_name(early.document)) host->document_gone(early);
    return;
  }
  if (auto refused = host->refusal(early)) return refuse(*refused);
  // The page names its document: a name is looked up among this view's documents only, so a name it
  // did not make reaches no other document's calls or resources.
  if (!valid_document_name(early.document)) return refuse(malformed_message_text());
  auto life = host->document_life(sender.webview_label, early.document);
  if (!life) return refuse(life.error());
  SentFrom from{sender.view, sender.document, std::move(*life)};
  // Its document has gone: nothing it asks for happens.
  if (!from.page->alive()) return;
  const auto size = text.size(kMaxPageMessageBytes);
  if (!size) return refuse(malformed_message_text());
  if (size->bytes > kMaxPageMessageBytes) return refuse(page_message_too_long_text(size->bytes, size->exact));
  std::shared_ptr<SerialWorker::Hold> hold = reader_.hold(size->bytes);
  if (!hold) return refuse(page_messages_busy_text(size->bytes, reader_.held()));
  std::shared_ptr<MessageBytes> bytes = text.take();
  if (!bytes) return refuse(malformed_message_text());
  if (!hold->resize(bytes->size()))
    return refuse(page_messages_busy_text(bytes->size(), reader_.held() - hold->bytes()));

  // The answer may come from any thread: it reaches the page on the main thread, and only the
  // document that asked, while it is there.
  Responder responder([weak, answer, from](bool ok, std::string text) {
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

  // Reading the largest messages takes long enough to stall the window: the reader does it, one
  // message at a time so that calls reach their commands in the order sent. A module command's
  // arguments are read there too; the main thread only runs it.
  reader_.post([weak, bytes, hold, sender = std::move(sender), from, responder]() mutable {
    auto read = read_page_message(bytes->utf8());
    bytes.reset();
    hold.reset();
    if (!read) return responder.reject(read.error());
    Call call = std::move(*read);
    call.webview_label = std::move(sender.webview_label);
    call.window_label = std::move(sender.window_label);
    call.origin = std::move(sender.origin);
    call.page = from.page;
    read_module_arguments(call);
    auto state = weak.lock();
    if (!state) return;
    (void)state->post([weak, call = std::move(call), responder, from]() mutable {
      auto state = weak.lock();
      InboxHost* host = state ? state->main_host() : nullptr;
      // The document that sent it has gone: nothing it asked for happens.
      if (!host || !from.there()) return;
      host->dispatch(std::move(call), std::move(responder));
    });
  });
}

}  // namespace webshell
