// For fuzz targets: a property that does not hold stops the run with the failing input kept.
#pragma once

#include <cstdio>
#include <cstdlib>

#define VK_FUZZ_CHECK(cond)                                                          \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)
