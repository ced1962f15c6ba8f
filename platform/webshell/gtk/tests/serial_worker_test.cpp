// The ordered worker that reads page messages off the main thread.
#include <webshell/serial_worker.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace webshell {
namespace {

using namespace std::chrono_literals;

// The bytes held once the next job has run: a job's closure (and the hold it carries) goes before
// the next job starts.
std::size_t held_after_next_job(SerialWorker& worker) {
  std::promise<void> next;
  worker.post([&next] { next.set_value(); });
  EXPECT_EQ(next.get_future().wait_for(60s), std::future_status::ready);
  return worker.held();
}

TEST(SerialWorker, RunsJobsOneAtATimeInTheOrderPostedOffTheCallersThread) {
  SerialWorker worker;
  std::vector<int> order;  // touched by the worker's jobs alone
  std::vector<std::thread::id> threads;
  std::promise<void> done;
  for (int i = 0; i < 200; ++i) {
    worker.post([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      if (i == 3) throw std::runtime_error("a failing job");  // reported; the next one still runs
    });
  }
  worker.post([&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  for (const auto& t : threads) EXPECT_EQ(t, threads.front());
}

TEST(SerialWorker, EndsWaitingForTheRunningJobAndDroppingTheRest) {
  std::promise<void> started;
  std::promise<void> release;
  auto later = std::make_shared<int>(0);
  bool finished = false;
  std::thread ender;
  {
    SerialWorker worker;
    worker.post([&] {
      started.set_value();
      release.get_future().wait();
      finished = true;
    });
    worker.post([later] { ++*later; });
    started.get_future().wait();
    ender = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      release.set_value();
    });
  }
  ender.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(*later, 0);
  EXPECT_EQ(later.use_count(), 1);  // the dropped job is gone with what it held
}

// A job may hold the last reference to what owns the worker: the worker then ends on its own thread.
TEST(SerialWorker, MayEndOnItsOwnThread) {
  auto worker = std::make_shared<SerialWorker>();
  const std::weak_ptr<SerialWorker> weak = worker;
  std::promise<void> let_go;
  std::promise<bool> ended;
  worker->post([keep = worker, gone = let_go.get_future().share(), &ended, weak]() mutable {
    gone.wait();
    keep.reset();
    ended.set_value(weak.expired());
  });
  worker.reset();
  let_go.set_value();
  auto answer = ended.get_future();
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(answer.get());
}

// Bytes held for jobs count against the bound until the hold goes, with its job once that has run.
TEST(SerialWorker, HoldsBytesUpToItsBound) {
  SerialWorker worker(100);
  auto first = worker.hold(60);
  ASSERT_TRUE(first);
  EXPECT_FALSE(worker.hold(41));
  EXPECT_EQ(worker.held(), 60u);
  EXPECT_TRUE(first->resize(30));
  auto second = worker.hold(70);
  ASSERT_TRUE(second);
  EXPECT_FALSE(first->resize(31));  // past the bound: the hold stays as it was
  EXPECT_EQ(first->bytes(), 30u);
  EXPECT_EQ(worker.held(), 100u);
  first.reset();
  EXPECT_EQ(worker.held(), 70u);

  std::promise<void> ran;
  worker.post([hold = std::shared_ptr<SerialWorker::Hold>(std::move(second)), &ran] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(held_after_next_job(worker), 0u);
  EXPECT_FALSE(worker.hold(101));
}

}  // namespace
}  // namespace webshell
