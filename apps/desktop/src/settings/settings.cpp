#include "settings.hpp"

#include <vk/private_folder.hpp>
#include <vk/text.hpp>
#include <vk/thread_annotations.hpp>
#include <webshell/app.hpp>

#ifdef _WIN32
#include "settings_win.hpp"

#include <vk/win32_text.hpp>

#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <random>
#include <system_error>
#include <vector>

namespace vorkel::settings {
namespace {

namespace fs = std::filesystem;

// One lock per file, by its normal path: the writes of one file go one at a time.
vk::Mutex& write_lock(const fs::path& path) {
  struct Registry {
    vk::Mutex mu;
    std::map<std::string, std::unique_ptr<vk::Mutex>> locks TS_GUARDED_BY(mu);
  };
  static Registry registry;
  vk::MutexLock guard(registry.mu);
  auto& slot = registry.locks[vk::text::path_utf8(path.lexically_normal())];
  if (!slot) slot = std::make_unique<vk::Mutex>();
  return *slot;
}

// Only for a shell that knows no temporary folder either.
fs::path system_temp() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

std::string temp_name(const std::string& name) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string suffix;
  auto v = rng();
  for (int i = 0; i < 16; ++i, v >>= 4) suffix += hex[v & 15];
  return "." + name + "." + suffix + ".tmp";
}

#ifndef _WIN32
using vk::text::UniqueFd;

// The folder is opened once and the file reached relative to it, so nothing can swap the folder
// for a link between the check and the use.
vk::Result<UniqueFd> open_folder(const SettingsFile& file) {
  const fs::path dir = file.path.parent_path().empty() ? fs::path(".") : file.path.parent_path();
  if (file.private_folder) return vk::text::open_private_folder(dir);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return vk::errno_error(errno);
  return fd;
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
#endif

}  // namespace

SettingsFile settings_file(const vk::Result<fs::path>& config_dir, const vk::Result<fs::path>& temp_dir,
                           std::string_view name) {
  SettingsFile file;
  if (config_dir) {
    file.path = config_dir.value() / name;
  } else {
    file.path = (temp_dir ? temp_dir.value() : system_temp()) / "vorkel" / name;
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
    if (ec) return vk::text::system_error(ec);
    return {};
  }
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return vk::text::system_error(ec);
  }
  VK_TRY(vk::text::make_private_folder(dir));
  return {};
}

#ifdef _WIN32
namespace {

vk::Error system_error(DWORD code = ::GetLastError()) { return vk::text::system_error(code); }

// A fallback folder must be ours before every use; it is held open (no delete sharing) meanwhile.
vk::Result<vk::text::Folder> check_folder(const SettingsFile& file) {
  if (!file.private_folder) return vk::text::Folder();
  const fs::path dir = file.path.parent_path().empty() ? fs::path(".") : file.path.parent_path();
  return vk::text::open_private_folder(dir);
}

// A new file `path` holding `contents`, on the disk when this returns; the error code, else 0.
DWORD write_flushed(const fs::path& path, std::string_view contents) {
  const vk::win32::Handle h(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return ::GetLastError();
  while (!contents.empty()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(contents.size(), 1u << 30));
    if (!::WriteFile(h.get(), contents.data(), chunk, &n, nullptr)) return ::GetLastError();
    contents.remove_prefix(n);
  }
  return ::FlushFileBuffers(h.get()) ? ERROR_SUCCESS : ::GetLastError();
}

// Named here: the SDK of mingw-w64 in Debian 12 predates them.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD kRenamePosixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS

// Renames `from` over `to` with POSIX semantics: atomic, also while others hold `to` open with delete
// sharing. The error code, else 0.
DWORD posix_rename(const fs::path& from, const fs::path& to) {
  const vk::win32::Handle h(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return ::GetLastError();
  const std::wstring& name = to.native();
  std::vector<std::byte> buf(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), info->FileNameLength);
  return ::SetFileInformationByHandle(h.get(), kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()))
             ? ERROR_SUCCESS
             : ::GetLastError();
}

