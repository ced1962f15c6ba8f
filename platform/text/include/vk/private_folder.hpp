// Folders private to this user in places others can write to (the temporary folder, a runtime
// folder): owned by this user, never reached through a symbolic link; on POSIX mode 0700, on Windows
// a DACL that admits no one but this user, SYSTEM and the Administrators group (what a folder under
// the user's local application data inherits). Blocking file calls; thread-safe.
#pragma once

#include <vk/result.hpp>

#ifdef _WIN32
#include <vk/win32_handle.hpp>
#endif

#include <filesystem>
#include <string>

namespace vk::text {

#ifdef _WIN32
// The open folder: held without delete sharing, it cannot be renamed, removed or swapped meanwhile.
using Folder = vk::win32::Handle;
#else

// Owns a file descriptor (-1: none).
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  // Hands the descriptor over, e.g. to close it and see the error.
  int release() noexcept;

 private:
  int fd_;
};
using Folder = UniqueFd;
#endif

// The folders below come back open: files are reached relative to them (openat), so nothing can swap
// the folder for a link between the check and the use.

// Opens `dir` without following a link and checks that it is a folder of this user; on POSIX one
// that others can reach (made by an older build or by hand) is closed to mode 0700, on Windows one
// whose DACL admits others is refused. Errors: "<dir> is not a private folder of this user: <why>",
// or the system's message.
vk::Result<Folder> open_private_folder(const std::filesystem::path& dir);

// Creates `dir` private (mode 0700; on Windows owned by this user with a protected DACL for this
// user, SYSTEM and the Administrators group) when it is missing (its parent must exist), then opens
// it as above. A failed creation: "cannot create <dir>: <the system's message>".
vk::Result<Folder> make_private_folder(const std::filesystem::path& dir);

// Whether `dir` already is a private folder of this user (mode 0700 or tighter; on Windows as
// above). Changes nothing: for folders the system made, such as the runtime folder.
bool is_private_folder(const std::filesystem::path& dir);

#ifdef _WIN32
// Why a folder with this security descriptor (owner and DACL) is not private to this user, as the
// two calls above word it; empty when it is.
std::string private_security_fault(void* security_descriptor);
#endif

}  // namespace vk::text
