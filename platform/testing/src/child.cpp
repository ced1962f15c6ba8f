/*
 * Runs a program found on PATH through posix_spawnp, optionally wired to two pipes. With pipes, a
 * reader thread splits the child's output into lines_ under mu_ and wakes cv_, and read_line and
 * expect wait on cv_ and take lines from that queue. wait_exit polls waitpid and caches the exit
 * code. stop signals the child, closes its input, raises stopping_ and only then joins the reader,
 * which relies on that order to finish.
 */
#include <vk/testing/child.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

// Declared for posix_spawnp, which is given this process's own environment.
extern char** environ;

namespace vk::testing {

Child::Child(const std::vector<std::string>& argv) : Child(argv, Options{}) {}

Child::Child(const std::vector<std::string>& argv, Options options) {
  if (argv.empty()) throw std::runtime_error("a child process needs a program");
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipes) {
    // Close-on-exec keeps all four pipe ends out of the child. The dup2 actions below give the
    // child fresh descriptors 0 and 1 without that flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      throw std::runtime_error("cannot make pipes for " + argv[0]);
    }
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  if (options.quiet_stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends at once, so the reader sees end of file only when the child
  // and its descendants close their output.
  if (options.pipes) {
    ::close(in[0]);
    ::close(out[1]);
  }
  if (rc != 0) {
    pid_ = -1;
    if (options.pipes) ::close(in[1]), ::close(out[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  // Without pipes there is no reader thread and stdin_ stays -1, so write fails and read_line and
  // expect wait out their limit.
  if (!options.pipes) return;
  stdin_ = in[1];
  // The thread holds this, which is why copying is deleted; stop joins it.
  reader_ = std::thread([this, fd = out[0]] { read_output(fd); });
}

Child::~Child() { stop(); }

void Child::read_output(int fd) {
  std::string partial;
  char buf[4096];
  // Descendants may hold the pipe open after the child ended: once stopping, what is there is read
  // and the reader ends without waiting for the pipe to close.
  for (bool last_round = false;;) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms waits let the loop notice stopping_; the last round polls without waiting.
    const int ready = ::poll(&p, 1, last_round ? 0 : 100);
    if (ready < 0 && errno == EINTR) continue;
    // Once stop has set stopping_, one idle poll starts the last round and a second idle poll ends
    // the reader; output that keeps coming keeps it reading.
    if (ready == 0) {
      if (last_round) break;
      last_round = stopping_.load();
      continue;
    }
    const ssize_t n = ready < 0 ? -1 : ::read(fd, buf, sizeof buf);
    // End of file, or a failed poll or read, ends the reader.
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    vk::MutexLock lock(mu_);
    // Complete lines go to lines_ without their '\n', though a '\r' stays. The unterminated tail
    // stays in partial for the next chunk.
    for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1)
      lines_.push_back(partial.substr(start, nl - start));
    partial.erase(0, start);
    cv_.notify_all();
  }
  ::close(fd);
  vk::MutexLock lock(mu_);
  // Text after the last newline still becomes a final line, and output_ended_ lets waiting callers
  // return at once.
  if (!partial.empty()) lines_.push_back(std::move(partial));
  output_ended_ = true;
  cv_.notify_all();
}

bool Child::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // Short writes are resumed; an error or a zero count answers false.
    const ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// dump() with no indent writes a single line and escapes newlines inside strings.
bool Child::send(const nlohmann::json& message) { return write(message.dump() + "\n"); }

std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
  vk::MutexLock lock(mu_);
  const auto end = std::chrono::steady_clock::now() + limit;
  // This waits until a line comes, the output ends or the deadline passes. Lines queued before the
  // end are still returned after it.
  while (lines_.empty() && !output_ended_)
    if (lock.wait_until(cv_, end) == std::cv_status::timeout) break;
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::optional<nlohmann::json> Child::expect(const std::string& op, std::chrono::milliseconds limit) {
  vk::MutexLock lock(mu_);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      // Parsing without exceptions turns a line that is not JSON into a discarded value, which
      // fails is_object and stays queued.
      auto j = nlohmann::json::parse(*it, nullptr, false);
      if (j.is_object() && j.value("op", "") == op) {
        lines_.erase(it);
        return j;
      }
    }
    // Each wake rescans the whole queue. Once the output has ended without a match, it answers
    // nothing at once.
    if (output_ended_ || lock.wait_until(cv_, end) == std::cv_status::timeout) return std::nullopt;
  }
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!exit_code_ && pid_ > 0) {
    int status = 0;
    // The status is cached in exit_code_, so later calls and stop never wait on a child that was
    // already reaped.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // For example, SIGKILL (9) gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return exit_code_;
}

void Child::stop() {
  // There is nothing to signal when the child never started or has already been reaped.
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(5));
    }
  }
  // Closing its input lets the child see end of file; resetting to -1 makes a second stop skip
  // this.
  if (stdin_ >= 0) {
    ::close(stdin_);
    stdin_ = -1;
  }
  // This is set only after the child was ended, so the reader drains what is left and ends even if
  // a descendant keeps the pipe open.
  stopping_ = true;
  if (reader_.joinable()) reader_.join();
}

}  // namespace vk::testing
