// Identifiers made by the program: bytes from the system's secure generator and version-4 UUIDs.
// Thread-safe. Without secure randomness the process stops: nothing safe can stand in for it.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace vk::text {

void secure_random_bytes(std::span<unsigned char> out);

// A fresh version-4 UUID in lower-case hyphenated text (36 characters).
std::string uuid_v4();

}  // namespace vk::text
