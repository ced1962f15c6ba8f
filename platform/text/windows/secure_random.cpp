#include <vk/random.hpp>

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

namespace vk::text {

void secure_random_bytes(std::span<unsigned char> out) {
  // One call per 4 GiB at most: the length is a ULONG.
  while (!out.empty()) {
    const auto n = static_cast<ULONG>(std::min<std::size_t>(out.size(), 0xFFFFFFFFu));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) std::abort();
    out = out.subspan(n);
  }
}

}  // namespace vk::text
