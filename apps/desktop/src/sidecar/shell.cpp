// The build's own paths are compiled here alone: the module's other sources then compile the same in
// every clone, and the compiler cache serves them.
#include "shell.hpp"

namespace vorkel::sidecar {

std::filesystem::path build_project_dir() { return std::filesystem::path(VK_BUILD_PROJECT_DIR); }

std::filesystem::path built_reaper() {
#ifdef VK_SIDECAR_REAPER_BUILT
  return std::filesystem::path(VK_SIDECAR_REAPER_BUILT);
#else
  return {};
#endif
}

}  // namespace vorkel::sidecar
