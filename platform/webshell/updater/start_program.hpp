// Starting a downloaded setup program: CMake picks start_program.cpp (POSIX) or
// windows/start_program.cpp.
#pragma once

#include <vk/result.hpp>

#include <filesystem>

namespace webshell::updater {

// Starts `program` (made executable for this user where that is a mode) with an argument vector of its
// own name only, inheriting our environment, folder and standard streams and no other handle; never
// through a shell. Not waited for. The error is the system's text.
vk::Result<void> start_program(const std::filesystem::path& program);

}  // namespace webshell::updater
