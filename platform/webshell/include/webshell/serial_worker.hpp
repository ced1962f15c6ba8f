// Work that must stay in order but off the main thread: jobs run one at a time on a thread of the
// worker's own, started with the first job. Jobs of one owner run in the order posted; owners take
// turns, one job each, so that no owner's queue holds another's jobs. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>

namespace webshell {

struct SerialWorkerBytes;

class SerialWorker {
 public:
  // Bytes a job's data takes while it waits or runs, counted against the worker's bound until the
  // hold is dropped (with the job, once it has run). Thread-safe.
  class Hold {
   public:
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    ~Hold();
    // The data turned out to take `bytes`: false (and the hold as it was) when that passes the bound.
    bool resize(std::size_t bytes);
    std::size_t bytes() const { return bytes_; }

   private:
    friend class SerialWorker;
    Hold(std::shared_ptr<SerialWorkerBytes> owner, std::size_t bytes) : owner_(std::move(owner)), bytes_(bytes) {}
    std::shared_ptr<SerialWorkerBytes> owner_;
    std::size_t bytes_;
  };

  explicit SerialWorker(std::size_t byte_bound = std::numeric_limits<std::size_t>::max());
  // Jobs not yet started are dropped; the running one is waited for (unless this is its own thread,
  // when a job's last reference to the owner ends it).
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // A job that throws is reported on stderr; the next one runs. `owner` only names whose turn it is.
  void post(std::function<void()> job, const void* owner = nullptr);
  // Drops the jobs of `owner` not yet started (with what they hold), after the lock.
  void drop(const void* owner);
  // Holds `bytes` for a job about to be posted; nothing when they would pass the bound.
  std::unique_ptr<Hold> hold(std::size_t bytes);
  // The bytes held now, and their bound.
  std::size_t held() const;
  std::size_t bound() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive the worker
  std::shared_ptr<SerialWorkerBytes> bytes_;  // shared with the holds, which may outlive the worker
};

}  // namespace webshell
