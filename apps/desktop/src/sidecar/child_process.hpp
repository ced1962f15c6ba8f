// The sidecar's child process (Linux): stdin and stdout piped and non-blocking under Asio, stderr
// inherited, its own process group, killed with the program (parent-death signal). Whenever the
// child ends, its group is killed before the child is reaped, so no grandchild outlives it.
#pragma once

#include <vk/result.hpp>
#include <vk/runtime.hpp>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorkel::sidecar {

// Writes whole buffers to a pipe. A write cut off by cancellation in the middle of a line leaves the
// stream unframed, so the writer refuses every later write with `broken_text`.
// Not thread-safe: callers serialise (the state's stdin lock).
class PipeWriter {
 public:
  PipeWriter(vk::runtime::Executor ex, int fd);
  vk::runtime::Task<vk::Result<void>> write_all(std::string_view bytes);
  void close();

 private:
  boost::asio::posix::stream_descriptor fd_;
  std::optional<std::string> broken_;
};

// Reads a pipe chunk by chunk. Not thread-safe: one reader.
class PipeReader {
 public:
  PipeReader(vk::runtime::Executor ex, int fd);
  // Reads what is there (at least one byte) into `into`; 0 at end of stream; an error text otherwise.
  vk::runtime::Task<vk::Result<std::size_t>> read_some(std::span<char> into);

 private:
  boost::asio::posix::stream_descriptor fd_;
};

struct SpawnPlan {
  std::filesystem::path program;  // a name without "/" is looked up on PATH
  std::vector<std::string> args;  // after argv[0]
  std::vector<std::pair<std::string, std::string>> extra_env;  // added to (or replacing in) ours
};

class ChildProcess;

struct Spawned {
  std::shared_ptr<ChildProcess> child;
  std::unique_ptr<PipeWriter> stdin_writer;
  std::unique_ptr<PipeReader> stdout_reader;
};

// Thread-safe: exit state is kept under a lock; waits poll without blocking a worker.
class ChildProcess {
 public:
  // Fails with the system's error text (for instance "No such file or directory").
  static vk::Result<Spawned> spawn(vk::runtime::Executor ex, const SpawnPlan& launch);

  ~ChildProcess();  // does not kill: a dropped handle leaves the process running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True once the process has exited. The first call that sees the exit kills the group and then
  // reaps: until the reap the group's id cannot be reused, so the kill reaches only our processes.
  bool try_wait();
  // True when it exited within `limit`.
  vk::runtime::Task<bool> wait_for(vk::runtime::Clock::duration limit);
  vk::runtime::Task<void> wait();
  // Completes when the process has exited (and its group was killed). One caller at a time: the
  // watcher that the start task spawns.
  vk::runtime::Task<void> exited();
  // SIGKILL to the whole process group; nothing once the child has been reaped.
  vk::Result<void> kill_group();

 private:
  ChildProcess(vk::runtime::Executor ex, pid_t pid);

  pid_t pid_;
  // Readable once the process has exited; absent where the kernel offers no pidfd.
  std::unique_ptr<boost::asio::posix::stream_descriptor> pidfd_;
  std::mutex mutex_;
  bool exited_ = false;
};

}  // namespace vorkel::sidecar
