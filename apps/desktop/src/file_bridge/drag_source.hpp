// What a drag-out is made from, as the page describes it: {"kind":"bytes","bytes":[...]} or
// {"kind":"resource","address":...}, with an optional "name". The page may send any JSON value; what
// does not fit reads as absent. Read straight from the text, so a file of tens of MiB sent as a byte
// array never becomes a tree of numbers. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorkel::file_bridge {

struct DragSource {
  std::string kind;                                // "" when absent or not a text
  std::optional<std::string> name;                 // a text only
  std::optional<std::vector<std::uint8_t>> bytes;  // when "bytes" is an array: its usable elements
  std::optional<std::string> address;              // a text only
  bool operator==(const DragSource&) const = default;
};

// `text`: one JSON value. Anything but a readable object is a source of no kind. Usable elements of
// "bytes" are integers 0 to 2^64-1 written without sign, fraction or exponent, each cut to its low
// byte; the others are skipped.
DragSource read_drag_source(std::string_view text);

}  // namespace vorkel::file_bridge
