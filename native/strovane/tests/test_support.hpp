// Small helpers shared by the native tests.
#pragma once

#include <dirent.h>

#include <cstdint>

namespace zyr_strovane::test {

inline int open_descriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// Counts descriptors at construction; tests compare at the end, so leaks show.
struct FdCount {
  int initial = open_descriptors();
  int now() const { return open_descriptors(); }
};

// While one lives, every operator new on this thread throws std::bad_alloc; only where the test
// program's allocator is its own (not under a sanitizer).
bool allocation_failures_available();
struct FailingAllocations {
  FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
  ~FailingAllocations();
};

// A BGRA surface (received-surface shape) of the given size; pixel_format and bytes_per_element
// may be changed to make a surface the receiver refuses. Returns an owned resource value.
uintptr_t make_surface(uint32_t width, uint32_t height, uint32_t row_bytes, uint64_t alloc_size = 0,
                       uint32_t pixel_format = 0x42475241, uint32_t bytes_per_element = 4);

}  // namespace zyr_strovane::test
