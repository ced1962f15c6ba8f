/*
 * Gives the program owner-only read, write and execute, then spawns it through posix_spawn with
 * its path as the sole argument and this process's environment, and returns without waiting.
 */
#include "start_program.hpp"

#include <spawn.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace webshell::updater {

vk::Result<void> start_program(const std::filesystem::path& program) {
  if (::chmod(program.c_str(), 0700) != 0) return vk::errno_error(errno);
  const std::string path = program.string();
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return vk::errno_error(rc);
  return {};
}

}  // namespace webshell::updater
