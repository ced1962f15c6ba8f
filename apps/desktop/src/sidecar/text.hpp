// Log text of the sidecar module.
#pragma once

#include <string>
#include <string_view>

namespace vorkel::sidecar {

// One line for a log: control characters (C0, DEL, C1) as \n, \r, \t or \u00XX.
std::string escape_controls(std::string_view text);

}  // namespace vorkel::sidecar
