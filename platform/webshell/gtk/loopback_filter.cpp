#include "loopback_filter.hpp"

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace webshell::gtk {
namespace {

// The filter's regular expressions have no alternation: one rule per host form and scheme prefix. Hosts are
// lower case and IPv4 is dotted decimal once parsed; ::ffff:127.x.y.z is written ::ffff:7fxx:yyyy.
constexpr std::array kHosts = {
    R"(127\.[0-9]+\.[0-9]+\.[0-9]+)",
    R"(0\.0\.0\.0)",
    R"(([^/?#@:]*\.)?localhost\.?)",
    R"(\[::1\])",
    R"(\[::\])",
    R"(\[::ffff:7f[0-9a-f]*:[0-9a-f]*\])",
    R"(\[::ffff:0:0\])",
};

}  // namespace

std::string loopback_port_rules(std::uint16_t port) {
  const std::string user_info = "([^/?#]*@)?";
  // (scheme prefix, port text): any scheme with the port written; the default-port schemes without it.
  std::vector<std::pair<std::string, std::string>> forms = {{"^[a-z][-+.a-z0-9]*://", ":" + std::to_string(port)}};
  if (port == 80) forms.insert(forms.end(), {{"^http://", ""}, {"^ws://", ""}});
  if (port == 443) forms.insert(forms.end(), {{"^https://", ""}, {"^wss://", ""}});
  nlohmann::json rules = nlohmann::json::array();
  for (const auto& [scheme, port_text] : forms)
    for (const char* host : kHosts)
      rules.push_back({{"trigger", {{"url-filter", scheme + user_info + host + port_text + "[/?#]"}}},
                       {"action", {{"type", "block"}}}});
  return rules.dump();
}

}  // namespace webshell::gtk

namespace webshell::gtk {

LoopbackGuard::~LoopbackGuard() {
  *self_ = nullptr;
  for (auto& [port, filter] : filters_) webkit_user_content_filter_unref(filter);
  for (auto* ucm : guarded_) g_object_unref(ucm);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void LoopbackGuard::guard(WebKitUserContentManager* ucm) {
  for (const auto& [port, filter] : filters_) webkit_user_content_manager_add_filter(ucm, filter);
  guarded_.push_back(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(ucm)));
}

void LoopbackGuard::refuse(std::uint16_t port, Done done) {
  if (auto it = filters_.find(port); it != filters_.end()) return done(it->second);
  if (dir_.empty()) {
    // The store writes the compiled rules to files; a folder only this user can open keeps them ours.
    std::string tmpl = (std::filesystem::path(g_get_tmp_dir()) / "vk-filters-XXXXXX").string();
    if (!g_mkdtemp_full(tmpl.data(), 0700))
      {
      const int err = errno;  // g_strerror is strerror's text in UTF-8
      return done(vk::os_error(err, "cannot make a folder for the content filters: " + std::string(g_strerror(err))));
    }
    dir_ = tmpl;
  }
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir_.c_str());
  const std::string rules = loopback_port_rules(port);
  GBytes* bytes = g_bytes_new(rules.data(), rules.size());
  struct Pending {
    std::weak_ptr<LoopbackGuard*> guard;
    std::uint16_t port;
    Done done;
  };
  webkit_user_content_filter_store_save(
      store, ("loopback-" + std::to_string(port)).c_str(), bytes, nullptr,
      +[](GObject* src, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        GError* e = nullptr;
        WebKitUserContentFilter* filter =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(src), result, &e);
        const std::string error = e ? e->message : "the engine compiled no filter";
        if (e) g_error_free(e);
        auto guard = p->guard.lock();
        if (!guard || !*guard) {
          if (filter) webkit_user_content_filter_unref(filter);
          return;
        }
        if (!filter) return p->done(vk::error("the engine refused the loopback rules: " + error));
        auto [it, fresh] = (*guard)->filters_.emplace(p->port, filter);
        if (!fresh) {
          webkit_user_content_filter_unref(filter);  // two calls for one port crossed
        } else {
          for (auto* ucm : (*guard)->guarded_) webkit_user_content_manager_add_filter(ucm, filter);
        }
        p->done(it->second);
      },
      new Pending{self_, port, std::move(done)});
  g_bytes_unref(bytes);
  g_object_unref(store);
}

}  // namespace webshell::gtk
