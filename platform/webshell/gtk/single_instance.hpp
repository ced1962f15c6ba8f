// One running instance per user: the first launch holds a lock and listens on a Unix socket in a
// private folder; a later launch hands its argument vector and working folder over and ends.
// Plain POSIX, no display needed.
#pragma once

#include <vk/result.hpp>
#include <webshell/handover.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace webshell::gtk {

// The private per-user folder for `identifier`: under $XDG_RUNTIME_DIR when that is a usable
// private folder, else "<tmp>/<identifier>-<uid>". Created with mode 0700; an existing one must be
// a real folder (not a link) owned by the user, and is closed to others.
vk::Result<std::filesystem::path> private_runtime_dir(const std::string& identifier);

class SingleInstance {
 public:
  using Callback = std::function<void(Handover)>;  // called on the listener thread

  enum class Role { Primary, Secondary };

  // Takes the lock in `dir`. As primary, starts listening and calls `on_handover` for each later
  // launch. As secondary, sends `self` to the primary and answers Secondary.
  static vk::Result<Role> acquire(const std::filesystem::path& dir, const Handover& self, Callback on_handover,
                                  std::unique_ptr<SingleInstance>& out);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Stops listening and releases the lock, so a new process can become primary. Idempotent.
  void release();

 private:
  SingleInstance() = default;
  void listen_loop();

  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  Callback callback_;
  std::thread thread_;
};

}  // namespace webshell::gtk
