#include "view.hpp"

#include <webshell/page_glue.hpp>

#include <vk/win32_text.hpp>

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

}  // namespace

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
