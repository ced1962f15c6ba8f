#include "parallel_copy.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace zyr_strovane {
namespace {

TEST(ParallelCopy, RowsArriveWholeAndPaddingIsLeftAlone) {
  struct Case {
    size_t rows, row_bytes, to_stride, from_stride;
    size_t misalign = 0;  // bytes past an aligned start: `to` by this, `from` by this + 2
  };
  const Case cases[] = {
      {0, 16, 16, 16},              // nothing
      {1, 4, 4, 4},                 // one pixel
      {7, 100, 128, 112},           // small and padded: one thread
      {1024, 4096, 4096, 4096},     // 4 MiB contiguous: split
      {3000, 1600, 1664, 1700},     // padded both ways, split, chunks not row-aligned to 1 MiB
      {5, size_t{3} << 20, size_t{3} << 20, size_t{3} << 20},  // rows larger than a chunk
      {1100, 4001, 4003, 4005, 3},  // split, odd sizes, neither side aligned
      {1100, 4096, 4096, 4096, 13},  // split and contiguous, neither side aligned
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows of " << c.row_bytes);
    std::vector<uint8_t> from_store(c.rows * c.from_stride + c.misalign + 2);
    for (size_t i = 0; i < from_store.size(); ++i) from_store[i] = static_cast<uint8_t>(i * 131 + 7);
    std::vector<uint8_t> to_store(c.rows * c.to_stride + c.misalign + 1, 0xee);
    const uint8_t* from = from_store.data() + (c.misalign ? c.misalign + 2 : 0);
    uint8_t* to = to_store.data() + c.misalign;
    copy_rows(to, c.to_stride, from, c.from_stride, c.row_bytes, c.rows);
    for (size_t row = 0; row < c.rows; ++row) {
      ASSERT_EQ(0, std::memcmp(to + row * c.to_stride, from + row * c.from_stride, c.row_bytes)) << row;
      for (size_t pad = c.row_bytes; pad < c.to_stride; ++pad) ASSERT_EQ(0xee, to[row * c.to_stride + pad]);
    }
    for (size_t i = 0; i < c.misalign; ++i) ASSERT_EQ(0xee, to_store[i]);  // nothing before the start
    ASSERT_EQ(0xee, to_store.back());                                       // nor past the end
  }
}

// The helpers serve the newest copy on offer; copies started at once on several threads must
// still each arrive whole, over and over (the helpers outlive every copy).
TEST(ParallelCopy, CopiesOnSeveralThreadsAtOnceEachArriveWhole) {
  constexpr size_t bytes = size_t{6} << 20;
  constexpr int threads = 3, rounds = 20;
  std::vector<std::vector<uint8_t>> from(threads), to(threads);
  for (int t = 0; t < threads; ++t) {
    from[t].resize(bytes);
    for (size_t i = 0; i < bytes; i += 64) from[t][i] = static_cast<uint8_t>(t * 37 + i / 64);
    to[t].resize(bytes);
  }
  std::vector<int> wrong(threads, 0);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int round = 0; round < rounds; ++round) {
        std::memset(to[t].data(), 0, bytes);
        copy_rows(to[t].data(), 4096, from[t].data(), 4096, 4096, bytes / 4096);
        if (to[t] != from[t]) wrong[t] += 1;
      }
    });
  }
  for (auto& thread : running) thread.join();
  EXPECT_EQ(std::vector<int>(threads, 0), wrong);
}

}  // namespace
}  // namespace zyr_strovane
