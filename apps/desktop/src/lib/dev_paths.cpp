/*
 * Gives the build-defined front-end folder when VK_DEV_FRONTEND_DIR is defined, else nothing.
 */
#include "dev_paths.hpp"

namespace vorkel::lib {

std::optional<std::filesystem::path> dev_frontend_dir() {
#ifdef VK_DEV_FRONTEND_DIR
  return std::filesystem::path(VK_DEV_FRONTEND_DIR);
#else
  return std::nullopt;
#endif
}

}  // namespace vorkel::lib
