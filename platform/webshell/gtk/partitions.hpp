// Storage partitions of the GTK backend: one WebKit web context (and so its own web and network
// processes and browsing data) per data folder. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace webshell::gtk {

class GtkApp;

class Partitions {
 public:
  explicit Partitions(GtkApp& app) : app_(app) {}
  Partitions(const Partitions&) = delete;
  Partitions& operator=(const Partitions&) = delete;

  // The web context of `dir`, made on first use. nullopt: the program's own storage, the one
  // context that serves the packaged front-end and the program's URI schemes.
  WebKitWebContext* context(const std::optional<std::filesystem::path>& dir);

 private:
  GtkApp& app_;
  std::map<std::string, WebKitWebContext*> contexts_;  // by data folder; "" is the program's
};

}  // namespace webshell::gtk
