// Folders private to this user in places others can write to (the temporary folder, a runtime
// folder): mode 0700, owned by this user, never reached through a symbolic link. Blocking file calls;
// thread-safe.
#pragma once

#include <vk/result.hpp>

#include <filesystem>

namespace vk::text {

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

// The folders below come back open: files are reached relative to them (openat), so nothing can swap
// the folder for a link between the check and the use.

// Opens `dir` without following a link and checks that it is a folder of this user; one that others
// can reach (made by an older build or by hand) is closed to mode 0700. Errors: "<dir> is not a
// private folder of this user: <why>", or the system's message.
vk::Result<UniqueFd> open_private_folder(const std::filesystem::path& dir);

// Creates `dir` with mode 0700 when it is missing (its parent must exist), then opens it as above.
// A failed creation: "cannot create <dir>: <the system's message>".
vk::Result<UniqueFd> make_private_folder(const std::filesystem::path& dir);

// Whether `dir` already is a private folder of this user (mode 0700 or tighter). Changes nothing: for
// folders the system made, such as the runtime folder.
bool is_private_folder(const std::filesystem::path& dir);

}  // namespace vk::text
