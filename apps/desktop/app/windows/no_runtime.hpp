// What the program says when the web engine it needs is not installed.
#pragma once

#include <string>

namespace vorkel::app {

// One line on stderr and, where the process has a desktop a user sees, a message box; answers the
// program's exit code for a failed start.
int no_runtime(const std::string& why);

}  // namespace vorkel::app
