// What the GTK backend learns of a page message before converting it out of the engine's string.
#pragma once

#include <webshell/page_inbox.hpp>

#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace webshell::gtk {

struct Measured {
  std::string head;  // the first kMessageHeadBytes units as UTF-8; empty when counting
  std::size_t bytes;  // its size in bytes as UTF-8, or a lower bound
  bool exact;
};

// Main thread, in the message's own JavaScript context. `count` false: the head and the length (a
// lower bound of the size). `count` true: the size in bytes, counted only when the length alone
// neither passes kMaxPageMessageBytes nor keeps it under, and only up to the first byte past it.
// Nothing when the engine fails.
std::optional<Measured> measure_message(JSCContext* js, JSCValue* message, bool count);

// A script message as the page inbox measures and takes it: measured in its own JavaScript context,
// taken as the engine's UTF-8 bytes. Main thread, while the message is being received.
class ScriptText final : public PageText {
 public:
  ScriptText(JSCContext* js, JSCValue* message) : js_(js), message_(message) {}
  std::optional<std::size_t> length() override;
  std::optional<std::string> head(std::size_t units) override;
  std::optional<Size> size(std::size_t cap) override;
  std::unique_ptr<MessageBytes> take() override;

 private:
  JSCContext* js_;
  JSCValue* message_;
  std::optional<Measured> first_;  // the head and the length
};

// Answers a script message through its reply. `on_main` says whether this is the main thread: a reply
// let go elsewhere (after the loop) is left to the process's end.
std::unique_ptr<PageReply> script_reply(WebKitScriptMessageReply* reply, JSCContext* js,
                                        std::function<bool()> on_main);

// A call that came as the body of a request of the program's scheme: the body, read where the inbox
// reads it (off the main thread), or nothing when the request has none; and the reply, which finishes
// the request with the answer. A reply let go unanswered (its page went, or the loop ended) finishes
// it with an error on the main thread, or leaves it to the process's end elsewhere.
std::unique_ptr<PageBody> request_body(WebKitURISchemeRequest* request);
std::unique_ptr<PageReply> request_reply(WebKitURISchemeRequest* request, std::function<bool()> on_main);

}  // namespace webshell::gtk
