// Work that must stay in order but off the main thread: jobs run one at a time, in the order posted,
// on a thread of the worker's own, started with the first job. Thread-safe.
#pragma once

#include <functional>
#include <memory>

namespace webshell {

class SerialWorker {
 public:
  SerialWorker();
  // Jobs not yet started are dropped; the running one is waited for (unless this is its own thread,
  // when a job's last reference to the owner ends it).
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // A job that throws is reported on stderr; the next one runs.
  void post(std::function<void()> job);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive the worker
};

}  // namespace webshell
