// One running instance per user and session: the first launch holds a named mutex and listens on a
// pipe only the same user can open; a later launch hands its argument vector and working folder over
// and ends.
#pragma once

#include <vk/result.hpp>
#include <webshell/handover.hpp>

#include <functional>
#include <memory>
#include <string>

namespace webshell::windows {

using webshell::Handover;

// The names one user's instances of `identifier` meet at: the mutex in the session's namespace and
// the pipe. Exposed for tests.
struct InstanceNames {
  std::wstring mutex;
  std::wstring pipe;
};
vk::Result<InstanceNames> instance_names(const std::string& identifier);

// A later launch's hand-over of `self` over the pipe `pipe_name`, given only to a server that runs as
// `user` (SID text): whoever made the pipe first owns the name. acquire() passes this process's user;
// exposed for tests. Runs on the calling thread.
vk::Result<void> hand_over(const std::wstring& pipe_name, const std::wstring& user, const Handover& self);

class SingleInstance {
 public:
  using Callback = std::function<void(Handover)>;  // called on the listener thread

  enum class Role { Primary, Secondary };

  // As primary, starts listening and calls `on_handover` for each later launch. As secondary, sends
  // `self` to the primary and answers Secondary.
  static vk::Result<Role> acquire(const std::string& identifier, const Handover& self, Callback on_handover,
                                  std::unique_ptr<SingleInstance>& out);

  virtual ~SingleInstance() = default;
  // Stops listening and releases the mutex, so a new process can become primary. Idempotent.
  virtual void release() = 0;
};

}  // namespace webshell::windows
