/*
 * Tests MainQueue while the test's own thread pumps Win32 messages through
 * vk::testing::pump_until. Closures posted from many threads must all run, each thread's in the
 * order it posted them. run_and_wait must keep its place among posts and rethrow on the caller's
 * side. After set_ended or set_exiting nothing more runs, and callers blocked in run_and_wait are
 * released with an error.
 */
#include "../main_queue.hpp"

#include <vk/win_input.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace webshell::windows {
namespace {

TEST(MainQueue, RunsClosuresFromManyThreadsEachInItsOrderAndLosesNone) {
  MainQueue queue;
  constexpr int kThreads = 8;
  constexpr int kEach = 3000;  // together well past the 10,000 posts a thread's message queue holds
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(queue.post([&, t, i] {
          seen[t].push_back(i);
          ++ran;
        }));
      }
    });
  }
  // The threads post while the pump already runs. The count reaches 8 × 3000 = 24,000 only if no
  // closure was lost.
  const auto all_ran = vk::testing::pump_until("every closure", [&] { return ran == kThreads * kEach; });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(all_ran);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
    // Each thread's closures must run in the order it posted them; order across threads is not
    // checked.
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST(MainQueue, RunAndWaitAnswersRethrowsAndRunsInlineOrderWithPosts) {
  MainQueue queue;
  std::vector<int> order;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    ASSERT_TRUE(queue.post([&] { order.push_back(1); }));
    int value = 0;
    ASSERT_TRUE(queue.run_and_wait([&] {
      order.push_back(2);
      value = 42;
    }));
    EXPECT_EQ(value, 42);
    // An exception thrown in the closure on the main thread reaches the waiting worker with its
    // own type.
    EXPECT_THROW((void)queue.run_and_wait([] { throw std::runtime_error("boom"); }), std::runtime_error);
    finished = true;
    (void)queue.post([] {});  // wakes the pump to see `finished`
  });
  const auto finished_in_time = vk::testing::pump_until("the worker's end", [&] { return finished.load(); });
  if (!finished_in_time) queue.set_ended();  // releases the worker's wait
  worker.join();
  ASSERT_TRUE(finished_in_time);
  // 1 was posted before run_and_wait was called, so it runs first: run_and_wait keeps its place
  // among posts.
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(MainQueue, NothingRunsAfterTheEndAndWaitersAreReleased) {
  MainQueue queue;
  std::atomic<bool> ran{false};
  ASSERT_TRUE(queue.post([&] { ran = true; }));
  std::atomic<bool> waiting{false};
  vk::Result<void> waited;
  std::thread worker([&] {
    waiting = true;
    waited = queue.run_and_wait([&] { ran = true; });
  });
  while (!waiting) std::this_thread::yield();
  queue.set_ended();  // drops what is queued without running it
  worker.join();
  // The worker's wait ends with an error instead of blocking, and its closure never ran.
  EXPECT_FALSE(waited);
  EXPECT_FALSE(queue.post([&] { ran = true; }));
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
  EXPECT_FALSE(ran);
}

TEST(MainQueue, ExitingReleasesAWaiterTheLoopNeverServes) {
  MainQueue queue;
  vk::Result<void> waited;
  std::thread worker([&] { waited = queue.run_and_wait([] {}); });
  // The main thread, in the exit hook, waits for the worker without pumping.
  queue.set_exiting();
  worker.join();
  EXPECT_FALSE(waited);
  // Once exiting, a later run_and_wait fails at once as well.
  EXPECT_FALSE(queue.run_and_wait([] {}));
}

}  // namespace
}  // namespace webshell::windows
