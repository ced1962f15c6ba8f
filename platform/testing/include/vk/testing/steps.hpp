// Small steps of tests that wait for the world: polling a condition, reading the environment,
// running a shell command, a scratch folder and whole files.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace vk::testing {

// Polls `done` every `poll` until it holds or `limit` has passed; answers whether it held. The limits
// here are generous: they bound only what never comes, and a busy machine is slow.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// The environment variable `name`, or `fallback` when it is not set.
std::string env_or(const char* name, const char* fallback = "");

// Runs a command line through the shell (test-controlled words only) and answers its standard
// output without the last line end.
std::string sh(const std::string& command);

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole file; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Creates or replaces the file with `bytes`.
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace vk::testing
