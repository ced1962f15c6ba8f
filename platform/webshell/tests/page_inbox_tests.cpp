// The page inbox, the one road both engines' page messages take, on a host whose main thread is the
// test's: refusals, the key, the head, the bounds, a page that goes, the order of calls.
#include <webshell/page_glue.hpp>
#include <webshell/page_inbox.hpp>

#include <gtest/gtest.h>
#include <vk/thread_annotations.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace webshell {
namespace {

const std::string kTooLongAtLeast = "message on the command channel too long: at least ";

// An app whose main thread is the test's: posted work waits until the test pumps it.
class Host final : public InboxHost {
 public:
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  bool post_to_main(std::function<void()> fn) override {
    vk::MutexLock lock(mu_);
    if (ended_) return false;
    queue_.push_back(std::move(fn));
    cv_.notify_all();
    return true;
  }
  // The program's checks, as they read a head: the key first, then the sender.
  std::optional<std::string> refusal(const Call& head) const override {
    if (head.call_key != "key") return "Invalid call key for command " + head.command;
    if (!head.origin.local) return "Command " + head.command + " not allowed by ACL";
    return std::nullopt;
  }
  void dispatch(Call call, Responder responder) override {
    calls.push_back(std::move(call));
    responders.push_back(std::move(responder));
  }
  // The app's bookkeeping in short: a document per name, kept once it has gone.
  vk::Result<std::shared_ptr<const PageLife>> document_life(const std::string& webview_label,
                                                            const std::string& document) override {
    auto& life = lives[webview_label + "/" + document];
    if (!life) life = std::make_shared<PageLife>(webview_label, document);
    return std::shared_ptr<const PageLife>(life);
  }
  void document_gone(const Call& head) override {
    if (head.call_key != "key") return;
    auto& life = lives[head.webview_label + "/" + head.document];
    if (!life) life = std::make_shared<PageLife>(head.webview_label, head.document);
    life->end();
  }

