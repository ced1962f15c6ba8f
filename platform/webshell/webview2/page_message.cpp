#include "view.hpp"

#include <webshell/page_glue.hpp>

#include <vk/win32_text.hpp>

#include <shlwapi.h>

#include <algorithm>
#include <cwchar>

namespace webshell::webview2 {
namespace {

// A call is answered by a message with its number.
class NumberedReply final : public PageReply {
 public:
  NumberedReply(std::weak_ptr<ViewCore> view, std::uint64_t id) : view_(std::move(view)), id_(id) {}
  void send(bool ok, const std::string& text) override {
    if (auto view = view_.lock()) view->answer(id_, ok, text);
  }

 private:
  std::weak_ptr<ViewCore> view_;
  std::uint64_t id_;
};

// A request's content, read on the inbox's body reader: straight from the engine's stream when it may
// be called from any thread, or else through a proxy, whose reads the main thread's loop carries out.
class ContentBody final : public PageBody {
 public:
  explicit ContentBody(Com<IStream> stream) : stream_(std::move(stream)) {
    if (stream_.as<IUnknown>(IID_IAgileObject)) {
      reader_ = stream_.get();
      return;
    }
    IStream* marshalled = nullptr;
    if (SUCCEEDED(::CoMarshalInterThreadInterfaceInStream(IID_IStream, stream_.get(), &marshalled)))
      marshalled_ = Com<IStream>::adopt(marshalled);
  }
  ~ContentBody() override {
    // A proxy belongs to the reader's apartment: let go there at the end; one of a body left unread is
    // left to the process's end rather than released from this one.
    (void)proxy_.detach();
  }
  std::optional<std::size_t> read(char* into, std::size_t size) override {
    if (!reader_ && marshalled_) {
      // The reader's thread joins the multithreaded apartment once; the proxy is made at the first read.
      static thread_local const HRESULT joined = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      (void)joined;
      IStream* proxy = nullptr;
      if (FAILED(::CoGetInterfaceAndReleaseStream(marshalled_.detach(), IID_IStream, reinterpret_cast<void**>(&proxy))))
        return std::nullopt;
      proxy_ = Com<IStream>::adopt(proxy);
      reader_ = proxy_.get();
    }
    if (!reader_) return std::nullopt;
    ULONG n = 0;
    const HRESULT hr = reader_->Read(into, static_cast<ULONG>(std::min<std::size_t>(size, ULONG{1} << 30)), &n);
    if ((FAILED(hr) || n == 0) && proxy_) {
      reader_ = nullptr;
      proxy_ = Com<IStream>();
    }
    if (FAILED(hr)) return std::nullopt;
    return std::size_t{n};
  }

 private:
  Com<IStream> stream_;      // the engine's, let go with the body on the main thread
  Com<IStream> marshalled_;  // until the first read
  Com<IStream> proxy_;
  IStream* reader_ = nullptr;
};

// A call of a request body is answered by the request's response, once; one dropped completes the
// request unanswered.
class ResponseReply final : public PageReply {
 public:
  ResponseReply(Com<ICoreWebView2WebResourceRequestedEventArgs> args, Com<ICoreWebView2Deferral> deferral,
                Com<ICoreWebView2Environment> environment, DWORD main_thread)
      : args_(std::move(args)), deferral_(std::move(deferral)), environment_(std::move(environment)),
        main_thread_(main_thread) {}
  ~ResponseReply() override {
    // After the loop, off its thread: left to the process's end.
    if (::GetCurrentThreadId() != main_thread_) {
      (void)args_.detach();
      (void)deferral_.detach();
      (void)environment_.detach();
      return;
    }
    if (deferral_) deferral_->Complete();
  }
  void send(bool ok, const std::string& text) override {
    const std::string envelope = reply_envelope(ok, text);
    Com<IStream> stream = Com<IStream>::adopt(
        ::SHCreateMemStream(reinterpret_cast<const BYTE*>(envelope.data()), static_cast<UINT>(envelope.size())));
    Com<ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(environment_->CreateWebResourceResponse(stream.get(), 200, L"OK", L"Content-Type: application/json",
                                                         response.put())) &&
        response)
      args_->put_Response(response.get());
    deferral_->Complete();
    deferral_ = Com<ICoreWebView2Deferral>();
  }

