// The popup's rounded corners: a window attribute on Windows (windows/rounded_corners.cpp); other
// systems draw their own (rounded_corners.cpp does nothing). CMake picks the file.
#pragma once

namespace vorkel::tray_menu {

// Asks the system to round the corners of `native_window`. Any failure is ignored: square corners
// are only a look. Main thread.
void request_rounded_corners(void* native_window);

}  // namespace vorkel::tray_menu
