#include "partitions.hpp"

#include "downloads.hpp"
#include "gtk_app.hpp"

namespace webshell::gtk {

WebKitWebContext* Partitions::context(const std::optional<std::filesystem::path>& dir) {
  const std::string key = dir ? dir->string() : std::string();
  if (auto it = contexts_.find(key); it != contexts_.end()) return it->second;

  std::string data_dir, cache_dir;
  if (dir) {
    data_dir = dir->string();
    cache_dir = (*dir / "cache").string();
  } else {
    auto base = app_.path(BaseDir::AppLocalData);
    if (base) {
      data_dir = (base.value() / "webview").string();
      cache_dir = (base.value() / "webview-cache").string();
    }
  }
  WebKitWebsiteDataManager* manager =
      data_dir.empty() ? webkit_website_data_manager_new_ephemeral()
                       : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                         cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  if (!dir) {
    // The packaged front-end and the program's own schemes: secure origins that may reach the local
    // proxy with CORS.
    auto serve = [](WebKitURISchemeRequest* request, gpointer data) {
      static_cast<GtkApp*>(data)->serve_request(request);
    };
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    std::vector<std::string> schemes = app_.scheme_names();
    schemes.insert(schemes.begin(), app_.context().app_scheme);
    for (const auto& s : schemes) {
      webkit_web_context_register_uri_scheme(context, s.c_str(), serve, &app_, nullptr);
      webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
    }
  }
  // Guest and account pages too: a download from any page goes where the program says, never over a
  // file of the user's where the engine would put it by itself.
  take_downloads(context, app_);
  return contexts_.emplace(key, context).first->second;
}

}  // namespace webshell::gtk