bool present(const fs::path& p) { return ::GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

// After a failed replace, puts a whole file back in `path` where the replace left none: the new one
// when it can still be moved in, else the old one from `backup`. The error code, else 0.
DWORD recover(DWORD err, const fs::path& tmp, const fs::path& path, const fs::path& backup) {
  if (!present(path)) {
    // The old file was moved aside but the new one not moved in: nothing is in the way any more.
    if (present(tmp) && ::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
      err = ERROR_SUCCESS;
    } else {
      ::MoveFileExW(backup.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH);
    }
  }
  ::DeleteFileW(backup.c_str());
  return err;
}

// Puts the written sibling `tmp` in the place of `path`, whole or not at all where the system allows.
// The error code, else 0.
//
// The POSIX rename is the atomic swap. Where the system lacks it (before Windows 10, FAT volumes,
// wine), a plain rename over the file is just as atomic but refused while anyone has the file open;
// then the system's replace, which can replace an open file by moving it aside first, takes over.
// A holder that does not share deletion makes every form fail: the old file stays.
DWORD swap_in(const fs::path& tmp, const fs::path& path, win::ReplaceCall replace) {
  DWORD err = posix_rename(tmp, path);
  if (err != ERROR_INVALID_PARAMETER && err != ERROR_NOT_SUPPORTED && err != ERROR_INVALID_FUNCTION) return err;
  if (::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return ERROR_SUCCESS;
  }
  err = ::GetLastError();
  if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) return err;
  // Only a file is replaced: a folder or a link in its place is moved aside by nobody.
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return err;
  }
  // The old file goes aside under a name of ours, never one the system picks: whichever way the
  // replace fails, it can be found and put back.
  const fs::path backup = tmp.native() + L".old";
  if (replace(path.c_str(), tmp.c_str(), backup.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
    // Held open by the other program, it goes once that one closes it.
    ::DeleteFileW(backup.c_str());
    return ERROR_SUCCESS;
  }
  return recover(::GetLastError(), tmp, path, backup);
}

}  // namespace

vk::Result<std::optional<std::string>> read_settings_file(const SettingsFile& file) {
  auto dir = check_folder(file);
  if (!dir) return std::optional<std::string>();
  // Shared for deletion too, so a reader never holds up a writer's replacement.
  const vk::win32::Handle h(::CreateFileW(file.path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    return system_error(err);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return system_error();
    if (n == 0) break;
    out.append(buf, n);
  }
  return std::optional<std::string>(std::move(out));
}

vk::Result<void> write_settings_file(const SettingsFile& file, std::string_view contents) {
  return win::write_settings_file_with(file, contents, ::ReplaceFileW);
}

vk::Result<void> win::write_settings_file_with(const SettingsFile& file, std::string_view contents,
                                               ReplaceCall replace) {
  vk::MutexLock serial(write_lock(file.path));
  VK_TRY_ASSIGN(const vk::text::Folder dir, check_folder(file));
  const fs::path tmp = file.path.parent_path() / vk::text::widen(temp_name(vk::text::path_utf8(file.path.filename())))
                                                     .value();
  DWORD err = write_flushed(tmp, contents);
  if (err == ERROR_SUCCESS) err = swap_in(tmp, file.path, replace);
  if (err != ERROR_SUCCESS) {
    ::DeleteFileW(tmp.c_str());
    return system_error(err);
  }
  return {};
}
#else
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
    return vk::errno_error(open_err);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vk::errno_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

vk::Result<void> write_settings_file(const SettingsFile& file, std::string_view contents) {
  vk::MutexLock serial(write_lock(file.path));
  VK_TRY_ASSIGN(const UniqueFd dir, open_folder(file));
  const std::string name = file.path.filename().string();
  const std::string tmp = temp_name(name);
  UniqueFd fd(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                     file.private_folder ? 0600 : 0666));
  if (fd.get() < 0) return vk::errno_error(errno);
  const auto fail = [&](int e) -> vk::Result<void> {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return vk::errno_error(e);
  };
  if (!write_all(fd.get(), contents) || ::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) return fail(errno);
  // The rename itself reaches the disk with the folder's own flush; a failure there loses nothing.
  (void)::fsync(dir.get());
  return {};
}
#endif

}  // namespace vorkel::settings
