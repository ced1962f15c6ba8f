#include <webshell/serial_worker.hpp>

#include <webshell/guarded.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace webshell {

struct SerialWorker::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::thread thread;

  static void run(const std::shared_ptr<State>& s) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(s->mu);
        s->cv.wait(lock, [&] { return s->stopping || !s->jobs.empty(); });
        if (s->stopping) return;
        job = std::move(s->jobs.front());
        s->jobs.pop_front();
      }
      guarded("ordered job", job);
    }
  }
};

SerialWorker::SerialWorker() : state_(std::make_shared<State>()) {}

SerialWorker::~SerialWorker() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->jobs);
  }
  state_->cv.notify_all();
  if (!state_->thread.joinable()) return;
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

void SerialWorker::post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->jobs.push_back(std::move(job));
    if (!state_->thread.joinable()) state_->thread = std::thread([s = state_] { State::run(s); });
  }
  state_->cv.notify_one();
}

}  // namespace webshell
