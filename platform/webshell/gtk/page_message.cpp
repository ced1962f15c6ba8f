/*
 * Connects WebKit page messages to the shared page inbox. A script message is measured inside its
 * own JavaScript context before anything is converted, and only then taken as the engine's UTF-8
 * bytes. A call sent as the body of a request on the program's scheme is instead read as a stream.
 * Answers go back either as the script message's return value or as a JSON response that finishes
 * the request. Both reply types release their engine objects only when `on_main` reports the main
 * thread. The request reply also finishes a request that was never answered.
 */
#include "page_message.hpp"

#include <webshell/ipc.hpp>
#include <webshell/page_glue.hpp>

namespace webshell::gtk {
namespace {

// Run in the message's own JavaScript context, so that nothing is converted before it is checked: the
// message's head (its first `head` units), and its size in bytes as UTF-8 (one to three a unit). The
// size is counted only when the length alone neither passes the cap nor keeps it under, from the first
// unit that is not ASCII, and the count stops once past the cap. [head, bytes, exact]: exact false
// when bytes is only a lower bound. `count` false: the head and the length alone.
constexpr const char* kMeasure = R"JS((function (s, head, cap, count) {
  var n = s.length, bytes = n, exact = false;
  if (count && n <= cap && 3 * n > cap) {
    exact = true;
    for (var i = s.search(/[^\0-\x7f]/); i >= 0 && i < n; i++) {
      var c = s.charCodeAt(i);
      if (c < 0x80) continue;
      bytes += c >= 0x800 && (c < 0xd800 || c > 0xdfff) ? 2 : 1;
      if (bytes > cap) { exact = false; break; }
    }
  }
  return [count ? '' : s.substring(0, head), bytes, exact];
}))JS";

}  // namespace

// Evaluates kMeasure into a function and calls it with the message, kMessageHeadBytes, the cap as
// a double and `count`. A missing function, a non-array result, or a head that is not a string or
// bytes that are not a number all give nullopt. A missing or false third element gives exact
// false.
std::optional<Measured> measure_message(JSCContext* js, JSCValue* message, bool count) {
  std::optional<Measured> out;
  JSCValue* fn = jsc_context_evaluate(js, kMeasure, -1);
  JSCValue* r = fn && jsc_value_is_function(fn)
                    ? jsc_value_function_call(fn, JSC_TYPE_VALUE, message, G_TYPE_UINT, guint{kMessageHeadBytes},
                                              G_TYPE_DOUBLE, static_cast<double>(kMaxPageMessageBytes),
                                              G_TYPE_BOOLEAN, gboolean(count), G_TYPE_NONE)
                    : nullptr;
  if (r && jsc_value_is_array(r)) {
    JSCValue* head = jsc_value_object_get_property_at_index(r, 0);
    JSCValue* bytes = jsc_value_object_get_property_at_index(r, 1);
    JSCValue* exact = jsc_value_object_get_property_at_index(r, 2);
    if (head && jsc_value_is_string(head) && bytes && jsc_value_is_number(bytes)) {
      gchar* h = jsc_value_to_string(head);
      // The head comes back as a new C string, copied into the std::string and then freed. Byte
      // counting in the script, traced on "aé€b" (four units): 4, plus 1 for é (below 0x800), plus
      // 2 for € = 7 bytes. A surrogate pair adds 1 per unit, so 2 units give 4 bytes.
      out = Measured{h ? h : "", static_cast<std::size_t>(jsc_value_to_double(bytes)),
                     exact && jsc_value_to_boolean(exact)};
      g_free(h);
    }
    // Each property getter hands back its own reference, so all three are dropped whether or not
    // they were used.
    for (JSCValue* v : {head, bytes, exact})
      if (v) g_object_unref(v);
  }
  if (r) g_object_unref(r);
  if (fn) g_object_unref(fn);
  // Runs on every path, so a throw during evaluation or the call leaves no pending exception in
  // the context for the next caller.
  jsc_context_clear_exception(js);
  return out;
}

// Measures once, without counting, and caches the result in first_. A message that is not a string
// is never measured, and every call then gives nullopt. The byte figure here is the unit count, so
// it is only a lower bound on the UTF-8 size.
std::optional<std::size_t> ScriptText::length() {
  if (!first_ && jsc_value_is_string(message_)) first_ = measure_message(js_, message_, false);
  if (!first_) return std::nullopt;
  return first_->bytes;
}

// Shares the single cached pass with length(), so asking for both costs one call into the engine.
std::optional<std::string> ScriptText::head(std::size_t) {
  if (!length()) return std::nullopt;
  return first_->head;  // kMessageHeadBytes units, as the inbox asks
}

