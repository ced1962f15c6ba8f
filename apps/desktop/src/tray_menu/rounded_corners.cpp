/*
 * Leaves the window untouched and ignores its argument entirely.
 */
#include "rounded_corners.hpp"

namespace vorkel::tray_menu {

void request_rounded_corners(void*) {}

}  // namespace vorkel::tray_menu
