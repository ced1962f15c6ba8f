#include "state.hpp"

#include <vk/private_folder.hpp>

#include <system_error>

namespace vorkel::browser_guests {

namespace fs = std::filesystem;

std::shared_ptr<BrowserGuestsState> new_browser_guests_state() { return std::make_shared<BrowserGuestsState>(); }

PartitionDir browser_partition_dir(const webshell::App& app, std::string_view partition) {
  PartitionDir out;
  fs::path base;
  if (auto local = app.path(webshell::BaseDir::AppLocalData); local && !local.value().empty()) {
    base = local.value();
  } else {
    fs::path temp;
    if (auto t = app.path(webshell::BaseDir::Temp); t && !t.value().empty()) {
      temp = t.value();
    } else {
      std::error_code ec;
      temp = fs::temp_directory_path(ec);
      if (ec) temp = "/tmp";
    }
    base = temp / "vorkel";
    out.private_base = base;
  }
  out.path = base / "browser-partitions" / fs::path(std::string(partition));
  return out;
}

vk::Result<void> create_partition_dir(const PartitionDir& dir) {
  // Never below a shared folder that someone else made or swapped for a link.
  if (dir.private_base) VK_TRY(vk::text::make_private_folder(*dir.private_base));
  std::error_code ignored;  // the web view makes do without its folder
  fs::create_directories(dir.path, ignored);
  return {};
}

}  // namespace vorkel::browser_guests
