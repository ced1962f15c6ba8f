#include "parallel_copy.hpp"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace zyr_strovane {
namespace {

constexpr size_t min_share = size_t{2} << 20;  // below this a thread costs more than it saves
constexpr size_t max_threads = 4;

void copy_range(uint8_t* to, size_t to_stride, const uint8_t* from, size_t from_stride, size_t row_bytes,
                size_t first, size_t end) {
  if (to_stride == row_bytes && from_stride == row_bytes) {
    std::memcpy(to + first * row_bytes, from + first * row_bytes, (end - first) * row_bytes);
    return;
  }
  for (size_t row = first; row < end; ++row) std::memcpy(to + row * to_stride, from + row * from_stride, row_bytes);
}

}  // namespace

void copy_rows(uint8_t* to, size_t to_stride, const uint8_t* from, size_t from_stride, size_t row_bytes, size_t rows) {
  size_t total = row_bytes * rows;
  size_t shares = std::min({max_threads, std::max<size_t>(1, total / min_share), std::max<size_t>(1, rows)});
  std::vector<std::thread> helpers;
  size_t per_share = (rows + shares - 1) / shares;
  size_t next = per_share;
  try {
    helpers.reserve(shares - 1);
    for (; next < rows; next += per_share) {
      size_t first = next, end = std::min(rows, next + per_share);
      helpers.emplace_back([=] { copy_range(to, to_stride, from, from_stride, row_bytes, first, end); });
    }
  } catch (...) {
    // No thread to spare: this thread copies what was not handed out.
    copy_range(to, to_stride, from, from_stride, row_bytes, next, rows);
  }
  copy_range(to, to_stride, from, from_stride, row_bytes, 0, std::min(rows, per_share));
  for (auto& helper : helpers) helper.join();
}

}  // namespace zyr_strovane
