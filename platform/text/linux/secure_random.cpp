/*
 * Fills the buffer from getrandom, resuming after short reads and retrying on EINTR; any other
 * failure aborts the process.
 */
#include <vk/random.hpp>

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace vk::text {

void secure_random_bytes(std::span<unsigned char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
}

}  // namespace vk::text
