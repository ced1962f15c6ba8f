// vorkel-sidecar-reaper PATH ARGV0 [ARG...]: runs PATH as the sidecar and, when it ends or we are
// told to stop (SIGTERM, SIGINT, SIGHUP, or our parent's death), ends every process below us, also
// those that left the sidecar's process group with setsid, then exits as the sidecar did.
//
// We are a child subreaper, so every orphan of the tree is reparented to us rather than to init; the
// program itself cannot be one (its other children must outlive it). Only our own children are ever
// signalled by pid: an unreaped child's pid cannot be reused, so no stranger is hit.
//
// Descriptor 3, when open, is the program's exec-error pipe: the sidecar's failed exec writes its
// errno there. Standard input and output go to the sidecar alone; we keep standard error.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

constexpr int kErrorFd = 3;

// SIGKILLs each process whose parent is us. True when it found one.
bool kill_children(pid_t self) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char stat[512];
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) continue;
    stat[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold anything, so parse after its last ')'.
    const char* close = std::strrchr(stat, ')');
    char state = 0;
    long ppid = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %ld", &state, &ppid) != 2 || ppid != self) continue;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    found = true;
  }
  ::closedir(proc);
  return found;
}

// The sidecar's status when `pid` is it.
void note(pid_t pid, int status, pid_t sidecar, int& sidecar_status, bool& sidecar_running) {
  if (pid == sidecar) {
    sidecar_status = status;
    sidecar_running = false;
  }
}

// Kills and reaps the whole tree below us: the sidecar's group at once, then, round after round,
// every child we have. Killed processes hand their children to us, so the rounds end at the leaves.
void end_tree(pid_t self, pid_t sidecar, int& sidecar_status, bool& sidecar_running) {
  if (sidecar_running) ::kill(-sidecar, SIGKILL);  // unreaped, so the group's id is still ours
  for (;;) {
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) note(pid, status, sidecar, sidecar_status, sidecar_running);
    if (pid < 0 && errno == ECHILD) return;
    if (!kill_children(self)) {
      // A child may be on its way to us (its parent is dying): wait for the next one to show.
      const timespec pause{0, 5'000'000};
      ::nanosleep(&pause, nullptr);
    } else {
      pid = ::waitpid(-1, &status, 0);
      if (pid > 0) note(pid, status, sidecar, sidecar_status, sidecar_running);
    }
  }
}

[[noreturn]] void exit_as(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PATH ARGV0 [ARG...]\n", argv[0]);
    return 2;
  }
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&handled, sig);
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &handled, &before);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) std::perror("vorkel-sidecar-reaper: subreaper");
  const bool error_pipe = ::fcntl(kErrorFd, F_SETFD, FD_CLOEXEC) == 0;

  const pid_t sidecar = ::fork();
  if (sidecar < 0) {
    const int err = errno;
    if (error_pipe) (void)!::write(kErrorFd, &err, sizeof err);
    return 127;
  }
  if (sidecar == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // we end only after the tree, unless killed outright
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::execv(argv[1], argv + 2);
    const int err = errno;
    if (error_pipe) (void)!::write(kErrorFd, &err, sizeof err);
    ::_exit(127);
  }
  ::setpgid(sidecar, sidecar);
  if (error_pipe) ::close(kErrorFd);
  // The sidecar's pipes must close when the sidecar's tree does, whatever we still do then.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::close(null);
  }

  const pid_t self = ::getpid();
  int sidecar_status = 0;
  bool sidecar_running = true;
  while (sidecar_running) {
    siginfo_t info{};
    if (::sigwaitinfo(&handled, &info) < 0) continue;
    if (info.si_signo != SIGCHLD) break;
    for (;;) {
      // Look before reaping: the sidecar's group is killed while its id is still held.
      siginfo_t ended{};
      if (::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == 0) break;
      if (ended.si_pid == sidecar) {
        ::kill(-sidecar, SIGKILL);
      }
      int status = 0;
      if (::waitpid(ended.si_pid, &status, 0) == ended.si_pid) {
        note(ended.si_pid, status, sidecar, sidecar_status, sidecar_running);
      }
    }
  }
  end_tree(self, sidecar, sidecar_status, sidecar_running);
  exit_as(sidecar_status);
}
