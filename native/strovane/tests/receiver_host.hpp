// Runs a Receiver as the add-on does, with a queue in place of the JavaScript thread: next()
// plays `dispatch` for one event.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "event_names.hpp"
#include "receiver.hpp"

namespace zyr_strovane::test {

struct Recorded {
  std::string type;
  std::string text;
  uint64_t connection_id = 0;
  uint64_t delivery_id = 0;
  uint64_t frame_id = 0;
  uint32_t pid = 0, width = 0, height = 0, stride = 0;
  std::string metadata;
  std::string adapter_id;
  std::string presentation_adapter_id;
  bool keyed = true;
  uintptr_t handle = 0;
};

class QueueDispatcher : public EventDispatcher {
 public:
  Status call(Event* event) override {
    std::lock_guard lock(mutex);
    if (aborted || releases >= 2) return Status::closing;
    if (queue.size() >= capacity) return Status::failed;
    queue.emplace_back(event);
    cv.notify_all();
    return Status::ok;
  }
  void release(bool abort) override {
    std::deque<std::unique_ptr<Event>> dropped;
    std::lock_guard lock(mutex);
    ++releases;
    if (abort) {
      aborted = true;
      dropped.swap(queue);
    }
  }
  std::unique_ptr<Event> pop(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, wait, [&] { return !queue.empty(); })) return nullptr;
    auto event = std::move(queue.front());
    queue.pop_front();
    return event;
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Event>> queue;
  size_t capacity = 256;
  int releases = 0;
  bool aborted = false;
};

class Host {
 public:
  // `listener`: the transport's own when null.
  explicit Host(ReceiverOptions options = defaults(),
                std::unique_ptr<QueueDispatcher> owned = std::make_unique<QueueDispatcher>(),
                std::unique_ptr<Listener> listener = nullptr) {
    if (!options.budget) options.budget = std::make_shared<Budget>(options.channel_budget);
    budget = options.budget;
    receiver = Receiver::create(options, std::move(listener)).value();
    queue = owned.get();
    receiver->set_dispatcher(std::move(owned));
    receiver->start_listener([this] {
      std::lock_guard lock(queue->mutex);
      completed = true;
    });
  }
  ~Host() { finish(); }

  static ReceiverOptions defaults() {
    ReceiverOptions options;
    options.max_frames = 4;
    options.channel_budget = 1 << 20;
    options.frame_timeout_ms = 2000;
    return options;
  }

  // Plays dispatch for the next event; nullopt when none comes in time. The default wait is for an
  // event that must come, so it is long: on two busy cores under AddressSanitizer the first of 70
  // polled copies once took more than 3 s. A test that checks that nothing comes passes its own.
  std::optional<Recorded> next(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    for (;;) {
      auto event = queue->pop(wait);
      if (!event) return std::nullopt;
      if (event->type == EventType::frame && (!frame_dispatchable(*event) || !hand_over(*event))) continue;
      Recorded r;
      r.type = event_name(event->type);
      r.text = event->text;
      r.connection_id = event->connection_id;
      r.pid = event->pid;
      r.delivery_id = event->delivery_id;
      r.frame_id = event->packet.frame_id;
      r.width = event->packet.width;
      r.height = event->packet.height;
      r.stride = event->packet.stride;
      r.metadata = packet_text(event->packet);
      r.adapter_id = event->adapter_id;
      r.presentation_adapter_id = event->presentation_adapter_id;
      r.keyed = event->source_keyed_mutex;
      r.handle = event->handle;
      return r;
    }
  }

  // The next event, which must be of `type`.
  Recorded expect(const std::string& type) {
    Recorded result;
    auto r = next();
    if (!r) {
      result.type = "<none>";
    } else {
      result = *r;
      if (r->type != type) result.type = "<" + r->type + ": " + r->text + ">";
    }
    return result;
  }

  void finish() {
    if (!receiver) return;
    receiver->stop();
    receiver->join_listener();
    receiver->release_event_dispatcher();
    receiver.reset();
  }

  std::shared_ptr<Budget> budget;
  std::shared_ptr<Receiver> receiver;
  QueueDispatcher* queue = nullptr;
  bool completed = false;
};

}  // namespace zyr_strovane::test