  // Runs posted work until `done` holds; false when it did not within a generous wait.
  bool pump_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      std::function<void()> fn;
      {
        vk::MutexLock lock(mu_);
        while (queue_.empty()) {
          if (lock.wait_until(cv_, until) == std::cv_status::timeout) return done();
        }
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
    return true;
  }
  // Runs what is queued now and whatever that queues, until the queue is empty; whether it ran any.
  bool drain() {
    for (bool ran = false;; ran = true) {
      std::function<void()> fn;
      {
        vk::MutexLock lock(mu_);
        if (queue_.empty()) return ran;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }
  void end() {
    std::deque<std::function<void()>> dropped;  // ends after the lock: what it holds may post as it goes
    vk::MutexLock lock(mu_);
    ended_ = true;
    dropped.swap(queue_);
  }

  std::vector<Call> calls;
  std::vector<Responder> responders;
  std::map<std::string, std::shared_ptr<PageLife>> lives;

 private:
  std::thread::id main_ = std::this_thread::get_id();
  mutable vk::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_ TS_GUARDED_BY(mu_);
  bool ended_ TS_GUARDED_BY(mu_) = false;
};

struct View final : PageSource {
  bool shows(std::uint64_t d) const override { return open && d == document; }
  bool open = true;
  std::uint64_t document = 1;
};

// What reached the page: "ok <text>" or "error <text>"; and whether each answer object ended on the
// main thread.
struct Page {
  std::vector<std::string> answers;
  int ended_off_main = 0;
  int ended = 0;
};

// `then(ok)` follows each answer, as the page's next step; a page held by its replies outlives them.
class Reply final : public PageReply {
 public:
  Reply(Page& page, const Host& host) : page_(page), host_(host) {}
  Reply(std::shared_ptr<Page> page, const Host& host, std::function<void(bool)> then = {})
      : page_(*page), host_(host), then_(std::move(then)), kept_(std::move(page)) {}
  ~Reply() override {
    ++page_.ended;
    if (!host_.on_main_thread()) ++page_.ended_off_main;
  }
  void send(bool ok, const std::string& text) override {
    EXPECT_TRUE(host_.on_main_thread());
    page_.answers.push_back((ok ? "ok " : "error ") + text);
    if (then_) then_(ok);
  }

 private:
  Page& page_;
  const Host& host_;
  std::function<void(bool)> then_;
  std::shared_ptr<Page> kept_;
};

// A message whose engine hands its UTF-8 bytes over on the main thread, or claims sizes it does not
// hold (the bounds are counted, not allocated), or fails.
class Text final : public PageText {
 public:
  explicit Text(std::string utf8) : utf8_(std::move(utf8)), length_(utf8_.size()), bytes_(utf8_.size()) {}
  std::optional<std::size_t> length() override { return failed_ ? std::nullopt : std::optional(length_); }
  std::optional<std::string> head(std::size_t units) override { return utf8_.substr(0, units); }
  std::optional<Size> size(std::size_t) override { return Size{bytes_, exact_}; }
  std::unique_ptr<MessageBytes> take() override {
    struct Bytes final : MessageBytes {
      explicit Bytes(std::string t) : text(std::move(t)) {}
      std::size_t size() const override { return text.size(); }
      std::string_view utf8() override { return text; }
      std::string text;
    };
    return std::make_unique<Bytes>(std::move(utf8_));
  }
  Text& claims(std::size_t length, std::size_t bytes, bool exact = true) {
    length_ = length;
    bytes_ = bytes;
    exact_ = exact;
    return *this;
  }
  Text& fails() {
    failed_ = true;
    return *this;
  }

 private:
  std::string utf8_;
  std::size_t length_, bytes_;
  bool exact_ = true;
  bool failed_ = false;
};

std::u16string utf16(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

struct Fixture {
  Host host;
  std::shared_ptr<View> view = std::make_shared<View>();
  Page page;
  std::optional<PageInbox> inbox;

  explicit Fixture(std::size_t bound = kMaxPageBytesInFlight) { inbox.emplace(host, bound); }
  ~Fixture() {
    inbox.reset();
    host.drain();
  }
  PageSender sender(Origin origin = Origin::local_origin()) {
    return PageSender{view, view->document, "main", "main-window", std::move(origin)};
  }
  void send(PageText& text, Origin origin = Origin::local_origin()) {
    inbox->receive(text, sender(std::move(origin)), std::make_unique<Reply>(page, host));
  }
  void send(std::string utf8) {
    Text text(std::move(utf8));
    send(text);
  }
  void send_body(std::unique_ptr<PageBody> body, Origin origin = Origin::local_origin()) {
    inbox->receive_body(std::move(body), sender(std::move(origin)), std::make_unique<Reply>(page, host));
  }
  // Until the reader has gone through every message sent so far and the main thread has run what it
  // handed over.
  void settle() {
    std::promise<void> read;
    inbox->reader().post([&] { read.set_value(); });
    read.get_future().wait();
    host.drain();
  }
  // The same for bodies, which pass the main thread between their head and the rest, and between one
  // message and the next.
  void settle_bodies() {
    while (step_bodies()) {
    }
  }
  // One step of that: whether the main thread had anything to run.
  bool step_bodies() {
    std::promise<void> read;
    inbox->body_reader().post([&] { read.set_value(); });
    read.get_future().wait();
    return host.drain();
  }
};

// What a body's engine saw: the bytes read, and whether any read ran on the main thread.
struct BodyReads {
  std::atomic<std::size_t> bytes{0};
  std::atomic<int> on_main{0};
  std::atomic<int> ended_off_main{0};
};

// A request body of `text`, then `filler` bytes of 'x' (counted, never held), in reads of at most
// `most` bytes; or one that fails after `fail_after` bytes.
class Body final : public PageBody {
 public:
  Body(std::shared_ptr<BodyReads> reads, const Host& host, std::string text, std::size_t filler = 0)
      : reads_(std::move(reads)), host_(host), text_(std::move(text)), filler_(filler) {}
  ~Body() override {
    if (!host_.on_main_thread()) ++reads_->ended_off_main;
  }
  std::optional<std::size_t> read(char* into, std::size_t size) override {
    if (host_.on_main_thread()) ++reads_->on_main;
    const std::size_t at = at_;
    if (at >= fail_after) return std::nullopt;
    size = std::min({size, most, text_.size() + filler_ - at});
    const std::size_t from_text = at < text_.size() ? std::min(size, text_.size() - at) : 0;
    std::memcpy(into, text_.data() + std::min(at, text_.size()), from_text);
    std::memset(into + from_text, 'x', size - from_text);
    reads_->bytes += size;
    at_ += size;
    return size;
  }
  std::size_t most = std::size_t{3} << 20;
  std::size_t fail_after = std::numeric_limits<std::size_t>::max();

 private:
  std::shared_ptr<BodyReads> reads_;
  const Host& host_;
  std::string text_;
  std::size_t filler_;
  std::size_t at_ = 0;
};

TEST(PageInbox, EachMessageIsCheckedAnsweredOrDispatchedAsItsRoadSays) {
  const std::string too_long = std::to_string(kMaxPageMessageBytes + 1);
  const struct {
    const char* name;
    std::function<std::unique_ptr<PageText>()> text;
    Origin origin;
    std::string answer;   // empty: dispatched
    std::string command;  // dispatched
  } cases[] = {
      {"a call", [] { return std::make_unique<Text>(R"({"k":"key","c":"first","f":"document-000000001","a":{"n":1}})"); },
       Origin::local_origin(), "", "first"},
      {"bytes", [] { return std::make_unique<Text>(R"({"k":"key","c":"raw","f":"document-000000001","b":[1,2]})"); }, Origin::local_origin(),
       "", "raw"},
      {"a frame without the key", [] { return std::make_unique<Text>(R"({"k":"guess","c":"first","f":"document-000000001","a":{}})"); },
       Origin::local_origin(), "error Invalid call key for command first", ""},
      {"the key not first", [] { return std::make_unique<Text>(R"({"c":"first","k":"key"})"); },
       Origin::local_origin(), "error malformed message on the command channel", ""},
      // The document's name is the page's word: only the glue's form passes.
      {"no document", [] { return std::make_unique<Text>(R"({"k":"key","c":"first","a":{}})"); },
       Origin::local_origin(), "error malformed message on the command channel", ""},
      {"a short document name", [] { return std::make_unique<Text>(R"({"k":"key","c":"first","f":"d1"})"); },
       Origin::local_origin(), "error malformed message on the command channel", ""},
      {"a document name of other letters",
       [] { return std::make_unique<Text>(R"({"k":"key","c":"first","f":"../../main/0000000001"})"); },
       Origin::local_origin(), "error malformed message on the command channel", ""},
      {"not JSON", [] { return std::make_unique<Text>("{{{{"); }, Origin::local_origin(),
       "error malformed message on the command channel", ""},
      {"a remote page", [] { return std::make_unique<Text>(R"({"k":"key","c":"first","f":"document-000000001"})"); },
       Origin::remote("https://example.com/"), "error Command first not allowed by ACL", ""},
      // The head passes; the reader finds the rest broken.
      {"a good head, then not JSON", [] { return std::make_unique<Text>(R"({"k":"key","c":"first","f":"document-000000001","a":)"); },
       Origin::local_origin(), "error malformed message on the command channel", ""},
      {"bad bytes", [] { return std::make_unique<Text>(R"({"k":"key","c":"raw","f":"document-000000001","b":[1,256]})"); },
       Origin::local_origin(), "error malformed bytes payload for command raw", ""},
      {"the engine fails", [] { return std::unique_ptr<PageText>(&(new Text("x"))->fails()); }, Origin::local_origin(),
       "error malformed message on the command channel", ""},
      // Refused by its length before the head is read: even a keyless one.
      {"too long by its length",
       [] {
         return std::unique_ptr<PageText>(
             &(new Text(R"({"k":"guess","c":"first","f":"document-000000001"})"))->claims(kMaxPageMessageBytes + 1, kMaxPageMessageBytes + 1));
       },
       Origin::local_origin(), "error " + kTooLongAtLeast + too_long + " bytes, at most " +
                                   std::to_string(kMaxPageMessageBytes), ""},
      {"too long in bytes",
       [] {
         return std::unique_ptr<PageText>(
             &(new Text(R"({"k":"key","c":"first","f":"document-000000001"})"))->claims(kMaxPageMessageBytes, kMaxPageMessageBytes + 1));
       },
       Origin::local_origin(), "error " + page_message_too_long_text(kMaxPageMessageBytes + 1, true), ""},
      {"past the cap, counted no further",
       [] {
         return std::unique_ptr<PageText>(
             &(new Text(R"({"k":"key","c":"first","f":"document-000000001"})"))->claims(100, kMaxPageMessageBytes + 1, false));
       },
       Origin::local_origin(), "error " + page_message_too_long_text(kMaxPageMessageBytes + 1, false), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto text = c.text();
    f.send(*text, c.origin);
    f.settle();
    if (c.answer.empty()) {
      ASSERT_EQ(f.host.calls.size(), 1u);
      EXPECT_EQ(f.host.calls[0].command, c.command);
      EXPECT_EQ(f.host.calls[0].webview_label, "main");
      EXPECT_EQ(f.host.calls[0].window_label, "main-window");
      EXPECT_TRUE(f.page.answers.empty());
    } else {
      EXPECT_TRUE(f.host.calls.empty());
      EXPECT_EQ(f.page.answers, std::vector<std::string>{c.answer});
    }
  }
}

TEST(PageInbox, CallsReachTheProgramInOrderWithModuleArgumentsReadAndAnswersReachTheirPage) {
  Fixture f;
  f.send(R"({"k":"key","c":"first","f":"document-000000001","a":{"n":1}})");
  f.send(R"({"k":"key","c":"plugin:window|minimize","f":"document-000000001","a":{"label":"main"}})");
  f.send(R"({"k":"key","c":"plugin:fs|write","f":"document-000000001","b":[7]})");
  f.settle();
  ASSERT_EQ(f.host.calls.size(), 3u);
  EXPECT_EQ(f.host.calls[0].json, R"({"n":1})");
  EXPECT_FALSE(f.host.calls[0].args);  // a program command reads its own
  EXPECT_TRUE(f.host.calls[1].args);   // a module command's, read on the reader
  EXPECT_EQ(f.host.calls[2].bytes, std::vector<std::uint8_t>{7});
  // From any thread, in the order given; each once.
  f.host.responders[1].reject("nope");
  std::thread([&] {
    f.host.responders[0].resolve("{\"z\":1}");
    f.host.responders[0].resolve("{\"again\":1}");
  }).join();
  ASSERT_TRUE(f.host.pump_until([&] { return f.page.answers.size() == 2; }));
  EXPECT_EQ(f.page.answers, (std::vector<std::string>{"error nope", "ok {\"z\":1}"}));
  // Every answer object ends on the main thread, wherever its call was let go.
  std::thread([&] { f.host.responders.clear(); }).join();
  f.host.drain();
  EXPECT_EQ(f.page.ended, 3);
  EXPECT_EQ(f.page.ended_off_main, 0);
}

TEST(PageInbox, AGonePagesCallsAreDroppedUnanswered) {
  const struct {
    const char* name;
    std::function<void(View&)> go;
  } ways[] = {
      {"a new document", [](View& v) { ++v.document; }},
      {"the view closed", [](View& v) { v.open = false; }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    Fixture f;
    // Gone while its message waits for the reader: never dispatched.
    std::promise<void> release;
    f.inbox->reader().post([r = release.get_future().share()] { r.wait(); });
    f.send(R"({"k":"key","c":"first","f":"document-000000001"})");
    way.go(*f.view);
    release.set_value();
    f.settle();
    EXPECT_TRUE(f.host.calls.empty());
    // Gone before its answer: never answered, to it or to the next page.
    *f.view = View{};
    f.send(R"({"k":"key","c":"second","f":"document-000000001"})");
    f.settle();
    ASSERT_EQ(f.host.calls.size(), 1u);
    PageSender gone = f.sender();
    way.go(*f.view);
    f.host.responders[0].resolve("null");
    // Gone already: not even refused.
    Text keyless(R"({"k":"guess","c":"third","f":"document-000000001"})");
    f.inbox->receive(keyless, gone, std::make_unique<Reply>(f.page, f.host));
    f.settle();
    EXPECT_TRUE(f.page.answers.empty());
  }
}

// A frame's document goes without the top page going: its calls go with it, its neighbours' stay.
TEST(PageInbox, ACallLivesAsLongAsTheDocumentThatSentIt) {
  const auto call = [](const std::string& document, const std::string& command) {
    return R"({"k":"key","c":")" + command + R"(","f":")" + document + "\"}";
  };
  const std::string frame = "frame-document-01", top = "top-document-0001";
  const auto gone = [](const std::string& document, const std::string& key = "key") {
    return R"({"k":")" + key + R"(","c":"plugin:document|gone","f":")" + document + "\"}";
  };
  const struct {
    const char* name;
    bool read_first;  // the call reached the program before its document went
  } ways[] = {{"gone while its call waits for the reader", false}, {"gone before its answer", true}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    Fixture f;
    std::promise<void> release;
    if (!way.read_first) f.inbox->reader().post([r = release.get_future().share()] { r.wait(); });
    f.send(call(frame, "save"));
    f.send(call(top, "stay"));
    if (way.read_first) f.settle();
    f.send(gone(frame));
    if (!way.read_first) release.set_value();
    f.settle();
    std::vector<std::string> dispatched;
    for (const auto& c : f.host.calls) dispatched.push_back(c.command);
    const std::vector<std::string> expected =
        way.read_first ? std::vector<std::string>{"save", "stay"} : std::vector<std::string>{"stay"};
    EXPECT_EQ(dispatched, expected);
    for (const auto& r : f.host.responders) r.resolve("\"saved\"");
    f.host.drain();
    EXPECT_EQ(f.page.answers, std::vector<std::string>{"ok \"saved\""});  // the top document's alone
    // A later call naming the gone document is dropped, not even refused; the notice asks for no answer.
    f.send(call(frame, "again"));
    f.settle();
    EXPECT_EQ(f.host.calls.size(), dispatched.size());
    EXPECT_EQ(f.page.answers.size(), 1u);
  }
  // A notice without the key ends nothing.
  Fixture f;
  f.send(gone(top, "guess"));
  f.send(call(top, "stay"));
  f.settle();
  ASSERT_EQ(f.host.calls.size(), 1u);
  EXPECT_EQ(f.host.calls[0].page->document(), top);
}

TEST(PageInbox, BytesWaitingForTheReaderAreBounded) {
  Fixture f(100);
  std::promise<void> release;
  f.inbox->reader().post([r = release.get_future().share()] { r.wait(); });
  const std::string call = R"({"k":"key","c":"first","f":"document-000000001","a":{"pad":"......"}})";  // 69 bytes
  f.send(call);
  f.send(call);  // 88 bytes would be held
  f.host.drain();
  ASSERT_EQ(f.page.answers.size(), 1u);
  EXPECT_EQ(f.page.answers[0], "error " + page_messages_busy_text(call.size(), call.size()));
  release.set_value();
  f.settle();
  ASSERT_EQ(f.host.calls.size(), 1u);
  // Once read, its bytes are free again.
  f.send(call);
  f.settle();
  EXPECT_EQ(f.host.calls.size(), 2u);
  EXPECT_EQ(f.page.answers.size(), 1u);
}

TEST(PageInbox, ReadsThatEndAfterTheLoopOrTheInboxReachNobody) {
  Fixture f;
  std::promise<void> release;
  f.inbox->reader().post([r = release.get_future().share()] { r.wait(); });
  f.send(R"({"k":"key","c":"first","f":"document-000000001"})");
  f.host.end();
  release.set_value();
  f.settle();
  EXPECT_TRUE(f.host.calls.empty());
  EXPECT_EQ(f.page.ended, 1);  // let go where the read ended, the loop being over
}

// The engines' own UTF-16 strings: measured and converted as WebView2's would be.
TEST(PageInbox, Utf16MessagesAreSizedAndConvertedAsUtf8) {
  const struct {
    std::u16string text;
    std::string utf8;
  } cases[] = {
      {u"abc", "abc"},
      {u"\u00fc\u20ac", "\xC3\xBC\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string(1, char16_t(0xD83D)) + u"x", "\xEF\xBF\xBDx"},  // an unpaired high surrogate
      {std::u16string(1, char16_t(0xDE00)), "\xEF\xBF\xBD"},          // a lone low one
      {u"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_to_utf8(c.text), c.utf8);
    EXPECT_EQ(utf8_size(c.text), c.utf8.size());
  }
  // After the engine's framing: the message proper, its head, its size and its bytes.
  Fixture f;
  const std::string call = "{\"k\":\"key\",\"c\":\"first\",\"f\":\"document-000000001\",\"a\":{\"s\":\"\xC3\xBC\"}}";
  Utf16Text text(u"17:" + utf16("{\"k\":\"key\",\"c\":\"first\",\"f\":\"document-000000001\",\"a\":{\"s\":\"") +
                     u"\u00fc\"}}",
                 3);
  EXPECT_EQ(text.length(), call.size() - 1);
  EXPECT_EQ(text.head(11), "{\"k\":\"key\",");
  EXPECT_EQ(text.size(0)->bytes, call.size());
  f.send(text);
  f.settle();
  ASSERT_EQ(f.host.calls.size(), 1u);
  EXPECT_EQ(f.host.calls[0].json, "{\"s\":\"\xC3\xBC\"}");
}

// Large messages come as request bodies: checked by the same rules as the channel's messages, a refused
// one read no further than its head or the first byte past a bound, every read off the main thread.
TEST(PageInbox, BodiesAreCheckedAsTheyAreReadOffTheMainThread) {
  const std::string call = R"({"k":"key","c":"first","f":"document-000000001","a":{"s":"\u00fc"}})";
  const std::string padded = R"({"k":"key","c":"first","f":"document-000000001","a":{"pad":")";
  const std::string keyless = R"({"k":"guess","c":"first","f":"document-000000001","a":{"pad":")";
  const std::size_t past_cap = kMaxPageMessageBytes + 1;
  const struct {
    const char* name;
    std::string text;
    std::size_t filler;
    Origin origin;
    std::size_t bound;
    std::size_t fail_after;
    std::string answer;     // empty: dispatched
    std::size_t most_read;  // bytes the engine may have been asked for at most
  } cases[] = {
      {"a call, read in pieces", call, 0, Origin::local_origin(), kMaxPageBytesInFlight, SIZE_MAX, "", call.size()},
      {"a good head, then 10 MB that is not JSON", padded, 10'000'000, Origin::local_origin(), kMaxPageBytesInFlight, SIZE_MAX,
       "error malformed message on the command channel", padded.size() + 10'000'000},
      // Refused by the head: the rest of its 200 MB is never read.
      {"a frame without the key", keyless, 200'000'000, Origin::local_origin(), kMaxPageBytesInFlight, SIZE_MAX,
       "error Invalid call key for command first", kMessageHeadBytes},
      {"a remote page", padded, 200'000'000, Origin::remote("https://example.com/"), kMaxPageBytesInFlight, SIZE_MAX,
       "error Command first not allowed by ACL", kMessageHeadBytes},
      {"not a head", "{{{{", 100, Origin::local_origin(), kMaxPageBytesInFlight, SIZE_MAX,
       "error malformed message on the command channel", kMessageHeadBytes},
      // The document is named as on the channel, or the call is refused by its head.
      {"no document", R"({"k":"key","c":"first","a":{"pad":")", 200'000'000, Origin::local_origin(),
       kMaxPageBytesInFlight, SIZE_MAX, "error malformed message on the command channel", kMessageHeadBytes},
      {"a forged document name", R"({"k":"key","c":"first","f":"../../main/0000000001","a":{"pad":")", 200'000'000,
       Origin::local_origin(), kMaxPageBytesInFlight, SIZE_MAX, "error malformed message on the command channel",
       kMessageHeadBytes},
      {"the engine fails mid-way", padded, 10'000'000, Origin::local_origin(), kMaxPageBytesInFlight, 5'000'000,
       "error malformed message on the command channel", 5'000'000 + (std::size_t{3} << 20)},
      // Read to the first byte past the cap, or past the bytes in flight, and no further.
      {"past the cap", padded, past_cap, Origin::local_origin(), SIZE_MAX, SIZE_MAX,
       "error " + page_message_too_long_text(past_cap, false), past_cap},
      {"past the bytes in flight", padded, 10'000'000, Origin::local_origin(), 6'000'000, SIZE_MAX,
       "error " + page_messages_busy_text(6'291'456 + kMessageHeadBytes, 0), 6'291'456 + kMessageHeadBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.bound);
    auto reads = std::make_shared<BodyReads>();
    auto body = std::make_unique<Body>(reads, f.host, c.text, c.filler);
    if (c.text == call) body->most = 7;
    body->fail_after = c.fail_after;
    f.send_body(std::move(body), c.origin);
    f.settle_bodies();
    if (c.answer.empty()) {
      ASSERT_EQ(f.host.calls.size(), 1u);
      EXPECT_EQ(f.host.calls[0].command, "first");
      EXPECT_EQ(f.host.calls[0].json, R"({"s":"\u00fc"})");
      EXPECT_EQ(f.host.calls[0].webview_label, "main");
    } else {
      EXPECT_TRUE(f.host.calls.empty());
      EXPECT_EQ(f.page.answers, std::vector<std::string>{c.answer});
    }
    EXPECT_LE(reads->bytes, c.most_read);
    EXPECT_EQ(reads->on_main, 0);
    EXPECT_EQ(f.inbox->bytes_held_on_main(), 0u);
    EXPECT_EQ(f.page.ended_off_main, 0);
    EXPECT_EQ(reads->ended_off_main, 0);  // the engine's body ends on the main thread
  }
}

// The two roads never wait for each other: a body is read while the channel's reader is busy, and a
// small message is read while a body waits.
TEST(PageInbox, BodiesAndChannelMessagesAreReadApart) {
  Fixture f;
  auto reads = std::make_shared<BodyReads>();
  {
    std::promise<void> release;
    f.inbox->reader().post([r = release.get_future().share()] { r.wait(); });
    f.send_body(std::make_unique<Body>(reads, f.host, R"({"k":"key","c":"body","f":"document-000000001"})"));
    f.settle_bodies();
    ASSERT_EQ(f.host.calls.size(), 1u);
    EXPECT_EQ(f.host.calls[0].command, "body");
    release.set_value();
  }
  {
    std::promise<void> release;
    f.inbox->body_reader().post([r = release.get_future().share()] { r.wait(); });
    f.send_body(std::make_unique<Body>(reads, f.host, R"({"k":"key","c":"later body","f":"document-000000001"})"));
    const std::string small = R"({"k":"key","c":"small","f":"document-000000001"})";
    f.send(small);
    f.settle();
    ASSERT_EQ(f.host.calls.size(), 2u);
    EXPECT_EQ(f.host.calls[1].command, "small");
    // The channel's message was held whole by the main thread; no body ever is.
    EXPECT_EQ(f.inbox->bytes_held_on_main(), small.size());
    release.set_value();
    f.settle_bodies();
    EXPECT_TRUE(f.page.answers.empty()) << f.page.answers[0];
    ASSERT_EQ(f.host.calls.size(), 3u);
    EXPECT_EQ(f.host.calls[2].command, "later body");
  }
}

// The engine holds a body whole until it is read: past a few waiting, the next is refused at once, unread.
TEST(PageInbox, BodiesWaitingToBeReadAreBounded) {
  Fixture f;
  auto reads = std::make_shared<BodyReads>();
  std::promise<void> release;
  f.inbox->body_reader().post([r = release.get_future().share()] { r.wait(); });
  for (std::size_t i = 0; i <= kMaxPageBodiesInFlight; ++i)
    f.send_body(std::make_unique<Body>(reads, f.host, R"({"k":"key","c":"body","f":"document-000000001"})"));
  f.host.drain();
  EXPECT_EQ(f.page.answers, std::vector<std::string>{"error " + page_bodies_busy_text()});
  EXPECT_EQ(reads->bytes, 0u);
  release.set_value();
  f.settle_bodies();
  EXPECT_EQ(f.host.calls.size(), kMaxPageBodiesInFlight);
  // Read, they make room again.
  f.send_body(std::make_unique<Body>(reads, f.host, R"({"k":"key","c":"body","f":"document-000000001"})"));
  f.settle_bodies();
  EXPECT_EQ(f.host.calls.size(), kMaxPageBodiesInFlight + 1);
}

// A body whose page goes before its head is checked is read no further, dispatched never, answered never.
TEST(PageInbox, AGonePagesBodyIsDroppedAfterItsHead) {
  Fixture f;
  auto reads = std::make_shared<BodyReads>();
  const std::string padded = R"({"k":"key","c":"first","f":"document-000000001","a":{"pad":")";
  std::promise<void> release;
  f.inbox->body_reader().post([r = release.get_future().share()] { r.wait(); });
  f.send_body(std::make_unique<Body>(reads, f.host, padded, 10'000'000));
  ++f.view->document;
  release.set_value();
  f.settle_bodies();
  EXPECT_TRUE(f.host.calls.empty());
  EXPECT_TRUE(f.page.answers.empty());
  EXPECT_LE(reads->bytes, kMessageHeadBytes);
}

// A body's call is its document's as a channel call is: whenever its document goes (the notice comes by the
// channel), nothing it asked for happens; the document beside it is served.
TEST(PageInbox, ABodysCallLivesAsLongAsTheDocumentThatSentIt) {
  const std::string frame = "frame-document-01", top = "top-document-0001";
  const auto call = [](const std::string& document, const std::string& command) {
    return R"({"k":"key","c":")" + command + R"(","f":")" + document + R"(","a":{}})";
  };
  const std::string gone = R"({"k":"key","c":"plugin:document|gone","f":")" + frame + "\"}";
  enum Stage { BeforeItsHeadIsChecked, WhileTheRestIsRead, BeforeItsAnswer };
  const struct {
    const char* name;
    Stage stage;
  } ways[] = {{"gone before its head is checked", BeforeItsHeadIsChecked},
              {"gone while the rest is read", WhileTheRestIsRead},
              {"gone before its answer", BeforeItsAnswer}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    Fixture f;
    auto reads = std::make_shared<BodyReads>();
    const auto body = [&](const std::string& document, const std::string& command) {
      f.send_body(std::make_unique<Body>(reads, f.host, call(document, command)));
    };
    const auto head_read = [&] {
      std::promise<void> read;
      f.inbox->body_reader().post([&] { read.set_value(); });
      read.get_future().wait();
    };
    body(frame, "save");
    std::promise<void> release;
    if (way.stage == BeforeItsHeadIsChecked) {
      head_read();  // its head's checks wait for the main thread
    } else if (way.stage == WhileTheRestIsRead) {
      head_read();
      f.inbox->body_reader().post([r = release.get_future().share()] { r.wait(); });
      f.host.drain();  // admitted: the rest waits behind the held reader
    } else {
      f.settle_bodies();
      ASSERT_EQ(f.host.calls.size(), 1u);
    }
    f.send(gone);
    release.set_value();
    f.settle_bodies();
    for (const auto& r : f.host.responders) r.resolve("\"saved\"");
    f.host.drain();
    EXPECT_EQ(f.host.calls.size(), way.stage == BeforeItsAnswer ? 1u : 0u);
    EXPECT_TRUE(f.page.answers.empty());
    // Later bodies naming it are dropped unanswered; the top document's own is dispatched as its own.
    body(frame, "again");
    body(top, "stay");
    f.settle_bodies();
    ASSERT_EQ(f.host.calls.size(), way.stage == BeforeItsAnswer ? 2u : 1u);
    EXPECT_EQ(f.host.calls.back().command, "stay");
    EXPECT_EQ(f.host.calls.back().page->document(), top);
    f.host.responders.back().resolve("\"stayed\"");
    f.host.drain();
    EXPECT_EQ(f.page.answers, std::vector<std::string>{"ok \"stayed\""});
  }
}

