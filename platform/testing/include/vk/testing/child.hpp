// A child process for tests, found on PATH. With pipes, its standard input takes what the test
// writes and its standard output is read in lines (a reader thread collects them). Dropping it
// ends the process: SIGTERM, then SIGKILL when it has not ended within five seconds.
#pragma once

#include <nlohmann/json.hpp>
#include <vk/thread_annotations.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace vk::testing {

class Child {
 public:
  struct Options {
    bool pipes = true;          // stdin and stdout to the test; otherwise inherited
    bool quiet_stderr = false;  // stderr to /dev/null
  };
  // Throws std::runtime_error when the process cannot be started.
  explicit Child(const std::vector<std::string>& argv);
  Child(const std::vector<std::string>& argv, Options options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes to its standard input; false when not all of it went.
  bool write(std::string_view bytes);
  // Writes one JSON line.
  bool send(const nlohmann::json& message);

  // The next line of its standard output; nothing at its end or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The first line not yet taken that is a JSON object whose "op" is `op`, waiting up to `limit`;
  // the lines before it stay for later calls.
  std::optional<nlohmann::json> expect(const std::string& op, std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Its exit code (128 + signal when a signal ended it), once it has ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // Ends it as dropping it does, and closes the pipes.
  void stop();
  pid_t pid() const { return pid_; }

 private:
  void read_output(int fd);

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> exit_code_;
  std::atomic<bool> stopping_ = false;
  std::thread reader_;
  vk::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_ TS_GUARDED_BY(mu_);
  bool output_ended_ TS_GUARDED_BY(mu_) = false;
};

}  // namespace vk::testing
