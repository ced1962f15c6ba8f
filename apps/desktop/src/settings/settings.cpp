#include "settings.hpp"

#include <vk/private_folder.hpp>
#include <webshell/app.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <random>
#include <system_error>

namespace vorkel::settings {
namespace {

namespace fs = std::filesystem;

std::string os_message(int err) { return std::generic_category().message(err); }

using vk::text::UniqueFd;

// The folder is opened once and the file reached relative to it, so nothing can swap the folder
// for a link between the check and the use.
vk::Result<UniqueFd> open_folder(const SettingsFile& file) {
  const fs::path dir = file.path.parent_path().empty() ? fs::path(".") : file.path.parent_path();
  if (file.private_folder) return vk::text::open_private_folder(dir);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return vk::error(os_message(errno));
  return fd;
}

std::mutex& write_lock(const fs::path& path) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(registry_mu);
  auto& slot = locks[path.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string temp_name(const std::string& name) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string suffix;
  auto v = rng();
  for (int i = 0; i < 16; ++i, v >>= 4) suffix += hex[v & 15];
  return "." + name + "." + suffix + ".tmp";
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

SettingsFile settings_file(const vk::Result<fs::path>& config_dir, const vk::Result<fs::path>& temp_dir,
                           std::string_view name) {
  SettingsFile file;
  if (config_dir) {
    file.path = config_dir.value() / name;
  } else {
    file.path = (temp_dir ? temp_dir.value() : fs::path("/tmp")) / "vorkel" / name;
    file.private_folder = true;
  }
  (void)create_settings_folder(file);
  return file;
}

SettingsFile settings_file(const webshell::App& app, std::string_view name) {
  return settings_file(app.path(webshell::BaseDir::AppConfig), app.path(webshell::BaseDir::Temp), name);
}

vk::Result<void> create_settings_folder(const SettingsFile& file) {
  const fs::path dir = file.path.parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  if (!file.private_folder) {
    fs::create_directories(dir, ec);
    if (ec) return vk::error(ec.message());
    return {};
  }
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return vk::error(ec.message());
  }
  VK_TRY(vk::text::make_private_folder(dir));
  return {};
}

vk::Result<std::optional<std::string>> read_settings_file(const SettingsFile& file) {
  auto dir = open_folder(file);
  // A missing folder holds no file; a fallback folder that is not ours is never read.
  if (!dir) return std::optional<std::string>();
  const std::string name = file.path.filename().string();
  UniqueFd fd(::openat(dir->get(), name.c_str(), O_RDONLY | O_CLOEXEC | (file.private_folder ? O_NOFOLLOW : 0)));
  if (fd.get() < 0) {
    const int open_err = errno;
    struct stat st {};
    // Only a file that is there but cannot be opened is an error.
    if (::fstatat(dir->get(), name.c_str(), &st, 0) != 0) return std::optional<std::string>();
    return vk::error(os_message(open_err));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vk::error(os_message(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

vk::Result<void> write_settings_file(const SettingsFile& file, std::string_view contents) {
  std::lock_guard serial(write_lock(file.path));
  VK_TRY_ASSIGN(const UniqueFd dir, open_folder(file));
  const std::string name = file.path.filename().string();
  const std::string tmp = temp_name(name);
  UniqueFd fd(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                     file.private_folder ? 0600 : 0666));
  if (fd.get() < 0) return vk::error(os_message(errno));
  const auto fail = [&](int e) -> vk::Result<void> {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return vk::error(os_message(e));
  };
  if (!write_all(fd.get(), contents) || ::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) return fail(errno);
  // The rename itself reaches the disk with the folder's own flush; a failure there loses nothing.
  (void)::fsync(dir.get());
  return {};
}

}  // namespace vorkel::settings
