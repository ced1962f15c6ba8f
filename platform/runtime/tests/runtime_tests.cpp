/*
 * Tests the runtime's pools, deadlines, notifier, async mutex, reply slots and single permit
 * against one runtime. A global test environment starts that runtime with fixed pool sizes before
 * the first test and shuts it down after the last. The test thread drives coroutines to completion
 * with block_on, while spawned tasks report through atomics, latches or counters that eventually
 * polls under a ten-second bound. Coroutine lambdas take what they use as parameters rather than
 * captures, because the closure is a temporary that dies while the coroutine is still suspended.
 * Races run 300 rounds, and those against a 500 microsecond deadline stagger the other side by 0
 * to 900 microseconds.
 */
#include "vk/runtime.hpp"

#include <gtest/gtest.h>

#include <vk/testing/steps.hpp>
#include <vk/thread_annotations.hpp>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vk::runtime {
namespace {

using namespace std::chrono_literals;

// Must equal the sizes that the environment and the restart test pass to start: the
// queued-cancellation test occupies exactly kBlocking blocking threads so that its next call has
// to queue.
constexpr unsigned kWorkers = 4;
constexpr unsigned kBlocking = 4;
// Only ever an upper bound that a correct run stays far below.
constexpr auto kGenerous = 10s;
// Far longer than any test runs: a wait that must be cancelled.
constexpr auto kForever = std::chrono::hours(1);

// std::latch of mingw-w64's libstdc++ 12 can lose a wake-up (its wait checks the count, then sleeps on a
// condition variable whose notify takes no lock), which hung these tests under wine now and then.
class Latch {
 public:
  // A counter behind a mutex: count_down and wait both take the lock, so a wake-up cannot slip
  // between wait's check and its sleep.
  explicit Latch(int count) : count_(count) {}
  void count_down() {
    vk::MutexLock lock(mutex_);
    // Only the step to exactly zero notifies; later count-downs notify no one, yet wait still
    // returns, since it loops only while the count is positive.
    if (--count_ == 0) zero_.notify_all();
  }
  void wait() {
    vk::MutexLock lock(mutex_);
    while (count_ > 0) lock.wait(zero_);
  }

 private:
  vk::Mutex mutex_;
  std::condition_variable zero_;
  int count_ TS_GUARDED_BY(mutex_);
};

class RuntimeEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test, so any test that shuts the runtime down must start it again
  // with these sizes.
  void SetUp() override { start({.workers = kWorkers, .blocking = kBlocking}); }
  void TearDown() override { shutdown(); }
};
// gtest owns the environment; the pointer is kept only so that the registration runs during static
// initialisation.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

bool is_aborted(const boost::system::system_error& e) { return e.code() == boost::asio::error::operation_aborted; }

// Polls `done` from a test thread; false when it does not become true within the generous bound.
bool eventually(const std::function<bool()>& done) { return vk::testing::eventually(done, kGenerous, 1ms); }

// ---------------------------------------------------------------------------------------------------
// Pools, block_on, spawn, run_blocking

TEST(Pools, BlockOnReturnsValuesAndRethrows) {
  EXPECT_EQ(block_on([]() -> Task<int> { co_return 42; }()), 42);
  auto owned = block_on([]() -> Task<std::unique_ptr<std::string>> { co_return std::make_unique<std::string>("x"); }());
  ASSERT_TRUE(owned);
  EXPECT_EQ(*owned, "x");
  // The unreachable co_return is what makes the lambda a coroutine, so the throw happens inside
  // the running task and block_on must carry it out to the caller.
  EXPECT_THROW(block_on([]() -> Task<int> {
                 throw std::runtime_error("boom");
                 co_return 0;
               }()),
               std::runtime_error);
  EXPECT_THROW(block_on([]() -> Task<void> {
                 throw std::runtime_error("boom");
                 co_return;
               }()),
               std::runtime_error);
}

// Closures and aggregates made inside a co_await expression own references; a compiler that destroys
// such temporaries twice (g++ 12 does) frees what the caller still holds.
TEST(Pools, CoAwaitTemporariesAreDestroyedOnce) {
  struct Holder {
    std::shared_ptr<int> p;
  };
  auto shared = std::make_shared<int>(7);
  // Both awaited closures copy `t`, so 7 + 7 gives 14. A use count of one afterwards means the
  // parameter and every closure copy were destroyed.
  const int sum = block_on([](std::shared_ptr<int> t) -> Task<int> {
    const int a = co_await run_blocking([t] { return *t; });
    const int b = co_await run_blocking([h = Holder{t}] { return *h.p; });
    co_return a + b;
  }(shared));
  EXPECT_EQ(sum, 14);
  EXPECT_EQ(shared.use_count(), 1);
}

