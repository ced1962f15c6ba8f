// Arrays nested `depth` levels deep, for the parsers' depth limits.
#pragma once

#include <cstddef>
#include <string>

namespace json_test {

inline std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace json_test
