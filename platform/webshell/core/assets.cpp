/*
 * Builds the scheme response for an asset path: a found asset gives its bytes and its
 * Content-Type, plus the context's CSP for HTML when one is set, and anything else gives a
 * plain-text 404.
 */
#include <webshell/assets.hpp>

#include <webshell/guarded.hpp>

#include <optional>

namespace webshell {

SchemeResponse asset_response(const Context& context, const std::string& path) {
  SchemeResponse res;
  std::optional<Asset> asset;
  // Without a resolver, `asset` stays empty and the request falls to the 404 branch.
  if (context.assets) guarded("asset resolver", [&] { asset = context.assets(path); });
  if (asset) {
    res.body = std::move(asset->bytes);
    res.headers.push_back({"Content-Type", asset->mime_type});
    if (asset->mime_type.starts_with("text/html") && !context.csp.empty())
      res.headers.push_back({"Content-Security-Policy", context.csp});
  } else {
    res.status = 404;
    res.headers.push_back({"Content-Type", "text/plain"});
    const std::string text = "not found";
    res.body.assign(text.begin(), text.end());
  }
  return res;
}

}  // namespace webshell