// ---- large messages in pieces ----------------------------------------------------------------

std::string piece_query(std::uint64_t n, const std::string& transfer, const std::string& document, bool last) {
  return "p=" + std::to_string(n) + "&t=" + transfer + "&f=" + document + (last ? "&end=1" : "");
}

// A transfer's name as the glue makes them: 32 hex digits.
std::string transfer_name(char last) { return std::string(31, 'a') + last; }

// A large message as the glue sends it: in pieces of `size` bytes from `document` of `view`, each sent
// once the one before it was answered. Its page gets "ok null" for each piece read, then the call's
// answer (or an error, which ends it).
struct Pieces {
  Pieces(Fixture& fixture, std::string message, std::size_t piece_size, std::string transfer = transfer_name('1'),
         std::string from = "document-000000001")
      : f(fixture), text(std::move(message)), size(piece_size), name(std::move(transfer)), document(std::move(from)) {}
  Pieces(const Pieces&) = delete;  // its answers send its next pieces

  Fixture& f;
  std::string text;
  std::size_t size;
  std::string name;
  std::string document;
  std::shared_ptr<View> view = f.view;
  std::shared_ptr<Page> page = std::make_shared<Page>();
  std::shared_ptr<BodyReads> reads = std::make_shared<BodyReads>();

  std::size_t count() const { return std::max<std::size_t>(1, (text.size() + size - 1) / size); }
  PageSender sender() const { return PageSender{view, view->document, "main", "main-window", Origin::local_origin()}; }
  // Piece `n` now, and each next one once it is answered.
  void send(std::uint64_t n = 0) {
    const bool last = n + 1 >= count();
    f.inbox->receive_body(std::make_unique<Body>(reads, f.host, text.substr(n * size, size)), sender(),
                          std::make_unique<Reply>(page, f.host,
                                                  [this, n, last](bool ok) {
                                                    if (ok && !last) send(n + 1);
                                                  }),
                          piece_query(n, name, document, last));
  }
  // Piece `n` alone, from `from` naming `as`; its answer goes to `answers`.
  void send_one(std::uint64_t n, std::shared_ptr<Page> answers, const PageSender& from, const std::string& as,
                bool last = false) {
    f.inbox->receive_body(std::make_unique<Body>(reads, f.host, text.substr(n * size, size)), from,
                          std::make_unique<Reply>(std::move(answers), f.host), piece_query(n, name, as, last));
  }
  std::size_t pieces_read() const { return std::count(page->answers.begin(), page->answers.end(), "ok null"); }
};

