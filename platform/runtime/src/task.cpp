#include "vk/runtime/task.hpp"

#include "vk/thread_annotations.hpp"

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace vk::runtime {
namespace {

struct Pools {
  Pools(unsigned workers, unsigned blocking) : worker(workers), blocking_pool(blocking) {}
  boost::asio::thread_pool worker;
  boost::asio::thread_pool blocking_pool;
};

vk::Mutex g_pools_mutex;
Pools* g_pools TS_GUARDED_BY(g_pools_mutex) = nullptr;

// Stopped pools are kept, never destroyed: a task parked in a notifier or mutex may still post to its
// executor after shutdown, and posting to a stopped pool is harmless while posting to a destroyed one
// is not. Reachable from a global, so leak checkers stay quiet.
std::vector<Pools*>* g_retired TS_PT_GUARDED_BY(g_pools_mutex) = new std::vector<Pools*>();

Pools& pools() {
  vk::MutexLock lock(g_pools_mutex);
  if (g_pools == nullptr) throw std::logic_error("the run time is not started");
  return *g_pools;
}

std::string one_line(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

void log_task_failure(std::exception_ptr e) {
  std::string what;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
    what = "unknown exception";
  }
  // One write, so concurrent failures do not interleave within a line.
  std::string line = "vorkel: background task failed: " + one_line(std::move(what)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void start(Options options) {
  vk::MutexLock lock(g_pools_mutex);
  if (g_pools != nullptr) throw std::logic_error("the run time is already started");
  unsigned workers = options.workers != 0 ? options.workers : std::max(2u, std::thread::hardware_concurrency());
  g_pools = new Pools(workers, std::max(1u, options.blocking));
}

void shutdown() {
  // One shutdown at a time: the pools are joined outside the lock.
  static vk::Mutex shutting;
  vk::MutexLock serial(shutting);
  Pools* p = nullptr;
  {
    vk::MutexLock lock(g_pools_mutex);
    p = g_pools;
  }
  if (p == nullptr) return;
  // The pools stay current until their threads are joined: a handler still running posts to a stopped
  // pool (harmless), where finding none would throw out of its thread and end the process.
  p->worker.stop();
  p->blocking_pool.stop();
  p->worker.join();
  p->blocking_pool.join();
  vk::MutexLock lock(g_pools_mutex);
  g_pools = nullptr;
  g_retired->push_back(p);
}

bool started() {
  vk::MutexLock lock(g_pools_mutex);
  return g_pools != nullptr;
}

Executor worker_executor() { return pools().worker.get_executor(); }
Executor blocking_executor() { return pools().blocking_pool.get_executor(); }

void spawn(Task<void> task) {
  boost::asio::co_spawn(worker_executor(), std::move(task), [](std::exception_ptr e) {
    if (e) log_task_failure(e);
  });
}

namespace detail {

bool on_worker_thread() {
  vk::MutexLock lock(g_pools_mutex);
  return g_pools != nullptr && g_pools->worker.get_executor().running_in_this_thread();
}

}  // namespace detail
}  // namespace vk::runtime