// Holds a reference and lets it go slowly, so a release that comes after the waiter resumed is seen.
class SlowRelease {
 public:
  // A moved-from SlowRelease holds nothing, so only the last owner pays the 20 millisecond sleep
  // before it drops its reference.
  explicit SlowRelease(std::shared_ptr<int> held) : held_(std::move(held)) {}
  SlowRelease(SlowRelease&&) = default;
  SlowRelease& operator=(SlowRelease&&) = default;
  ~SlowRelease() {
    if (!held_) return;
    // The delay makes a release that runs after the waiter resumed lose the race with the
    // use-count check, which then still sees two owners.
    std::this_thread::sleep_for(20ms);
    held_.reset();
  }

 private:
  std::shared_ptr<int> held_;
};

// Whatever a wait owned (the callable, the task's frame, its value or exception) is released before
// the waiter resumes, not afterwards on the thread that ran it.
TEST(Pools, WaitsReleaseWhatTheyOwnBeforeResuming) {
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<int>)> wait;
  };
  const Case cases[] = {
      {"run_blocking answers",
       [](std::shared_ptr<int> held) {
         block_on([](std::shared_ptr<int> h) -> Task<void> {
           co_await run_blocking([s = SlowRelease(std::move(h))] { return 1; });
         }(std::move(held)));
       }},
      {"run_blocking throws",
       [](std::shared_ptr<int> held) {
         block_on([](std::shared_ptr<int> h) -> Task<void> {
           try {
             co_await run_blocking([s = SlowRelease(std::move(h))]() -> int { throw std::runtime_error("io"); });
           } catch (const std::runtime_error&) {
           }
         }(std::move(held)));
       }},
      {"block_on value",
       [](std::shared_ptr<int> held) {
         // The task answers the same pointer back, and resetting `back` drops the caller's copy,
         // so any copy still held by the pool or the frame keeps the count above one.
         auto back = block_on([](std::shared_ptr<int> h) -> Task<std::shared_ptr<int>> {
           co_return co_await run_blocking([h] { return h; });
         }(std::move(held)));
         back.reset();
       }},
      {"block_on exception",
       [](std::shared_ptr<int> held) {
         // The exception itself carries the reference, so whatever copy block_on kept in order to
         // rethrow it must be gone once the catch block ends.
         struct Failure : std::runtime_error {
           explicit Failure(std::shared_ptr<int> h) : std::runtime_error("failed"), held(std::move(h)) {}
           std::shared_ptr<int> held;
         };
         try {
           block_on([](std::shared_ptr<int> h) -> Task<void> {
             co_await run_blocking([h] { throw Failure(h); });
           }(std::move(held)));
         } catch (const Failure&) {
         }
       }},
      {"with_timeout value",
       [](std::shared_ptr<int> held) {
         auto back = block_on(with_timeout(kGenerous, [](std::shared_ptr<int> h) -> Task<std::shared_ptr<int>> {
           co_return co_await run_blocking([h] { return h; });
         }(std::move(held))));
         back.reset();
       }},
  };
  for (const auto& c : cases) {
    auto shared = std::make_shared<int>(7);
    c.wait(shared);
    // Checked right after the wait returns, with no polling, so a release still in flight on
    // another thread shows as a count of two.
    EXPECT_EQ(shared.use_count(), 1) << c.name;
  }
}

TEST(Pools, BlockOnFromAWorkerIsRefused) {
  // It would wait for the pool it occupies.
  auto nested = []() -> Task<int> { co_return block_on([]() -> Task<int> { co_return 1; }()); };
  // The inner block_on throws logic_error on the worker, and the outer one rethrows it on the test
  // thread.
  EXPECT_THROW(block_on(nested()), std::logic_error);
}

