// A reader for messages of which only a few top-level fields matter (the sidecar's lines): one pass
// over exactly one JSON value, as strict as parse_strict (grammar, UTF-8, no lone surrogates, no
// duplicate key at any depth, the nesting cap, finite numbers), that builds no tree. When the value
// is an object, its members are kept as views of their raw text, for the caller to take what it
// needs: a text, an integer, or a subtree's text to pass on or parse.
//
// A Scanner keeps its buffers from one text to the next; one per thread.
#pragma once

#include <vk/result.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::json {

enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };

class Scanner {
 public:
  struct Member {
    std::string_view key;    // decoded
    std::string_view value;  // raw text of the value, quotes of a string included
    Kind kind;
    bool compact;  // no white space between the value's tokens
  };

  // Error: what is wrong and at which byte. The views below point into `text` (and the scanner).
  Result<void> scan(std::string_view text);

  Kind kind() const { return kind_; }
  // The members of a top-level object, in the order written.
  std::span<const Member> members() const { return members_; }
  const Member* find(std::string_view key) const;

 private:
  struct Key {
    const char* text;  // between the quotes, still escaped
    std::uint32_t size;
    bool escaped;
  };

  bool value(std::size_t depth);
  bool string(Key* key);
  bool number();
  bool object(std::size_t depth);
  bool array(std::size_t depth);
  bool literal(std::string_view word);
  bool unique_keys(std::size_t first);
  void skip_space();
  bool fail(const char* what);

  const char* begin_ = nullptr;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::size_t spaces_ = 0;  // runs of white space skipped so far
  const char* error_ = nullptr;
  const char* error_at_ = nullptr;

  Kind kind_ = Kind::Null;
  std::vector<Member> members_;
  std::vector<Key> keys_;  // of every open object, innermost last
  std::deque<std::string> decoded_;  // escaped keys, decoded; a deque keeps their addresses
  std::vector<std::string> sorted_;  // scratch of the duplicate check for large objects
};

// The decoded text of a raw string value (quotes included) that a scan accepted.
std::string string_text(std::string_view raw);
// The value of a raw number that a scan accepted, when it is an integer within signed 64 bits
// (7.0, 1e2 and larger integers give nullopt).
std::optional<std::int64_t> integer_value(std::string_view raw);
// A raw value that a scan accepted, without white space between its tokens.
std::string compact_text(std::string_view raw);

// What a raw value that a scan accepted is, from its first character.
Kind kind_of(std::string_view raw);
// Calls `each` with the raw text and kind of every element of a raw array that a scan accepted, in
// order, until it answers false. Builds nothing: for arrays too large to hold as a tree.
void each_element(std::string_view raw_array, const std::function<bool(std::string_view, Kind)>& each);

}  // namespace vk::json
