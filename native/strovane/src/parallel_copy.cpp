#include "parallel_copy.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace zyr_strovane {
namespace {

constexpr size_t min_total = size_t{4} << 20;  // below this a thread costs more than it saves
constexpr size_t chunk_bytes = size_t{1} << 20;
constexpr size_t max_helpers = 3;

// Copies `n` bytes with stores that bypass the cache where the processor has them: a large frame goes
// to another process and does not fit the cache anyway, so caching its destination only costs the
// bandwidth of reading it first.
void plain_copy(uint8_t* to, const uint8_t* from, size_t n) { std::memcpy(to, from, n); }

void stream_copy(uint8_t* to, const uint8_t* from, size_t n) {
#if defined(__x86_64__) || defined(_M_X64)
  size_t head = (16 - reinterpret_cast<uintptr_t>(to) % 16) % 16;
  if (n < head + 64) {
    std::memcpy(to, from, n);
    return;
  }
  std::memcpy(to, from, head);
  size_t i = head;
  for (; i + 64 <= n; i += 64) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
  }
  std::memcpy(to + i, from + i, n - i);
#else
  std::memcpy(to, from, n);
#endif
}

// One copy handed out in chunks. Helpers that come late find nothing left and leave without
// touching memory, so the caller waits for the chunks to be done, never for a helper thread.
struct Copy {
  uint8_t* to;
  size_t to_stride;
  const uint8_t* from;
  size_t from_stride;
  size_t row_bytes;
  size_t rows;
  size_t chunk_rows;
  bool stream;  // a large copy: past the cache
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::condition_variable done_cv;
  size_t done = 0;  // rows copied; mutex

  void copy(size_t first, size_t end) {
    auto* copy_bytes = stream ? &stream_copy : &plain_copy;
    if (to_stride == row_bytes && from_stride == row_bytes) {
      copy_bytes(to + first * row_bytes, from + first * row_bytes, (end - first) * row_bytes);
    } else {
      for (size_t row = first; row < end; ++row) copy_bytes(to + row * to_stride, from + row * from_stride, row_bytes);
    }
#if defined(__x86_64__) || defined(_M_X64)
    if (stream) _mm_sfence();  // the chunk's streamed stores are visible before it counts as done
#endif
  }

  void work() {
    for (;;) {
      size_t first = next.fetch_add(chunk_rows);
      if (first >= rows) return;
      size_t end = std::min(rows, first + chunk_rows);
      copy(first, end);
      std::lock_guard lock(mutex);
      done += end - first;
      if (done == rows) done_cv.notify_all();
    }
  }
};

// Helper threads started once and kept for the life of the process: a frame's copy wakes them
// instead of starting threads of its own. The newest copy on offer is the one helpers join; an
// older one is finished by its caller and whichever helpers already took part in it.
class Helpers {
 public:
  // Never destroyed: its threads may still wait when the process exits.
  static Helpers& instance() {
    static Helpers* helpers = new Helpers;
    return *helpers;
  }

  void offer(const std::shared_ptr<Copy>& copy) {
    {
      std::lock_guard lock(mutex);
      current = copy;
      ++generation;
      while (started < max_helpers) {
        try {
          std::thread([this] { serve(); }).detach();
        } catch (...) {
          break;  // no thread to spare: fewer hands
        }
        ++started;
      }
    }
    wake.notify_all();
  }

  // The caller's copy is done: helpers no longer need to look at it.
  void withdraw(const std::shared_ptr<Copy>& copy) {
    std::lock_guard lock(mutex);
    if (current == copy) current.reset();
  }

 private:
  void serve() {
    uint64_t seen = 0;
    for (;;) {
      std::shared_ptr<Copy> copy;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return generation != seen; });
        seen = generation;
        copy = current;
      }
      if (copy) copy->work();
    }
  }

  std::mutex mutex;
  std::condition_variable wake;
  std::shared_ptr<Copy> current;  // mutex
  uint64_t generation = 0;        // mutex
  size_t started = 0;             // mutex
};

}  // namespace

void copy_rows(uint8_t* to, size_t to_stride, const uint8_t* from, size_t from_stride, size_t row_bytes, size_t rows) {
  auto copy = std::make_shared<Copy>();
  copy->to = to;
  copy->to_stride = to_stride;
  copy->from = from;
  copy->from_stride = from_stride;
  copy->row_bytes = row_bytes;
  copy->rows = rows;
  copy->chunk_rows = std::max<size_t>(1, chunk_bytes / std::max<size_t>(1, row_bytes));
  bool shared = row_bytes * rows >= min_total;
  copy->stream = shared;
  if (shared) Helpers::instance().offer(copy);
  copy->work();
  {
    std::unique_lock lock(copy->mutex);
    copy->done_cv.wait(lock, [&] { return copy->done == rows; });
  }
  if (shared) Helpers::instance().withdraw(copy);
}

}  // namespace zyr_strovane