TEST(Pools, RunBlockingRunsOffTheWorkerPoolAndResumesOnIt) {
  struct Seen {
    // Starts at the value the test rejects, so it passes only if the callable really delivered
    // false.
    bool fn_on_worker = true;
    bool resumed_on_worker = false;
  };
  auto seen = block_on([]() -> Task<Seen> {
    Seen s;
    s.fn_on_worker = co_await run_blocking([] { return detail::on_worker_thread(); });
    s.resumed_on_worker = detail::on_worker_thread();
    co_return s;
  }());
  EXPECT_FALSE(seen.fn_on_worker);
  EXPECT_TRUE(seen.resumed_on_worker);

  // run_blocking also stands as a task of its own: a move-only result, a void callable and an
  // exception all come back through block_on.
  EXPECT_EQ(*block_on(run_blocking([] { return std::make_unique<int>(7); })), 7);
  std::atomic<bool> ran = false;
  block_on(run_blocking([&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_THROW(block_on(run_blocking([]() -> int { throw std::runtime_error("io"); })), std::runtime_error);
}

TEST(Pools, RunBlockingCancelledWhileQueuedNeverRuns) {
  // Occupy every blocking thread so the next call stays queued.
  Latch release(1);
  std::atomic<unsigned> occupied = 0, finished = 0;
  // Each spawned task holds one blocking thread until `release` counts down, and it counts itself
  // in `occupied` only once its callable is running there.
  for (unsigned i = 0; i < kBlocking; ++i) {
    spawn([](Latch& r, std::atomic<unsigned>& o, std::atomic<unsigned>& f) -> Task<void> {
      co_await run_blocking([&] {
        ++o;
        r.wait();
      });
      ++f;
    }(release, occupied, finished));
  }
  ASSERT_TRUE(eventually([&] { return occupied == kBlocking; }));

  std::atomic<bool> ran = false;
  auto captured = std::make_shared<int>(7);
  // The 20 millisecond deadline passes while the call is still queued behind the busy threads, so
  // with_timeout answers false.
  EXPECT_FALSE(block_on(with_timeout(20ms, run_blocking([&ran, c = captured] { ran = true; }))));
  EXPECT_EQ(captured.use_count(), 1);  // released by the cancellation, not when the pool gets to it
  release.count_down();
  // Each of these waits for a free blocking thread, which gives the pool its chance to reach
  // anything still queued, the cancelled call included if it had stayed there.
  for (unsigned i = 0; i < 2 * kBlocking; ++i) block_on(run_blocking([] {}));  // drain the queue
  EXPECT_FALSE(ran);
  ASSERT_TRUE(eventually([&] { return finished == kBlocking; }));  // nobody touches `release` any more
}

#ifdef _WIN32
// Binary mode keeps the written '\n' from being turned into "\r\n", and the single-newline check
// relies on that.
int make_pipe(int fds[2]) { return _pipe(fds, 4096, _O_BINARY); }

// An anonymous pipe cannot be polled: its handle is peeked. A failed peek is the end, which read() reports.
bool readable(int fd) {
  // Bounded to 50 milliseconds, like the poll below, so that the caller's loop can recheck its own
  // deadline.
  const auto end = Clock::now() + 50ms;
  const auto pipe = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available > 0) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
}
#else
int make_pipe(int fds[2]) { return pipe(fds); }

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // Waits at most 50 milliseconds. A closed or failed pipe also makes poll report the descriptor,
  // and the following read() then answers zero or less.
  return poll(&p, 1, 50) > 0;
}
#endif

// Redirects stderr into a pipe while `action` runs and answers the first line written.
std::string first_stderr_line(const std::function<void()>& action) {
  int fds[2];
  if (make_pipe(fds) != 0) throw std::runtime_error("pipe");
  // Flushing before the swap keeps earlier buffered output out of the pipe.
  std::fflush(stderr);
  const int err = fileno(stderr);
  const int saved = dup(err);
  dup2(fds[1], err);
  close(fds[1]);
  // `action` may only start work elsewhere, as spawn does, so reading follows until a newline
  // arrives or ten seconds pass.
  action();
  std::string out;
  const auto deadline = Clock::now() + kGenerous;
  while (out.find('\n') == std::string::npos && Clock::now() < deadline) {
    if (!readable(fds[0])) continue;
    char buf[256];
    const auto n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Sends whatever is still buffered into the pipe rather than onto the real stderr once it is
  // restored.
  std::fflush(stderr);
  dup2(saved, err);
  close(saved);
  // Closed only after stderr is restored, so that a late write to stderr never meets a pipe with
  // no reader.
  close(fds[0]);
  return out;
}

TEST(Pools, SpawnLogsAnEscapingExceptionAsOneLine) {
  const auto line = first_stderr_line([] {
    spawn([]() -> Task<void> {
      throw std::runtime_error("first\nsecond");
      co_return;
    }());
  });
  EXPECT_NE(line.find("first second"), std::string::npos) << line;
  // The only newline is the one that ends the logged line, which means the embedded one became the
  // space checked above.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_EQ(block_on([]() -> Task<int> { co_return 1; }()), 1);  // the pool lives on
}

TEST(Pools, StartIsOnceAndShutdownAllowsARestart) {
  // Default options still throw, because the environment has already started the runtime.
  EXPECT_THROW(start(), std::logic_error);
  shutdown();
  // The second shutdown finds no pools and returns at once.
  shutdown();
  EXPECT_FALSE(started());
  EXPECT_THROW(worker_executor(), std::logic_error);
  // Restarts with the environment's sizes, so later tests see the same pools and the final
  // TearDown has something to shut down.
  start({.workers = kWorkers, .blocking = kBlocking});
  EXPECT_TRUE(started());
  EXPECT_EQ(block_on([]() -> Task<int> { co_return 3; }()), 3);
}

// ---------------------------------------------------------------------------------------------------
// with_timeout

TEST(WithTimeout, AnswersTheResultOrNothing) {
  // A task with a value answers an optional: the value when it ends in time, nullopt when the
  // deadline cancels it. A void task answers true or false instead.
  EXPECT_EQ(block_on(with_timeout(kGenerous, []() -> Task<int> { co_return 7; }())), 7);
  EXPECT_EQ(block_on(with_timeout(20ms, []() -> Task<int> {
              co_await sleep_for(kForever);
              co_return 7;
            }())),
            std::nullopt);
  EXPECT_TRUE(block_on(with_timeout(kGenerous, []() -> Task<void> { co_return; }())));
  EXPECT_FALSE(block_on(with_timeout(20ms, sleep_for(kForever))));
}

TEST(WithTimeout, RethrowsTheTasksOwnError) {
  EXPECT_THROW(block_on(with_timeout(kGenerous, []() -> Task<int> {
                 throw std::runtime_error("own");
                 co_return 0;
               }())),
               std::runtime_error);
}

TEST(WithTimeout, AnswersAValueProducedWhileBeingCancelled) {
  auto task = []() -> Task<int> {
    try {
      // The deadline reaches the task as an error thrown out of its sleep. Recovering with a value
      // makes with_timeout answer 5 rather than nothing.
      co_await sleep_for(kForever);
    } catch (const boost::system::system_error&) {
      co_return 5;
    }
    co_return 0;
  };
  EXPECT_EQ(block_on(with_timeout(20ms, task())), 5);
}

TEST(WithTimeout, CancellationOfTheCallerReachesTheTask) {
  // The outer time-out cancels the inner with_timeout, which must end its task long before its own deadline.
  const auto begin = Clock::now();
  // The inner deadline is an hour away, so finishing well inside ten seconds means the outer 20
  // millisecond deadline cancelled the inner task instead of waiting for it.
  EXPECT_FALSE(block_on(with_timeout(20ms, []() -> Task<void> { co_await with_timeout(kForever, sleep_for(kForever)); }())));
  EXPECT_LT(Clock::now() - begin, kGenerous);
}

// ---------------------------------------------------------------------------------------------------
// Notifier

TEST(Notifier, WakesOnlyWhoWasRegisteredWhenItFired) {
  struct Case {
    const char* name;
    bool notify_before_prepare;
    bool woken;
  };
  const Case cases[] = {
      {"registered before notify, waits after", false, true},
      {"registered after notify", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Notifier n;
    if (c.notify_before_prepare) n.notify_all();
    auto w = n.prepare();
    if (!c.notify_before_prepare) n.notify_all();
    // Only the case that must wake gets the long bound; the other waits 20 milliseconds and must
    // time out.
    EXPECT_EQ(block_on(with_timeout(c.woken ? kGenerous : 20ms, w.wait())), c.woken);
  }
}

TEST(Notifier, KeepsNothingForALaterWaiter) {
  Notifier n;
  auto early = n.prepare();
  n.notify_all();
  // Prepared after the notification, so it must not see it, even though `early` has not waited
  // yet.
  auto late = n.prepare();
  EXPECT_TRUE(block_on(with_timeout(kGenerous, early.wait())));
  EXPECT_FALSE(block_on(with_timeout(20ms, late.wait())));
  // Both waits have ended, one woken and one cancelled, and each took its registration with it
  // while the waiter objects still exist.
  EXPECT_EQ(detail::registered_waiters(n), 0u);
}

TEST(Notifier, OneNotificationWakesEveryParkedWaiter) {
  Notifier n;
  constexpr int kWaiters = 16;
  std::atomic<int> woken = 0;
  for (int i = 0; i < kWaiters; ++i) {
    // Registering on the test thread, before the spawn, puts all 16 waiters in place before
    // notify_all, however late the tasks start.
    auto w = n.prepare();
    spawn([](Notifier::Waiter waiter, std::atomic<int>& count) -> Task<void> {
      co_await waiter.wait();
      ++count;
    }(std::move(w), woken));
  }
  n.notify_all();
  EXPECT_TRUE(eventually([&] { return woken == kWaiters; }));
}

// The boot hand-over pattern: check under the lock, register, unlock, wait. A publisher on another
// thread races every step of it; no waiter may miss the change.
TEST(Notifier, ANotificationRacingAWaitIsNeverLost) {
  struct Shared {
    AsyncMutex mutex;
    bool ready = false;
    Notifier changed;
  };
  auto wait_ready = [](Shared& s) -> Task<void> {
    for (;;) {
      auto guard = co_await s.mutex.lock();
      if (s.ready) co_return;
      // Registering before the unlock means that a publisher which sets `ready` and notifies after
      // the unlock still finds this waiter.
      auto w = s.changed.prepare();
      guard.unlock();
      co_await w.wait();
    }
  };
  for (int round = 0; round < 300; ++round) {
    Shared s;
    std::thread publisher([&] {
      block_on([](Shared& sh) -> Task<void> {
        auto guard = co_await sh.mutex.lock();
        sh.ready = true;
        guard.unlock();
        sh.changed.notify_all();
      }(s));
    });
    const bool a = block_on(with_timeout(kGenerous, wait_ready(s)));
    // By now the first wait has seen `ready`, so the second covers the path where the flag is
    // already set at the check.
    const bool b = block_on(with_timeout(kGenerous, wait_ready(s)));
    publisher.join();
    ASSERT_TRUE(a && b) << "round " << round;
    ASSERT_EQ(detail::registered_waiters(s.changed), 0u);
  }
}

TEST(Notifier, ACancelledOrDroppedWaiterLeavesNoRegistration) {
  Notifier n;
  auto w = n.prepare();
  EXPECT_EQ(detail::registered_waiters(n), 1u);
  // The 20 millisecond deadline cancels the wait, and the cancellation also removes its
  // registration.
  EXPECT_FALSE(block_on(with_timeout(20ms, w.wait())));
  EXPECT_EQ(detail::registered_waiters(n), 0u);
  try {
    block_on(w.wait());  // the registration went with the cancelled wait
    ADD_FAILURE() << "wait after cancellation succeeded";
  } catch (const boost::system::system_error& e) {
    // The spent waiter fails at once with operation_aborted rather than parking again.
    EXPECT_TRUE(is_aborted(e));
  }
  { auto dropped = n.prepare(); }
  // A waiter dropped without waiting removes its registration when it is destroyed.
  EXPECT_EQ(detail::registered_waiters(n), 0u);
}

TEST(Notifier, DestroyingItWakesItsWaitersWithAnError) {
  auto n = std::make_unique<Notifier>();
  std::atomic<int> aborted = 0;
  spawn([](Notifier::Waiter w, std::atomic<int>& count) -> Task<void> {
    try {
      co_await w.wait();
    } catch (const boost::system::system_error& e) {
      if (is_aborted(e)) ++count;
    }
  }(n->prepare(), aborted));
  // The registration was made by prepare on the test thread, so the wait is aborted whether or not
  // the spawned task has parked yet.
  n.reset();
  EXPECT_TRUE(eventually([&] { return aborted == 1; }));
}

// ---------------------------------------------------------------------------------------------------
// AsyncMutex

TEST(AsyncMutex, GrantsInTheOrderOfAsking) {
  AsyncMutex m;
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);
  constexpr int kTasks = 8;
  std::vector<int> order;  // written under the async mutex
  std::atomic<int> done = 0;
  for (int i = 0; i < kTasks; ++i) {
    spawn([](AsyncMutex& mu, std::vector<int>& out, std::atomic<int>& d, int id) -> Task<void> {
      auto g = co_await mu.lock();
      out.push_back(id);
      ++d;
    }(m, order, done, i));
    // The next task asks only once this one is queued.
    ASSERT_TRUE(eventually([&] { return detail::queued_waiters(m) == static_cast<std::size_t>(i + 1); }));
  }
  // The held lock goes to the first queued task, and each task's guard passes it on in queue order
  // when that task ends.
  holder->unlock();
  ASSERT_TRUE(eventually([&] { return done == kTasks; }));
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(AsyncMutex, TryLockNeverOvertakesAQueuedWaiter) {
  AsyncMutex m;
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);
  EXPECT_FALSE(m.try_lock());
  Latch waiter_holds(1), waiter_may_go(1);
  std::thread waiter([&] {
    // The waiter runs its own block_on on a separate thread, so the test thread stays free to
    // unlock and probe.
    block_on([](AsyncMutex& mu, Latch& holds, Latch& go) -> Task<void> {
      auto g = co_await mu.lock();
      holds.count_down();
      co_await run_blocking([&] { go.wait(); });
    }(m, waiter_holds, waiter_may_go));
  });
  // Only once the waiter is queued is the unlock below a hand-over rather than a release.
  ASSERT_TRUE(eventually([&] { return detail::queued_waiters(m) == 1; }));
  holder->unlock();
  EXPECT_FALSE(m.try_lock());  // handed to the waiter, not free
  // The waiter keeps the lock inside run_blocking until it is let go, then drops its guard as its
  // task ends.
  waiter_holds.wait();
  waiter_may_go.count_down();
  waiter.join();
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, ExcludesAcrossWorkers) {
  AsyncMutex m;
  long counter = 0;  // plain on purpose: the mutex is the only protection (TSan watches)
  constexpr int kTasks = 8, kRounds = 200;
  std::atomic<int> done = 0;
  for (int t = 0; t < kTasks; ++t) {
    spawn([](AsyncMutex& mu, long& c, std::atomic<int>& d) -> Task<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto g = co_await mu.lock();
        const long seen = c;
        // The post suspends the task between reading and writing the counter, so without exclusion
        // another task could run in that gap and an update would be lost.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        c = seen + 1;
      }
      ++d;
    }(m, counter, done));
  }
  ASSERT_TRUE(eventually([&] { return done == kTasks; }));
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  // Eight tasks of 200 rounds each must add exactly 1600.
  EXPECT_EQ(counter, kTasks * kRounds);
}

