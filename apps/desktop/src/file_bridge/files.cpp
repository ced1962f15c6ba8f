#include "files.hpp"

#include "names.hpp"

#include <vk/private_folder.hpp>
#include <vk/random.hpp>
#include <vk/text.hpp>

#ifdef _WIN32
#include <vk/win32_handle.hpp>
#include <vk/win32_handles.hpp>
#include <vk/win32_text.hpp>

#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vorkel::file_bridge {
namespace {

namespace fs = std::filesystem;

// The system's calls, each answering 0 or the system's error code.
#ifdef _WIN32
using File = vk::win32::Handle;
constexpr int kNameTaken = ERROR_FILE_EXISTS;
constexpr int kInvalidName = ERROR_INVALID_NAME;

bool is_taken(int err) { return err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS; }

int last_error() { return static_cast<int>(::GetLastError()); }
constexpr auto kDomain = vk::ErrorDomain::windows;
std::string bare(int err) { return vk::text::system_error_text(static_cast<DWORD>(err)); }
bool is_open(const File& f) { return static_cast<bool>(f); }

// Never through a link in the way: its name is taken, as with O_EXCL | O_NOFOLLOW.
File create_exclusive(const fs::path& path, SECURITY_ATTRIBUTES* security = nullptr) {
  return File(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

int write_all(const File& f, Bytes bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(f.get(), bytes.data(), chunk, &n, nullptr)) return last_error();
    bytes = bytes.subspan(n);
  }
  return 0;
}

int close_file(File f) { return ::CloseHandle(f.release()) ? 0 : last_error(); }
#else
using File = vk::text::UniqueFd;
constexpr int kNameTaken = EEXIST;
constexpr int kInvalidName = EINVAL;

bool is_taken(int err) { return err == EEXIST; }

int last_error() { return errno; }
constexpr auto kDomain = vk::ErrorDomain::errno_value;
std::string bare(int err) { return std::generic_category().message(err); }
bool is_open(const File& f) { return f.get() >= 0; }

File create_exclusive(const fs::path& path, mode_t mode = 0666) {
  return File(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

int write_all(const File& f, Bytes bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(f.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

int close_file(File f) { return ::close(f.release()) == 0 ? 0 : errno; }
#endif

// A save refused before the file was touched says so.
std::string kept_text(int err);

// The system's error `err` as an OS error: worded with its number, or bare.
vk::Error os_failure(int err) { return vk::os_error(kDomain, err, os_error_text(err)); }
vk::Error bare_failure(int err) { return vk::os_error(kDomain, err, bare(err)); }

// A file this save created and could not finish: nothing of it stays (the error is the write's).
void remove_partial(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

int write_and_close(File f, Bytes bytes) {
  if (int err = write_all(f, bytes)) return err;
  return close_file(std::move(f));
}

#ifdef _WIN32
// Where a save over `path` lands: through a symbolic link (a chain of them included) at the file it
// leads to, so the link stays. Anything else, or nothing, is its own end. A link that leads nowhere
// fails: what it names cannot be created through it safely.
vk::Result<fs::path> link_target(const fs::path& path) {
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const File entry(::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!entry || !::GetFileInformationByHandleEx(entry.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || tag.ReparseTag != IO_REPARSE_TAG_SYMLINK) {
    return path;
  }
  const File end(::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!end) return os_failure(last_error());
  std::wstring final_path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(end.get(), final_path.data(), static_cast<DWORD>(final_path.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return os_failure(last_error());
    if (n < final_path.size()) {
      final_path.resize(n);
      return fs::path(final_path);
    }
    final_path.resize(n);
  }
}

// The new length is reserved before a byte is written, so a refusal for space or size leaves the old
// content as it was; only then is it overwritten and cut to the new length.
vk::Result<void> write_in_place(const fs::path& path, Bytes bytes) {
  File f(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr));
  if (!f) return os_failure(last_error());
  LARGE_INTEGER old{};
  if (!::GetFileSizeEx(f.get(), &old)) return os_failure(last_error());
  const auto size = static_cast<LONGLONG>(bytes.size());
  if (size > old.QuadPart) {
    FILE_ALLOCATION_INFO reserve{};
    reserve.AllocationSize.QuadPart = size;
    if (!::SetFileInformationByHandle(f.get(), FileAllocationInfo, &reserve, sizeof reserve)) {
      const int err = last_error();
      return vk::os_error(kDomain, err, kept_text(err));
    }
  }
  if (int err = write_all(f, bytes)) return os_failure(err);
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(f.get(), FileEndOfFileInfo, &end, sizeof end))
    return os_failure(last_error());
  if (int err = close_file(std::move(f))) return os_failure(err);
  return {};
}
#else
// Where a save over `path` lands: at the end of its chain of links, so the links stay and their
// target gets the content. A path that names nothing is its own end.
vk::Result<fs::path> link_target(fs::path path) {
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    const fs::path to = fs::read_symlink(path, ec);
    if (ec) return os_failure(ec.value());
    path = to.is_absolute() ? to : path.parent_path() / to;
  }
  return os_failure(ELOOP);
}

// The new length is reserved before a byte is written, so a refusal for space or size leaves the old
// content as it was; only then is it overwritten and cut to the new length.
vk::Result<void> write_in_place(const fs::path& path, Bytes bytes) {
  File fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_failure(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_failure(errno);
  const auto size = static_cast<off_t>(bytes.size());
  if (size > st.st_size) {
    int err = ::posix_fallocate(fd.get(), 0, size);
    if (err == EINTR) err = ::posix_fallocate(fd.get(), 0, size);
    if (err != 0) {
      // An emulated reservation may have grown the file before it failed.
      (void)::ftruncate(fd.get(), st.st_size);
      return vk::os_error(kDomain, err, kept_text(err));
    }
  }
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(errno);
    done += static_cast<std::size_t>(n);
  }
  if (size < st.st_size && ::ftruncate(fd.get(), size) != 0) return os_failure(errno);
  if (int err = close_file(std::move(fd))) return os_failure(err);
  return {};
}
#endif

}  // namespace

std::string os_error_text(int err) { return bare(err) + " (os error " + std::to_string(err) + ")"; }

namespace {
std::string kept_text(int err) { return os_error_text(err) + "; the file keeps its old content"; }
}  // namespace

vk::Result<fs::path> make_drag_folder(const fs::path& temp_dir) {
  std::error_code ignored;
  fs::create_directories(temp_dir, ignored);  // a failure shows in the next step
  const fs::path base = temp_dir / "vorkel-drag";
  // Held open until the drag's folder is made: meanwhile nothing can swap it.
  VK_TRY_ASSIGN(const vk::text::Folder dir, vk::text::make_private_folder(base));
  const std::string id = vk::text::uuid_v4();
#ifdef _WIN32
  // Inherits the private access list of vorkel-drag.
  if (!::CreateDirectoryW((base / id).c_str(), nullptr)) return bare_failure(last_error());
#else
  if (::mkdirat(dir.get(), id.c_str(), 0700) != 0) return bare_failure(errno);
#endif
  return base / id;
}

vk::Result<void> write_new_file(const fs::path& path, Bytes bytes) {
  File f = create_exclusive(path);
  if (!is_open(f)) return bare_failure(last_error());
  if (int err = write_and_close(std::move(f), bytes)) {
    remove_partial(path);
    return bare_failure(err);
  }
  return {};
}

vk::Result<void> copy_new_file(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
  // The content alone: the system's copy would also carry a read-only mark, and the drag's folder
  // could then not be deleted.
  const File in(::CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in) return bare_failure(last_error());
  File out = create_exclusive(to);
  if (!out) return bare_failure(last_error());
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(in.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) return bare_failure(last_error());
    if (n == 0) break;
    if (int err = write_all(out, Bytes(buf.data(), n))) return bare_failure(err);
  }
  if (int err = close_file(std::move(out))) return bare_failure(err);
#else
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::none, ec);
  if (ec) return vk::text::system_error(ec);
#endif
  return {};
}

vk::Result<fs::path> save_unique_file(const fs::path& folder, std::string_view file_name, Bytes bytes,
                                      std::size_t room) {
  // A name Windows would read as a path, a stream or a device could land outside the folder or in
  // another file.
  if (!is_safe_file_name(file_name)) return os_failure(kInvalidName);
  // The numbered names of unique_file_path, each tried with an exclusive create instead of a look.
  const std::size_t limit = file_name_budget(folder);
  const std::size_t budget = limit > room ? limit - room : 1;
  for (int n = 0; n <= kMaxNumberedNames + 1; ++n) {
    const std::string name = n == 0                    ? shorten_file_name(file_name, budget)
                             : n <= kMaxNumberedNames ? numbered_name(file_name, n, budget)
                                                       : shorten_file_name(vk::text::uuid_v4() + "-" + std::string(file_name), budget);
    fs::path path = folder / vk::text::utf8_path(name);
    File f = create_exclusive(path);
    if (!is_open(f)) {
      const int err = last_error();
      if (is_taken(err) && n <= kMaxNumberedNames) continue;
      return os_failure(err);
    }
    if (int err = write_and_close(std::move(f), bytes)) {
      remove_partial(path);
      return os_failure(err);
    }
    return path;
  }
  return os_failure(kNameTaken);
}

#ifdef _WIN32
vk::Result<void> replace_file(const fs::path& chosen, Bytes bytes) {
  VK_TRY_ASSIGN(const fs::path path, link_target(chosen));
  const bool exists = ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  // A short name of its own: the chosen name may already be as long as the file system allows.
  const fs::path tmp = path.parent_path() / vk::text::utf8_path(".vorkel-" + vk::text::uuid_v4() + ".part");
  // This user's alone until the replace gives it the old file's access list, which may be tighter
  // than the folder's.
  VK_TRY_ASSIGN(const auto security, vk::win32::user_only_security());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security.get(), FALSE};
  File f = create_exclusive(tmp, exists ? &attributes : nullptr);
  if (!f) {
    const int err = last_error();
    // A folder the user cannot write may still hold a file the user can: write that one in place.
    if (exists && err == ERROR_ACCESS_DENIED) return write_in_place(path, bytes);
    return os_failure(err);
  }
  int err = write_all(f, bytes);
  if (err == 0 && !::FlushFileBuffers(f.get())) err = last_error();
  if (err == 0) err = close_file(std::move(f));
  f.reset();  // closed, so that a failure below can remove it
  // The system's replace keeps the old file's attributes, access list and streams. A file another
  // program holds open without delete sharing cannot be replaced: the save fails, the old file stays.
  if (err == 0 && !::ReplaceFileW(path.c_str(), tmp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                                  nullptr)) {
    err = last_error();
    // Nothing there to replace (a new file, or a replace that lost the old one on the way): the new
    // content moves in, never over a file that appeared meanwhile.
    if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES && ::GetLastError() == ERROR_FILE_NOT_FOUND)
      err = ::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : last_error();
  }
  if (err != 0) {
    ::DeleteFileW(tmp.c_str());
    return os_failure(err);
  }
  return {};
}
#else
vk::Result<void> replace_file(const fs::path& chosen, Bytes bytes) {
  VK_TRY_ASSIGN(const fs::path path, link_target(chosen));
  struct stat old;
  const bool exists = ::stat(path.c_str(), &old) == 0;
  // A short name of its own: the chosen name may already be as long as the file system allows.
  const fs::path tmp = path.parent_path() / (".vorkel-" + vk::text::uuid_v4() + ".part");
  // Private until it has the old file's mode, which may be tighter than the default.
  File fd = create_exclusive(tmp, exists ? 0600 : 0666);
  if (fd.get() < 0) {
    const int err = errno;
    // A folder the user cannot write may still hold a file the user can: write that one in place.
    if (exists && (err == EACCES || err == EPERM)) return write_in_place(path, bytes);
    return os_failure(err);
  }
  int err = 0;
  if (exists) {
    (void)::fchown(fd.get(), old.st_uid, old.st_gid);  // kept where allowed; the mode matters more
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) err = errno;
  }
  if (err == 0) err = write_all(fd, bytes);
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err == 0) err = close_file(std::move(fd));
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return os_failure(err);
  }
  return {};
}
#endif

}  // namespace vorkel::file_bridge
