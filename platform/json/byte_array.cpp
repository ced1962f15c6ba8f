// The byte-array codec: file contents of up to tens of MiB cross the command interface as [1,2,3].
// Both directions work straight on the text, a fixed number of bytes per element
// (byte_array_encode.cpp, byte_array_decode.cpp). The widest path that the processor has runs first;
// the narrower ones take what it leaves (white space, the last elements, anything in doubt) down to
// the exact one, which alone names errors.
#include "byte_array_support.hpp"

#include <vk/json.hpp>

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vk::json {
namespace detail {

void advise_huge_pages(void* begin, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  constexpr std::size_t worth_it = std::size_t{8} << 20;
  if (size < worth_it) return;
  const auto first = (reinterpret_cast<std::uintptr_t>(begin) + huge - 1) & ~(huge - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(begin) + size) & ~(huge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)begin;
  (void)size;
#endif
}

const char* name(ByteArrayPath path) {
  switch (path) {
    case ByteArrayPath::exact: return "exact";
    case ByteArrayPath::swar: return "swar";
    case ByteArrayPath::ssse3: return "ssse3";
    case ByteArrayPath::avx2: return "avx2";
    case ByteArrayPath::avx512: return "avx512";
  }
  return "?";
}

bool available(ByteArrayPath path) {
  switch (path) {
    case ByteArrayPath::exact:
    case ByteArrayPath::swar: return true;
    case ByteArrayPath::ssse3:
#ifdef VK_JSON_SSSE3
      return __builtin_cpu_supports("ssse3");
#else
      return false;
#endif
    case ByteArrayPath::avx2:
#ifdef VK_JSON_AVX2
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
      return false;
#endif
    case ByteArrayPath::avx512:
#ifdef VK_JSON_AVX512
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("popcnt");
#else
      return false;
#endif
  }
  return false;
}

ByteArrayPath best_byte_array_path() {
  static const ByteArrayPath best = [] {
    ByteArrayPath b = ByteArrayPath::exact;
    for (const ByteArrayPath p : all_byte_array_paths) {
      if (available(p)) b = p;
    }
    return b;
  }();
  return best;
}
}  // namespace detail

void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  detail::append_byte_array(out, bytes, detail::best_byte_array_path());
}

Result<std::vector<std::uint8_t>> decode_byte_array(std::string_view text) {
  return detail::decode_byte_array(text, detail::best_byte_array_path());
}

}  // namespace vk::json
