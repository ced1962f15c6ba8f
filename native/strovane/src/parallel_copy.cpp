#include "parallel_copy.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace zyr_strovane {
namespace {

constexpr size_t min_total = size_t{4} << 20;  // below this a thread costs more than it saves
constexpr size_t chunk_bytes = size_t{1} << 20;
constexpr size_t max_helpers = 3;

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
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::condition_variable done_cv;
  size_t done = 0;  // rows copied; mutex

  void copy(size_t first, size_t end) {
    if (to_stride == row_bytes && from_stride == row_bytes) {
      std::memcpy(to + first * row_bytes, from + first * row_bytes, (end - first) * row_bytes);
    } else {
      for (size_t row = first; row < end; ++row) std::memcpy(to + row * to_stride, from + row * from_stride, row_bytes);
    }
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
  if (shared) Helpers::instance().offer(copy);
  copy->work();
  {
    std::unique_lock lock(copy->mutex);
    copy->done_cv.wait(lock, [&] { return copy->done == rows; });
  }
  if (shared) Helpers::instance().withdraw(copy);
}

}  // namespace zyr_strovane
