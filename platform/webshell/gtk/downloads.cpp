#include "downloads.hpp"

#include "gtk_app.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace webshell::gtk {
namespace {

// One line on stderr whatever the page or the system wrote.
void log_failed(const std::string& name, const std::string& why) {
  const auto quoted = [](const std::string& t) {
    return nlohmann::json(t).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  const std::string line = "Download failed: " + quoted(name) + ": " + quoted(why) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto& app = *static_cast<GtkApp*>(data);
  const std::string name = suggested ? suggested : "";
  auto dest = app.take_download(name);
  gchar* uri = dest ? g_filename_to_uri(dest->c_str(), nullptr, nullptr) : nullptr;
  if (uri == nullptr) {
    // Never silently: the download fails with its reason, and the engine reports it failed.
    log_failed(name, dest ? "its path has no file URI: " + dest->string() : dest.error());
    webkit_download_cancel(download);
    return TRUE;
  }
  // The hook may have reserved the file by creating it empty: that file, and only it, is replaced.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

// A download the engine gives up on (a write that fails, a name the file system refuses, a dropped
// connection) is told with the engine's reason; one cancelled above was told already.
void on_failed(WebKitDownload* download, GError* error, gpointer) {
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) return;
  const char* dest = webkit_download_get_destination(download);
  gchar* path = dest ? g_filename_from_uri(dest, nullptr, nullptr) : nullptr;
  log_failed(path ? path : dest ? dest : "", error && error->message ? error->message : "unknown error");
  g_free(path);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(&on_decide_destination), data);
  g_signal_connect(download, "failed", G_CALLBACK(&on_failed), nullptr);
}

}  // namespace

void take_downloads(WebKitWebContext* context, GtkApp& app) {
  g_signal_connect(context, "download-started", G_CALLBACK(&on_download_started), &app);
}

}  // namespace webshell::gtk
