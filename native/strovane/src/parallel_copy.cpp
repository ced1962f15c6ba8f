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

// One copy handed out in chunks. Helpers that start late find nothing left and leave without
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
  if (row_bytes * rows >= min_total) {
    for (size_t i = 0; i < max_helpers; ++i) {
      try {
        std::thread([copy] { copy->work(); }).detach();
      } catch (...) {
        break;  // no thread to spare: fewer hands
      }
    }
  }
  copy->work();
  std::unique_lock lock(copy->mutex);
  copy->done_cv.wait(lock, [&] { return copy->done == rows; });
}

}  // namespace zyr_strovane
