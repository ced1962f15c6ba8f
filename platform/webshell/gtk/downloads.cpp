#include "downloads.hpp"

#include "gtk_app.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace webshell::gtk {
namespace {

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto& app = *static_cast<GtkApp*>(data);
  const std::string name = suggested ? suggested : "";
  auto dest = app.take_download(name);
  gchar* uri = dest ? g_filename_to_uri(dest->c_str(), nullptr, nullptr) : nullptr;
  if (uri == nullptr) {
    // Never silently: the download fails with its reason, and the engine reports it failed.
    const std::string why = dest ? "its path has no file URI: " + dest->string() : dest.error();
    const auto quoted = [](const std::string& t) {  // one line whatever the page or system wrote
      return nlohmann::json(t).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    const std::string line = "Download failed: " + quoted(name) + ": " + quoted(why) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    webkit_download_cancel(download);
    return TRUE;
  }
  // The hook may have reserved the file by creating it empty: that file, and only it, is replaced.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(&on_decide_destination), data);
}

}  // namespace

void take_downloads(WebKitWebContext* context, GtkApp& app) {
  g_signal_connect(context, "download-started", G_CALLBACK(&on_download_started), &app);
}

}  // namespace webshell::gtk
