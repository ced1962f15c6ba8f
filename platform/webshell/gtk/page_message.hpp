// What the GTK backend learns of a page message before converting it out of the engine's string.
#pragma once

#include <jsc/jsc.h>

#include <cstddef>
#include <optional>
#include <string>

namespace webshell::gtk {

struct Measured {
  std::string head;  // the first kMessageHeadBytes units as UTF-8; empty when counting
  std::size_t bytes;  // its size in bytes as UTF-8, or a lower bound
  bool exact;
};

// Main thread, in the message's own JavaScript context. `count` false: the head and the length (a
// lower bound of the size). `count` true: the size in bytes, counted only when the length alone
// neither passes kMaxPageMessageBytes nor keeps it under, and only up to the first byte past it.
// Nothing when the engine fails.
std::optional<Measured> measure_message(JSCContext* js, JSCValue* message, bool count);

}  // namespace webshell::gtk
