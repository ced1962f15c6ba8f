// Internals shared by the compat sources: the process's port name table.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "compat/mach.h"

namespace compat {

// A descriptor closed when its last holder lets go, so a snapshot taken for a poll can never
// see the number reused.
struct Fd {
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};
using FdPtr = std::shared_ptr<Fd>;

// A send right naming a surface (what IOSurfaceCreateMachPort gives and a FRAME carries).
mach_port_name_t insert_surface_right(FdPtr memfd);
// The surface memfd behind a name; null when the name is not a surface right.
FdPtr surface_fd(mach_port_name_t name);
// The user's abstract socket address of a bootstrap name; `length` 0 when the name is too long.
sockaddr_un service_address(const char* name, socklen_t& length);

// Faults a test plants: while not 0, each send fails with this errno instead of reaching its
// socket; this many port allocations fail for want of resources; this many surface locks fail.
extern std::atomic<int> forced_send_errno;
extern std::atomic<int> failing_port_allocations;
extern std::atomic<int> failing_surface_locks;
// Takes one planned failure from `count`: true when one was left.
bool take_fault(std::atomic<int>& count);

}  // namespace compat