TEST(AsyncMutex, ACancelledWaiterLeavesTheQueueAndNeverOwnsTheLock) {
  AsyncMutex m;
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);
  EXPECT_FALSE(block_on(with_timeout(20ms, m.lock())));
  EXPECT_EQ(detail::queued_waiters(m), 0u);
  holder->unlock();
  // A cancelled waiter left in the queue would have been handed the lock on that unlock, and this
  // would fail.
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, AnUnlockRacingATimeOutLeaksNoOwnership) {
  for (int round = 0; round < 300; ++round) {
    AsyncMutex m;
    auto holder = m.try_lock();
    ASSERT_TRUE(holder);
    std::thread releaser([&] {
      // round % 7 * 150 gives 0, 150, ..., 900 microseconds, so the unlock falls before, near and
      // after the 500 microsecond deadline.
      std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 150));
      holder->unlock();
    });
    {
      // When the grant and the time-out meet, the granted guard must either reach `got` or be
      // released; `got` dies at the closing brace.
      auto got = block_on(with_timeout(500us, m.lock()));
      (void)got;  // either way, dropping it must leave the mutex free
    }
    releaser.join();
    ASSERT_TRUE(m.try_lock()) << "round " << round;
  }
}

// ---------------------------------------------------------------------------------------------------
// Reply slot

