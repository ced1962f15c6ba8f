#include "shell.hpp"

namespace vorkel::sidecar {

std::filesystem::path build_project_dir() { return std::filesystem::path(VK_BUILD_PROJECT_DIR); }

}  // namespace vorkel::sidecar
