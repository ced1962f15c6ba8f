// Opening URLs and revealing files with the desktop's handlers.
#include "gtk_app.hpp"

namespace webshell::gtk {
namespace {

class GOpener : public Opener {
 public:
  // With `with`, that program is spawned, looked up on PATH, with the URL as its single argument
  // and not waited for. Otherwise the URL goes to the desktop's default handler for its scheme.
  // Either GError becomes the returned error.
  vk::Result<void> open_url(const std::string& url, const std::optional<std::string>& with) override {
    GError* err = nullptr;
    if (with) {
      // An argument vector, never a shell line.
      gchar* argv[] = {const_cast<gchar*>(with->c_str()), const_cast<gchar*>(url.c_str()), nullptr};
      if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err))
        return failure(err);
      return {};
    }
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return failure(err);
    return {};
  }

  // Makes the path absolute and turns it into a file URI, then asks the session bus's FileManager1
  // service to show it selected, waiting up to 2000 ms.
  vk::Result<void> reveal_item_in_dir(const std::filesystem::path& path) override {
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, &err);
    if (!uri) return failure(err);
    // The desktop's file manager selects the item; without one, open the folder.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      const gchar* uris[] = {uri, nullptr};
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      // The bus reference from g_bus_get_sync is dropped whether or not the call succeeded.
      g_object_unref(bus);
      if (r) {
        g_variant_unref(r);
        g_free(uri);
        return {};
      }
    }
    // Reached when there is no session bus or the ShowItems call failed. The parent folder is then
    // opened with its default handler instead.
    g_free(uri);
    gchar* dir_uri = g_filename_to_uri(std::filesystem::absolute(path).parent_path().c_str(), nullptr, &err);
    if (!dir_uri) return failure(err);
    const bool ok = g_app_info_launch_default_for_uri(dir_uri, nullptr, &err);
    g_free(dir_uri);
    if (!ok) return failure(err);
    return {};
  }

 private:
  // Takes ownership of `err` and frees it. A null `err` still yields an error, with generic text.
  static vk::Error failure(GError* err) {
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return vk::error(text);
  }
};

}  // namespace

std::unique_ptr<Opener> make_opener(GtkApp&) { return std::make_unique<GOpener>(); }

}  // namespace webshell::gtk