// Measures afresh with counting on each time. The result is not kept in first_, which stays the
// uncounted head and length.
std::optional<PageText::Size> ScriptText::size(std::size_t) {
  auto m = measure_message(js_, message_, true);
  if (!m) return std::nullopt;
  return Size{m->bytes, m->exact};
}

namespace {

class ScriptBytes final : public MessageBytes {
 public:
  // Takes over the GBytes reference passed in and releases it in the destructor.
  explicit ScriptBytes(GBytes* bytes) : bytes_(bytes) {}
  ~ScriptBytes() override { g_bytes_unref(bytes_); }
  std::size_t size() const override { return g_bytes_get_size(bytes_); }
  // The view points into the GBytes data and is valid only while this object lives. Null data
  // gives an empty view.
  std::string_view utf8() override {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes_, &size));
    return data ? std::string_view(data, size) : std::string_view();
  }

 private:
  GBytes* bytes_;
};

class ScriptReply final : public PageReply {
 public:
  // Takes its own references to the reply and the context, so both outlive the signal handler that
  // received the message.
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* js, std::function<bool()> on_main)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))),
        on_main_(std::move(on_main)) {}
  // Off the main thread both references are kept deliberately and left for the process's end.
  ~ScriptReply() override {
    if (!on_main_()) return;
    webkit_script_message_reply_unref(reply_);
    g_object_unref(js_);
  }
  // The envelope is made a JavaScript string in the message's own context and handed to the reply.
  // Our local reference is then dropped.
  void send(bool ok, const std::string& text) override {
    JSCValue* v = jsc_value_new_string(js_, reply_envelope(ok, text).c_str());
    webkit_script_message_reply_return_value(reply_, v);
    g_object_unref(v);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  std::function<bool()> on_main_;
};

}  // namespace

// Converts the whole string to UTF-8 bytes in one go. nullptr when the engine gives no bytes.
std::unique_ptr<MessageBytes> ScriptText::take() {
  GBytes* bytes = jsc_value_to_string_as_bytes(message_);
  if (!bytes) return nullptr;
  return std::make_unique<ScriptBytes>(bytes);
}

namespace {

class RequestBody final : public PageBody {
 public:
  explicit RequestBody(GInputStream* stream) : stream_(stream) {}
  ~RequestBody() override { g_object_unref(stream_); }
  // A blocking read. The error's text is dropped: a negative count gives nullopt, and 0 is the
  // stream's end, as GIO defines it.
  std::optional<std::size_t> read(char* into, std::size_t size) override {
    GError* error = nullptr;
    const gssize n = g_input_stream_read(stream_, into, size, nullptr, &error);
    if (error) g_error_free(error);
    if (n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
  }

 private:
  GInputStream* stream_;
};

class RequestReply final : public PageReply {
 public:
  // Holds its own reference so the request stays valid until it is finished, even after the
  // handler that got it returns.
  RequestReply(WebKitURISchemeRequest* request, std::function<bool()> on_main)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), on_main_(std::move(on_main)) {}
  // A request that was never answered is finished with a cancelled error, so the page's call ends
  // instead of staying open. Off the main thread nothing is touched.
  ~RequestReply() override {
    if (!on_main_()) return;
    if (!sent_) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the call was dropped");
      webkit_uri_scheme_request_finish_error(request_, error);
      g_error_free(error);
    }
    g_object_unref(request_);
  }
  // The body's length is given exactly from the envelope, and the content type is JSON. The local
  // stream, bytes and response references are dropped once the request is finished.
  void send(bool ok, const std::string& text) override {
    sent_ = true;
    const std::string envelope = reply_envelope(ok, text);
    GBytes* bytes = g_bytes_new(envelope.data(), envelope.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(envelope.size()));
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    webkit_uri_scheme_request_finish_with_response(request_, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

 private:
  WebKitURISchemeRequest* request_;
  std::function<bool()> on_main_;
  bool sent_ = false;
};

}  // namespace

// nullptr when the request carries no body, for example a request without one.
std::unique_ptr<PageBody> request_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return nullptr;
  return std::make_unique<RequestBody>(stream);
}

std::unique_ptr<PageReply> request_reply(WebKitURISchemeRequest* request, std::function<bool()> on_main) {
  return std::make_unique<RequestReply>(request, std::move(on_main));
}

std::unique_ptr<PageReply> script_reply(WebKitScriptMessageReply* reply, JSCContext* js,
                                        std::function<bool()> on_main) {
  return std::make_unique<ScriptReply>(reply, js, std::move(on_main));
}

}  // namespace webshell::gtk
