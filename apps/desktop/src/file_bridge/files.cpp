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

vk::Result<void> replace_file(const fs::path& path, Bytes bytes) {
  const fs::path tmp = path.parent_path() / ("." + path.filename().string() + "." + vk::text::uuid_v4() + ".part");
  UniqueFd fd = create_exclusive(tmp);
  if (fd.get() < 0) return vk::error(os_error_text(errno));
  int err = write_all(fd.get(), bytes);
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
