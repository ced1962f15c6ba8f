// The names JavaScript knows the receiver's events by: the one place they are spelled.
#pragma once

#include "event.hpp"

namespace zyr_strovane {

inline const char* event_name(EventType type) {
  switch (type) {
    case EventType::connected:
      return "connected";
    case EventType::disconnected:
      return "disconnected";
    case EventType::drained:
      return "drained";
    case EventType::drain_blocked:
      return "drain-blocked";
    case EventType::frame:
      return "frame";
    case EventType::message:
      return "message";
    case EventType::rejected:
      return "rejected";
    case EventType::failed:
      return "failed";
  }
  return "failed";
}

}  // namespace zyr_strovane