 private:
  Com<ICoreWebView2WebResourceRequestedEventArgs> args_;
  Com<ICoreWebView2Deferral> deferral_;
  Com<ICoreWebView2Environment> environment_;
  DWORD main_thread_;
};

}  // namespace

HRESULT ViewCore::on_body_call(ICoreWebView2WebResourceRequestedEventArgs* args,
                               ICoreWebView2WebResourceRequest* request, EngineHost& host, std::string_view query) {
  Com<IStream> content;
  Com<ICoreWebView2Deferral> deferral;
  // No body, or no way to answer later: the request is left to the engine, which fails it.
  if (FAILED(request->get_Content(content.put())) || !content || FAILED(args->GetDeferral(deferral.put())) ||
      !deferral)
    return S_OK;
  PageSender sender{weak_from_this(), document_, config_.label, config_.window_label, origin_of(source())};
  host.page_inbox().receive_body(std::make_unique<ContentBody>(std::move(content)), std::move(sender),
                                 std::make_unique<ResponseReply>(Com<ICoreWebView2WebResourceRequestedEventArgs>(args),
                                                                 std::move(deferral), shared_->environment,
                                                                 ::GetCurrentThreadId()),
                                 query);
  return S_OK;
}

HRESULT ViewCore::on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  auto host = shared_->host.lock();
  if (!host) return S_OK;
  LPWSTR raw = nullptr;
  // A message that is not a string has no number to answer to: the glue never sends one.
  if (FAILED(args->TryGetWebMessageAsString(&raw)) || raw == nullptr) return S_OK;
  const std::size_t size = std::wcslen(raw);
  const std::wstring_view text(raw, size);
  if (text.starts_with(L"drop:") || text.starts_with(L"leave:")) {
    const HRESULT hr = on_drag(args, text, *host);
    ::CoTaskMemFree(raw);
    return hr;
  }
  // "<id>:<message>": a message without its number did not come from the glue, and nobody waits for it.
  std::uint64_t id = 0;
  std::size_t digits = 0;
  while (digits < size && digits < 16 && text[digits] >= L'0' && text[digits] <= L'9')
    id = id * 10 + static_cast<std::uint64_t>(text[digits++] - L'0');
  const bool numbered = digits > 0 && digits < size && text[digits] == L':';
  // The one copy of the message, out of the engine's string; everything else is the inbox's.
  Utf16Text message(numbered ? std::u16string(raw, raw + size) : std::u16string(), digits + 1);
  ::CoTaskMemFree(raw);
  if (!numbered) return S_OK;
  LPWSTR raw_source = nullptr;
  const std::string source = SUCCEEDED(args->get_Source(&raw_source)) ? vk::text::narrow(take_string(raw_source)) : "";
  PageSender sender{weak_from_this(), document_, config_.label, config_.window_label, origin_of(source)};
  host->page_inbox().receive(message, std::move(sender), std::make_unique<NumberedReply>(weak_from_this(), id));
  return S_OK;
}

void ViewCore::answer(std::uint64_t id, bool ok, const std::string& text) {
  const std::wstring message = wide(std::to_string(id) + ":" + reply_envelope(ok, text));
  if (webview_) webview_->PostWebMessageAsString(message.c_str());
}

bool ViewCore::app_scheme(const std::string& uri) const {
  const std::string s = scheme_of(uri);
  for (const auto& own : shared_->schemes)
    if (s == own) return true;
  return false;
}

Origin ViewCore::origin_of(const std::string& uri) const {
  if (app_scheme(uri)) return Origin::local_origin();
  // A data: document counts as local only when the program itself loaded it.
  if (scheme_of(uri) == "data" && !program_data_url_.empty() && uri == program_data_url_)
    return Origin::local_origin();
  return Origin::remote(uri);
}

}  // namespace webshell::webview2
