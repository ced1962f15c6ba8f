/*
 * Lets one process per folder act as the primary instance, while later launches pass it a Handover
 * and stop. acquire takes an exclusive flock on "lock" in the folder. The lock holder binds
 * "socket" and runs listen_loop on a thread until release. A process that finds the lock held
 * connects to that socket, sends the encoded Handover and waits for a one-byte ack. release wakes
 * the thread through a pipe, joins it, then drops the socket and the lock.
 */
#include "single_instance.hpp"

#include <vk/private_folder.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace webshell::gtk {
namespace fs = std::filesystem;
namespace {

vk::Error sys_error(const std::string& what) { return vk::errno_error(errno, what); }

// The path must fit in sun_path together with its terminating NUL, so a path exactly as long as
// the buffer is already refused.
vk::Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return vk::error("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// MSG_NOSIGNAL makes a closed peer give an error return instead of a SIGPIPE. A zero-byte send
// counts as failure, so the loop cannot spin.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Bounds every later recv and send on fd; setsockopt failures are ignored and leave the socket
// blocking.
void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Hands `self` to the primary; the lock holder may not listen yet, so connecting is retried briefly.
vk::Result<void> send_to_primary(const fs::path& socket_path, const Handover& self) {
  VK_TRY_ASSIGN(auto addr, socket_address(socket_path));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Each attempt opens a fresh socket and closes it on failure; at 50 ms per try, the 3 s deadline
  // allows about 60 attempts.
  while (true) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sys_error("socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_un)) == 0) {
      set_timeout(fd, 3);
      // Shutting the write side lets the primary's read loop see end of data; only then is the
      // single ack byte awaited, bounded by the 3 s timeout.
      const bool sent = write_all(fd, encode_handover(self));
      ::shutdown(fd, SHUT_WR);
      char ack = 0;
      const bool acked = sent && ::recv(fd, &ack, 1, 0) == 1;
      ::close(fd);
      if (!acked) return vk::error("the running instance did not take the hand-over");
      return {};
    }
    const int err = errno;
    ::close(fd);
    if (std::chrono::steady_clock::now() > deadline)
      return vk::errno_error(err, "could not reach the running instance");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

vk::Result<fs::path> private_runtime_dir(const std::string& identifier) {
  // Rejects names that would leave the base folder: empty, containing '/', "." or "..".
  if (identifier.empty() || identifier.find('/') != std::string::npos || identifier == "." || identifier == "..")
    return vk::error("invalid application identifier: " + identifier);
  // XDG_RUNTIME_DIR is taken only when it is absolute and is_private_folder accepts it; otherwise
  // the temp base below is used.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
    if (vk::text::is_private_folder(run)) {
      fs::path dir = fs::path(run) / identifier;
      VK_TRY(vk::text::make_private_folder(dir));
      return dir;
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = (tmp && *tmp == '/') ? fs::path(tmp) : fs::path("/tmp");
  // The uid suffix keeps users of a shared temp folder apart: identifier "app" for uid 1000 with
  // no TMPDIR gives /tmp/app-1000.
  fs::path dir = base / (identifier + "-" + std::to_string(::getuid()));
  VK_TRY(vk::text::make_private_folder(dir));
  return dir;
}

vk::Result<SingleInstance::Role> SingleInstance::acquire(const fs::path& dir, const Handover& self,
                                                         Callback on_handover, std::unique_ptr<SingleInstance>& out) {
  VK_TRY(vk::text::make_private_folder(dir));
  const fs::path lock_path = dir / "lock";
  const fs::path socket_path = dir / "socket";
  // O_NOFOLLOW refuses a symbolic link at the lock path; the file only carries the flock.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd < 0) return sys_error("cannot open " + lock_path.string());
  // A non-blocking exclusive lock decides the role: EWOULDBLOCK means another process holds it, so
  // this one becomes secondary, and any other error fails. The lock lasts as long as lock_fd stays
  // open.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) return vk::errno_error(err, "cannot lock " + lock_path.string());
    VK_TRY(send_to_primary(socket_path, self));
    return Role::Secondary;
  }

  // From here on, any early error return destroys si, whose destructor runs release and so unlinks
  // the socket and closes the lock.
  std::unique_ptr<SingleInstance> si(new SingleInstance());
  si->lock_fd_ = lock_fd;
  si->socket_path_ = socket_path;
  si->callback_ = std::move(on_handover);
  VK_TRY_ASSIGN(auto addr, socket_address(socket_path));
  ::unlink(socket_path.c_str());  // left by a primary that crashed; we hold the lock now
  si->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (si->listen_fd_ < 0) return sys_error("socket");
  // bind fails while a file still sits at the path, which is why the stale socket is unlinked
  // first.
  if (::bind(si->listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_un)) != 0)
    return sys_error("cannot bind " + socket_path.string());
  if (::listen(si->listen_fd_, 8) != 0) return sys_error("listen");
  // The pipe's read end is polled beside the listening socket so release can wake the blocked
  // thread.
  if (::pipe2(si->wake_, O_CLOEXEC) != 0) return sys_error("pipe");
  // The thread uses a raw pointer; release joins it before closing any descriptor it polls.
  si->thread_ = std::thread([p = si.get()] { p->listen_loop(); });
  out = std::move(si);
  return Role::Primary;
}

void SingleInstance::listen_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake pipe, hang-up included, ends the loop, as does a poll error other than
    // EINTR.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    set_timeout(fd, 2);
    std::string data;
    char buf[4096];
    bool too_big = false;
    // Reads until the sender shuts its write side, an error, or the 2 s timeout; passing
    // kMaxHandoverBytes stops reading at once.
    while (true) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      if (data.size() > kMaxHandoverBytes) {
        too_big = true;
        break;
      }
    }
    auto h = too_big ? vk::Result<Handover>(vk::error("hand-over too large")) : decode_handover(data);
    // The ack goes out only for a decoded hand-over, so an oversized or malformed one makes the
    // sender report failure.
    if (h) write_all(fd, "1");
    ::close(fd);
    // The callback runs only after the connection is closed, so the sender never waits on it.
    if (h && callback_) callback_(std::move(h.value()));
  }
}

// Wakes and joins the listener before closing its descriptors; each is set to -1, so a second call
// or the destructor after an explicit call does nothing more.
void SingleInstance::release() {
  if (wake_[1] >= 0) {
    const char c = 0;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int* fd : {&wake_[0], &wake_[1], &listen_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (lock_fd_ >= 0) {
    // Remove the socket while still holding the lock, so it never goes away under a new primary.
    ::unlink(socket_path_.c_str());
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

SingleInstance::~SingleInstance() { release(); }

}  // namespace webshell::gtk
