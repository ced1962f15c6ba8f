#include "view.hpp"

#include <vk/win32_text.hpp>

#include <webshell/page_glue.hpp>

#include <shlwapi.h>

namespace webshell::webview2 {

// The program's schemes answered for its own views; loads to refused ports answered 403.
HRESULT ViewCore::on_resource(ICoreWebView2WebResourceRequestedEventArgs* args) {
  Com<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
  LPWSTR raw = nullptr;
  if (FAILED(request->get_Uri(&raw))) return S_OK;
  const std::string uri = vk::text::narrow(take_string(raw));
  auto host = shared_->host.lock();
  if (!host || !shared_->environment) return S_OK;

  SchemeResponse res;
  LPWSTR method = nullptr;
  const std::string verb =
      SUCCEEDED(request->get_Method(&method)) && method ? vk::text::narrow(take_string(method)) : "GET";
  // A large call's piece: the query names it (none: the whole call).
  if (config_.program_view && verb == "POST" && scheme_of(uri) == shared_->app_scheme) {
    const std::string call = "//localhost" + std::string(kBodyMessagePath);
    const std::string_view rest = std::string_view(uri).substr(shared_->app_scheme.size() + 1);
    if (rest == call) return on_body_call(args, request.get(), *host, {});
    if (rest.starts_with(call + "?")) return on_body_call(args, request.get(), *host, rest.substr(call.size() + 1));
  }
  if (refused(uri)) {
    res.status = 403;
  } else if (!config_.program_view || !app_scheme(uri)) {
    return S_OK;  // the engine loads it
  } else if (const std::string scheme = scheme_of(uri); scheme == shared_->app_scheme) {
    // The request path: after "<scheme>://<host>", up to the query or fragment.
    std::string path = uri.substr(scheme.size() + 1);
    if (path.starts_with("//")) {
      const auto slash = path.find('/', 2);
      path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    path = path.substr(0, path.find_first_of("?#"));
    res = host->front_end(path.empty() ? "/" : path);
  } else {
    SchemeRequest req;
    req.method = verb;
    req.uri = uri;
    Com<ICoreWebView2HttpRequestHeaders> headers;
    Com<ICoreWebView2HttpHeadersCollectionIterator> it;
    if (SUCCEEDED(request->get_Headers(headers.put())) && headers && SUCCEEDED(headers->GetIterator(it.put())) && it) {
      BOOL has = FALSE;
      while (SUCCEEDED(it->get_HasCurrentHeader(&has)) && has) {
        LPWSTR name = nullptr;
        LPWSTR value = nullptr;
        if (SUCCEEDED(it->GetCurrentHeader(&name, &value)))
          req.headers.emplace_back(vk::text::narrow(take_string(name)), vk::text::narrow(take_string(value)));
        BOOL more = FALSE;
        if (FAILED(it->MoveNext(&more)) || !more) break;
      }
    }
    auto r = host->scheme_request(scheme, req);
    if (!r) {
      res.status = 404;  // no handler for this scheme
    } else {
      res = std::move(*r);
    }
  }
  std::wstring header_text;
  for (const auto& [name, value] : res.headers) header_text += wide(name) + L": " + wide(value) + L"\r\n";
  Com<IStream> stream = Com<IStream>::adopt(
      ::SHCreateMemStream(res.body.empty() ? nullptr : res.body.data(), static_cast<UINT>(res.body.size())));
  Com<ICoreWebView2WebResourceResponse> response;
  const HRESULT hr = shared_->environment->CreateWebResourceResponse(stream.get(), res.status,
                                                                     res.status == 403   ? L"Forbidden"
                                                                     : res.status == 404 ? L"Not Found"
                                                                                         : L"OK",
                                                                     header_text.c_str(), response.put());
  if (FAILED(hr) || !response) return hr;
  return args->put_Response(response.get());
}

}  // namespace webshell::webview2
