// The build's own paths, compiled in dev_paths.cpp alone: the library's other sources then compile the
// same in every clone, and the compiler cache serves them.
#pragma once

#include <filesystem>
#include <optional>

namespace vorkel::lib {

// Development builds: the source tree's front-end build folder, served beside the embedded files.
std::optional<std::filesystem::path> dev_frontend_dir();

}  // namespace vorkel::lib
