// JSON for the whole program, on nlohmann-json.
//
// - Value keeps object keys sorted (a compact dump has them in ascending byte order, as every line to the
//   sidecar must); Ordered keeps them in the order they were written (command results, events).
// - parse_strict is the reader for files and peers: one value, JSON white space around it, valid UTF-8,
//   no duplicate key at any depth. Integers (signed or unsigned) stay apart from floats, so 7.0 and 1e2
//   are floats.
// - Byte arrays ([1,2,3], one number per byte) are written and read straight from and to bytes, never as
//   one JSON node per byte; ObjectWriter embeds such a fragment in an object without building a tree.
//
// Thread-safety: every function here is pure and thread-safe; an ObjectWriter belongs to one thread.
#pragma once

#include <vk/result.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Deeper nesting is refused by both readers: writing a value recurses once per level.
inline constexpr std::size_t max_depth = 1000;

// Exactly one JSON value with optional white space (blank, tab, CR, LF) around it. Errors name the
// position or, for a duplicate key, the key and the object's JSON pointer.
Result<Value> parse_strict(std::string_view text);
Result<Ordered> parse_strict_ordered(std::string_view text);

// Duplicate keys: the last one wins; a leading byte order mark is skipped. No exceptions.
std::optional<Value> parse_lenient(std::string_view text);

// The tree of a raw value that a Scanner (vk/json_scan.hpp) accepted, as parse_strict gives it,
// built without checking the text again. Anything else is undefined.
Value value_of(std::string_view scanned);

// No white space; text other than ASCII passes through unescaped; invalid UTF-8 becomes U+FFFD.
std::string dump_compact(const Value& value);
std::string dump_compact(const Ordered& value);
// Two-space indent, otherwise as dump_compact.
std::string dump_pretty(const Value& value);
std::string dump_pretty(const Ordered& value);

// The value when it is a JSON integer within signed 64 bits; floats (7.0, 1e2), texts and larger
// integers give nullopt.
std::optional<std::int64_t> as_i64(const Value& value);
std::optional<std::int64_t> as_i64(const Ordered& value);

// Appends bytes as a JSON array of numbers: [1,2,3], an empty span as [].
void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes);

// Reads a JSON array of integers 0..255 (white space allowed between tokens) back into bytes.
Result<std::vector<std::uint8_t>> decode_byte_array(std::string_view text);

// Appends a JSON string literal for text (escaped as dump_compact does).
void append_string(std::string& out, std::string_view text);

// Writes {"key":value,...} into a string in the order the fields are added. Keys are escaped; raw()
// takes a fragment that is already JSON and copies it as is.
//   std::string out;
//   json::ObjectWriter w(out);
//   w.value("name", name).bytes("contents", data);
//   w.finish();
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out);

  ObjectWriter& raw(std::string_view key, std::string_view json_fragment);
  ObjectWriter& value(std::string_view key, const Value& value);
  ObjectWriter& value(std::string_view key, const Ordered& value);
  ObjectWriter& bytes(std::string_view key, std::span<const std::uint8_t> bytes);
  // Closes the object; nothing may be added afterwards.
  void finish();

 private:
  void key(std::string_view key);

  std::string& out_;
  bool first_ = true;
  bool finished_ = false;
};

}  // namespace vk::json