TEST(ReplySlot, DeliversOnceOrTellsTheSenderIsGone) {
  {
    auto [tx, rx] = make_reply_slot<int>();
    EXPECT_TRUE(tx.send(1));
    EXPECT_FALSE(tx.send(2));
    EXPECT_EQ(block_on(rx.wait()), 1);
    // Once the reply has been taken, a further wait answers nullopt.
    EXPECT_EQ(block_on(rx.wait()), std::nullopt);
  }
  {
    auto [tx, rx] = make_reply_slot<std::unique_ptr<int>>();
    std::thread sender([&, s = std::move(tx)]() mutable {
      std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(s.send(std::make_unique<int>(9)));
    });
    auto got = block_on(rx.wait());
    sender.join();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, 9);
  }
}

TEST(ReplySlot, ADroppedSenderWakesItsWaiterWithNothing) {
  {
    auto [tx, rx] = make_reply_slot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(block_on(rx.wait()), std::nullopt);
  }
  {
    auto slot = make_reply_slot<int>();
    auto tx = std::make_unique<ReplySender<int>>(std::move(slot.first));
    std::thread dropper([&] {
      std::this_thread::sleep_for(5ms);
      tx.reset();
    });
    // The outer optional is engaged because the wait ended in time; the inner one is empty because
    // the sender was destroyed without sending.
    EXPECT_EQ(block_on(with_timeout(kGenerous, slot.second.wait())), std::make_optional(std::optional<int>()));
    dropper.join();
  }
}

