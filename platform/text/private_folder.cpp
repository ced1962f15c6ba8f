/*
 * POSIX side of the private-folder calls: each folder is opened with O_NOFOLLOW and then checked
 * through the open descriptor with fstat, so the checks apply to the folder actually held and not
 * to a path that could change afterwards. make_private_folder runs mkdir with mode 0700 and then
 * hands over to open_private_folder, which refuses links, non-folders and other owners and
 * tightens group and other bits. is_private_folder runs the same checks but only answers. UniqueFd
 * closes its descriptor on destruction and on move assignment.
 */
#include <vk/private_folder.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace vk::text {
namespace {

namespace fs = std::filesystem;

vk::Error refused(const fs::path& dir, std::string_view why) {
  return vk::error(dir.string() + " is not a private folder of this user: " + std::string(why));
}

UniqueFd open_no_follow(const fs::path& dir) {
  return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() noexcept { return std::exchange(fd_, -1); }

vk::Result<UniqueFd> open_private_folder(const fs::path& dir) {
  UniqueFd folder = open_no_follow(dir);
  if (folder.get() < 0) {
    const int err = errno;
    // O_NOFOLLOW on a link gives ELOOP, or ENOTDIR together with O_DIRECTORY; the second look only
    // words the message.
    if (err == ELOOP || err == ENOTDIR) {
      struct stat st {};
      const bool link = ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      return refused(dir, link ? "it is a symbolic link" : "it is not a folder");
    }
    return vk::errno_error(err);
  }
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return vk::errno_error(errno);
  if (!S_ISDIR(st.st_mode)) return refused(dir, "it is not a folder");
  if (st.st_uid != ::geteuid()) return refused(dir, "it belongs to another user");
  // 077 masks the group and other bits: a 0755 folder gives 055 and is set to 0700, while a 0700
  // folder gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0) return vk::errno_error(errno);
  return folder;
}

vk::Result<UniqueFd> make_private_folder(const fs::path& dir) {
  // An EEXIST path, even a link or a plain file, still goes through the open checks, which refuse
  // it there.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return vk::errno_error(errno, "cannot create " + dir.string());
  }
  return open_private_folder(dir);
}

bool is_private_folder(const fs::path& dir) {
  const UniqueFd folder = open_no_follow(dir);
  struct stat st {};
  return folder.get() >= 0 && ::fstat(folder.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace vk::text
