/*
 * Starts a child program on Linux with its stdin and stdout piped to this process, optionally
 * under a reaper program, and tracks its exit. spawn resolves the program, builds argv and the
 * environment, and opens all three pipes before fork, because the child may only make
 * async-signal-safe calls. The third pipe carries nothing but an errno from a failed exec, which
 * spawn returns as its error. The child gets its own process group. try_wait, exited and
 * kill_group share exited_ under mutex_, and a pidfd, when the kernel provides one, lets exited
 * sleep until the child ends.
 */
#include "child_process.hpp"

#include <vk/close_on_exec.hpp>
#include <vk/descriptor_limit.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace vorkel::sidecar {
namespace {

namespace asio = boost::asio;
using vk::runtime::Task;

// Owns one descriptor and closes it on destruction unless released; a move hands ownership on and
// leaves -1 behind.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // O_CLOEXEC keeps these ends out of any program started by exec. The child's dup2 copies onto 0
  // and 1 do not carry the flag, so those copies survive exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return true;
}

bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// PATH lookup happens before fork: the child may only make async-signal-safe calls.
std::optional<std::string> find_program(const std::filesystem::path& program) {
  const std::string name = program.native();
  if (name.empty()) return std::nullopt;
  // A name containing a slash is used as given, relative or absolute, without an executable check;
  // execve then reports any error.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty PATH entry, as in ":/bin" or a trailing colon, means the current folder.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}


constexpr int kReaperErrorFd = 3;

// Writes to a pipe whose reader has gone must fail with EPIPE, not end the program.
void ignore_sigpipe() {
  static std::once_flag once;
  // Set once for the whole process, so it also holds for every other pipe this process writes.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

PipeWriter::PipeWriter(vk::runtime::Executor ex, int fd) : fd_(std::move(ex), fd) { ignore_sigpipe(); }

PipeReader::PipeReader(vk::runtime::Executor ex, int fd) : fd_(std::move(ex), fd) {}

vk::Result<Spawned> ChildProcess::spawn(vk::runtime::Executor ex, const SpawnPlan& launch) {
  ignore_sigpipe();
  const auto program = find_program(launch.program);
  if (!program) return vk::errno_error(ENOENT);

  // Everything the child needs is built before fork. Under a reaper: reaper PATH ARGV0 ARG...
  std::vector<std::string> arg_store;
  // For example, reaper /r, program node found at /usr/bin/node and args [a] give argv /r
  // /usr/bin/node node a.
  if (launch.reaper) {
    arg_store.push_back(launch.reaper->native());
    arg_store.push_back(*program);
  }
  arg_store.push_back(launch.program.native());
  arg_store.insert(arg_store.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view key = entry.substr(0, eq);
    bool replaced = false;
    // An inherited entry whose key extra_env also sets is dropped, so each extra key appears once
    // with its new value. An entry without '=' is compared whole.
    for (const auto& [k, v] : launch.extra_env) replaced = replaced || k == key;
    if (!replaced) env_store.emplace_back(entry);
  }
  for (const auto& [k, v] : launch.extra_env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  if (!make_pipe(in_read, in_write) || !make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) {
    return vk::errno_error(errno);
  }

  // Recorded before fork so the child can tell whether the parent died before the death signal was
  // set.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return vk::errno_error(errno);
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    if (::dup2(in_read.fd, 0) < 0 || ::dup2(out_write.fd, 1) < 0) {
      // The errno goes back through the close-on-exec pipe, and the parent returns it as the
      // spawn's error.
      const int err = errno;
      (void)!::write(err_write.fd, &err, sizeof err);
      ::_exit(127);
    }
    ::setpgid(0, 0);
    // The signal follows the forking thread's exit; the run time's workers live as long as the program.
    // A reaper is told to end the tree rather than killed, which would leave the tree behind.
    ::prctl(PR_SET_PDEATHSIG, launch.reaper ? SIGTERM : SIGKILL);
    // If the parent already died before prctl, its death signal would never arrive, so the child
    // stops here.
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Every disposition, including the inherited SIGPIPE ignore, is reset to default, because an
    // ignored signal would stay ignored across execve.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    vk::descriptor_limit::restore_for_child();
    vk::close_on_exec_from(3);
    // Under a reaper, the error pipe must sit at descriptor 3 without close-on-exec. If it is
    // already 3, only the flag is cleared, since dup2 onto the same descriptor would leave the
    // flag set.
    if (launch.reaper) {
      // The reaper hands the child's exec error on through descriptor 3.
      if (err_write.fd == kReaperErrorFd ? ::fcntl(kReaperErrorFd, F_SETFD, 0) != 0
                                         : ::dup2(err_write.fd, kReaperErrorFd) < 0) {
        const int err = errno;
        (void)!::write(err_write.fd, &err, sizeof err);
        ::_exit(127);
      }
    }
    ::execve(launch.reaper ? launch.reaper->c_str() : program->c_str(), argv.data(), envp.data());
    // Reached only when execve fails. Without a reaper, a successful exec closes the write end
    // instead, which the parent reads as success.
    const int err = errno;
    (void)!::write(err_write.fd, &err, sizeof err);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so the group exists before anyone signals it

  ::close(err_write.release());  // so the read below ends at exec
  // Blocks until the child writes an errno or every copy of the write end closes, and is retried
  // on EINTR. A full int means the start failed; zero bytes means the program started.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(err_read.fd, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  // The failed child is reaped here so it does not stay behind as a zombie.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return vk::errno_error(child_errno);
  }

  Spawned out;
  out.child.reset(new ChildProcess(ex, pid, launch.reaper.has_value()));
  out.stdin_writer = std::make_unique<PipeWriter>(ex, in_write.release());
  out.stdout_reader = std::make_unique<PipeReader>(ex, out_read.release());
  return out;
}

ChildProcess::ChildProcess(vk::runtime::Executor ex, pid_t pid, bool reaper) : reaper_(reaper), pid_(pid) {
  // Not reaped yet, so the pid still names our child.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Without a pidfd, exited falls back to polling every 100 ms.
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    pidfd_ = std::make_unique<asio::posix::stream_descriptor>(std::move(ex), fd);
  }
}

ChildProcess::~ChildProcess() = default;

bool ChildProcess::try_wait() {
  vk::MutexLock lock(mutex_);
  if (exited_) return true;
  siginfo_t info{};
  // WNOWAIT looks without reaping. The leader stays a zombie, so its pid cannot be reused and the
  // group kill below still reaches any remaining members.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == ECHILD) exited_ = true;  // reaped elsewhere: nothing of ours left to name
    return exited_;
  }
  // With WNOHANG, an si_pid of 0 means the child is still running.
  if (info.si_pid == 0) return false;
  ::kill(-pid_, SIGKILL);
  // Now reaped for good; every later caller sees exited_ and returns at once.
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
  return true;
}

Task<void> ChildProcess::exited() {
  while (!try_wait()) {
    if (pidfd_) {
      auto [ec] = co_await pidfd_->async_wait(asio::posix::descriptor_base::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
      // A cancelled wait returns at once, even though the child may still be running.
      if (ec == asio::error::operation_aborted) co_return;
      // Readable means the child exited, so the loop goes back to let try_wait reap it; on any
      // other error it falls back to a 100 ms sleep.
      if (!ec) continue;
    }
    co_await vk::runtime::sleep_for(std::chrono::milliseconds(100));
  }
}

vk::Result<void> ChildProcess::kill_group() {
  vk::MutexLock lock(mutex_);
  // Once try_wait has reaped the child, its pid may name another process, so nothing is sent.
  if (exited_) return {};
  // A reaper alone gets SIGTERM so it can end the tree itself; without one, the whole group gets
  // SIGKILL.
  if (::kill(reaper_ ? pid_ : -pid_, reaper_ ? SIGTERM : SIGKILL) != 0) return vk::errno_error(errno);
  return {};
}

}  // namespace vorkel::sidecar
