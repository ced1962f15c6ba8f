// What the receiver reports to JavaScript, and how an event gets there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "frame_ledger.hpp"
#include "packet.hpp"

namespace zyr_strovane {

class Connection;

enum class EventType {
  connected,      // a producer was admitted (pid)
  disconnected,   // its connection ended (text: why, when it failed)
  drained,        // and every frame it delivered has been released
  drain_blocked,  // GPU clean-up after the end is stalled (text)
  frame,          // a delivered frame
  message,        // a producer's control message (text)
  rejected,       // a producer was refused (text: the code)
  failed,         // the receiver stopped (text)
};

// One report to JavaScript. Destroying a frame event that was not handed over gives its frame
// back to the ledger (no RELEASE is sent).
struct Event {
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  EventType type = EventType::failed;
  std::string text;
  std::string adapter_id;
  std::string presentation_adapter_id;
  Packet packet;
  uintptr_t handle = 0;
  uint32_t pid = 0;
  uint64_t delivery_id = 0;
  uint64_t connection_id = 0;
  std::shared_ptr<FrameLedger> ledger;
  std::weak_ptr<Connection> connection;
  bool handed_over = false;
  bool source_keyed_mutex = false;
  Clock::time_point expiry{};
};

std::unique_ptr<Event> make_event(EventType type, uint64_t connection_id, const std::string& text = {});

// Carries events to JavaScript without ever blocking the caller.
class EventDispatcher {
 public:
  enum class Status { ok, closing, failed };
  virtual ~EventDispatcher() = default;
  // On ok the event now belongs to the dispatcher.
  virtual Status call(Event* event) = 0;
  // Gives back one share: the listener's (release mode) or the main thread's (abort mode).
  virtual void release(bool abort) = 0;
};

// `dispatch` helpers for the JavaScript thread. frame_dispatchable: false = drop the event
// (an expired one has already failed its connection). hand_over: marks the frame delivered;
// false = drop it.
bool frame_dispatchable(Event& event);
bool hand_over(Event& event);
void undeliverable(const Event& event, const std::string& reason);

}  // namespace zyr_strovane
