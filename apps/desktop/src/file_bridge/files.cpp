#include "files.hpp"

#include "names.hpp"

#include <vk/private_folder.hpp>
#include <vk/random.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vorkel::file_bridge {
namespace {

namespace fs = std::filesystem;
using vk::text::UniqueFd;

std::string bare(int err) { return std::generic_category().message(err); }

// 0 or the errno of the failed write.
int write_all(int fd, Bytes bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

// Writes and closes; 0 or the errno.
int write_and_close(UniqueFd fd, Bytes bytes) {
  if (int err = write_all(fd.get(), bytes)) return err;
  return ::close(fd.release()) == 0 ? 0 : errno;
}

UniqueFd create_exclusive(const fs::path& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
}

// Where a save over `path` lands: at the end of its chain of links, so the links stay and their
// target gets the content. A path that names nothing is its own end.
vk::Result<fs::path> link_target(fs::path path) {
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    const fs::path to = fs::read_symlink(path, ec);
    if (ec) return vk::error(os_error_text(ec.value()));
    path = to.is_absolute() ? to : path.parent_path() / to;
  }
  return vk::error(os_error_text(ELOOP));
}

vk::Result<void> write_in_place(const fs::path& path, Bytes bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (fd.get() < 0) return vk::error(os_error_text(errno));
  if (int err = write_and_close(std::move(fd), bytes)) return vk::error(os_error_text(err));
  return {};
}

}  // namespace

std::string os_error_text(int err) { return bare(err) + " (os error " + std::to_string(err) + ")"; }

vk::Result<fs::path> make_drag_folder(const fs::path& temp_dir) {
  std::error_code ignored;
  fs::create_directories(temp_dir, ignored);  // a failure shows in the next step
  const fs::path base = temp_dir / "vorkel-drag";
  VK_TRY_ASSIGN(const UniqueFd dir, vk::text::make_private_folder(base));
  const std::string id = vk::text::uuid_v4();
  if (::mkdirat(dir.get(), id.c_str(), 0700) != 0) return vk::error(bare(errno));
  return base / id;
}

vk::Result<void> write_new_file(const fs::path& path, Bytes bytes) {
  UniqueFd fd = create_exclusive(path);
  if (fd.get() < 0) return vk::error(bare(errno));
  if (int err = write_and_close(std::move(fd), bytes)) return vk::error(bare(err));
  return {};
}

vk::Result<void> copy_new_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::none, ec);
  if (ec) return vk::error(ec.message());
  return {};
}

vk::Result<fs::path> save_unique_file(const fs::path& folder, std::string_view file_name, Bytes bytes) {
  // The numbered names of unique_file_path, each tried with an exclusive create instead of a look.
  for (int n = 0; n <= kMaxNumberedNames + 1; ++n) {
    fs::path path = n == 0                    ? folder / file_name
                    : n <= kMaxNumberedNames ? folder / numbered_name(file_name, n)
                                              : folder / (vk::text::uuid_v4() + "-" + std::string(file_name));
    UniqueFd fd = create_exclusive(path);
    if (fd.get() < 0) {
      if (errno == EEXIST && n <= kMaxNumberedNames) continue;
      return vk::error(os_error_text(errno));
    }
    if (int err = write_and_close(std::move(fd), bytes)) return vk::error(os_error_text(err));
    return path;
  }
  return vk::error(os_error_text(EEXIST));
}

vk::Result<void> replace_file(const fs::path& chosen, Bytes bytes) {
  VK_TRY_ASSIGN(const fs::path path, link_target(chosen));
  struct stat old;
  const bool exists = ::stat(path.c_str(), &old) == 0;
  // A short name of its own: the chosen name may already be as long as the file system allows.
  const fs::path tmp = path.parent_path() / (".vorkel-" + vk::text::uuid_v4() + ".part");
  // Private until it has the old file's mode, which may be tighter than the default.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exists ? 0600 : 0666));
  if (fd.get() < 0) {
    const int err = errno;
    // A folder the user cannot write may still hold a file the user can: write that one in place.
    if (exists && (err == EACCES || err == EPERM)) return write_in_place(path, bytes);
    return vk::error(os_error_text(err));
  }
  int err = 0;
  if (exists) {
    (void)::fchown(fd.get(), old.st_uid, old.st_gid);  // kept where allowed; the mode matters more
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) err = errno;
  }
  if (err == 0) err = write_all(fd.get(), bytes);
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err == 0 && ::close(fd.release()) != 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return vk::error(os_error_text(err));
  }
  return {};
}

}  // namespace vorkel::file_bridge
