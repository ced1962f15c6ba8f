// The main queue on a bare GLib loop (no display): the test thread is the main thread and turns the
// default main context while a worker waits on it.
#include "../main_queue.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace webshell::gtk {
namespace {

struct NotStd {
  int n;
};

// Runs `work` on a worker while this (main) thread turns the loop; answers what `work` answered.
std::string on_worker(const std::function<std::string()>& work) {
  std::atomic<bool> done = false;
  std::string out;
  std::thread worker([&] {
    out = work();
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  worker.join();
  return out;
}

std::string outcome(MainQueue& queue, const std::function<void()>& fn) {
  try {
    auto r = queue.run_and_wait(fn);
    return r ? "ok" : "error: " + r.error();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  } catch (const NotStd& e) {
    return "NotStd " + std::to_string(e.n);
  }
}

TEST(MainQueue, RunAndWaitHandsTheClosuresExceptionToTheWaiter) {
  MainQueue queue;
  bool ran_on_main = false;
  struct Case {
    const char* name;
    std::function<void()> fn;
    const char* expected;
  };
  const Case cases[] = {
      {"returns", [&] { ran_on_main = queue.on_main_thread(); }, "ok"},
      {"std exception", [] { throw std::runtime_error("boom"); }, "runtime_error: boom"},
      {"other type", [] { throw NotStd{7}; }, "NotStd 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(on_worker([&] { return outcome(queue, c.fn); }), c.expected);
  }
  EXPECT_TRUE(ran_on_main);
  // The loop goes on serving after the failures.
  EXPECT_EQ(on_worker([&] { return outcome(queue, [] {}); }), "ok");
}

TEST(MainQueue, PostedExceptionsStopInTheLoop) {
  MainQueue queue;
  int after = 0;
  ASSERT_TRUE(queue.post([] { throw std::runtime_error("posted"); }).ok());
  ASSERT_TRUE(queue.post([] { throw NotStd{1}; }).ok());
  ASSERT_TRUE(queue.post([&] { ++after; }).ok());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(after, 1);
}

TEST(MainQueue, WaitsFailOnceExitingAndPostsOnceEnded) {
  MainQueue queue;
  bool ran = false;
  queue.set_exiting();
  EXPECT_EQ(on_worker([&] { return outcome(queue, [&] { ran = true; }); }), "error: the application is exiting");
  EXPECT_TRUE(queue.post([] {}).ok());
  queue.set_ended();
  auto late = queue.post([] {});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "the event loop has ended");
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace webshell::gtk
