#include "view.hpp"

#include <webshell/guarded.hpp>
#include <webshell/loopback.hpp>

#include <vk/win32_text.hpp>

namespace webshell::webview2 {

bool ViewCore::refused(const std::string& uri) const {
  return config_.refuse_local_ports && loopback_port_url(uri, shared_->refused_ports);
}

// Loads to refused ports end here for the top page and its frames; the program decides on the top
// page's others.
HRESULT ViewCore::on_navigation(ICoreWebView2NavigationStartingEventArgs* args, bool top) {
  LPWSTR raw = nullptr;
  if (FAILED(args->get_Uri(&raw))) return args->put_Cancel(TRUE);
  const std::string uri = vk::text::narrow(take_string(raw));
  if (refused(uri)) return args->put_Cancel(TRUE);
  if (!top) return S_OK;
  if (config_.on_navigation) {
    bool allowed = false;
    auto handler = config_.on_navigation;
    // A handler that fails refuses the navigation.
    guarded("navigation handler", [&] { allowed = handler(uri); });
    if (!allowed) return args->put_Cancel(TRUE);
  }
  page_load(PageLoadEvent::Kind::Started, uri);
  return S_OK;
}

// A new document: the old page's calls, listeners and answers go with it.
void ViewCore::on_new_document() {
  ++document_;
  if (auto host = shared_->host.lock()) host->page_gone(config_.label);
  page_load(PageLoadEvent::Kind::Committed, source());
}

void ViewCore::page_load(PageLoadEvent::Kind kind, std::string url) {
  if (!config_.on_page_load) return;
  auto handler = config_.on_page_load;  // the handler may close the view
  guarded("page-load handler", [&] { handler(PageLoadEvent{kind, std::move(url)}); });
}

}  // namespace webshell::webview2