TEST(ReplySlot, SendAfterTheReceiverIsGoneAnswersFalse) {
  auto slot = make_reply_slot<int>();
  { auto gone = std::move(slot.second); }
  EXPECT_FALSE(slot.first.send(1));
}

TEST(ReplySlot, ATimedOutWaitLeavesNothingBehindAndLosesNoLaterValue) {
  auto [tx, rx] = make_reply_slot<int>();
  // The empty outer optional means the deadline passed, not that the sender is gone.
  EXPECT_EQ(block_on(with_timeout(20ms, rx.wait())), std::nullopt);
  EXPECT_TRUE(tx.send(4));  // the receiver is still there
  EXPECT_EQ(block_on(rx.wait()), 4);
}

TEST(ReplySlot, AReplyRacingTheDeadlineIsNeverLost) {
  for (int round = 0; round < 300; ++round) {
    auto [tx, rx] = make_reply_slot<int>();
    bool sent = false;
    std::thread sender([&, s = std::move(tx)]() mutable {
      std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 150));
      sent = s.send(round);
    });
    auto got = block_on(with_timeout(500us, rx.wait()));
    sender.join();
    ASSERT_TRUE(sent);
    // A reply that arrived during or after the time-out must still be there for a fresh wait.
    if (!got) got = block_on(with_timeout(kGenerous, rx.wait()));
    // got engaged means the wait ended in time; *got engaged means a value arrived.
    ASSERT_TRUE(got && *got) << "round " << round;
    ASSERT_EQ(**got, round);
  }
}