TEST(BodyPieces, TheGluesQueriesAreReadAndNoOthers) {
  const std::string name = transfer_name('f'), doc = "document-000000001";
  const struct {
    std::string query;
    std::optional<BodyPiece> piece;
  } cases[] = {
      {"p=0&t=" + name + "&f=" + doc, BodyPiece{0, name, doc, false}},
      {"p=17&t=" + name + "&f=" + doc + "&end=1", BodyPiece{17, name, doc, true}},
      {"p=999999999999&t=" + name + "&f=" + doc, BodyPiece{999'999'999'999, name, doc, false}},
      {"p=1000000000000&t=" + name + "&f=" + doc, std::nullopt},
      {"p=01&t=" + name + "&f=" + doc, std::nullopt},
      {"p=-1&t=" + name + "&f=" + doc, std::nullopt},
      {"p=&t=" + name + "&f=" + doc, std::nullopt},
      {"t=" + name + "&p=0&f=" + doc, std::nullopt},
      {"p=0&t=" + name, std::nullopt},
      {"p=0&t=" + name + "&f=" + doc + "&end=0", std::nullopt},
      {"p=0&t=" + name + "&f=" + doc + "&end=1&x=1", std::nullopt},
      // 128 bits as the glue writes them, and a document as its calls name it.
      {"p=0&t=" + name.substr(1) + "&f=" + doc, std::nullopt},
      {"p=0&t=" + std::string(31, 'a') + "A&f=" + doc, std::nullopt},
      {"p=0&t=" + name + "&f=../../main/0000000001", std::nullopt},
      {"p=0&t=" + name + "&f=" + doc + "#x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto piece = read_body_piece(c.query);
    ASSERT_EQ(piece.has_value(), c.piece.has_value());
    if (!piece) continue;
    EXPECT_EQ(piece->number, c.piece->number);
    EXPECT_EQ(piece->transfer, c.piece->transfer);
    EXPECT_EQ(piece->document, c.piece->document);
    EXPECT_EQ(piece->last, c.piece->last);
  }
}

// The pieces of a message make the call the channel would have made of it whole, whatever its pieces
// cut (here characters of two and four bytes); every piece is read off the main thread.
TEST(PageInbox, PiecesJoinIntoTheCallOneMessageWouldBe) {
  const std::string start = "{\"k\":\"key\",\"c\":\"first\",\"f\":\"document-000000001\",\"a\":{\"s\":\"";
  // U+00FC at 124, U+1F600 at 126: pieces of 64 cut the latter, of 125 the former.
  const std::string text = start + std::string(124 - start.size(), 'x') + "\xC3\xBC\xF0\x9F\x98\x80\xC3\xBC\"}}";
  Fixture channel;
  channel.send(text);
  channel.settle();
  ASSERT_EQ(channel.host.calls.size(), 1u);
  const Call& whole = channel.host.calls[0];
  for (const std::size_t size : {std::size_t{50}, std::size_t{64}, std::size_t{125}, text.size()}) {
    SCOPED_TRACE(size);
    Fixture f;
    Pieces message{f, text, size};
    message.send();
    f.settle_bodies();
    ASSERT_EQ(f.host.calls.size(), 1u);
    const Call& joined = f.host.calls[0];
    EXPECT_EQ(joined.command, whole.command);
    EXPECT_EQ(joined.json, whole.json);
    EXPECT_EQ(joined.page->document(), whole.page->document());
    EXPECT_EQ(joined.webview_label, "main");
    // Each piece but the last answered as read; the last one's answer is the call's.
    EXPECT_EQ(message.pieces_read(), message.count() - 1);
    f.host.responders[0].resolve("\"done\"");
    EXPECT_EQ(message.page->answers.back(), "ok \"done\"");
    EXPECT_EQ(message.reads->on_main, 0);
    EXPECT_EQ(message.reads->bytes, text.size());
    EXPECT_EQ(f.inbox->bytes_held_on_main(), 0u);
  }
}

// A piece names its message by the glue's name, its number and its document: one out of turn drops its
// message; one that names a message its document is not sending is refused and ends nothing.
TEST(PageInbox, PiecesComeInTurnFromTheirOwnDocument) {
  const std::string text = R"({"k":"key","c":"first","f":"document-000000001","a":{"pad":")" + std::string(200, 'x') + "\"}}";
  const auto out_of_turn = [](std::uint64_t n) { return "error " + page_piece_out_of_turn_text(n); };
  const std::string unknown = "error " + page_piece_unknown_text();
  const auto other_view = std::make_shared<View>();
  const struct {
    const char* name;
    std::uint64_t piece;     // sent once piece 0 was read
    const char* document;    // the one it names
    bool from_other_view;
    std::string answer;
    bool dropped;            // its message goes with it
  } cases[] = {
      {"piece 1, in turn", 1, "document-000000001", false, "ok null", false},
      {"a piece skipped", 2, "document-000000001", false, out_of_turn(2), true},
      {"the first again", 0, "document-000000001", false, out_of_turn(0), true},
      {"another document of the view", 1, "document-000000002", false, unknown, false},
      {"another view", 1, "document-000000001", true, unknown, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Pieces message{f, text, 50};
    message.send_one(0, message.page, message.sender(), message.document);
    f.settle_bodies();
    ASSERT_EQ(message.page->answers, std::vector<std::string>{"ok null"});
    auto stray = std::make_shared<Page>();
    const PageSender from = c.from_other_view ? PageSender{other_view, 1, "other", "main-window", Origin::local_origin()}
                                              : message.sender();
    message.send_one(c.piece, stray, from, c.document);
    f.settle_bodies();
    EXPECT_EQ(stray->answers, std::vector<std::string>{c.answer});
    // The message's own next piece goes on, or finds it gone.
    const std::uint64_t next = c.answer == "ok null" ? 2 : 1;
    auto rest = std::make_shared<Page>();
    message.send_one(next, rest, message.sender(), message.document);
    f.settle_bodies();
    EXPECT_EQ(rest->answers, std::vector<std::string>{c.dropped ? unknown : "ok null"});
    EXPECT_EQ(f.inbox->reader().held(), c.dropped ? 0u : (next + 1) * 50) << "a dropped message's bytes are let go";
  }
  // A piece past the last, while the message is read: out of turn too, and the message goes unread.
  {
    Fixture f;
    Pieces message{f, text, text.size()};
    message.send_one(0, message.page, message.sender(), message.document, true);
    std::promise<void> read;
    f.inbox->body_reader().post([&] { read.set_value(); });
    read.get_future().wait();  // its head has been read
    std::promise<void> release;
    f.inbox->body_reader().post([r = release.get_future().share()] { r.wait(); });
    f.host.drain();  // its head passed: the rest waits behind the held reader
    auto stray = std::make_shared<Page>();
    message.send_one(1, stray, message.sender(), message.document, true);
    release.set_value();
    f.settle_bodies();
    EXPECT_EQ(stray->answers, std::vector<std::string>{out_of_turn(1)});
    EXPECT_TRUE(f.host.calls.empty());
  }
  // A piece of a message never started, and a query not as the glue writes it.
  Fixture f;
  Pieces message{f, text, 50};
  auto stray = std::make_shared<Page>();
  message.send_one(1, stray, message.sender(), message.document);
  f.inbox->receive_body(std::make_unique<Body>(message.reads, f.host, text), message.sender(),
                        std::make_unique<Reply>(stray, f.host), "p=0&t=" + message.name);
  f.settle_bodies();
  EXPECT_EQ(stray->answers, (std::vector<std::string>{unknown, "error " + malformed_message_text()}));
  EXPECT_EQ(message.reads->bytes, 0u);
}

// The first piece's head is checked as a channel message's: one refused is read no further, and its
// message never starts (its next piece is refused as unknown). Its pieces name the document its head does.
TEST(PageInbox, AFirstPieceRefusedEndsItsMessageUnread) {
  const std::string pad = R"(","a":{"pad":")";
  const struct {
    const char* name;
    std::string head;
    Origin origin;
    std::string answer;
  } cases[] = {
      {"without the key", R"({"k":"guess","c":"first","f":"document-000000001)", Origin::local_origin(),
       "error Invalid call key for command first"},
      {"from a remote page", R"({"k":"key","c":"first","f":"document-000000001)", Origin::remote("https://example.com/"),
       "error Command first not allowed by ACL"},
      {"naming another document than its pieces", R"({"k":"key","c":"first","f":"document-000000002)",
       Origin::local_origin(), "error " + malformed_message_text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Pieces message{f, c.head + pad + std::string(3 * kMessageHeadBytes, 'x') + "\"}}", 2 * kMessageHeadBytes};
    PageSender from = message.sender();
    from.origin = c.origin;
    message.send_one(0, message.page, from, message.document);
    f.settle_bodies();
    EXPECT_EQ(message.page->answers, std::vector<std::string>{c.answer});
    EXPECT_LE(message.reads->bytes, kMessageHeadBytes);
    auto next = std::make_shared<Page>();
    message.send_one(1, next, from, message.document, true);
    f.settle_bodies();
    EXPECT_EQ(next->answers, std::vector<std::string>{"error " + page_piece_unknown_text()});
    EXPECT_TRUE(f.host.calls.empty());
  }
}

// Messages are joined one at a time, so that several whose sum passes the bytes in flight (each well
// under it) all arrive, in the order they came; the others' first pieces wait unanswered meanwhile.
TEST(PageInbox, LargeMessagesPastTheBytesInFlightTogetherAllArriveInOrder) {
  Fixture f(1000);
  const auto call = [](const std::string& command) {
    return R"({"k":"key","c":")" + command + R"(","f":"document-000000001","a":{"pad":")" + std::string(700, 'x') + "\"}}";
  };
  std::vector<std::unique_ptr<Pieces>> messages;
  for (const char* command : {"one", "two", "three"})
    messages.push_back(std::make_unique<Pieces>(f, call(command), 100, transfer_name(char('1' + messages.size()))));
  for (auto& m : messages) m->send();
  // The first message's first piece is read; the others' wait.
  while (messages[0]->page->answers.empty() && f.step_bodies()) {
  }
  EXPECT_FALSE(messages[0]->page->answers.empty());
  EXPECT_TRUE(messages[1]->page->answers.empty());
  EXPECT_TRUE(messages[2]->page->answers.empty());
  f.settle_bodies();
  std::vector<std::string> dispatched;
  for (const auto& c : f.host.calls) dispatched.push_back(c.command);
  EXPECT_EQ(dispatched, (std::vector<std::string>{"one", "two", "three"}));
  for (const auto& m : messages) EXPECT_EQ(m->pieces_read(), m->count() - 1) << m->page->answers.back();
  EXPECT_EQ(f.inbox->reader().held(), 0u);
}

// A message ends with its document: its bytes are let go, its later pieces are refused or dropped, and
// a first piece still waiting for its turn goes too, freeing its place.
TEST(PageInbox, ALargeMessageEndsWithItsDocument) {
  const auto call = [](const std::string& document, const std::string& command) {
    return R"({"k":"key","c":")" + command + R"(","f":")" + document + R"(","a":{"pad":")" + std::string(300, 'x') +
           "\"}}";
  };
  const std::string frame = "frame-document-01", top = "top-document-0001";
  const struct {
    const char* name;
    std::function<void(Fixture&)> go;
    bool top_goes;  // the top document goes with it
  } ways[] = {
      {"its frame goes", [&](Fixture& f) { f.send(R"({"k":"key","c":"plugin:document|gone","f":")" + frame + "\"}"); },
       false},
      {"the view shows a new document",
       [](Fixture& f) {
         ++f.view->document;
         f.inbox->documents_gone();
       },
       true},
      {"the view closed",
       [](Fixture& f) {
         f.view->open = false;
         f.inbox->documents_gone();
       },
       true},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    Fixture f;
    // The frame's message is joined and half read; another of the frame's and one of the top
    // document's wait for their turn; the last place is taken too.
    Pieces joined{f, call(frame, "joined"), 100, transfer_name('1'), frame};
    Pieces waiting{f, call(frame, "waiting"), 100, transfer_name('2'), frame};
    Pieces beside{f, call(top, "beside"), 100, transfer_name('3'), top};
    Pieces last{f, call(top, "last"), 100, transfer_name('4'), top};
    joined.send_one(0, joined.page, joined.sender(), frame);
    f.settle_bodies();
    joined.send_one(1, joined.page, joined.sender(), frame);
    for (Pieces* m : {&waiting, &beside, &last}) m->send();
    f.settle_bodies();
    ASSERT_EQ(joined.page->answers, (std::vector<std::string>{"ok null", "ok null"}));
    ASSERT_TRUE(waiting.page->answers.empty());
    EXPECT_EQ(f.inbox->reader().held(), 200u);
    Pieces refused{f, call(top, "refused"), 100, transfer_name('5'), top};
    refused.send();
    f.settle_bodies();
    EXPECT_EQ(refused.page->answers, std::vector<std::string>{"error " + page_bodies_busy_text()});

    const PageSender before = joined.sender();
    way.go(f);
    f.settle_bodies();
    auto rest = std::make_shared<Page>();
    joined.send_one(2, rest, before, frame);
    f.settle_bodies();
    if (way.top_goes) {
      // Nothing of the gone page is answered; the new page's messages start at once.
      EXPECT_TRUE(rest->answers.empty());
      EXPECT_TRUE(f.host.calls.empty());
      f.view->open = true;  // the closed view opened again, on a new page
      f.view->document = 2;
      Pieces next{f, call(top, "next"), 100, transfer_name('6'), top};
      next.send();
      f.settle_bodies();
      ASSERT_EQ(f.host.calls.size(), 1u);
      EXPECT_EQ(f.host.calls[0].command, "next");
    } else {
      EXPECT_EQ(rest->answers, std::vector<std::string>{"error " + page_piece_unknown_text()});
      // The top document's go on in their turn, and a place is free again.
      Pieces next{f, call(top, "next"), 100, transfer_name('6'), top};
      next.send();
      f.settle_bodies();
      std::vector<std::string> dispatched;
      for (const auto& c : f.host.calls) dispatched.push_back(c.command);
      EXPECT_EQ(dispatched, (std::vector<std::string>{"beside", "last", "next"}));
    }
    EXPECT_TRUE(waiting.page->answers.empty());
    EXPECT_LE(waiting.reads->bytes, kMessageHeadBytes);
    EXPECT_EQ(f.inbox->reader().held(), 0u);
  }
}

}  // namespace
}  // namespace webshell
