/*
 * Runs posted jobs one at a time on a single thread, which the first post starts, taking turns
 * between owners. Each owner with queued jobs has one place in turns, and after one of its jobs
 * runs it goes to the back if it has more. A separate byte counter lets callers reserve memory up
 * to a bound through Hold objects, which give their bytes back when destroyed. The destructor
 * stops the thread and discards every queued job, and drop discards the queued jobs of one owner.
 */
#include <webshell/serial_worker.hpp>

#include <webshell/guarded.hpp>

#include <vk/thread_annotations.hpp>

#include <condition_variable>
#include <algorithm>
#include <deque>
#include <map>
#include <thread>

namespace webshell {

struct SerialWorkerBytes {
  vk::Mutex mu;
  std::size_t bound;  // set before the worker is shared
  std::size_t held TS_GUARDED_BY(mu) = 0;

  // Replaces `from` held bytes with `to`; false past the bound.
  bool change(std::size_t from, std::size_t to) {
    vk::MutexLock lock(mu);
    // held - from assumes from is part of held, and others > bound - to is the overflow-free form
    // of others + to > bound: with bound 100, held 70, from 20 and to 60, others is 50 and 50 >
    // 40, so the change is refused.
    const std::size_t others = held - from;
    if (to > bound || others > bound - to) return false;
    held = others + to;
    return true;
  }
};

// The moved-from Hold is left with an empty owner_, so only the new Hold gives the bytes back.
SerialWorker::Hold::Hold(Hold&& other) noexcept : owner_(std::move(other.owner_)), bytes_(other.bytes_) {}

SerialWorker::Hold::~Hold() {
  if (owner_) owner_->change(bytes_, 0);
}

bool SerialWorker::Hold::resize(std::size_t bytes) {
  // On refusal the old amount stays held and bytes_ is unchanged.
  if (!owner_->change(bytes_, bytes)) return false;
  bytes_ = bytes;
  return true;
}

std::unique_ptr<SerialWorker::Hold> SerialWorker::hold(std::size_t bytes) {
  // Null when the bytes would pass the bound.
  if (!bytes_->change(0, bytes)) return nullptr;
  return std::unique_ptr<Hold>(new Hold(bytes_, bytes));
}

std::size_t SerialWorker::held() const {
  vk::MutexLock lock(bytes_->mu);
  return bytes_->held;
}

std::size_t SerialWorker::bound() const { return bytes_->bound; }

struct SerialWorker::State {
  vk::Mutex mu;
  std::condition_variable cv;
  using Jobs = std::map<const void*, std::deque<std::function<void()>>>;
  Jobs jobs TS_GUARDED_BY(mu);
  std::deque<const void*> turns TS_GUARDED_BY(mu);  // the owners with jobs, whose turn comes first
  bool stopping TS_GUARDED_BY(mu) = false;
  std::thread thread TS_GUARDED_BY(mu);

  // The thread owns its own shared_ptr to State, so State stays alive after the worker is
  // destroyed even when the thread was detached.
  static void run(const std::shared_ptr<State>& s) {
    for (;;) {
      std::function<void()> job;
      {
        vk::MutexLock lock(s->mu);
        while (!s->stopping && s->turns.empty()) lock.wait(s->cv);
        if (s->stopping) return;
        const void* owner = s->turns.front();
        s->turns.pop_front();
        auto it = s->jobs.find(owner);
        job = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty()) {
          s->jobs.erase(it);
        } else {
          // An owner with more jobs goes to the back, so owner A with three jobs and B with one
          // run in the order A, B, A, A.
          s->turns.push_back(owner);
        }
      }
      // The job runs without the lock held, so it can post or drop without deadlocking.
      guarded("ordered job", job);
    }
  }
};

SerialWorker::SerialWorker(std::size_t byte_bound)
    : state_(std::make_shared<State>()), bytes_(std::make_shared<SerialWorkerBytes>()) {
  bytes_->bound = byte_bound;
}

SerialWorker::~SerialWorker() {
  State::Jobs dropped;
  std::thread thread;
  {
    vk::MutexLock lock(state_->mu);
    state_->stopping = true;
    // Queued jobs are swapped out and destroyed when dropped goes out of scope, after the lock is
    // released.
    dropped.swap(state_->jobs);
    state_->turns.clear();
    thread = std::move(state_->thread);
  }
  state_->cv.notify_all();
  if (!thread.joinable()) return;
  // When the last reference is released by a job on the worker thread, joining would wait on
  // itself, so the thread is detached and run returns once it sees stopping.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

void SerialWorker::post(std::function<void()> job, const void* owner) {
  {
    vk::MutexLock lock(state_->mu);
    // Posts that arrive after destruction has begun are discarded silently.
    if (state_->stopping) return;
    auto& queue = state_->jobs[owner];
    // An owner joins turns only when its queue was empty, which keeps a single turn per owner.
    if (queue.empty()) state_->turns.push_back(owner);
    queue.push_back(std::move(job));
    if (!state_->thread.joinable()) state_->thread = std::thread([s = state_] { State::run(s); });
  }
  state_->cv.notify_one();
}

void SerialWorker::drop(const void* owner) {
  std::deque<std::function<void()>> dropped;
  {
    vk::MutexLock lock(state_->mu);
    auto it = state_->jobs.find(owner);
    if (it == state_->jobs.end()) return;
    // A job of this owner that run has already taken still runs; only the jobs still queued are
    // discarded.
    dropped.swap(it->second);
    state_->jobs.erase(it);
    auto& turns = state_->turns;
    turns.erase(std::remove(turns.begin(), turns.end(), owner), turns.end());
  }
}

}  // namespace webshell
