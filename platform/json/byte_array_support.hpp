// What the byte-array codec's two directions share: the processor paths this build compiles, and
// how a large output is grown.
#pragma once

#include "byte_array_paths.hpp"

#include <bit>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
#define VK_JSON_SSSE3 1
#endif
#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__)) && !defined(_WIN32)
// Not on Windows: GCC there cannot align the stack for spilled 512-bit registers.
#define VK_JSON_AVX512 1
#define VK_JSON_AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt")))
// Nor 256-bit ones.
#define VK_JSON_AVX2 1
#define VK_JSON_AVX2_TARGET __attribute__((target("avx2,popcnt")))
#endif

namespace vk::json::detail {

static_assert(std::endian::native == std::endian::little, "the codec reads digits as little-endian words");

// Elements handled between two resizes of the output; the freshly zeroed stretch stays in cache.
inline constexpr std::size_t chunk = 16384;

// A fresh output of tens of MiB is written once, front to back: in 4 KiB pages the kernel's faults
// cost more than the writing itself. Asking for huge pages on the block's aligned inside (pages that
// belong to this block alone) cuts them 512-fold; it is advice, and a refusal changes nothing.
void advise_huge_pages(void* begin, std::size_t size);

}  // namespace vk::json::detail
