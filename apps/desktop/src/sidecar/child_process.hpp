// The sidecar's child process: stdin and stdout piped and asynchronous under Asio, stderr inherited.
// Linux (child_process.cpp): its own process group, killed with the program (parent-death signal);
// with a reaper (reaper/reaper.cpp) the child runs below it, and the reaper ends the whole tree,
// descendants that left the group included, at the child's end, at a kill and at the program's end.
// Windows (windows/child_process.cpp): started hidden, inheriting only its three standard handles, in
// a job object that ends the whole tree when the program ends. Whenever the child ends, its group
// (job) is killed, so no grandchild outlives it.
#pragma once

#include <vk/result.hpp>
#include <vk/runtime.hpp>
#include <vk/thread_annotations.hpp>

#if defined(_WIN32)
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/types.h>
#endif

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorkel::sidecar {

#if defined(_WIN32)
using PipeStream = boost::asio::windows::stream_handle;
using NativePipe = void*;  // HANDLE, opened for overlapped I/O
using ProcessId = unsigned long;
#else
using PipeStream = boost::asio::posix::stream_descriptor;
using NativePipe = int;
using ProcessId = pid_t;
#endif

// Writes whole buffers to a pipe. A write cut off by cancellation in the middle of a line leaves the
// stream unframed, so the writer refuses every later write with `broken_text`.
// Not thread-safe: callers serialise (the state's stdin lock).
class PipeWriter {
 public:
  PipeWriter(vk::runtime::Executor ex, NativePipe pipe);
  vk::runtime::Task<vk::Result<void>> write_all(std::string_view bytes);
  void close();
  NativePipe native() { return fd_.native_handle(); }

 private:
  PipeStream fd_;
  std::optional<std::string> broken_;
};

// Reads a pipe chunk by chunk. Not thread-safe: one reader.
class PipeReader {
 public:
  PipeReader(vk::runtime::Executor ex, NativePipe pipe);
  // Reads what is there (at least one byte) into `into`; 0 at end of stream; an error text otherwise.
  vk::runtime::Task<vk::Result<std::size_t>> read_some(std::span<char> into);
  NativePipe native() { return fd_.native_handle(); }

 private:
  PipeStream fd_;
};

struct SpawnPlan {
  std::filesystem::path program;  // a bare name (no folder) is looked up on PATH
  std::vector<std::string> args;  // after argv[0]; UTF-8 on Windows
  std::vector<std::pair<std::string, std::string>> extra_env;  // added to (or replacing in) ours
  // Linux: the reaper program to run the child under; none: the child's process group only.
  // Ignored on Windows, where the job object holds the whole tree.
  std::optional<std::filesystem::path> reaper;
};

class ChildProcess;

#if defined(_WIN32)
// Tests only: called on the spawning thread with the new child (suspended, not yet running) and its
// job, to see where the child is in that moment or to end the program there.
using SpawnPause = void (*)(void* process, void* job);
void set_spawn_pause_for_testing(SpawnPause pause);
#endif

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

  ProcessId pid() const { return pid_; }
  // True once the process has exited (with a reaper: once the whole tree has). The first call that
  // sees the exit kills the group and then reaps: until the reap the group's id cannot be reused, so the kill reaches only our processes.
  bool try_wait();
  // True when it exited within `limit`.
  vk::runtime::Task<bool> wait_for(vk::runtime::Clock::duration limit);
  vk::runtime::Task<void> wait();
  // Completes when the process has exited (and its group was killed). One caller at a time: the
  // watcher that the start task spawns.
  vk::runtime::Task<void> exited();
  // Kills the whole process group (job), or has the reaper end the whole tree; nothing once the
  // child has been reaped.
  vk::Result<void> kill_group();

 private:
#if defined(_WIN32)
  // Takes both handles. The job closes with the process: at the exit that try_wait sees, or, for a
  // handle dropped while the process runs (which leaves it running), once it exits.
  ChildProcess(vk::runtime::Executor ex, void* process, void* job, ProcessId pid);

  void* job_ TS_GUARDED_BY(mutex_);  // null once closed
  boost::asio::windows::object_handle process_;
#else
  ChildProcess(vk::runtime::Executor ex, pid_t pid, bool reaper);

  bool reaper_;  // pid_ is the reaper's: it ends the tree on SIGTERM and exits after it

  // Readable once the process has exited; absent where the kernel offers no pidfd.
  std::unique_ptr<boost::asio::posix::stream_descriptor> pidfd_;
#endif
  ProcessId pid_;
  vk::Mutex mutex_;  // one reap or kill at a time
  bool exited_ TS_GUARDED_BY(mutex_) = false;
};

}  // namespace vorkel::sidecar
