/*
 * Reads and writes one small settings file through a descriptor of its folder. When there is no
 * config folder, the file goes to a private `vorkel` folder under the temp folder; that folder is
 * opened without following links, must belong to this user, and is tightened to 0700. A write goes
 * to a random hidden name in the same folder, is flushed, and is then renamed over the target, all
 * under a per-path mutex of the process. It also holds a strict UTF-8 validator.
 */
#include "settings.hpp"

#include <webshell/app.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <random>
#include <system_error>

namespace vorkel::close_behavior {
namespace {

namespace fs = std::filesystem;

// The errno text alone, without a path or prefix.
std::string os_message(int err) { return std::generic_category().message(err); }

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // A move leaves -1 behind, so only one owner ever closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Handing the descriptor out lets the writer close it itself and check the result of the close.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The folder is opened once and the file reached relative to it, so nothing can swap the folder
// for a link between the check and the use.
vk::Result<Fd> open_folder(const SettingsFile& file) {
  // A bare file name means the current folder.
  const fs::path dir = file.path.parent_path().empty() ? fs::path(".") : file.path.parent_path();
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (file.private_folder) flags |= O_NOFOLLOW;
  Fd fd(::open(dir.c_str(), flags));
  if (fd.get() < 0) {
    // O_NOFOLLOW on a link gives ELOOP, or ENOTDIR with O_DIRECTORY.
    if (file.private_folder && (errno == ELOOP || errno == ENOTDIR)) {
      return vk::error(dir.string() + " is not a private folder of this user");
    }
    return vk::error(os_message(errno));
  }
  if (file.private_folder) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      return vk::error(os_message(errno));
    }
    // Something that is not a folder, or that has another owner, is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      return vk::error(dir.string() + " is not a private folder of this user");
    }
    // Ours but readable by others (made by an older build or by hand): tighten it.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
      return vk::error(os_message(errno));
    }
  }
  return fd;
}

// One mutex per normalized path, so "a/./b" and "a/b" share it. Entries are never erased and
// unique_ptr keeps each mutex at a fixed address, so the returned reference stays usable.
std::mutex& write_lock(const fs::path& path) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(registry_mu);
  auto& slot = locks[path.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string temp_name(const std::string& name) {
  // Each thread seeds its own generator once. "close-behavior.json" becomes
  // ".close-behavior.json." plus 16 hex digits plus ".tmp".
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string suffix;
  auto v = rng();
  // Four bits per digit, lowest first, using up all 64 bits.
  for (int i = 0; i < 16; ++i, v >>= 4) suffix += hex[v & 15];
  return "." + name + "." + suffix + ".tmp";
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // Short writes continue from where they stopped and EINTR retries. Any other failure returns
    // false and leaves errno for the caller.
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

// Without a config folder, and with a temp folder of /var/tmp, the path is /var/tmp/vorkel/<name>
// in private mode; when the temp folder also fails, /tmp is used.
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
  // The parents are made normally. Only the last folder is made with mkdir at 0700, and when it
  // already exists, open_folder checks its owner and mode.
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return vk::error(ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return vk::error(os_message(errno));
  auto fd = open_folder(file);
  if (!fd) return vk::error(fd.error());
  return {};
}

vk::Result<std::optional<std::string>> read_settings_file(const SettingsFile& file) {
  auto dir = open_folder(file);
  // A missing folder holds no file; a fallback folder that is not ours is never read.
  if (!dir) return std::optional<std::string>();
  const std::string name = file.path.filename().string();
  // Opened relative to the folder's descriptor, and without following a link in private mode.
  Fd fd(::openat(dir->get(), name.c_str(), O_RDONLY | O_CLOEXEC | (file.private_folder ? O_NOFOLLOW : 0)));
  if (fd.get() < 0) {
    // errno is saved because fstatat overwrites it.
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
  // A present but empty file gives "", which differs from the empty optional of a missing file.
  return std::optional<std::string>(std::move(out));
}

vk::Result<void> write_settings_file(const SettingsFile& file, std::string_view contents) {
  // Serializes writes within the process, including those from separate SettingsFile values with
  // the same path.
  std::lock_guard serial(write_lock(file.path));
  auto dir = open_folder(file);
  if (!dir) return vk::error(dir.error());
  const std::string name = file.path.filename().string();
  const std::string tmp = temp_name(name);
  // O_EXCL and O_NOFOLLOW never reuse or follow an existing name. The mode is 0600 in private
  // mode, before the umask.
  Fd fd(::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                 file.private_folder ? 0600 : 0666));
  if (fd.get() < 0) return vk::error(os_message(errno));
  const auto fail = [&](int e) -> vk::Result<void> {
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return vk::error(os_message(e));
  };
  // The data is flushed before the rename, so the name never points at unwritten content; `fail`
  // removes the temp file.
  if (!write_all(fd.get(), contents) || ::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  // The rename within one folder replaces the target in one step, so readers see either the old
  // text or the new.
  if (::renameat(dir->get(), tmp.c_str(), dir->get(), name.c_str()) != 0) return fail(errno);
  // The rename itself reaches the disk with the folder's own flush; a failure there loses nothing.
  (void)::fsync(dir->get());
  return {};
}

// Rejects overlong forms (C0, C1, E0 followed by less than A0, F0 followed by less than 90),
// surrogates (ED followed by A0 or more), values above U+10FFFF, and sequences cut short at the
// end. For example, C3 A9 advances by 2, while ED A0 80 fails.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  while (i < s.size()) {
    const unsigned char c = b(i);
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2) && !(c == 0xE0 && b(i + 1) < 0xA0) &&
               !(c == 0xED && b(i + 1) >= 0xA0)) {
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3) &&
               !(c == 0xF0 && b(i + 1) < 0x90) && !(c == 0xF4 && b(i + 1) >= 0x90)) {
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace vorkel::close_behavior