// ---------------------------------------------------------------------------------------------------
// OnePermit

TEST(OnePermit, IsHeldByOneAtATime) {
  OnePermit guard;
  auto p = guard.try_acquire();
  ASSERT_TRUE(p);
  EXPECT_FALSE(guard.try_acquire());
  // The permit moves out of the optional, and resetting the optional afterwards leaves the
  // moved-to permit holding.
  auto moved = std::move(*p);
  p.reset();
  EXPECT_FALSE(guard.try_acquire());  // the move kept it held
  { auto released = std::move(moved); }
  EXPECT_TRUE(guard.try_acquire());
}

TEST(OnePermit, NeverBlocksAndExcludesUnderContention) {
  OnePermit guard;
  auto held = guard.try_acquire();
  ASSERT_TRUE(held);
  // While held, every try answers at once: a blocking try would hang this test.
  std::vector<std::thread> threads;
  std::atomic<int> refused = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Four threads of 1000 tries, every one refused at once, gives exactly 4000.
      for (int i = 0; i < 1000; ++i) refused += guard.try_acquire() ? 0 : 1;
    });
  }
  for (auto& t : threads) t.join();
  threads.clear();
  EXPECT_EQ(refused, 4000);
  held.reset();

  std::atomic<int> holders = 0, max_holders = 0, granted = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        if (auto permit = guard.try_acquire()) {
          // `holders` counts permits held at the same moment, and the compare-exchange loop raises
          // `max_holders` to `now` unless another thread already recorded a higher value.
          const int now = ++holders;
          int seen = max_holders;
          while (now > seen && !max_holders.compare_exchange_weak(seen, now)) {
          }
          ++granted;
          --holders;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(max_holders, 1);
  EXPECT_GT(granted, 0);
}

}  // namespace
}  // namespace vk::runtime
